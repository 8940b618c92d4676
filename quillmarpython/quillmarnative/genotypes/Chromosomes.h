#pragma once
// Chromosomes as runs of consecutive loci: inheritance and haplotype matching
// restart where one chromosome ends and the next begins.
#include <string>
#include <vector>

#include <quillmarnative/Exceptions.h>

namespace quillmarpython {

/// Loci begin..end-1 of one chromosome.
struct LocusRange {
    int begin;
    int end;
};

/// One range per run of equal consecutive labels; one range over all loci when
/// `labels` is empty. Throws InvalidDataException when `labels` is neither empty
/// nor one label per locus, or when a chromosome's loci are not consecutive.
std::vector<LocusRange> chromosomeRanges(const std::vector<std::string>& labels, int loci);

}  // namespace quillmarpython
