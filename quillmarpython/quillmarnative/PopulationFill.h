#pragma once
// Filling what family information does not reach from a library of well-phased
// haplotypes of the population, window by window: long windows first, shorter ones
// after. Windows are whole 64-locus words, so matching is word-wise bit arithmetic.
//
//  - Haplotypes: a partly known haplotype matches a library haplotype in a window
//    when they agree at every allele both know and share at least `minOverlap`
//    known alleles. A missing allele is filled when every match that knows it
//    carries the same allele (a unique match, or the consensus of all matches).
//  - Genotypes (animals whose phase is unknown, e.g. low-density founders): a pair
//    of distinct library haplotypes matches when it explains every known call of the
//    window; a missing call is filled when every matching pair gives the same code.
// A haplotype or genotype is never filled from the animal's own haplotypes (`owner`).
#include <cstdint>
#include <vector>

#include <quillmarnative/Genotype.h>
#include <quillmarnative/Haplotype.h>

namespace quillmarpython {

struct PopulationOptions {
    std::vector<int> windowWords{16, 8, 4, 2, 1};  ///< window lengths in words of 64 loci, tried in order
    double libraryMaxMissing = 0.01;  ///< largest share of missing alleles of a library haplotype
    int minOverlap = 20;              ///< known alleles a match must share with the query in the window
    int maxCandidates = 256;          ///< a genotype window with more compatible haplotypes is skipped
};

/// Fills missing alleles of `haplotypes` in place; `owner[i]` identifies the animal of
/// haplotypes[i]. Returns the number of alleles filled. Throws DifferentLengthException
/// unless all haplotypes have the same length, InvalidDataException when `owner`'s size
/// differs.
long long fillHaplotypesFromPopulation(const std::vector<Haplotype*>& haplotypes, const std::vector<int>& owner,
                                       const PopulationOptions& options);

/// Fills missing codes of `genotypes` in place from pairs of the library haplotypes
/// (those of `haplotypes` with at most libraryMaxMissing missing); `genotypeOwner[i]`
/// and `owner[j]` identify the animals. Returns the number of codes filled.
long long fillGenotypesFromPopulation(const std::vector<Genotype*>& genotypes, const std::vector<int>& genotypeOwner,
                                      const std::vector<const Haplotype*>& haplotypes, const std::vector<int>& owner,
                                      const PopulationOptions& options);

}  // namespace quillmarpython
