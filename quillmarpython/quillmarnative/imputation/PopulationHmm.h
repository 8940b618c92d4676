#pragma once
// Imputation of what is still missing from the haplotypes of the population, by a
// hidden Markov model of haplotype copying: each haplotype of an animal is a mosaic
// of reference haplotypes, switching between them now and then.
//
// The genome is cut into windows (per chromosome); in each window, with a flank on
// both sides, the model copies from the `states` reference haplotypes that best fit
// the animal there (fewest opposing homozygotes and fewest mismatches with its known
// alleles). Two forms of the model:
//  - an animal whose heterozygous calls in the window are all phased follows each
//    haplotype on its own (states: one reference haplotype);
//  - otherwise the pair is followed jointly (states: an ordered pair of reference
//    haplotypes), so an unphased heterozygous call tells which two haplotypes it
//    sits on.
// Forward-backward posteriors at the loci with information are interpolated, by
// distance, to the loci between them. A missing allele takes the allele its
// reference haplotypes carry with the larger posterior; an unphased heterozygous
// call takes the more likely of its two phases. Known calls and alleles are never
// changed. The posteriors are those of the few chosen states, so they overrate how
// sure a fill is: the fills are best guesses.
#include <vector>

#include <quillmarnative/bits/Bitset.h>
#include <quillmarnative/genotypes/Chromosomes.h>
#include <quillmarnative/genotypes/Genotype.h>
#include <quillmarnative/genotypes/Haplotype.h>

namespace quillmarpython {

struct HmmOptions {
    int states = 16;             ///< reference haplotypes per window (pairs: states × states)
    int windowLoci = 256;        ///< loci whose calls one window fills
    int flankLoci = 128;         ///< loci on each side of a window that inform it
    double switchRate = 0.004;   ///< chance of a switch of reference haplotype between neighbouring loci
    double errorRate = 0.01;     ///< chance that an allele differs from the copied reference allele
    unsigned threads = 0;        ///< threads filling animals side by side (0: one per core)
};

/// One animal to fill in place: its genotype and haplotypes 0 and 1.
struct HmmTarget {
    Genotype* genotype;
    Haplotype* first;
    Haplotype* second;
    int owner;  ///< reference haplotypes of the same owner are not copied from
    /// Owners of the sire's and the dam's reference haplotypes (-1: none): always
    /// among the states of that side, whatever the fit of the window says.
    int parents[2] = {-1, -1};
};

/// Fills every missing call and allele of `targets` that the reference haplotypes
/// reach (all of them, unless no reference haplotype knows the locus). Returns the
/// number of missing calls filled.
/// Throws DifferentLengthException unless all vectors have the same length, and
/// InvalidDataException when `referenceOwner` and `reference` differ in size or the
/// options are out of range.
long long imputeFromPopulation(const std::vector<HmmTarget>& targets,
                                         const std::vector<const Haplotype*>& reference,
                                         const std::vector<int>& referenceOwner,
                                         const std::vector<LocusRange>& chromosomes, const HmmOptions& options = {});

}  // namespace quillmarpython
