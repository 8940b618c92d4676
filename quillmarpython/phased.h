#pragma once
// Shared declaration of quillmarpython.phased.PyHaplotype, seen by the other
// extension modules through this header and nanobind's shared type registry.
#include <memory>

#include <quillmarnative/genotypes/Haplotype.h>

namespace quillmarpython {

struct PyHaplotype {
    /// The haplotype wrapped, shared with the individuals and libraries that hold it; empty while unbound.
    std::shared_ptr<Haplotype> pointer;

    /// Wraps `haplotype` (empty unbinds), sharing its ownership.
    void setPointer(std::shared_ptr<Haplotype> haplotype) { pointer = std::move(haplotype); }
};

}  // namespace quillmarpython
