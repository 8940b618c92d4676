#pragma once
// Which of a parent's two haplotypes an offspring received, along each chromosome.
//
// Informative loci are those where the parent is heterozygous with both alleles
// phased and the allele the offspring received from this parent is known. A two-state
// Viterbi over them (state = parent haplotype 0 or 1) charges `error` for an allele
// that contradicts the state and `recombination` for a change of state, so a single
// wrong call costs less than the two crossovers that would explain it. Inheritance
// restarts at every chromosome. The Viterbi path counts mismatches and crossovers;
// which loci are assigned comes from the posterior of a forward-backward pass over
// the same informative loci (crossover chance growing with the distance in loci): an
// informative locus when its state is sure, the loci between two informative loci
// when both are surely on the same state. So loci around a crossover, next to a
// doubtful allele, and before the first or after the last informative locus stay
// unassigned.
#include <utility>
#include <vector>

#include <quillmarnative/bits/Bitset.h>
#include <quillmarnative/genotypes/Chromosomes.h>
#include <quillmarnative/genotypes/Haplotype.h>

namespace quillmarpython {

struct InheritanceCosts {
    double error = 1.0;           ///< Viterbi cost of an allele against the state
    double recombination = 3.0;   ///< Viterbi cost of a change of state
    double errorRate = 0.01;      ///< chance of an allele against the state (posterior)
    double crossoversPerChromosome = 1.0;  ///< expected crossovers per chromosome and meiosis
    double minPosterior = 0.99;   ///< posterior a locus's state needs to be assigned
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
