// Mendelian classification of trios and the pedigree-wide check and correction.
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quillmarnative/MendellianInconsistencies.h>
#include <quillmarnative/Pedigree.h>

#include "ThrowsPointer.h"

using namespace quillmarpython;

namespace {

using Codes = std::vector<int>;
using Rows = std::vector<std::vector<std::string>>;

std::shared_ptr<Genotype> genotypeOf(const Codes& codes) { return std::make_shared<Genotype>(codes, 0); }

std::unique_ptr<Pedigree> pedigreeWith(const Rows& rows, const std::map<std::string, Codes>& genotypes) {
    auto pedigree = std::make_unique<Pedigree>(rows);
    for (const auto& [id, codes] : genotypes) (*pedigree)[id]->genotype = genotypeOf(codes);
    return pedigree;
}

Codes codesOf(Pedigree& pedigree, const std::string& id) { return pedigree[id]->genotype->toIntArray(); }

bool hasOffspring(const Individual& parent, const Individual* offspring) {
    for (const Individual* o : parent.offsprings) {
        if (o == offspring) return true;
    }
    return false;
}

}  // namespace

// --- per-locus classification -----------------------------------------------------

struct LocusCase {
    int offspring, sire, dam;
    bool paternal, maternal;  ///< expected inconsistencies
};

// Every combination of codes; 9 is missing.
const LocusCase locusTable[] = {
    {0, 0, 0, 0, 0}, {0, 0, 1, 0, 0}, {0, 0, 2, 0, 1}, {0, 0, 9, 0, 0},
    {0, 1, 0, 0, 0}, {0, 1, 1, 0, 0}, {0, 1, 2, 0, 1}, {0, 1, 9, 0, 0},
    {0, 2, 0, 1, 0}, {0, 2, 1, 1, 0}, {0, 2, 2, 1, 1}, {0, 2, 9, 1, 0},
    {0, 9, 0, 0, 0}, {0, 9, 1, 0, 0}, {0, 9, 2, 0, 1}, {0, 9, 9, 0, 0},
    {1, 0, 0, 1, 1}, {1, 0, 1, 0, 0}, {1, 0, 2, 0, 0}, {1, 0, 9, 0, 0},
    {1, 1, 0, 0, 0}, {1, 1, 1, 0, 0}, {1, 1, 2, 0, 0}, {1, 1, 9, 0, 0},
    {1, 2, 0, 0, 0}, {1, 2, 1, 0, 0}, {1, 2, 2, 1, 1}, {1, 2, 9, 0, 0},
    {1, 9, 0, 0, 0}, {1, 9, 1, 0, 0}, {1, 9, 2, 0, 0}, {1, 9, 9, 0, 0},
    {2, 0, 0, 1, 1}, {2, 0, 1, 1, 0}, {2, 0, 2, 1, 0}, {2, 0, 9, 1, 0},
    {2, 1, 0, 0, 1}, {2, 1, 1, 0, 0}, {2, 1, 2, 0, 0}, {2, 1, 9, 0, 0},
    {2, 2, 0, 0, 1}, {2, 2, 1, 0, 0}, {2, 2, 2, 0, 0}, {2, 2, 9, 0, 0},
    {2, 9, 0, 0, 1}, {2, 9, 1, 0, 0}, {2, 9, 2, 0, 0}, {2, 9, 9, 0, 0},
    {9, 0, 0, 0, 0}, {9, 0, 1, 0, 0}, {9, 0, 2, 0, 0}, {9, 0, 9, 0, 0},
    {9, 1, 0, 0, 0}, {9, 1, 1, 0, 0}, {9, 1, 2, 0, 0}, {9, 1, 9, 0, 0},
    {9, 2, 0, 0, 0}, {9, 2, 1, 0, 0}, {9, 2, 2, 0, 0}, {9, 2, 9, 0, 0},
    {9, 9, 0, 0, 0}, {9, 9, 1, 0, 0}, {9, 9, 2, 0, 0}, {9, 9, 9, 0, 0},
};

TEST(MendellianInconsistencies, ClassifiesEveryCodeCombination) {
    // The table starts at locus 3 of a 70-locus trio, so it spans a block boundary;
    // the padding is missing and must stay clear.
    const int offset = 3;
    const int length = 70;
    Codes offspring(length, 9), sire(length, 9), dam(length, 9);
    for (std::size_t row = 0; row < std::size(locusTable); ++row) {
        offspring[offset + row] = locusTable[row].offspring;
        sire[offset + row] = locusTable[row].sire;
        dam[offset + row] = locusTable[row].dam;
    }
    const Genotype o(offspring, 0), s(sire, 0), d(dam, 0);

    const MendellianInconsistencies trio(&o, &s, &d);

    for (const auto* bits : {&trio.maternalInconsistent, &trio.paternalInconsistent, &trio.individualInconsistent,
                             &trio.paternalConsistent, &trio.maternalConsistent, &trio.individualConsistent}) {
        ASSERT_EQ(bits->size(), static_cast<std::size_t>(length));
    }
    for (int locus = 0; locus < length; ++locus) {
        const int row = locus - offset;
        const bool inTable = row >= 0 && row < static_cast<int>(std::size(locusTable));
        const LocusCase c = inTable ? locusTable[row] : LocusCase{9, 9, 9, false, false};
        const bool oKnown = c.offspring != 9, sKnown = c.sire != 9, dKnown = c.dam != 9;
        SCOPED_TRACE(::testing::Message() << "offspring " << c.offspring << " sire " << c.sire << " dam " << c.dam);
        EXPECT_EQ(trio.paternalInconsistent[locus], c.paternal);
        EXPECT_EQ(trio.maternalInconsistent[locus], c.maternal);
        EXPECT_EQ(trio.individualInconsistent[locus], c.paternal || c.maternal);
        EXPECT_EQ(trio.paternalConsistent[locus], oKnown && sKnown && !c.paternal);
        EXPECT_EQ(trio.maternalConsistent[locus], oKnown && dKnown && !c.maternal);
        EXPECT_EQ(trio.individualConsistent[locus], oKnown && sKnown && dKnown && !(c.paternal || c.maternal));
    }
}

TEST(MendellianInconsistencies, DifferentLengthsThrow) {
    const Genotype two({0, 1}, 0), three({0, 1, 2}, 0);
    EXPECT_THROWS_PTR(MendellianInconsistencies(&two, &three, &two), DifferentLengthException);
    EXPECT_THROWS_PTR(MendellianInconsistencies(&two, &two, &three), DifferentLengthException);
    EXPECT_THROWS_PTR(MendellianInconsistencies(&three, &two, &two), DifferentLengthException);
}

// --- getInconsistencies ---------------------------------------------------------------

class GetInconsistencies : public ::testing::Test {
protected:
    std::unique_ptr<Pedigree> pedigree =
        pedigreeWith({{"S", "0", "0"}, {"D", "0", "0"}, {"A", "S", "D"}}, {{"S", {0, 0}}, {"D", {2, 2}}, {"A", {0, 2}}});
    Individual& sire = *(*pedigree)["S"];
    Individual& dam = *(*pedigree)["D"];
    Individual& offspring = *(*pedigree)["A"];
};

TEST_F(GetInconsistencies, ClassifiesTheTrioOfTheLinkedParents) {
    const auto trio = offspring.getInconsistencies();
    ASSERT_TRUE(trio);
    EXPECT_EQ(trio->paternalInconsistent, Bitset(std::string("10")));  // locus 1: 2 against sire 0
    EXPECT_EQ(trio->maternalInconsistent, Bitset(std::string("01")));  // locus 0: 0 against dam 2
}

TEST_F(GetInconsistencies, EmptyWithoutGenotypeOrParentLink) {
    offspring.genotype.reset();
    EXPECT_FALSE(offspring.getInconsistencies());
    offspring.genotype = genotypeOf({0, 2});

    offspring.sire = nullptr;
    EXPECT_FALSE(offspring.getInconsistencies());
    offspring.sire = &sire;

    offspring.dam = nullptr;
    EXPECT_FALSE(offspring.getInconsistencies());
}

TEST_F(GetInconsistencies, ParentWithoutGenotypeCountsAsAllMissing) {
    sire.genotype.reset();
    const auto trio = offspring.getInconsistencies();
    ASSERT_TRUE(trio);
    EXPECT_TRUE(trio->paternalInconsistent.none());
    EXPECT_TRUE(trio->paternalConsistent.none());
    EXPECT_TRUE(trio->individualConsistent.none());
    EXPECT_EQ(trio->maternalInconsistent.count(), 1u);
}

TEST_F(GetInconsistencies, LengthMismatchIsInvalidDataNamingTheTrio) {
    dam.genotype = genotypeOf({2, 2, 2});
    const auto thrown = quillmartest::caughtPointer([&] { offspring.getInconsistencies(); });
    ASSERT_NE(dynamic_cast<InvalidDataException*>(thrown.get()), nullptr);
    const std::string message = thrown->what();
    for (const char* id : {"'A'", "'S'", "'D'"}) EXPECT_NE(message.find(id), std::string::npos) << message;
}

// --- findMendelianInconsistencies: a family -------------------------------------------

// Sire S (0 0 0 0) and dam D (2 2 2 2) with offspring A, B, C and X; N has S as sire
// and an unknown dam. Threshold 0.5: X, inconsistent with D at three of four loci,
// loses its dam; C, at two of four, keeps her.
class MendelianFamily : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        pedigree = pedigreeWith({{"S", "0", "0"},
                                 {"D", "0", "0"},
                                 {"A", "S", "D"},
                                 {"B", "S", "D"},
                                 {"C", "S", "D"},
                                 {"X", "S", "D"},
                                 {"N", "S", "0"}},
                                {{"S", {0, 0, 0, 0}},
                                 {"D", {2, 2, 2, 2}},
                                 {"A", {2, 1, 1, 1}},
                                 {"B", {1, 2, 1, 1}},
                                 {"C", {1, 0, 0, 1}},
                                 {"X", {0, 0, 0, 2}},
                                 {"N", {1, 1, 2, 1}}});
        // As after reading genotypes with initAll, or left without genotype.
        if (GetParam()) (*pedigree)[NOPARENT]->genotype = genotypeOf({9, 9, 9, 9});
        summary = pedigree->findMendelianInconsistencies(0.5f);
    }

    std::unique_ptr<Pedigree> pedigree;
    MendelianSummary summary;
};

TEST_P(MendelianFamily, AddsEachParentsInconsistencies) {
    EXPECT_EQ((*pedigree)["S"]->inconsistencyCount, 4);
    EXPECT_EQ((*pedigree)["D"]->inconsistencyCount, 5);
    EXPECT_EQ((*pedigree)[NOPARENT]->inconsistencyCount, 0);
}

TEST_P(MendelianFamily, CutsOnlyLinksAboveTheThreshold) {
    Pedigree& p = *pedigree;
    EXPECT_EQ(p["X"]->dam, nullptr);
    EXPECT_FALSE(hasOffspring(*p["D"], p["X"]));
    EXPECT_EQ(p["X"]->damId, "D");
    EXPECT_EQ(p["X"]->sire, p["S"]);
    EXPECT_EQ(p["C"]->dam, p["D"]);  // exactly at the threshold
    EXPECT_EQ(p["N"]->dam, p[NOPARENT]);
    EXPECT_EQ(p["D"]->offsprings.size(), 3u);
    EXPECT_EQ(p["S"]->offsprings.size(), 5u);
}

TEST_P(MendelianFamily, SetsInconsistentLociMissingInOffspringAndTheParentToBlame) {
    Pedigree& p = *pedigree;
    EXPECT_EQ(codesOf(p, "A"), (Codes{9, 1, 1, 1}));  // equal tallies: A, D and S
    EXPECT_EQ(codesOf(p, "B"), (Codes{1, 9, 1, 1}));  // D's tally higher
    EXPECT_EQ(codesOf(p, "C"), (Codes{1, 9, 9, 1}));
    EXPECT_EQ(codesOf(p, "X"), (Codes{0, 0, 0, 9}));  // only S left: both share the blame
    EXPECT_EQ(codesOf(p, "N"), (Codes{1, 1, 9, 1}));  // S's negative tally spares it
    EXPECT_EQ(codesOf(p, "S"), (Codes{9, 0, 0, 9}));
    EXPECT_EQ(codesOf(p, "D"), (Codes{9, 9, 9, 2}));
    EXPECT_EQ(summary.lociSetMissing, 11);
}

TEST_P(MendelianFamily, SummarisesEachOffspringInGenerationOrder) {
    struct Expected {
        int paternal, maternal;
        bool sireUnlinked, damUnlinked;
    };
    const std::map<std::string, Expected> expected = {{"A", {1, 0, false, false}}, {"B", {1, 0, false, false}},
                                                      {"C", {0, 2, false, false}}, {"X", {1, 3, false, true}},
                                                      {"N", {1, 0, false, false}}};
    std::vector<std::string> order;
    for (const Individual* individual : pedigree->sortedIndividuals) {
        if (!individual->founder) order.push_back(individual->id);
    }
    ASSERT_EQ(summary.offspring.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        const MendelianOffspringResult& result = summary.offspring[i];
        SCOPED_TRACE(result.id);
        ASSERT_EQ(result.id, order[i]);
        const Expected& e = expected.at(result.id);
        const Individual& individual = *(*pedigree)[result.id];
        EXPECT_EQ(result.sireId, individual.sireId);
        EXPECT_EQ(result.damId, individual.damId);
        EXPECT_EQ(result.paternalInconsistent, e.paternal);
        EXPECT_EQ(result.maternalInconsistent, e.maternal);
        EXPECT_EQ(result.sireUnlinked, e.sireUnlinked);
        EXPECT_EQ(result.damUnlinked, e.damUnlinked);
    }
}

INSTANTIATE_TEST_SUITE_P(NoParentGenotype, MendelianFamily, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "AllMissing" : "Absent");
                         });

// --- findMendelianInconsistencies: blame within one trio ------------------------------

struct TrioCase {
    const char* name;
    Codes sire, dam, offspring;
    float threshold;
    Codes sireAfter, damAfter, offspringAfter;
    bool sireUnlinked, damUnlinked;
    long long lociSetMissing;
};

void PrintTo(const TrioCase& c, std::ostream* os) { *os << c.name; }

class MendelianTrio : public ::testing::TestWithParam<TrioCase> {};

TEST_P(MendelianTrio, BlamesByTalliesOrByTheRemainingParent) {
    const TrioCase& c = GetParam();
    auto pedigree = pedigreeWith({{"S", "0", "0"}, {"D", "0", "0"}, {"O", "S", "D"}},
                                 {{"S", c.sire}, {"D", c.dam}, {"O", c.offspring}});
    const MendelianSummary summary = pedigree->findMendelianInconsistencies(c.threshold);

    EXPECT_EQ(codesOf(*pedigree, "S"), c.sireAfter);
    EXPECT_EQ(codesOf(*pedigree, "D"), c.damAfter);
    EXPECT_EQ(codesOf(*pedigree, "O"), c.offspringAfter);
    EXPECT_EQ((*pedigree)["O"]->sire == nullptr, c.sireUnlinked);
    EXPECT_EQ((*pedigree)["O"]->dam == nullptr, c.damUnlinked);
    ASSERT_EQ(summary.offspring.size(), 1u);
    EXPECT_EQ(summary.offspring[0].sireUnlinked, c.sireUnlinked);
    EXPECT_EQ(summary.offspring[0].damUnlinked, c.damUnlinked);
    EXPECT_EQ(summary.lociSetMissing, c.lociSetMissing);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MendelianTrio,
    ::testing::Values(
        TrioCase{"SireToBlame", {0}, {1}, {2}, 1.0f, {9}, {1}, {9}, false, false, 2},
        TrioCase{"DamToBlame", {1}, {0}, {2}, 1.0f, {1}, {9}, {9}, false, false, 2},
        TrioCase{"EqualBlame", {0}, {0}, {1}, 1.0f, {9}, {9}, {9}, false, false, 3},
        TrioCase{"BothCutNothingMissing", {0}, {0}, {1}, 0.5f, {0}, {0}, {1}, true, true, 0},
        TrioCase{"RemainingDamSharesItsOwnLociOnly", {0, 0}, {0, 2}, {2, 2}, 0.5f, {0, 0}, {9, 2}, {9, 2}, true,
                 false, 2},
        TrioCase{"RemainingDamConsistent", {0, 0}, {2, 2}, {2, 2}, 0.5f, {0, 0}, {2, 2}, {2, 2}, true, false, 0},
        TrioCase{"MissingLociIgnored", {9, 0}, {0, 0}, {9, 1}, 1.0f, {9, 9}, {0, 9}, {9, 9}, false, false, 3},
        TrioCase{"NegativeThresholdCutsConsistentLinks", {0, 2}, {2, 0}, {1, 1}, -0.1f, {0, 2}, {2, 0}, {1, 1}, true,
                 true, 0},
        TrioCase{"ZeroLociNeverCut", {}, {}, {}, -0.1f, {}, {}, {}, false, false, 0}),
    [](const ::testing::TestParamInfo<TrioCase>& info) { return std::string(info.param.name); });

// --- findMendelianInconsistencies: validation and bookkeeping --------------------------

TEST(FindMendelianInconsistencies, LengthMismatchThrowsBeforeAnyChange) {
    auto pedigree = pedigreeWith({{"S", "0", "0"}, {"D", "0", "0"}, {"A", "S", "D"}, {"B", "S", "D"}},
                                 {{"S", {0, 0}}, {"D", {0, 0}}, {"A", {1, 1}}, {"B", {1, 1, 1}}});
    Pedigree& p = *pedigree;

    const auto thrown = quillmartest::caughtPointer([&] { p.findMendelianInconsistencies(0.0f); });

    ASSERT_NE(dynamic_cast<InvalidDataException*>(thrown.get()), nullptr);
    EXPECT_NE(std::string(thrown->what()).find("'B'"), std::string::npos) << thrown->what();
    EXPECT_EQ(codesOf(p, "A"), (Codes{1, 1}));
    EXPECT_EQ(codesOf(p, "S"), (Codes{0, 0}));
    EXPECT_EQ(p["A"]->sire, p["S"]);
    EXPECT_EQ(p["A"]->dam, p["D"]);
    EXPECT_EQ(p["S"]->inconsistencyCount, 0);
    EXPECT_EQ(p["D"]->inconsistencyCount, 0);
}

TEST(FindMendelianInconsistencies, LinkNotMatchingItsIdentifierIsInvalidData) {
    auto pedigree = pedigreeWith({{"S", "0", "0"}, {"D", "0", "0"}, {"T", "0", "0"}, {"A", "S", "D"}},
                                 {{"S", {0}}, {"D", {0}}, {"T", {0}}, {"A", {2}}});
    Pedigree& p = *pedigree;
    p["A"]->sire = p["T"];
    EXPECT_THROWS_PTR(p.findMendelianInconsistencies(0.5f), InvalidDataException);
    EXPECT_EQ(codesOf(p, "A"), (Codes{2}));
    EXPECT_EQ(p["A"]->dam, p["D"]);
}

TEST(FindMendelianInconsistencies, UngenotypedAnimalsAreNothingToCheck) {
    auto pedigree =
        pedigreeWith({{"S", "0", "0"}, {"D", "0", "0"}, {"A", "S", "D"}, {"B", "S", "D"}}, {{"D", {2, 2}}, {"A", {0, 1}}});
    Pedigree& p = *pedigree;
    const MendelianSummary summary = p.findMendelianInconsistencies(1.0f);

    EXPECT_EQ(p["S"]->inconsistencyCount, 0);
    EXPECT_EQ(p["D"]->inconsistencyCount, 1);
    EXPECT_FALSE(p["B"]->genotype);
    EXPECT_EQ(p["B"]->sire, p["S"]);
    EXPECT_EQ(codesOf(p, "A"), (Codes{9, 1}));
    EXPECT_EQ(codesOf(p, "D"), (Codes{9, 2}));
    EXPECT_EQ(summary.offspring.size(), 2u);
    EXPECT_EQ(summary.lociSetMissing, 2);
}

TEST(FindMendelianInconsistencies, CountsAddUpOverCalls) {
    auto pedigree = pedigreeWith({{"S", "0", "0"}, {"D", "0", "0"}, {"A", "S", "D"}},
                                 {{"S", {0, 0}}, {"D", {0, 0}}, {"A", {2, 0}}});
    Pedigree& p = *pedigree;
    p["S"]->inconsistencyCount = 5;
    p.findMendelianInconsistencies(1.0f);
    EXPECT_EQ(p["S"]->inconsistencyCount, 6);
    EXPECT_EQ(p["D"]->inconsistencyCount, 1);
    EXPECT_FALSE(p.sortedIndividuals.empty());
}

TEST(FindMendelianInconsistencies, EmptyPedigreeGivesAnEmptySummary) {
    Pedigree pedigree;
    const MendelianSummary summary = pedigree.findMendelianInconsistencies(0.5f);
    EXPECT_TRUE(summary.offspring.empty());
    EXPECT_EQ(summary.lociSetMissing, 0);
}
