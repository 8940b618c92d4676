// The imputation engine on small hand-made families whose true haplotypes are known.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <quillmarnative/imputation/ImputationEngine.h>

#include "Gametes.h"
#include "ThrowsPointer.h"

using namespace quillmarpython;

namespace {

constexpr int LOCI = 60;

using Alleles = std::vector<int>;

// Founder haplotypes from a fixed pseudo-random sequence: every founder is
// heterozygous at about half of the loci.
Alleles founderHaplotype(unsigned seed) {
    Alleles alleles(LOCI);
    unsigned state = seed * 2654435761u + 12345u;
    for (int& a : alleles) {
        state = state * 1103515245u + 12345u;
        a = (state >> 16) & 1;
    }
    return alleles;
}

struct Animal {
    std::string id, sire, dam;
    Alleles haplotype[2];
    bool genotyped = true;
    int density = 1;  // typed at every `density`-th locus
};

/// A sire and a dam (founders) with offspring; the last offspring may be changed by a test.
struct Family {
    std::vector<Animal> animals;
    std::vector<std::string> chromosomes;

    Family() {
        Animal sire{"S", "0", "0", {founderHaplotype(1), founderHaplotype(2)}};
        Animal dam{"D", "0", "0", {founderHaplotype(3), founderHaplotype(4)}};
        animals = {sire, dam};
        // Offspring with crossovers at various places in both parents.
        const std::vector<std::vector<int>> sireCrossovers = {{}, {20}, {35}, {10, 50}, {}, {44}, {27}};
        const std::vector<std::vector<int>> damCrossovers = {{30}, {}, {15}, {}, {40}, {8, 33}, {52}};
        for (std::size_t k = 0; k < sireCrossovers.size(); ++k) {
            Animal child{"C" + std::to_string(k), "S", "D",
                         {gameteOf(sire.haplotype, static_cast<int>(k % 2), sireCrossovers[k]),
                          gameteOf(dam.haplotype, static_cast<int>((k / 2) % 2), damCrossovers[k])}};
            animals.push_back(child);
        }
    }

    Animal& operator[](const std::string& id) {
        for (Animal& a : animals) {
            if (a.id == id) return a;
        }
        throw std::logic_error("no animal " + id);
    }

    static int code(const Animal& a, int l) { return a.haplotype[0][l] + a.haplotype[1][l]; }

    std::unique_ptr<Pedigree> pedigree(const std::vector<std::pair<std::string, int>>& wrongCalls = {}) const {
        std::vector<std::vector<std::string>> rows;
        for (const Animal& a : animals) rows.push_back({a.id, a.sire, a.dam});
        auto pedigree = std::make_unique<Pedigree>(rows);
        for (const Animal& a : animals) {
            std::vector<int> codes(LOCI, 9);
            if (a.genotyped) {
                for (int l = 0; l < LOCI; l += a.density) codes[l] = code(a, l);
            }
            for (const auto& [id, locus] : wrongCalls) {
                if (id == a.id) codes[locus] = code(a, locus) == 0 ? 2 : 0;
            }
            (*pedigree)[a.id]->genotype = std::make_shared<Genotype>(codes, 0);
        }
        return pedigree;
    }
};

std::vector<int> codesOf(Pedigree& pedigree, const std::string& id) {
    return pedigree[id]->genotype->toIntArray();
}

std::vector<int> trueCodes(const Animal& a) {
    std::vector<int> codes(LOCI);
    for (int l = 0; l < LOCI; ++l) codes[l] = Family::code(a, l);
    return codes;
}

int countSource(const std::vector<std::uint8_t>& sources, CellSource source) {
    int n = 0;
    for (std::uint8_t s : sources) n += s == static_cast<std::uint8_t>(source);
    return n;
}

}  // namespace

TEST(ImputationEngine, LowDensityOffspringOfPhasedParentsBecomesHighDensity) {
    Family family;
    family["C6"].density = 6;  // ten typed loci
    auto pedigree = family.pedigree();
    ImputationEngine engine(*pedigree);
    engine.run({});
    const std::vector<std::uint8_t> sources = engine.sources("C6");
    const std::vector<int> imputed = codesOf(*pedigree, "C6");
    const std::vector<int> truth = trueCodes(family["C6"]);
    int familyCells = 0;
    for (int l = 0; l < LOCI; ++l) {
        if (sources[l] != static_cast<std::uint8_t>(CellSource::Family)) continue;
        ++familyCells;
        EXPECT_EQ(imputed[l], truth[l]) << "locus " << l;
    }
    // Only alleles that hang on nobody's phase count as family fills: a homozygous
    // parent call, or two offspring unopposed.
    EXPECT_GE(familyCells, 15);
}

TEST(ImputationEngine, UngenotypedParentIsRebuiltFromItsOffspring) {
    Family family;
    family["S"].genotyped = false;
    auto pedigree = family.pedigree();
    ImputationEngine engine(*pedigree);
    engine.run({});
    const std::vector<std::uint8_t> sources = engine.sources("S");
    const std::vector<int> imputed = codesOf(*pedigree, "S");
    const std::vector<int> truth = trueCodes(family["S"]);
    int familyCells = 0;
    for (int l = 0; l < LOCI; ++l) {
        if (sources[l] != static_cast<std::uint8_t>(CellSource::Family)) continue;
        ++familyCells;
        EXPECT_EQ(imputed[l], truth[l]) << "locus " << l;
    }
    // With no parents of its own, only alleles two offspring back unopposed are sure.
    EXPECT_GE(familyCells, 5);
}

TEST(ImputationEngine, UngenotypedSireOfFiveIsRebuiltThroughItsMates) {
    // An ungenotyped sire with five offspring, each of another dam; the dams are full
    // sisters with genotyped parents, so their phase is known. At least two offspring
    // carry each sire haplotype at every locus; where an offspring and its dam are both
    // heterozygous, only the dam's transmission tells which allele came from the sire.
    Family family;
    const Animal sire{"S", "0", "0", {founderHaplotype(1), founderHaplotype(2)}, false};
    const Animal grandsire{"G1", "0", "0", {founderHaplotype(3), founderHaplotype(4)}};
    const Animal granddam{"G2", "0", "0", {founderHaplotype(5), founderHaplotype(6)}};
    family.animals = {sire, grandsire, granddam};
    const std::vector<std::pair<int, std::vector<int>>> sirePaths = {{0, {}}, {1, {}}, {0, {30}}, {1, {30}}, {0, {15, 45}}};
    for (int k = 0; k < 5; ++k) {
        const std::string index = std::to_string(k);
        const Animal dam{"D" + index, "G1", "G2",
                         {gameteOf(grandsire.haplotype, k % 2, {10 + 9 * k}), gameteOf(granddam.haplotype, (k / 2) % 2, {50 - 7 * k})}};
        family.animals.push_back(dam);
        family.animals.push_back({"C" + index, "S", dam.id,
                                  {gameteOf(sire.haplotype, sirePaths[k].first, sirePaths[k].second),
                                   gameteOf(dam.haplotype, 1 - k % 2, {20 + 6 * k})}});
    }
    auto pedigree = family.pedigree();
    ImputationEngine engine(*pedigree);
    engine.run({});
    EXPECT_EQ(codesOf(*pedigree, "S"), trueCodes(family["S"]));
}

TEST(ImputationEngine, WrongCallNearACrossoverIsLeftAlone) {
    // At locus 10, where C3's sire path crosses over, only the dam's side is sure: one
    // side alone does not overrule a homozygous call, and no other call changes.
    Family family;
    auto pedigree = family.pedigree();
    const int locus = 10;
    ASSERT_EQ(Family::code(family["S"], locus) + Family::code(family["D"], locus), 0);
    std::vector<int> calls = (*pedigree)["C3"]->genotype->toIntArray();
    calls[locus] = 2;
    (*pedigree)["C3"]->genotype = std::make_shared<Genotype>(calls, 0);
    ImputationEngine engine(*pedigree);
    EXPECT_EQ(engine.run({}).corrected, 0);
    EXPECT_EQ(codesOf(*pedigree, "C3")[locus], 2);
}

TEST(ImputationEngine, WrongCallThatTheFamilyContradictsIsCorrected) {
    // At each locus where both parents are homozygous 0 (every offspring is 0), C3's
    // call is written as 2 in a run of its own. Where both of C3's paths are sure the
    // call is corrected to 0; elsewhere it is left alone. No other call ever changes.
    Family family;
    int corrected = 0;
    for (int locus = 0; locus < LOCI; ++locus) {
        if (Family::code(family["S"], locus) + Family::code(family["D"], locus) != 0) continue;
        auto pedigree = family.pedigree();
        std::vector<int> calls = (*pedigree)["C3"]->genotype->toIntArray();
        calls[locus] = 2;
        (*pedigree)["C3"]->genotype = std::make_shared<Genotype>(calls, 0);
        ImputationEngine engine(*pedigree);
        const EngineSummary summary = engine.run({});
        const int code = codesOf(*pedigree, "C3")[locus];
        EXPECT_TRUE(code == 0 || code == 2) << "locus " << locus;
        if (code == 0) {
            ++corrected;
            EXPECT_EQ(engine.sources("C3")[locus], static_cast<std::uint8_t>(CellSource::Corrected));
        }
        EXPECT_EQ(summary.corrected, code == 0 ? 1 : 0) << "locus " << locus;
        for (const Animal& a : family.animals) {
            const int changed = countSource(engine.sources(a.id), CellSource::Corrected);
            EXPECT_EQ(changed, a.id == "C3" && code == 0 ? 1 : 0) << a.id << " locus " << locus;
        }
    }
    EXPECT_GE(corrected, 1);
}

TEST(ImputationEngine, ParentsWrongHomozygousCallLeavesOffspringHeterozygotes) {
    // At each locus where the sire is heterozygous, its call is written homozygous in a
    // run of its own: the offspring that received the other allele look wrong against
    // it, but their heterozygous calls are right and must stay.
    Family family;
    for (int locus = 0; locus < LOCI; ++locus) {
        if (Family::code(family["S"], locus) != 1) continue;
        auto pedigree = family.pedigree({{"S", locus}});
        ImputationEngine engine(*pedigree);
        engine.run({});
        for (const Animal& a : family.animals) {
            if (a.sire != "S" || Family::code(a, locus) != 1) continue;
            EXPECT_EQ(codesOf(*pedigree, a.id)[locus], 1) << a.id << " locus " << locus;
        }
    }
}

TEST(ImputationEngine, PhasesByParentOfOriginAndSettles) {
    Family family;
    auto pedigree = family.pedigree();
    ImputationEngine engine(*pedigree);
    const EngineSummary summary = engine.run({});
    // After the first round only a few cells still move (a parental locus that no
    // offspring informs is phased and dropped in turn), and the cap ends the rounds.
    ASSERT_EQ(summary.rounds, static_cast<int>(summary.changesPerRound.size()));
    EXPECT_TRUE(summary.converged || summary.rounds == EngineOptions{}.maxRounds);
    EXPECT_LT(summary.changesPerRound.back(), 9 * LOCI * 3 / 100);
    for (int k = 0; k < 7; ++k) {
        const Animal& child = family["C" + std::to_string(k)];
        Individual& core = *(*pedigree)[child.id];
        int wrong = 0, heterozygous = 0;
        for (int l = 0; l < LOCI; ++l) {
            if (child.haplotype[0][l] == child.haplotype[1][l]) continue;
            ++heterozygous;
            wrong += core.haplotypes[0]->getPhase(l) != child.haplotype[0][l];
        }
        EXPECT_LE(wrong, heterozygous / 10) << child.id;  // sire's haplotype first
    }
}

TEST(ImputationEngine, InheritanceRestartsAtAChromosomeBoundary) {
    // Without the boundary, C1's sire haplotype would need a crossover at locus 30.
    Family family;
    Animal& child = family["C1"];
    child.haplotype[0] = gameteOf(family["S"].haplotype, 0, {30});
    std::vector<std::string> chromosomes(LOCI, "1");
    for (int l = 30; l < LOCI; ++l) chromosomes[l] = "2";
    auto pedigree = family.pedigree();
    ImputationEngine engine(*pedigree, chromosomes);
    engine.run({});
    EXPECT_EQ(codesOf(*pedigree, "C1"), trueCodes(child));
}

TEST(ImputationEngine, SameInputsGiveSameOutputs) {
    Family family;
    family["C6"].density = 4;
    family["D"].genotyped = false;
    std::vector<std::vector<int>> runs[2];
    for (auto& run : runs) {
        auto pedigree = family.pedigree({{"C2", 17}});
        ImputationEngine engine(*pedigree);
        engine.run({});
        for (const Animal& a : family.animals) {
            run.push_back(codesOf(*pedigree, a.id));
            run.push_back((*pedigree)[a.id]->haplotypes[0]->toIntArray());
            run.push_back((*pedigree)[a.id]->haplotypes[1]->toIntArray());
        }
    }
    EXPECT_EQ(runs[0], runs[1]);
}

TEST(ImputationEngine, EveryCellGetsACallAndConfidentOnlyDropsGuesses) {
    Family family;
    family.animals.push_back({"X", "0", "0", {founderHaplotype(9), founderHaplotype(10)}, false});
    auto pedigree = family.pedigree();
    ImputationEngine engine(*pedigree);
    engine.run({});
    for (const Animal& a : family.animals) EXPECT_EQ((*pedigree)[a.id]->genotype->countMissing(), 0) << a.id;
    const int guessed = countSource(engine.sources("X"), CellSource::Guess);
    EXPECT_EQ(guessed, LOCI);  // no relatives, no calls
    engine.dropGuesses();
    EXPECT_EQ((*pedigree)["X"]->genotype->countMissing(), LOCI);
    EXPECT_EQ((*pedigree)["X"]->haplotypes[0]->countMissing(), LOCI);
}

// A founder's parent of origin is unknowable, so confident output leaves its
// heterozygous calls unphased; an offspring's phase at its heterozygous calls stays.
TEST(ImputationEngine, ConfidentOnlyLeavesFounderHeterozygotesUnphased) {
    Family family;
    auto pedigree = family.pedigree();
    ImputationEngine engine(*pedigree);
    engine.run({});
    engine.dropGuesses();
    for (const std::string id : {"S", "C3"}) {
        const Animal& truth = family[id];
        const Individual& animal = *(*pedigree)[id];
        int phased = 0;
        for (int l = 0; l < LOCI; ++l) {
            if (Family::code(truth, l) != 1 || animal.haplotypes[0]->missing[l]) continue;
            ++phased;
            EXPECT_EQ(animal.haplotypes[0]->phase[l], truth.haplotype[0][l] == 1) << id << " locus " << l;
        }
        if (id == "S") EXPECT_EQ(phased, 0);
        else EXPECT_GT(phased, 0);
    }
}

TEST(ImputationEngine, RejectsChromosomeLabelsThatDoNotFit) {
    Family family;
    auto pedigree = family.pedigree();
    EXPECT_THROWS_PTR(ImputationEngine(*pedigree, std::vector<std::string>(LOCI - 1, "1")), InvalidDataException);
    std::vector<std::string> split(LOCI, "1");
    split[10] = "2";
    EXPECT_THROWS_PTR(ImputationEngine(*pedigree, split), InvalidDataException);
}
