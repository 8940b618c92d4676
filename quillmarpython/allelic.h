#pragma once
// Shared declaration of quillmarpython.allelic.PyGenotype. Every extension
// module of the package that takes or makes PyGenotype objects includes this;
// nanobind's type registry, shared by all modules of the interpreter, maps the
// Python type to this layout.
#include <memory>

#include <quillmarnative/genotypes/Genotype.h>

namespace quillmarpython {

struct PyGenotype {
    /// The genotype wrapped, shared with the individuals that hold it; empty while unbound.
    std::shared_ptr<Genotype> pointer;

    /// Wraps `genotype` (empty unbinds), sharing its ownership.
    void setPointer(std::shared_ptr<Genotype> genotype) { pointer = std::move(genotype); }
};

}  // namespace quillmarpython
