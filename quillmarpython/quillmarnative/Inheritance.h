#pragma once
// Which of a parent's two haplotypes an offspring received, along each chromosome.
//
// Informative loci are those where the parent is heterozygous with both alleles
// phased and the allele the offspring received from this parent is known. A two-state
// Viterbi over them (state = parent haplotype 0 or 1) charges `error` for an allele
// that contradicts the state and `recombination` for a change of state, so a single
// wrong call costs less than the two crossovers that would explain it. Inheritance
// restarts at every chromosome. A locus is assigned only inside a run of informative
// loci on the same state (bounded by informative loci on both sides); loci around a
// crossover and before the first or after the last informative locus stay unassigned.
#include <utility>
#include <vector>

#include <quillmarnative/Bitset.h>
#include <quillmarnative/Chromosomes.h>
#include <quillmarnative/Haplotype.h>

namespace quillmarpython {

struct InheritanceCosts {
    double error = 1.0;
    double recombination = 3.0;
};

struct InheritancePath {
    Bitset fromFirst;     ///< loci confidently inherited from the parent's haplotype 0
    Bitset fromSecond;    ///< loci confidently inherited from the parent's haplotype 1
    int informative = 0;  ///< informative loci
    int mismatches = 0;   ///< informative loci whose allele contradicts the path
    int recombinations = 0;
    /// Per crossover, the last locus on the old state and the first on the new one.
    std::vector<std::pair<int, int>> crossovers;
};

/// The path of `transmitted` (the alleles the offspring received from this parent,
/// missing where unknown) over the parent's haplotypes `first` and `second`.
/// Throws DifferentLengthException unless all three have the same length.
InheritancePath trackInheritance(const Haplotype& transmitted, const Haplotype& first, const Haplotype& second,
                                 const std::vector<LocusRange>& chromosomes, const InheritanceCosts& costs);

/// The alleles the path copies from the parent: its haplotype's allele on every
/// assigned locus where that allele is known, and the parent's allele wherever it is
/// homozygous with both alleles known (no path needed there). Nothing is copied where
/// it would contradict a known allele of `transmitted`: such a locus holds a wrong
/// call or a wrong parental phase, and the votes of the other offspring decide which.
Haplotype inheritedAlleles(const InheritancePath& path, const Haplotype& transmitted, const Haplotype& first,
                           const Haplotype& second);

}  // namespace quillmarpython
