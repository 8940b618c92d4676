#pragma once
// Shared declaration of quillmarpython.phasebank.PyPhasebank, seen by the other
// extension modules through this header and nanobind's shared type registry.
#include <memory>

#include <quillmarnative/imputation/HaplotypeLibrary.h>

namespace quillmarpython {

struct PyPhasebank {
    /// The library wrapped; every PyPhasebank makes its own on construction.
    std::shared_ptr<HaplotypeLibrary> pointer = std::make_shared<HaplotypeLibrary>();
};

}  // namespace quillmarpython
