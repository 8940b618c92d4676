#pragma once
// Shared declarations of quillmarpython.herdbook.PyIndividual and PyPedigree.
//
// The Python attributes are plain Python objects beside the shared pointer to
// the core object; assigning them never changes the core. Other extension
// modules bind a wrapper to a core individual through the member functions
// setPointer and setGenotype (they are not visible from Python).
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <nanobind/nanobind.h>

#include <quillmarnative/formats/MarkerMap.h>
#include <quillmarnative/pedigree/Individual.h>
#include <quillmarnative/pedigree/Pedigree.h>

#include "allelic.h"

namespace quillmarpython {

/// One call's turn on a pedigree shared by several threads: held from the start of a
/// call on the pedigree or one of its individuals to its end (the refresh of the
/// wrappers included), so no call sees another half-way. It is taken with the GIL
/// released when it is busy, and the long core calls inside release the GIL again, so
/// a thread waiting for one never holds the other. Recursive: a call may make another
/// on the same pedigree. An empty `turn` (a wrapper outside any pedigree) takes nothing.
class PedigreeTurn {
public:
    explicit PedigreeTurn(std::shared_ptr<std::recursive_mutex> turn) : turn_(std::move(turn)) {
        if (!turn_ || turn_->try_lock()) return;
        nanobind::gil_scoped_release release;
        turn_->lock();
    }
    ~PedigreeTurn() {
        if (turn_) turn_->unlock();
    }
    PedigreeTurn(const PedigreeTurn&) = delete;
    PedigreeTurn& operator=(const PedigreeTurn&) = delete;

private:
    std::shared_ptr<std::recursive_mutex> turn_;
};

struct PyIndividual {
    std::shared_ptr<Individual> pointer;  ///< empty until setPointer
    /// The turn of the pedigree that made this wrapper; empty for one made alone.
    std::shared_ptr<std::recursive_mutex> pedigreeTurn;
    nanobind::object genotype = nanobind::none();    ///< PyGenotype or None
    nanobind::object offsprings = nanobind::none();  ///< list or None
    nanobind::object sire = nanobind::none();        ///< PyIndividual or None
    nanobind::object dam = nanobind::none();         ///< PyIndividual or None
    nanobind::object id = nanobind::none();          ///< str or None
    nanobind::object sireId = nanobind::none();      ///< str or None
    nanobind::object damId = nanobind::none();       ///< str or None
    nanobind::object haplotypes = nanobind::list();  ///< list or None

    /// Binds the wrapper to `individual`, sharing its ownership; the previous one is released.
    void setPointer(std::shared_ptr<Individual> individual) { pointer = std::move(individual); }

    /// The core individual takes the genotype `wrapper` holds, sharing it; the
    /// `genotype` attribute stays as it is. Raises RuntimeError when this wrapper is unbound.
    void setGenotype(const PyGenotype& wrapper) {
        if (!pointer) {
            throw nanobind::builtin_exception(nanobind::exception_type::runtime_error,
                                              "PyIndividual is not bound to an individual");
        }
        pointer->genotype = wrapper.pointer;
    }
};

struct PyPedigree {
    nanobind::object individuals = nanobind::none();  ///< dict id -> PyIndividual, or None
    std::shared_ptr<Pedigree> pointer;                ///< the core pedigree
    nanobind::object founders = nanobind::none();     ///< list of PyIndividual, or None
    /// Taken (PedigreeTurn) by every call on this pedigree and on its individuals.
    std::shared_ptr<std::recursive_mutex> turn = std::make_shared<std::recursive_mutex>();
    /// The map of the genotypes attachGenotypes/setGenotypes gave the animals; empty
    /// when they came from a text file, which names no markers.
    std::optional<MarkerMap> markers;
};

}  // namespace quillmarpython
