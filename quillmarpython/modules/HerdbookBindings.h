#pragma once
// Pieces of the herdbook module shared between its source files.
#include <memory>

#include <nanobind/nanobind.h>

#include "herdbook.h"
#include "phased.h"

namespace quillmarpython::bindings {

namespace nb = nanobind;

/// Defines PyIndividual in `module`.
void bindIndividual(nb::module_& module);
/// Defines PyPedigree in `module`; returns the class so Python-level methods can be added later.
nb::object bindPedigree(nb::module_& module);

/// The core individual of `self`; RuntimeError when the wrapper is unbound.
Individual& boundIndividual(const PyIndividual& self);
/// A new PyIndividual bound to `individual`.
nb::object newIndividualWrapper(std::shared_ptr<Individual> individual);
/// A new PyGenotype bound to `genotype` (which may be empty).
nb::object newGenotypeWrapper(std::shared_ptr<Genotype> genotype);
/// A new PyHaplotype bound to `haplotype` (which may be empty).
nb::object newHaplotypeWrapper(std::shared_ptr<Haplotype> haplotype);
/// Re-binds the genotype and haplotype attributes of `self` to its core
/// individual's objects and sets id, sireId and damId from it.
void updatePointers(PyIndividual& self);

}  // namespace quillmarpython::bindings
