#pragma once
// Phasing and imputation of every animal of a pedigree from its relatives and the
// population, with a source code for every genotype cell.
//
// The engine takes the pedigree's genotypes at construction as the observed calls
// (later changes to the pedigree's genotypes, such as loci set missing by the
// Mendelian check, do not reach it); parent links are read when run() starts, so
// links cut before then are respected. run():
//  1. Family rounds, repeated until nothing changes (or maxRounds):
//     - every parent is phased from its offspring (ProgenyPhasing.h): weighted votes
//       of the offspring's inheritance paths (offspring that contradict the majority
//       on a segment left out of it), chaining where there are none; ungenotyped
//       parents are rebuilt the same way; an observed call is changed only on
//       overwhelming evidence: a parent's call where both its alleles are backed by
//       two offspring each and next to none against, an offspring's homozygous call where the
//       other offspring of both parents contradict it (heterozygous calls are left);
//     - in generation order, every offspring's inheritance from each parent is
//       tracked (Inheritance.h) and the transmitted haplotype's alleles are copied
//       into it; a link whose path needs too many mismatches and crossovers
//       (maxLinkErrorRate) copies nothing (a wrong parent).
//  2. Population fill-in (PopulationFill.h) of haplotypes, then of genotypes, of the
//     animals typed at most loci (EngineOptions::population, libraryMinObserved).
//  3. The haplotype-copying model of the population (PopulationHmm.h) for what is
//     still missing, the well-typed animals first (their unsure phase redecided),
//     and, in genotyped animals, for the family fills that are not confident.
//  4. A best guess for whatever is left (the most frequent observed code of the
//     locus; alleles consistent with the genotype).
// A family fill is confident (CellSource::Family) only where each of its alleles
// hangs on nobody's phase: the parent's call is homozygous, or two of the animal's
// offspring back the allele next to unopposed. Other family fills keep their value but count
// as best guesses.
// At the end every animal placed in the generation order holds a complete genotype
// and two complete haplotypes (haplotype 0 from the sire, 1 from the dam).
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <quillmarnative/genotypes/Chromosomes.h>
#include <quillmarnative/imputation/Inheritance.h>
#include <quillmarnative/pedigree/Pedigree.h>
#include <quillmarnative/imputation/PopulationFill.h>
#include <quillmarnative/imputation/PopulationHmm.h>

namespace quillmarpython {

/// Where the final call of a genotype cell comes from.
enum class CellSource : std::uint8_t {
    Observed = 0,    ///< the input call, kept
    Family = 1,      ///< imputed from relatives
    Population = 2,  ///< imputed from the haplotype library
    Guess = 3,       ///< best guess, not confident
    Corrected = 4,   ///< an input call the family contradicts, changed
};

struct EngineOptions {
    int maxRounds = 12;
    InheritanceCosts costs;
    /// A link whose path has more mismatches and crossovers than this share of its
    /// informative loci copies nothing (a wrong parent, or a parent phased too poorly).
    double maxLinkErrorRate = 0.12;
    int minLinkInformative = 30;     ///< informative loci before that share is judged
    /// Run the population fill-in (of typed animals only; its fills scored 0.991 against
    /// the truth on a simulated herd).
    bool population = true;
    double libraryMinObserved = 0.9; ///< share of observed calls an animal needs to take part in the population fill-in
    PopulationOptions populationOptions;
    /// Fill what is still missing from the haplotypes of the well-typed animals by the
    /// haplotype-copying model (PopulationHmm.h): the well-typed animals first, then
    /// the others from the completed reference. Its fills count as best guesses; in a
    /// genotyped animal it also redecides the family fills that are not confident.
    bool populationModel = true;
    int modelPhasingRounds = 1;  ///< rounds of the model over the well-typed animals' phase (more barely helped)
    HmmOptions hmmOptions;
};

struct EngineSummary {
    int rounds = 0;
    bool converged = false;
    std::vector<long long> changesPerRound;  ///< haplotype and genotype cells changed per family round
    long long corrected = 0;                 ///< observed calls changed
    long long family = 0;                    ///< missing cells filled from relatives
    long long population = 0;                ///< missing cells filled from the population
    long long modelled = 0;                  ///< missing cells filled by the population model (best guesses)
    long long guessed = 0;                   ///< missing cells left to the last best guess
    int ignoredLinks = 0;                    ///< parent links that copied nothing in the last round
    int leftOutSegments = 0;                 ///< offspring path segments left out of their parent's votes in the last round
};

class ImputationEngine {
public:
    /// Snapshots the observed genotypes. `chromosomes` holds one label per locus (empty:
    /// one chromosome). Throws InvalidDataException when genotype lengths differ or the
    /// labels do not fit (Chromosomes.h).
    ImputationEngine(Pedigree& pedigree, const std::vector<std::string>& chromosomes = {});
    ~ImputationEngine();

    /// Runs the engine and writes genotype and haplotypes into every placed individual.
    EngineSummary run(const EngineOptions& options = {});

    /// Sets every best-guess cell missing again, in the genotype and both haplotypes of
    /// each imputed individual (after run; for output of confident calls only). A
    /// heterozygous call also loses its phase unless its parent of origin is sure: a
    /// parent's homozygous call, or a sure inheritance path from a parent whose own
    /// phase there is sure (so a founder's heterozygous calls stay unphased).
    void dropGuesses();

    /// Ids of the animals the engine imputed, in generation order (after run).
    std::vector<std::string> ids() const;
    /// CellSource codes of one animal's loci; empty for an id the engine did not impute.
    std::vector<std::uint8_t> sources(const std::string& id) const;
    /// Number of loci.
    int loci() const { return lociCount; }

private:
    struct Animal;
    Pedigree& pedigree;
    int lociCount = 0;
    std::vector<LocusRange> ranges;
    std::map<std::string, Genotype> observedCalls;
    std::vector<std::unique_ptr<Animal>> animals;
    std::map<std::string, std::size_t> indexOf;

    void buildAnimals();
    long long familyRound(const EngineOptions& options, EngineSummary& summary);
    long long phaseParentFromProgeny(Animal& parent, int& leftOut);
    Haplotype viaMate(const Animal& child, int side) const;
    long long applyBlames();
    std::map<std::pair<int, int>, std::array<int, 2>> blamed;  // (child, locus) -> allele per side, this round
    void orientProgenyPhase(Animal& animal);
    Haplotype transmitted(const Animal& child, int side) const;
    long long assemble(Animal& animal);
    Bitset sureAlleles(const Animal& animal, int side) const;
    void anchorPhase(Animal& animal);
    void reconcile(Animal& animal);
    void populationFill(const EngineOptions& options, EngineSummary& summary);
    long long fillFromModel(const EngineOptions& options);
    void bestGuess(EngineSummary& summary);
    long long correctCall(Animal& animal, int locus, int code, bool bothParents = false);
};

}  // namespace quillmarpython
