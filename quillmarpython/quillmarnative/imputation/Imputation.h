#pragma once
// Whole-animal imputation steps built from the per-individual heuristics.
#include <quillmarnative/imputation/HaplotypeLibrary.h>
#include <quillmarnative/pedigree/Individual.h>

namespace quillmarpython {

/// indivHomoFillIn, makeIndividualPhaseCompliment and makeIndividualGenotypeFromPhase,
/// in that order, on `individual`; an exception stops the sequence and the earlier
/// steps' changes remain.
void alignPhaseAndGenotypes(Individual& individual);

}  // namespace quillmarpython
