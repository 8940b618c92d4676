#pragma once
// Filling what family information does not reach from a library of well-phased
// haplotypes of the population, window by window: long windows first, shorter ones
// after. Windows are whole 64-locus words, so matching is word-wise bit arithmetic.
//
//  - Haplotypes: a partly known haplotype matches a library haplotype in a window
//    when they agree at every allele both know and share at least `minOverlap`
//    known alleles that tell it from the animal's other haplotype (an allele both
//    of the animal's haplotypes carry, at a homozygous locus, would match either).
//    A missing allele is filled when every match that knows it carries the same
//    allele (a unique match, or the consensus of all matches).
//  - Pairs (animals whose phase is unknown, e.g. low-density founders): an ordered
//    pair of library haplotypes matches when it explains every known call and allele
//    of the window; a missing call or allele is filled when every pair agrees on it.
// A haplotype or genotype is never filled from the animal's own haplotypes (`owner`).
#include <cstdint>
#include <vector>

#include <quillmarnative/genotypes/Genotype.h>
#include <quillmarnative/genotypes/Haplotype.h>

namespace quillmarpython {

struct PopulationOptions {
    std::vector<int> windowWords{16, 8, 4, 2, 1};  ///< window lengths in words of 64 loci, tried in order
    double libraryMaxMissing = 0.01;  ///< largest share of missing alleles of a library haplotype
    int minOverlap = 40;              ///< known alleles a match must share with the query in the window
    int maxCandidates = 256;          ///< a genotype window with more compatible haplotypes is skipped
};

/// Fills missing alleles of `haplotypes` in place; `owner[i]` identifies the animal of
/// haplotypes[i] (the two haplotypes of an animal share it). Returns the number of alleles filled. Throws DifferentLengthException
/// unless all haplotypes have the same length, InvalidDataException when `owner`'s size
/// differs.
/// `eligible` (empty: all) marks the haplotypes that may enter the library.
long long fillHaplotypesFromPopulation(const std::vector<Haplotype*>& haplotypes, const std::vector<int>& owner,
                                       const PopulationOptions& options, const std::vector<char>& eligible = {});

/// One animal for the pair fill-in: its genotype and haplotypes 0 and 1, all filled in place.
struct PhasedAnimal {
    Genotype* genotype;
    Haplotype* first;
    Haplotype* second;
    int owner;
};

/// Fills missing codes and alleles of `animals` from ordered pairs of library haplotypes
/// (those of `haplotypes` with at most libraryMaxMissing missing): the first of the pair
/// must agree with the animal's haplotype 0, the second with haplotype 1, and together
/// they must explain every known call of the window. A cell is filled when every such
/// pair gives it the same value. In a window where the animal has no phased
/// heterozygous locus, its first heterozygous locus is taken as phased 0/1, so the
/// phase of an animal without relatives is consistent within and across overlapping
/// windows. Returns the number of genotype codes filled.
long long fillPairsFromPopulation(const std::vector<PhasedAnimal>& animals,
                                  const std::vector<const Haplotype*>& haplotypes, const std::vector<int>& owner,
                                  const PopulationOptions& options, const std::vector<char>& eligible = {});

}  // namespace quillmarpython
