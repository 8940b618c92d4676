#pragma once
// A parent's haplotypes rebuilt from what its offspring inherited from it.
//
// Two sources, both per chromosome:
//  - votes: offspring with an inheritance path (Inheritance.h) vote, at each locus
//    they were assigned (its state sure), for the allele of the parent haplotype they
//    received; an allele read through the mate's transmission (a heterozygous
//    offspring of a heterozygous mate) weighs less than one seen directly. The
//    weighted majority decides unless the minority is more than one offspring and a
//    quarter of the weight: it fills a missing allele and, backed by at least two
//    offspring, overrides the parent's allele (its call is wrong); so one wrong
//    offspring among many changes nothing. An offspring that contradicts the majority
//    on much of a segment of its path (between its crossovers) is left out of that
//    segment: a wrong parent or a wrong path, not wrong calls. Otherwise an offspring
//    against a clear majority is blamed: its allele, not the parent's, is wrong.
//  - shared crossovers: when most offspring informative around a locus change parent
//    haplotype there, it is the parent's phase that switches, not their inheritance;
//    the votes are turned round from that locus to the end of the chromosome.
//  - chaining, at loci the votes and the parent's own phase leave open: walking
//    along the chromosome, every offspring remembers which parent haplotype it
//    received at the last locus where that was known; at the next heterozygous (or
//    unknown) locus of the parent, the offspring whose allele is known vote through
//    that memory, which is forgotten when no heterozygous locus has confirmed it
//    for long (a crossover it missed). A chain that starts without any memory has an arbitrary
//    orientation; it is turned round when the parent's own phase, met later,
//    disagrees with it for most offspring.
// Works for a genotyped parent (heterozygous loci are phased, homozygous ones are
// known) and for an ungenotyped one (a locus where offspring received both alleles
// is heterozygous; its alleles come from the votes).
#include <vector>

#include <quillmarnative/genotypes/Chromosomes.h>
#include <quillmarnative/genotypes/Genotype.h>
#include <quillmarnative/genotypes/Haplotype.h>
#include <quillmarnative/imputation/Inheritance.h>

namespace quillmarpython {

/// One offspring as seen from the parent.
struct OffspringEvidence {
    const Haplotype* transmitted;  ///< the alleles it received from this parent (missing where unknown)
    const InheritancePath* path;   ///< its inheritance path from this parent, or nullptr
    /// Alleles it received from this parent as its mate's transmission shows them
    /// (missing where unknown), or nullptr; they vote with less weight.
    const Haplotype* viaMate = nullptr;
};

/// An offspring's allele that the other offspring contradict.
struct Blame {
    int offspring;  ///< index into the evidence list
    int locus;
    int allele;     ///< the allele the parent's haplotype carries there
};

struct ProgenyPhase {
    Haplotype first;   ///< the parent's haplotype 0 as the offspring show it (missing where they do not)
    Haplotype second;  ///< haplotype 1
    Bitset confirmedFirst;   ///< alleles of `first` backed by at least two offspring and next to none against
    Bitset confirmedSecond;  ///< the same for `second`
    std::vector<Blame> blames;
    int leftOut = 0;         ///< segments of offspring paths left out of the votes
};

/// `genotype` is the parent's observed genotype (nullptr when ungenotyped);
/// `first`/`second` its current haplotypes. All vectors have the same length
/// (DifferentLengthException otherwise).
ProgenyPhase phaseFromProgeny(const Genotype* genotype, const Haplotype& first, const Haplotype& second,
                              const std::vector<OffspringEvidence>& offspring,
                              const std::vector<LocusRange>& chromosomes);

/// Swaps the alleles of two haplotypes on the loci of `mask` (a phase turned round there).
void swapOn(Haplotype& a, Haplotype& b, const Bitset& mask);

}  // namespace quillmarpython
