// Mendelian classification of trios and the pedigree-wide check and correction.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <quillmarnative/bits/BitCounter.h>
#include <quillmarnative/checks/MendellianInconsistencies.h>
#include <quillmarnative/pedigree/Pedigree.h>

#include "ThrowsPointer.h"

using namespace quillmarpython;

namespace {

using Codes = std::vector<int>;
using Rows = std::vector<std::vector<std::string>>;

// The codes count copies of the second allele, 0 to 2, with 9 for missing. A fresh object is made
// on each call, so two animals built from equal codes share no genotype and setting a locus
// missing in one leaves the other alone.
std::shared_ptr<Genotype> genotypeOf(const Codes& codes) { return std::make_shared<Genotype>(codes, 0); }

// Every id in genotypes must name an animal of rows, because the looked-up pointer is dereferenced
// at once. Animals of rows that the map leaves out are given no genotype here, which is how the
// tests below make ungenotyped animals.
std::unique_ptr<Pedigree> pedigreeWith(const Rows& rows, const std::map<std::string, Codes>& genotypes) {
    auto pedigree = std::make_unique<Pedigree>(rows);
    for (const auto& [id, codes] : genotypes) (*pedigree)[id]->genotype = genotypeOf(codes);
    return pedigree;
}

// The animal must hold a genotype, as the pointer is dereferenced without a check; tests on
// ungenotyped animals look at the pointer instead.
Codes codesOf(Pedigree& pedigree, const std::string& id) { return pedigree[id]->genotype->toIntArray(); }

// Compares addresses, not ids, so both arguments must come from the same pedigree.
bool hasOffspring(const Individual& parent, const Individual* offspring) {
    for (const Individual* o : parent.offsprings) {
        if (o == offspring) return true;
    }
    return false;
}

}  // namespace

// --- per-locus classification -----------------------------------------------------

struct LocusCase {
    // Codes are 0 and 2 for the two homozygotes, 1 for the heterozygote and 9 for missing.
    int offspring, sire, dam;
    // A homozygous offspring conflicts with a parent of the opposite homozygote, whatever the
    // other parent is: {0, 2, 9} flags the sire alone. A heterozygote conflicts only when both
    // parents are the same homozygote, and then with both: {1, 0, 0} flags both, {1, 0, 9}
    // neither.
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
    // The 64 table rows fill loci 3 to 66, which leaves loci 0 to 2 and 67 to 69 as padding on
    // either side.
    const int length = 70;
    Codes offspring(length, 9), sire(length, 9), dam(length, 9);
    for (std::size_t row = 0; row < std::size(locusTable); ++row) {
        offspring[offset + row] = locusTable[row].offspring;
        sire[offset + row] = locusTable[row].sire;
        dam[offset + row] = locusTable[row].dam;
    }
    const Genotype o(offspring, 0), s(sire, 0), d(dam, 0);

    // The order is offspring, sire, dam. Swapping the last two would exchange the paternal and
    // maternal results, which the asymmetric rows such as {0, 0, 2} would show.
    const MendellianInconsistencies trio(&o, &s, &d);

    // The sizes are asserted first because the loop below indexes all six bitsets up to the last
    // locus.
    for (const auto* bits : {&trio.maternalInconsistent, &trio.paternalInconsistent, &trio.individualInconsistent,
                             &trio.paternalConsistent, &trio.maternalConsistent, &trio.individualConsistent}) {
        ASSERT_EQ(bits->size(), static_cast<std::size_t>(length));
    }
    for (int locus = 0; locus < length; ++locus) {
        const int row = locus - offset;
        const bool inTable = row >= 0 && row < static_cast<int>(std::size(locusTable));
        // Padding loci get an all-missing case, for which every expectation below works out to
        // false. The table is read only when the row is in range, so the negative rows before the
        // offset do no harm.
        const LocusCase c = inTable ? locusTable[row] : LocusCase{9, 9, 9, false, false};
        const bool oKnown = c.offspring != 9, sKnown = c.sire != 9, dKnown = c.dam != 9;
        SCOPED_TRACE(::testing::Message() << "offspring " << c.offspring << " sire " << c.sire << " dam " << c.dam);
        EXPECT_EQ(trio.paternalInconsistent[locus], c.paternal);
        EXPECT_EQ(trio.maternalInconsistent[locus], c.maternal);
        EXPECT_EQ(trio.individualInconsistent[locus], c.paternal || c.maternal);
        // Consistent is not the opposite of inconsistent: a locus where the offspring or that
        // parent is missing is neither. For {0, 0, 9} the paternal bit is set, while the maternal
        // and individual ones stay clear because the dam is unknown.
        EXPECT_EQ(trio.paternalConsistent[locus], oKnown && sKnown && !c.paternal);
        EXPECT_EQ(trio.maternalConsistent[locus], oKnown && dKnown && !c.maternal);
        EXPECT_EQ(trio.individualConsistent[locus], oKnown && sKnown && dKnown && !(c.paternal || c.maternal));
    }
}

// The odd length is put in the sire's, the dam's and the offspring's place in turn, so a check
// that compares just one pair of the three would fail here.
TEST(MendellianInconsistencies, DifferentLengthsThrow) {
    const Genotype two({0, 1}, 0), three({0, 1, 2}, 0);
    EXPECT_THROWS_PTR(MendellianInconsistencies(&two, &three, &two), DifferentLengthException);
    EXPECT_THROWS_PTR(MendellianInconsistencies(&two, &two, &three), DifferentLengthException);
    EXPECT_THROWS_PTR(MendellianInconsistencies(&three, &two, &two), DifferentLengthException);
}

// --- getInconsistencies ---------------------------------------------------------------

class GetInconsistencies : public ::testing::Test {
protected:
    // The two loci conflict with one parent each: at locus 0 the offspring's 0 opposes the dam's
    // 2, at locus 1 its 2 opposes the sire's 0.
    std::unique_ptr<Pedigree> pedigree =
        pedigreeWith({{"S", "0", "0"}, {"D", "0", "0"}, {"A", "S", "D"}}, {{"S", {0, 0}}, {"D", {2, 2}}, {"A", {0, 2}}});
    // These references are bound while the fixture is constructed, so they must stay declared
    // after the pedigree they point into.
    Individual& sire = *(*pedigree)["S"];
    Individual& dam = *(*pedigree)["D"];
    Individual& offspring = *(*pedigree)["A"];
};

TEST_F(GetInconsistencies, ClassifiesTheTrioOfTheLinkedParents) {
    const auto trio = offspring.getInconsistencies();
    ASSERT_TRUE(trio);
    // In the text form of a bitset the last character is bit 0, so "10" means locus 1.
    EXPECT_EQ(trio->paternalInconsistent, Bitset(std::string("10")));  // locus 1: 2 against sire 0
    EXPECT_EQ(trio->maternalInconsistent, Bitset(std::string("01")));  // locus 0: 0 against dam 2
}

// Takes away one requirement at a time and restores it before the next, so each expectation rests
// on a single cause. Only the offspring's own pointer is cleared; the parent's offspring list is
// left as it was.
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

// Here the link to the sire stays and only his genotype is gone, so a result is still expected,
// unlike with a null link. The paternal side is then unknown at both loci, while the dam's
// conflict at locus 0 remains.
TEST_F(GetInconsistencies, ParentWithoutGenotypeCountsAsAllMissing) {
    sire.genotype.reset();
    const auto trio = offspring.getInconsistencies();
    ASSERT_TRUE(trio);
    EXPECT_TRUE(trio->paternalInconsistent.none());
    EXPECT_TRUE(trio->paternalConsistent.none());
    EXPECT_TRUE(trio->individualConsistent.none());
    EXPECT_EQ(trio->maternalInconsistent.count(), 1u);
}

// The dam gets three loci against two in the sire and the offspring. The type is asserted before
// the message is read, since the caught pointer would be null if nothing had been thrown.
TEST_F(GetInconsistencies, LengthMismatchIsInvalidDataNamingTheTrio) {
    dam.genotype = genotypeOf({2, 2, 2});
    const auto thrown = quillmartest::caughtPointer([&] { offspring.getInconsistencies(); });
    ASSERT_NE(dynamic_cast<InvalidDataException*>(thrown.get()), nullptr);
    const std::string message = thrown->what();
    // The quotes are part of the search text; a bare A, S or D could match some other word of the
    // message.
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

// S gets one each from A, B, X and N. D gets two from C and three from X: inconsistencies still
// count for a parent whose link is then cut.
TEST_P(MendelianFamily, AddsEachParentsInconsistencies) {
    EXPECT_EQ((*pedigree)["S"]->inconsistencyCount, 4);
    EXPECT_EQ((*pedigree)["D"]->inconsistencyCount, 5);
    EXPECT_EQ((*pedigree)[NOPARENT]->inconsistencyCount, 0);
}

// X conflicts with D at loci 0 to 2, a share of 0.75, which is above 0.5. C's share is 2 of 4,
// exactly 0.5, and the comparison is strict. A cut clears the pointer and D's list entry but keeps
// the recorded damId.
TEST_P(MendelianFamily, CutsOnlyLinksAboveTheThreshold) {
    Pedigree& p = *pedigree;
    EXPECT_EQ(p["X"]->dam, nullptr);
    EXPECT_FALSE(hasOffspring(*p["D"], p["X"]));
    EXPECT_EQ(p["X"]->damId, "D");
    EXPECT_EQ(p["X"]->sire, p["S"]);
    EXPECT_EQ(p["C"]->dam, p["D"]);  // exactly at the threshold
    // An unknown dam is a link to the NOPARENT individual, not a null pointer, so N is judged as
    // an offspring with two parents.
    EXPECT_EQ(p["N"]->dam, p[NOPARENT]);
    EXPECT_EQ(p["D"]->offsprings.size(), 3u);
    EXPECT_EQ(p["S"]->offsprings.size(), 5u);
}

// A tally adds one per inconsistent offspring and takes one off per consistent one, over uncut
// links. At locus 0, S has A against and B, C, X, N for him, so -3; D has A, B, C for her, also
// -3, hence both lose the locus. At locus 1, S has -3 and D has -1, so D alone is blamed.
TEST_P(MendelianFamily, SetsInconsistentLociMissingInOffspringAndTheParentToBlame) {
    Pedigree& p = *pedigree;
    EXPECT_EQ(codesOf(p, "A"), (Codes{9, 1, 1, 1}));  // equal tallies: A, D and S
    EXPECT_EQ(codesOf(p, "B"), (Codes{1, 9, 1, 1}));  // D's tally higher
    EXPECT_EQ(codesOf(p, "C"), (Codes{1, 9, 9, 1}));
    EXPECT_EQ(codesOf(p, "X"), (Codes{0, 0, 0, 9}));  // only S left: both share the blame
    // At locus 2 the unknown dam's tally is 0 and S's is -3, so the blame goes to the unknown dam,
    // who has no code to lose.
    EXPECT_EQ(codesOf(p, "N"), (Codes{1, 1, 9, 1}));  // S's negative tally spares it
    EXPECT_EQ(codesOf(p, "S"), (Codes{9, 0, 0, 9}));
    EXPECT_EQ(codesOf(p, "D"), (Codes{9, 9, 9, 2}));
    // Six codes in the offspring (A, B, X and N one each, C two), two in S and three in D.
    EXPECT_EQ(summary.lociSetMissing, 11);
}

// The summary has one row per non-founder, in the order of sortedIndividuals, and the rows are
// matched by position. The counts are those found before any locus was set missing.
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
        // The lookup throws for an id outside the table, so an unexpected row fails the test
        // instead of being compared with defaults.
        const Expected& e = expected.at(result.id);
        const Individual& individual = *(*pedigree)[result.id];
        // The recorded ids are reported even where the link was cut: X still names D as its dam.
        EXPECT_EQ(result.sireId, individual.sireId);
        EXPECT_EQ(result.damId, individual.damId);
        EXPECT_EQ(result.paternalInconsistent, e.paternal);
        EXPECT_EQ(result.maternalInconsistent, e.maternal);
        EXPECT_EQ(result.sireUnlinked, e.sireUnlinked);
        EXPECT_EQ(result.damUnlinked, e.damUnlinked);
    }
}

// Both forms of an unknown parent must give identical results, so the whole family is run once
// with each.
INSTANTIATE_TEST_SUITE_P(NoParentGenotype, MendelianFamily, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "AllMissing" : "Absent");
                         });

// --- findMendelianInconsistencies: blame within one trio ------------------------------

struct TrioCase {
    // One trio with its codes before and after the check. With a single offspring each parent's
    // tally at a locus can only be 1, 0 or -1, which makes every verdict easy to derive by hand.
    const char* name;
    Codes sire, dam, offspring;
    float threshold;
    Codes sireAfter, damAfter, offspringAfter;
    bool sireUnlinked, damUnlinked;
    long long lociSetMissing;
};

// GoogleTest finds this overload by argument type and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const TrioCase& c, std::ostream* os) { *os << c.name; }

class MendelianTrio : public ::testing::TestWithParam<TrioCase> {};

// The links are checked on the pedigree and in the summary, since the two are set separately and
// have to agree.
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

// In SireToBlame the offspring's 2 opposes the sire's 0 (tally 1) but fits the dam's 1 (tally -1),
// so the sire loses the locus. In RemainingDamSharesItsOwnLociOnly the sire's share is 2 of 2 and
// he is cut; the dam's is 1 of 2, not above 0.5, so she stays and only locus 0, her own conflict,
// is set missing. With threshold 1.0 no link can be cut, as a share cannot exceed 1.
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
    // B is the faulty one, with three loci against two. A alone would lose both parents at
    // threshold 0, being heterozygous where S and D are both 0, so any work done on A before B is
    // validated would show in the codes, links or counts below.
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
    // Only the pointer is changed; A's sireId still says S, and the check must refuse the
    // disagreement.
    p["A"]->sire = p["T"];
    EXPECT_THROWS_PTR(p.findMendelianInconsistencies(0.5f), InvalidDataException);
    EXPECT_EQ(codesOf(p, "A"), (Codes{2}));
    // A's 2 opposes D's 0 at its only locus, a share of 1, so D would have been cut had the check
    // gone ahead.
    EXPECT_EQ(p["A"]->dam, p["D"]);
}

// S has no genotype and B has none either. A's 0 against D's 2 at locus 0 gives D a tally of 1
// against 0 for the unknown codes of S, so D is blamed. B keeps its links and still gets a summary
// row, which makes two rows.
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

// The counts are added to what the individual already holds: S goes from 5 to 6, D from 0 to 1. A
// caller who wants fresh figures has to reset them between calls.
TEST(FindMendelianInconsistencies, CountsAddUpOverCalls) {
    auto pedigree = pedigreeWith({{"S", "0", "0"}, {"D", "0", "0"}, {"A", "S", "D"}},
                                 {{"S", {0, 0}}, {"D", {0, 0}}, {"A", {2, 0}}});
    Pedigree& p = *pedigree;
    p["S"]->inconsistencyCount = 5;
    p.findMendelianInconsistencies(1.0f);
    EXPECT_EQ(p["S"]->inconsistencyCount, 6);
    EXPECT_EQ(p["D"]->inconsistencyCount, 1);
    // The test never sorts the pedigree itself, yet the generation order is expected to be there
    // after the check.
    EXPECT_FALSE(p.sortedIndividuals.empty());
}

TEST(FindMendelianInconsistencies, EmptyPedigreeGivesAnEmptySummary) {
    Pedigree pedigree;
    const MendelianSummary summary = pedigree.findMendelianInconsistencies(0.5f);
    EXPECT_TRUE(summary.offspring.empty());
    EXPECT_EQ(summary.lociSetMissing, 0);
}

// --- the bit-sliced counter behind the parent tallies ----------------------------------

struct CounterCase {
    // One run of the counter, which adds two bitsets at a time: a bit in the first counts 1, a bit
    // in the second counts 2, so one addition raises a locus by 0 to 3.
    const char* name;
    unsigned seed;
    int loci;
    int additions;
    double onesDensity, twosDensity;
    bool lengthsVary;  ///< each addition's bitsets cut to random, different lengths
};

void PrintTo(const CounterCase& c, std::ostream* os) { *os << c.name; }

class BitCounterAgainstPlainCounts : public ::testing::TestWithParam<CounterCase> {};

// Feeds the same random additions to the counter and to a plain array of integers, then compares
// every locus and the number of planes used.
TEST_P(BitCounterAgainstPlainCounts, HoldsEveryCountInTheFewestPlanes) {
    const CounterCase& c = GetParam();
    std::mt19937 random(c.seed);
    auto randomBits = [&](int length, double density) {
        std::bernoulli_distribution set(density);
        Bitset bits(static_cast<std::size_t>(length));
        for (int k = 0; k < length; ++k) bits[k] = set(random);
        return bits;
    };
    // Both limits are included, so an addition may also bring empty bitsets. The lengths of the
    // two bitsets in one addition are drawn separately and can differ; loci past the end of a
    // bitset gain nothing from it.
    std::uniform_int_distribution<int> anyLength(0, c.loci);
    BitCounter counter;
    std::vector<std::uint64_t> expected(c.loci, 0);

    for (int addition = 0; addition < c.additions; ++addition) {
        const Bitset ones = randomBits(c.lengthsVary ? anyLength(random) : c.loci, c.onesDensity);
        const Bitset twos = randomBits(c.lengthsVary ? anyLength(random) : c.loci, c.twosDensity);
        counter.add(ones, twos);
        for (std::size_t k = 0; k < ones.size(); ++k) expected[k] += ones[k];
        for (std::size_t k = 0; k < twos.size(); ++k) expected[k] += 2 * twos[k];
    }

    for (int k = 0; k < c.loci; ++k) ASSERT_EQ(counter.at(k), expected[k]) << "locus " << k;
    // Reading past the highest locus added must give zero. A stretch of 130 loci reaches beyond
    // the block that holds the last locus.
    for (int k = c.loci; k < c.loci + 130; ++k) ASSERT_EQ(counter.at(k), 0u) << "locus " << k;
    std::uint64_t highest = 0;
    for (const std::uint64_t count : expected) highest = std::max(highest, count);
    // Finds the fewest bits that hold the highest count by shifting until nothing is left: 771
    // needs 10, since 512 <= 771 < 1024, and a highest count of 0 gives 0.
    std::size_t bitWidth = 0;
    for (; (highest >> bitWidth) != 0; ++bitWidth) {
    }
    // The floor of two is there because even small counts are expected to occupy the ones plane
    // and the twos plane.
    EXPECT_EQ(counter.planeCount(), std::max<std::size_t>(2, bitWidth));
}

// With both densities at 1.0 every locus gains 3 per addition, so 257 additions bring each to 771
// and every carry runs through whole blocks at once.
INSTANTIATE_TEST_SUITE_P(
    Cases, BitCounterAgainstPlainCounts,
    ::testing::Values(CounterCase{"WithinOneBlock", 1, 40, 7, 0.5, 0.5, false},
                      CounterCase{"ManyAdditionsManyPlanes", 2, 200, 700, 0.6, 0.3, false},
                      CounterCase{"SparseAcrossBlocks", 3, 1000, 60, 0.01, 0.005, false},
                      CounterCase{"EveryLocusCarriesToTheTop", 4, 130, 257, 1.0, 1.0, false},
                      CounterCase{"LengthsDiffer", 5, 300, 120, 0.4, 0.2, true}),
    [](const ::testing::TestParamInfo<CounterCase>& info) { return std::string(info.param.name); });

// --- findMendelianInconsistencies against a per-locus model on random herds -----------

// The documented algorithm written locus by locus, over the codes, with one dense
// signed tally per parent and locus.
struct ModelVerdicts {
    // Counts how often each blame rule was applied, per trio and locus. The counts show whether a
    // random herd reached the rules at all, since agreement on a herd that never needs them would
    // prove little.
    int sireBlamed = 0, damBlamed = 0, bothBlamed = 0, remainingParentBlamed = 0;
};

// A null link, an individual without genotype and a missing code all read as 9, so the model needs
// no separate case for any of them.
int codeAt(const Individual* individual, int locus) {
    return individual && individual->genotype ? individual->genotype->getGenotype(locus) : 9;
}

// Judges one parent at a time; callers swap the last two arguments for the other parent. The test
// for 0 or 2 keeps two heterozygous or two missing parents from counting as like homozygotes.
bool inconsistentWith(int offspring, int parent, int otherParent) {
    const bool hetOfLikeHomozygotes = offspring == 1 && parent == otherParent && (parent == 0 || parent == 2);
    return hetOfLikeHomozygotes || (offspring == 0 && parent == 2) || (offspring == 2 && parent == 0);
}

// Keeps the flags of the first pass for the second. They cannot be worked out again there, because
// by then codes of shared parents may already have been set missing.
struct ModelTrio {
    Individual* offspring;
    std::vector<bool> paternal, maternal;
};

// Works in two passes. The first counts, cuts links and builds the tallies over all offspring; the
// second sets loci missing. The pedigree is changed in place and must already be sorted, as the
// model walks sortedIndividuals without filling it.
MendelianSummary modelCheck(Pedigree& pedigree, float threshold, ModelVerdicts& verdicts) {
    MendelianSummary summary;
    std::map<const Individual*, std::vector<long long>> tallies;
    std::vector<ModelTrio> trios;
    for (Individual* offspring : pedigree.sortedIndividuals) {
        if (offspring->founder) continue;
        MendelianOffspringResult result;
        result.id = offspring->id;
        result.sireId = offspring->sireId;
        result.damId = offspring->damId;
        // An offspring without genotype skips the counts, cuts and tallies but still gets its row
        // in the summary.
        if (offspring->genotype) {
            const int loci = offspring->genotype->getLength();
            ModelTrio trio{offspring, std::vector<bool>(loci), std::vector<bool>(loci)};
            Individual* sire = offspring->sire;
            Individual* dam = offspring->dam;
            for (int k = 0; k < loci; ++k) {
                const int o = codeAt(offspring, k), s = codeAt(sire, k), d = codeAt(dam, k);
                trio.paternal[k] = inconsistentWith(o, s, d);
                trio.maternal[k] = inconsistentWith(o, d, s);
                result.paternalInconsistent += trio.paternal[k];
                result.maternalInconsistent += trio.maternal[k];
            }
            // Counts are added before the cuts, so a parent also carries the inconsistencies of an
            // offspring it is about to lose.
            if (sire) sire->inconsistencyCount += result.paternalInconsistent;
            if (dam) dam->inconsistencyCount += result.maternalInconsistent;
            // With zero loci this is 0/0, which is not a number; no comparison with it is true, so
            // such a link stays even at a negative threshold.
            auto share = [&](int count) { return static_cast<float>(count) / static_cast<float>(loci); };
            // Both counts were made before either cut, so cutting the sire does not change the
            // verdict on the dam.
            if (sire && share(result.paternalInconsistent) > threshold) {
                sire->removeOffspring(offspring);
                result.sireUnlinked = true;
            }
            if (dam && share(result.maternalInconsistent) > threshold) {
                dam->removeOffspring(offspring);
                result.damUnlinked = true;
            }
            // Adds one for an inconsistent locus and takes one off where offspring and parent are
            // both known and agree; a locus missing in either leaves the tally alone. A parent
            // with many consistent offspring therefore goes well below zero and is harder to
            // blame.
            auto tally = [&](Individual* parent, const std::vector<bool>& inconsistent) {
                std::vector<long long>& counts = tallies[parent];
                counts.resize(std::max(counts.size(), static_cast<std::size_t>(loci)), 0);
                for (int k = 0; k < loci; ++k) {
                    if (inconsistent[k]) {
                        ++counts[k];
                    } else if (codeAt(offspring, k) != 9 && codeAt(parent, k) != 9) {
                        --counts[k];
                    }
                }
            };
            // The links are read again here, not taken from the local copies, so that a parent
            // just cut gets no tally from this offspring.
            if (offspring->sire) tally(offspring->sire, trio.paternal);
            if (offspring->dam) tally(offspring->dam, trio.maternal);
            trios.push_back(std::move(trio));
        }
        summary.offspring.push_back(result);
    }

    // A parent or locus without a tally counts as 0, which is higher than the negative tally of a
    // parent that fits most of its offspring.
    auto tallyAt = [&](const Individual* parent, int k) -> long long {
        const auto found = tallies.find(parent);
        return found == tallies.end() || k >= static_cast<int>(found->second.size()) ? 0 : found->second[k];
    };
    auto setMissing = [&](Individual* individual, int k) {
        // A code already missing is neither written nor counted again. A sire blamed at one locus
        // by two offspring adds one to lociSetMissing, not two.
        if (codeAt(individual, k) == 9) return;
        individual->genotype->setGenotype(k, 9);
        ++summary.lociSetMissing;
    };
    // Runs only once all tallies are complete, so a verdict does not depend on where the offspring
    // stands in the order.
    for (const ModelTrio& trio : trios) {
        Individual* offspring = trio.offspring;
        Individual* sire = offspring->sire;
        Individual* dam = offspring->dam;
        for (std::size_t k = 0; k < trio.paternal.size(); ++k) {
            const int j = static_cast<int>(k);
            // With both links in place, a conflict with either parent is enough to set the
            // offspring's locus missing, and the tallies then pick the parent. A parent who fits
            // this offspring can thus be blamed if its tally is higher.
            if (sire && dam && (trio.paternal[k] || trio.maternal[k])) {
                setMissing(offspring, j);
                if (tallyAt(sire, j) > tallyAt(dam, j)) {
                    setMissing(sire, j);
                    ++verdicts.sireBlamed;
                } else if (tallyAt(dam, j) > tallyAt(sire, j)) {
                    setMissing(dam, j);
                    ++verdicts.damBlamed;
                } else {
                    setMissing(dam, j);
                    setMissing(sire, j);
                    ++verdicts.bothBlamed;
                }
            } else if ((sire && !dam && trio.paternal[k]) || (dam && !sire && trio.maternal[k])) {
                setMissing(offspring, j);
                // With one parent left the tallies are not asked: the offspring and that parent
                // both lose the locus, but only where that parent's own flag is set. Conflicts
                // with the parent that was cut leave no trace in the codes.
                setMissing(sire ? sire : dam, j);
                ++verdicts.remainingParentBlamed;
            }
        }
    }
    return summary;
}

// A herd bred forward from founders: one sire with most of the offspring (its tally
// spans many planes), dams with a few each, unknown parents, wrongly recorded sires,
// genotyping errors, missing codes, animals without genotype and all-missing ones.
struct Herd {
    Rows rows;
    std::map<std::string, Codes> genotypes;  ///< absent: no genotype

    // All random choices come from one generator, so adding, dropping or reordering a draw changes
    // everything after it. The expectations byTallies and byRemainingParent in the cases below
    // rest on the herds these seeds give.
    Herd(unsigned seed, int animals, int loci) {
        std::mt19937 random(seed);
        auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
        auto pick = [&](int below) { return std::uniform_int_distribution<int>(0, below - 1)(random); };
        std::vector<double> frequency(loci);
        for (double& f : frequency) f = std::uniform_real_distribution<double>(0.05, 0.95)(random);

        // The founders 0 to 13 supply the fixed roles: animals 0 to 4 are the sires, and dams are
        // taken from animal 5 upward.
        const int founders = 14;
        std::vector<Codes> truth;
        // Draws the allele one parent passes on. An unknown parent (-1) draws from the locus
        // frequency, a heterozygote passes either allele with equal chance, and a homozygote gives
        // code / 2, that is 0 or 1.
        auto alleleOf = [&](int animal, int k) {
            if (animal < 0) return static_cast<int>(chance(frequency[k]));
            const int code = truth[animal][k];
            return code == 1 ? static_cast<int>(chance(0.5)) : code / 2;
        };
        for (int animal = 0; animal < animals; ++animal) {
            int sire = -1, dam = -1;
            if (animal >= founders) {
                sire = chance(0.6) ? 0 : 1 + pick(4);
                // Dams are numbers 5 to 49 but always below the animal's own: for animal 14,
                // pick(9) gives 5 to 13. A parent's true codes thus exist before its offspring
                // needs them.
                dam = 5 + pick(std::min(animal - 5, 45));
                if (chance(0.05)) sire = -1;
                if (chance(0.05)) dam = -1;
            }
            // In about one of twenty cases the alleles come from another animal while the pedigree
            // row below keeps the recorded sire. This is what produces links with many
            // inconsistencies for the check to cut.
            const int trueSire = sire >= 0 && chance(0.05) ? 5 + pick(animal - 5) : sire;
            Codes codes(loci);
            for (int k = 0; k < loci; ++k) codes[k] = alleleOf(trueSire, k) + alleleOf(dam, k);
            // Stored before errors and missing codes are put in, so offspring inherit the true
            // alleles and a genotyping error stays with one animal. It also has to precede the
            // skip below, as truth is indexed by animal number.
            truth.push_back(codes);

            const std::string id = "A" + std::to_string(animal);
            rows.push_back({id, sire < 0 ? "0" : "A" + std::to_string(sire), dam < 0 ? "0" : "A" + std::to_string(dam)});
            // The animal stays in rows and can still be a parent; it just has no entry in
            // genotypes.
            if (chance(0.05)) continue;
            const bool allMissing = chance(0.05);
            for (int& code : codes) {
                if (allMissing || chance(0.03)) {
                    code = 9;
                } else if (chance(0.02)) {
                    // Always yields a different valid code: adding 1 or 2 modulo 3 turns 0 into 1
                    // or 2, and 2 into 0 or 1.
                    code = (code + 1 + pick(2)) % 3;
                }
            }
            genotypes[id] = codes;
        }
    }
};

struct HerdCase {
    const char* name;
    unsigned seed;
    int animals, loci;
    float threshold;
    bool noParentGenotype;  ///< NOPARENT holds an all-missing genotype, as after initAll
    // The test compares this for equality, so false claims that at least one of the three verdicts
    // does not occur.
    bool byTallies;         ///< the herd reaches each of the three tally verdicts
    bool byRemainingParent; ///< and the rule for an offspring left with one parent
};

void PrintTo(const HerdCase& c, std::ostream* os) { *os << c.name; }

class MendelianAgainstModel : public ::testing::TestWithParam<HerdCase> {
protected:
    // Sorting is needed for modelCheck, which reads sortedIndividuals directly. It is done for
    // both pedigrees so that they start out alike.
    std::unique_ptr<Pedigree> herdPedigree(const Herd& herd) const {
        auto pedigree = pedigreeWith(herd.rows, herd.genotypes);
        const int loci = GetParam().loci;
        if (GetParam().noParentGenotype) (*pedigree)[NOPARENT]->genotype = genotypeOf(Codes(loci, 9));
        pedigree->sortPedigree();
        return pedigree;
    }
};

// Two pedigrees hold different objects for the same animal, so lists are compared by id. The order
// is kept and is part of the comparison.
std::vector<std::string> idsOf(const std::vector<Individual*>& individuals) {
    std::vector<std::string> ids;
    for (const Individual* individual : individuals) ids.push_back(individual->id);
    return ids;
}

// The check and the model both change their pedigree, so each gets its own copy built from the
// same herd.
TEST_P(MendelianAgainstModel, SameSummaryLinksCountsAndCodes) {
    const HerdCase& c = GetParam();
    const Herd herd(c.seed, c.animals, c.loci);
    auto checked = herdPedigree(herd);
    auto modelled = herdPedigree(herd);

    const MendelianSummary summary = checked->findMendelianInconsistencies(c.threshold);
    ModelVerdicts verdicts;
    const MendelianSummary expected = modelCheck(*modelled, c.threshold, verdicts);

    ASSERT_EQ(summary.offspring.size(), expected.offspring.size());
    for (std::size_t i = 0; i < expected.offspring.size(); ++i) {
        const MendelianOffspringResult& got = summary.offspring[i];
        const MendelianOffspringResult& want = expected.offspring[i];
        SCOPED_TRACE(want.id);
        EXPECT_EQ(got.id, want.id);
        EXPECT_EQ(got.paternalInconsistent, want.paternalInconsistent);
        EXPECT_EQ(got.maternalInconsistent, want.maternalInconsistent);
        EXPECT_EQ(got.sireUnlinked, want.sireUnlinked);
        EXPECT_EQ(got.damUnlinked, want.damUnlinked);
    }
    EXPECT_EQ(summary.lociSetMissing, expected.lociSetMissing);
    for (const auto& [id, individual] : modelled->individuals) {
        SCOPED_TRACE(id);
        const Individual& got = *(*checked)[id];
        EXPECT_EQ(got.inconsistencyCount, individual->inconsistencyCount);
        // The dash stands for a cut link. An unknown parent appears under the id of NOPARENT, so
        // the two states are not mixed up.
        EXPECT_EQ(got.sire ? got.sire->id : "-", individual->sire ? individual->sire->id : "-");
        EXPECT_EQ(got.dam ? got.dam->id : "-", individual->dam ? individual->dam->id : "-");
        EXPECT_EQ(idsOf(got.offsprings), idsOf(individual->offsprings));
        // Asserted, not just expected, because the codes are read through both pointers next.
        ASSERT_EQ(got.genotype == nullptr, individual->genotype == nullptr);
        if (individual->genotype) {
            EXPECT_EQ(got.genotype->toIntArray(), individual->genotype->toIntArray());
        }
    }
    // Guards the herds themselves: if a change to the generator stopped producing some verdict,
    // the comparison above could still pass without testing it.
    EXPECT_EQ(verdicts.sireBlamed > 0 && verdicts.damBlamed > 0 && verdicts.bothBlamed > 0, c.byTallies);
    EXPECT_EQ(verdicts.remainingParentBlamed > 0, c.byRemainingParent);
}

// At threshold 1.0 no share is high enough, so nobody is left with one parent. At -0.5 even a
// share of 0 is above it, so genotyped offspring lose both links and no verdict is reached. At
// 0.05 with 203 loci a cut takes 11 inconsistencies, as 10 give 0.0493.
INSTANTIATE_TEST_SUITE_P(
    Herds, MendelianAgainstModel,
    ::testing::Values(HerdCase{"NoCuts", 11, 300, 203, 1.0f, true, true, false},
                      HerdCase{"WrongSiresCut", 12, 300, 203, 0.05f, true, true, true},
                      HerdCase{"WrongSiresCutNoParentWithoutGenotype", 13, 260, 150, 0.05f, false, true, true},
                      HerdCase{"ManyCuts", 14, 200, 257, 0.02f, true, true, true},
                      HerdCase{"OneBlock", 15, 120, 64, 0.1f, false, true, true},
                      HerdCase{"EveryLinkCut", 16, 150, 99, -0.5f, true, false, false}),
    [](const ::testing::TestParamInfo<HerdCase>& info) { return std::string(info.param.name); });

// --- the check split over parts of the genome -------------------------------------------

// The genome of a herd in parts (columns [first, end) each): per-part counts summed,
// the cuts decided once on the sums by the threshold rule and applied to every part
// give, part by part, what the check on the whole genome gives.
struct SplitCase {
    const char* name;
    unsigned seed;
    int animals, loci;
    float threshold;
    // The ends must ascend, since each part starts where the one before it ends: {64, 70, 203}
    // gives loci 0 to 63, 64 to 69 and 70 to 202.
    std::vector<int> ends;  ///< end column of each part; the last is `loci`
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class MendelianOverParts : public ::testing::TestWithParam<SplitCase> {};

// Blame at a locus depends on the links and on the codes at that locus alone. Once every part has
// the same links cut, its verdicts therefore match those on the whole genome; only the cuts need
// figures from all parts.
TEST_P(MendelianOverParts, CountsSummedAndCutsAppliedMatchTheWholeGenome) {
    const SplitCase& c = GetParam();
    const Herd herd(c.seed, c.animals, c.loci);
    auto whole = pedigreeWith(herd.rows, herd.genotypes);
    const MendelianSummary expected = whole->findMendelianInconsistencies(c.threshold);

    std::vector<std::unique_ptr<Pedigree>> parts;
    std::vector<MendelianOffspringResult> totals;
    for (std::size_t p = 0; p < c.ends.size(); ++p) {
        const int first = p == 0 ? 0 : c.ends[p - 1];
        std::map<std::string, Codes> slice;
        // Every genotyped animal gets its slice in every part, while an ungenotyped one is left
        // out of all of them, as in the whole pedigree.
        for (const auto& [id, codes] : herd.genotypes) slice[id] = Codes(codes.begin() + first, codes.begin() + c.ends[p]);
        parts.push_back(pedigreeWith(herd.rows, slice));
        const std::vector<MendelianOffspringResult> counts = parts.back()->countMendelianInconsistencies();
        // The first part supplies the ids, link flags and counts; later parts only add their
        // counts and loci. Adding by index works because all parts are built from the same rows
        // and so list the offspring in the same order.
        if (totals.empty()) totals = counts;
        else {
            ASSERT_EQ(counts.size(), totals.size());
            for (std::size_t i = 0; i < counts.size(); ++i) {
                totals[i].paternalInconsistent += counts[i].paternalInconsistent;
                totals[i].maternalInconsistent += counts[i].maternalInconsistent;
                totals[i].loci += counts[i].loci;
            }
        }
    }
    std::vector<MendelianCut> cuts;
    for (const MendelianOffspringResult& t : totals) {
        // The threshold rule applied to the sums. The test for loci comes first so that an
        // offspring with none is not divided by zero and never loses a link.
        const auto exceeds = [&](int count) {
            return t.loci > 0 && static_cast<float>(count) / static_cast<float>(t.loci) > c.threshold;
        };
        // One entry per offspring row, sire before dam, in the order of the counts;
        // applyMendelianCuts matches them by position.
        cuts.push_back({t.sireLinked && exceeds(t.paternalInconsistent), t.damLinked && exceeds(t.maternalInconsistent)});
    }
    long long lociSetMissing = 0;
    std::vector<MendelianSummary> applied;
    for (auto& part : parts) {
        // This is the step that changes the parts, so it comes after all counts are in and all
        // cuts are decided.
        applied.push_back(part->applyMendelianCuts(cuts));
        lociSetMissing += applied.back().lociSetMissing;
    }

    EXPECT_EQ(lociSetMissing, expected.lociSetMissing);
    ASSERT_EQ(totals.size(), expected.offspring.size());
    for (std::size_t i = 0; i < totals.size(); ++i) {
        SCOPED_TRACE(expected.offspring[i].id);
        EXPECT_EQ(totals[i].id, expected.offspring[i].id);
        EXPECT_EQ(totals[i].paternalInconsistent, expected.offspring[i].paternalInconsistent);
        EXPECT_EQ(totals[i].maternalInconsistent, expected.offspring[i].maternalInconsistent);
        // Each part must report the cuts of the whole genome, including parts whose own share
        // would have said otherwise.
        for (const MendelianSummary& summary : applied) {
            EXPECT_EQ(summary.offspring[i].sireUnlinked, expected.offspring[i].sireUnlinked);
            EXPECT_EQ(summary.offspring[i].damUnlinked, expected.offspring[i].damUnlinked);
        }
    }
    for (const auto& [id, individual] : whole->individuals) {
        SCOPED_TRACE(id);
        Codes joined;
        int inconsistencyCount = 0;
        // The parts are visited in column order, so the appended codes line up with the whole
        // genotype. An animal without genotype ends with an empty list on both sides.
        for (auto& part : parts) {
            const Individual& got = *(*part)[id];
            inconsistencyCount += got.inconsistencyCount;
            EXPECT_EQ(idsOf(got.offsprings), idsOf(individual->offsprings));
            if (got.genotype) {
                const Codes codes = got.genotype->toIntArray();
                joined.insert(joined.end(), codes.begin(), codes.end());
            }
        }
        EXPECT_EQ(inconsistencyCount, individual->inconsistencyCount);
        EXPECT_EQ(joined, individual->genotype ? individual->genotype->toIntArray() : Codes{});
    }
}

// In CutsDecidedOnlyBySums the first part is one locus, so a single conflict there is a share of
// 1, far above 0.02, yet over all 257 loci it is 0.004. Deciding part by part would cut links that
// the whole genome keeps.
INSTANTIATE_TEST_SUITE_P(
    Herds, MendelianOverParts,
    ::testing::Values(SplitCase{"ThreeUnevenParts", 12, 300, 203, 0.05f, {64, 70, 203}},
                      SplitCase{"CutsDecidedOnlyBySums", 14, 200, 257, 0.02f, {1, 128, 200, 257}},
                      SplitCase{"NoCuts", 11, 150, 150, 1.0f, {75, 150}}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

// Passes one cut too few, which could not be matched to the offspring by position. The call must
// be refused before anything is written.
TEST(ApplyMendelianCuts, WrongNumberOfCutsChangesNothing) {
    const Herd herd(17, 60, 40);
    auto pedigree = pedigreeWith(herd.rows, herd.genotypes);
    const std::size_t offspring = pedigree->countMendelianInconsistencies().size();
    // Animal A30 has to be genotyped in the herd of this seed, as codesOf reads its genotype
    // directly; keep that in mind when changing the seed or the generator.
    const Codes before = codesOf(*pedigree, "A30");
    EXPECT_THROWS_PTR(pedigree->applyMendelianCuts(std::vector<MendelianCut>(offspring - 1)), InvalidDataException);
    EXPECT_EQ(codesOf(*pedigree, "A30"), before);
    // Also holds the earlier count to account: counting alone is expected to leave the
    // individuals' totals at zero.
    EXPECT_EQ((*pedigree)["A30"]->inconsistencyCount, 0);
}
