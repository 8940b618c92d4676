#pragma once
// One animal of a pedigree: identifiers, parent and offspring links, place in the
// generation order, genotype and haplotypes, and the per-animal heuristics.
//
// Haplotype 0 is the one received from the sire, haplotype 1 the one from the dam.
// Links (`sire`, `dam`, `offsprings`) never own; genotype and haplotypes are shared.
// Errors are thrown as pointers (Exceptions.h).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <quillmarnative/Exceptions.h>
#include <quillmarnative/genotypes/Genotype.h>
#include <quillmarnative/genotypes/Haplotype.h>

namespace quillmarpython {

class HaplotypeLibrary;
class MendellianInconsistencies;

enum gender { UNKNOWN = 0, MALE = 1, FEMALE = 2 };

/// The parent identifier meaning "unknown", and the id of every pedigree's placeholder entry.
extern const std::string NOPARENT;

class Individual {
public:
    std::string id;
    int recordIndex;  ///< 1-based line of the pedigree file; 0 for NOPARENT; placeholders after the last line
    std::string sireId;
    std::string damId;
    std::vector<Individual*> offsprings;  ///< in order of linking; non-owning
    Individual* sire = nullptr;
    Individual* dam = nullptr;
    bool founder;
    int generation = 0;
    int inconsistencyCount = 0;  ///< changed only by Pedigree::findMendelianInconsistencies
    std::shared_ptr<Genotype> genotype;
    std::vector<std::shared_ptr<Haplotype>> haplotypes;
    gender sex;

    /// With `length` > 0, an empty genotype becomes `length` missing loci and, when
    /// the haplotype vector is empty or its first slot is empty, slots 0 and 1 become
    /// two separate all-missing haplotypes of `length` loci (the vector grows to two
    /// slots if shorter).
    Individual(std::string id, std::string sireId, std::string damId, bool founder, int recordIndex, gender sex,
               std::shared_ptr<Genotype> genotype, std::vector<std::shared_ptr<Haplotype>> haplotypes,
               std::uint64_t length);
    ~Individual();

    /// Same id and recordIndex.
    bool operator==(const Individual& other) const;

    /// 0 -> sire, 1 -> dam, anything else -> nullptr.
    Individual* getParentBasedOnIndex(int index) const;
    /// Appends `offspring` to `offsprings`, then links it as sire (tested first) or
    /// dam, setting `sex`. Throws UnrelatedOffspringException (after appending) when
    /// the offspring names this individual as neither parent.
    void addOffspring(Individual* offspring);
    /// Removes every occurrence of `offspring`, then clears its sire (or dam) link;
    /// unlinking from a dam sets `sex` to FEMALE. Throws UnrelatedOffspringException
    /// (after removing) when the offspring names this individual as neither parent.
    void removeOffspring(Individual* offspring);
    /// "id sireId  damId\n" (two blanks before the dam).
    std::string toString() const;

    // --- phase initialisation and homozygous fill-in ------------------------------
    /// Gives an individual without haplotypes two all-missing haplotypes of `count`
    /// loci, or of the genotype's length when `count` is 0. Nothing changes when it
    /// already holds haplotypes. Throws NoGenotypeException for count 0 without a
    /// genotype and std::length_error for a negative count.
    void initPhase(int count);
    /// Creates the two haplotypes if there are none, then writes allele 0 (1) into
    /// every haplotype at every locus where the genotype is 0 (2); a haplotype longer
    /// than the genotype keeps its loci past the genotype's end.
    /// Throws NoGenotypeException without a genotype, and OutOfRangeException, before
    /// any write, when a homozygous locus lies at or past the end of a haplotype (a
    /// shorter haplotype whose loci cover every homozygous one is filled).
    void indivHomoFillIn();
    /// At the heterozygous locus nearest the middle (searched up, then down; first and
    /// last loci excluded) writes allele 0 on haplotype 0 and 1 on haplotype 1.
    /// Deterministic. Throws NoGenotypeException, or NoHaplotypeException with fewer
    /// than two haplotypes.
    void randomlyPhasedMidPoint();

    // --- parent-based fill-in and alignment ---------------------------------------
    /// Nothing for a founder. Otherwise fills missing loci of haplotype 0 (1) where
    /// the genotype derived from the sire's (dam's) haplotypes 0 and 1 is homozygous,
    /// then makeIndividualGenotypeFromPhase(). An unknown parent, or one with fewer
    /// than two haplotypes, contributes nothing. Throws NoHaplotypeException when this
    /// individual has fewer than two haplotypes.
    void indivParentHomozygoticFillIn();
    /// Fills missing loci of each haplotype with the complement of the other against
    /// the genotype (both complements taken before either fill). Throws
    /// NoGenotypeException / NoHaplotypeException when genotype or haplotypes are missing.
    void makeIndividualPhaseCompliment();
    /// Fills missing genotype loci from haplotypes 0 and 1, creating an all-missing
    /// genotype first when there is none. Throws NoHaplotypeException with fewer than
    /// two haplotypes.
    void makeIndividualGenotypeFromPhase();

    // --- haplotype-library fill-in and consensus ---------------------------------
    /// Fills missing loci of haplotypes[index] by weighted majority of the library
    /// haplotypes that agree with it (matching >= 2, nonMatching <= 0). A locus is
    /// filled when the majority vote is positive, strictly larger than the minority
    /// and the minority is at most 10. Throws OutOfRangeException for a bad index.
    void fillInhaplotypeBasedOnHaplotypeLibrary(const HaplotypeLibrary* library, int index);
    /// New haplotype (owned by the caller) of nLoci loci: 1 where at least `threshold`
    /// haplotypes carry 1 and at most `tolerance` carry 0, then 0 where at least
    /// `threshold` carry 0 and at most `tolerance` carry 1, then `override`'s known
    /// alleles (override may be null). Reads no member of the individual.
    static Haplotype* getConsensus(const std::vector<Haplotype*>& haplotypes, std::uint64_t nLoci,
                                   const Haplotype* override, int threshold, int tolerance);

    // --- Mendelian check -----------------------------------------------------------
    /// The trio classification against both parents; empty when this individual has no
    /// genotype or lacks a parent link. A parent without genotype counts as all missing.
    /// Throws InvalidDataException when the trio's genotype lengths differ.
    std::shared_ptr<MendellianInconsistencies> getInconsistencies() const;
};

/// The placeholder entry stored under NOPARENT in every pedigree.
class DummyIndividual : public Individual {
public:
    DummyIndividual();
};

}  // namespace quillmarpython
