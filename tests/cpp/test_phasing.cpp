// Phase initialisation, homozygous fill-in, the mid-point anchor, and the
// parent/phase/genotype alignment steps of an individual.
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quillmarnative/genotypes/Genotype.h>
#include <quillmarnative/genotypes/Haplotype.h>
#include <quillmarnative/pedigree/Individual.h>

#include "ThrowsPointer.h"

using namespace quillmarpython;

namespace {

using Codes = std::vector<int>;

// The vector is taken by value and moved on, so a caller can pass a braced list or a named vector,
// and a named one stays usable afterwards. In the codes, 0 and 2 are the two homozygotes, 1 is
// heterozygous and 9 is missing.
std::shared_ptr<Genotype> genotypeOf(Codes codes) { return std::make_shared<Genotype>(std::move(codes), 0); }

std::shared_ptr<Haplotype> haplotypeOf(Codes codes) { return std::make_shared<Haplotype>(std::move(codes), 0, 0); }

// Tests keep their own shared pointers to the haplotypes they pass in. The individual holds the
// same objects, so a write made by the method under test shows through the test's pointer.
Individual founderWith(std::shared_ptr<Genotype> genotype, std::vector<std::shared_ptr<Haplotype>> haplotypes = {}) {
    return Individual("I", NOPARENT, NOPARENT, true, 1, UNKNOWN, std::move(genotype), std::move(haplotypes), 0);
}

// "S" and "D" are just ids here. A test that needs real parents must also set the sire and dam
// pointers, as ParentFillIn::SetUp does.
Individual offspringWith(std::vector<std::shared_ptr<Haplotype>> haplotypes,
                         std::shared_ptr<Genotype> genotype = nullptr) {
    return Individual("O", "S", "D", false, 3, UNKNOWN, std::move(genotype), std::move(haplotypes), 0);
}

Codes codesOf(const std::shared_ptr<Haplotype>& haplotype) { return haplotype->toIntArray(); }

}  // namespace

// --- initPhase ---------------------------------------------------------------

TEST(InitPhase, GivesTwoSeparateAllMissingHaplotypesOnce) {
    Individual individual = founderWith(nullptr);
    individual.initPhase(5);

    ASSERT_EQ(individual.haplotypes.size(), 2u);
    // This compares pointers, not contents. If one object were stored twice, phasing one side
    // would silently change the other.
    EXPECT_NE(individual.haplotypes[0], individual.haplotypes[1]);
    for (const auto& haplotype : individual.haplotypes) {
        // The parentheses matter: Codes(5, 9) is five nines, while Codes{5, 9} would be the two
        // values 5 and 9.
        EXPECT_EQ(codesOf(haplotype), Codes(5, 9));
        EXPECT_EQ(haplotype->startPosition, 0u);
        EXPECT_EQ(haplotype->weight, 0);
    }

    // Copies the shared pointers, so the later comparison asks whether the very same objects are
    // still there, not whether equal ones were rebuilt.
    const auto first = individual.haplotypes;
    individual.initPhase(5);
    // Another length makes no difference once haplotypes exist: the length stays 5, with no resize
    // and no error.
    individual.initPhase(8);
    EXPECT_EQ(individual.haplotypes, first);
    EXPECT_EQ(individual.haplotypes[0]->getLength(), 5);
}

TEST(InitPhase, ZeroTakesTheGenotypeLength) {
    Individual individual = founderWith(genotypeOf({0, 1, 2, 9}));
    individual.initPhase(0);
    ASSERT_EQ(individual.haplotypes.size(), 2u);
    // Only the length comes from the genotype. Its homozygous loci 0 and 2 are not copied in; that
    // is the job of indivHomoFillIn.
    EXPECT_EQ(codesOf(individual.haplotypes[0]), Codes(4, 9));
    EXPECT_EQ(codesOf(individual.haplotypes[1]), Codes(4, 9));
}

TEST(InitPhase, ZeroWithoutGenotypeThrowsAndChangesNothing) {
    Individual individual = founderWith(nullptr);
    EXPECT_THROWS_PTR(individual.initPhase(0), NoGenotypeException);
    EXPECT_TRUE(individual.haplotypes.empty());
}

TEST(InitPhase, NegativeCountIsALengthErrorAndChangesNothing) {
    // With a genotype present the error can only come from the count, and it shows that -1 is not
    // treated like 0, which would have given two loci.
    Individual individual = founderWith(genotypeOf({0, 1}));
    EXPECT_THROW(individual.initPhase(-1), std::length_error);
    EXPECT_TRUE(individual.haplotypes.empty());
}

// --- indivHomoFillIn ---------------------------------------------------------

TEST(IndivHomoFillIn, CreatesHaplotypesAndCopiesHomozygousLoci) {
    Individual individual = founderWith(genotypeOf({0, 1, 2, 9}));
    individual.indivHomoFillIn();
    ASSERT_EQ(individual.haplotypes.size(), 2u);
    EXPECT_NE(individual.haplotypes[0], individual.haplotypes[1]);
    // Genotype 0 puts allele 0 in both haplotypes and genotype 2 puts allele 1 in both. The
    // heterozygous locus 1 and the missing locus 3 say nothing about which side carries what, so
    // they stay 9.
    EXPECT_EQ(codesOf(individual.haplotypes[0]), (Codes{0, 9, 1, 9}));
    EXPECT_EQ(codesOf(individual.haplotypes[1]), (Codes{0, 9, 1, 9}));
}

TEST(IndivHomoFillIn, OverwritesKnownAllelesInPlaceInEveryHaplotype) {
    // Three haplotypes show that the fill is not limited to a pair. The first, {1, 0}, contradicts
    // the genotype at both loci and still ends as {0, 1}: the genotype wins over alleles already
    // phased.
    const std::vector<std::shared_ptr<Haplotype>> haplotypes = {haplotypeOf({1, 0}), haplotypeOf({9, 9}),
                                                                haplotypeOf({1, 1})};
    Individual individual = founderWith(genotypeOf({0, 2}), haplotypes);
    individual.indivHomoFillIn();
    ASSERT_EQ(individual.haplotypes, haplotypes);
    for (const auto& haplotype : haplotypes) EXPECT_EQ(codesOf(haplotype), (Codes{0, 1}));
}

TEST(IndivHomoFillIn, MatchesThePerLocusRuleAcrossBlocks) {
    // Every pair of genotype code and haplotype value, repeated across the 64- and
    // 128-locus block boundaries; 5 is stored as the (1, 1) missing pattern.
    const int length = 150;
    Codes genotypeCodes;
    Codes haplotypeCodes;
    for (int i = 0; i < length; ++i) {
        // The genotype code changes at every locus and the haplotype value at every fourth, so all
        // 16 pairs appear in each run of 16 loci. Locus 4, for example, pairs genotype 0 with
        // haplotype 1. With 150 loci the third 64-locus block is only partly used.
        genotypeCodes.push_back(Codes{0, 1, 2, 9}[i % 4]);
        haplotypeCodes.push_back(Codes{0, 1, 9, 5}[(i / 4) % 4]);
    }
    // The reference result is built one locus at a time through setPhase, so it does not depend on
    // the fill being tested.
    Haplotype expected(haplotypeCodes, 0, 0);
    for (int i = 0; i < length; ++i) {
        if (genotypeCodes[i] == 0) expected.setPhase(i, 0);
        if (genotypeCodes[i] == 2) expected.setPhase(i, 1);
    }
    auto haplotype = haplotypeOf(haplotypeCodes);
    Individual individual = founderWith(genotypeOf(genotypeCodes), {haplotype, haplotypeOf(haplotypeCodes)});

    individual.indivHomoFillIn();

    EXPECT_EQ(haplotype->toIntArray(), expected.toIntArray());
    EXPECT_TRUE(haplotype->checkEqual(&expected));  // raw bits, so untouched loci keep their pattern
}

TEST(IndivHomoFillIn, LeavesLociPastTheGenotypeAlone) {
    auto longer = haplotypeOf({9, 9, 1, 9});
    Individual individual = founderWith(genotypeOf({0, 2}), {longer, haplotypeOf({9, 9})});
    individual.indivHomoFillIn();
    // The genotype covers loci 0 and 1 only. The known 1 at locus 2 and the missing locus 3 must
    // come through unchanged.
    EXPECT_EQ(codesOf(longer), (Codes{0, 1, 1, 9}));
}

TEST(IndivHomoFillIn, ShortHaplotypeThrowsBeforeAnyWrite) {
    // The long haplotype is placed first on purpose. Genotype locus 2 is homozygous and lies past
    // the end of the second one, so checking and filling haplotypes one by one would already have
    // written {0, 1, 0} here before the exception.
    auto full = haplotypeOf({9, 9, 9});
    auto shorter = haplotypeOf({9, 9});
    Individual individual = founderWith(genotypeOf({0, 2, 0}), {full, shorter});
    EXPECT_THROWS_PTR(individual.indivHomoFillIn(), OutOfRangeException);
    EXPECT_EQ(codesOf(full), Codes(3, 9));
    EXPECT_EQ(codesOf(shorter), Codes(2, 9));
}

// A shorter haplotype is filled when no homozygous locus lies at or past its end;
// one such locus anywhere stops the fill of every haplotype.
TEST(IndivHomoFillIn, ShortHaplotypesAreFilledWhenNoWriteFallsPastTheirEnd) {
    // In the first row the homozygous loci are 0 and 1, both inside the two-locus haplotype, so it
    // becomes {0, 1} although the genotype has four loci. In rows that throw, the two "after"
    // fields are left empty and are not read.
    struct Case {
        Codes genotype;
        Codes first, second;            // haplotypes before
        bool throws;                    // OutOfRangeException, nothing written
        Codes firstAfter, secondAfter;  // otherwise, the haplotypes after
    } cases[] = {
        {{0, 2, 1, 9}, {9, 9}, {9, 9, 9, 9}, false, {0, 1}, {0, 1, 9, 9}},
        {{1, 9, 1}, {}, {9}, false, {}, {9}},     // an id-only phase line gives 0 loci; nothing homozygous
        {{2, 1, 1}, {9}, {}, true, {}, {}},       // locus 0 lies past the empty one's end
        {{0, 1, 2}, {9, 9}, {9, 9, 9}, true, {}, {}},  // locus 2 lies past the first's end
        {{1, 1, 0}, {9, 9, 9}, {}, true, {}, {}},      // locus 2 lies past the empty one's end
    };
    for (const Case& c : cases) {
        // Adds the row's genotype to any failure message, since the rows share the same
        // assertions.
        SCOPED_TRACE(testing::PrintToString(c.genotype));
        auto first = haplotypeOf(c.first);
        auto second = haplotypeOf(c.second);
        Individual individual = founderWith(genotypeOf(c.genotype), {first, second});
        if (c.throws) {
            EXPECT_THROWS_PTR(individual.indivHomoFillIn(), OutOfRangeException);
            EXPECT_EQ(codesOf(first), c.first);
            EXPECT_EQ(codesOf(second), c.second);
        } else {
            individual.indivHomoFillIn();
            EXPECT_EQ(codesOf(first), c.firstAfter);
            EXPECT_EQ(codesOf(second), c.secondAfter);
        }
    }
}

TEST(IndivHomoFillIn, WithoutGenotypeThrows) {
    Individual individual = founderWith(nullptr);
    EXPECT_THROWS_PTR(individual.indivHomoFillIn(), NoGenotypeException);
    // The genotype is checked before haplotypes are created, so a failed call does not leave an
    // empty pair behind.
    EXPECT_TRUE(individual.haplotypes.empty());
}

// --- randomlyPhasedMidPoint --------------------------------------------------

struct MidPointCase {
    // Also becomes the suffix of the generated test name, so it must be unique and use only
    // characters GoogleTest accepts there.
    const char* name;
    Codes genotype;
    int chosen;  ///< -1: nothing changes
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// MidPointCase. Without it, failures would show the parameter as raw bytes.
void PrintTo(const MidPointCase& c, std::ostream* os) { *os << c.name; }

class RandomlyPhasedMidPoint : public ::testing::TestWithParam<MidPointCase> {};

TEST_P(RandomlyPhasedMidPoint, PhasesTheHeterozygousLocusNearestTheMiddle) {
    const MidPointCase& c = GetParam();
    const int length = static_cast<int>(c.genotype.size());
    // Starting from all-missing haplotypes makes any write visible, including one at a wrong
    // locus.
    auto fromSire = haplotypeOf(Codes(length, 9));
    auto fromDam = haplotypeOf(Codes(length, 9));
    Individual individual = founderWith(genotypeOf(c.genotype), {fromSire, fromDam});

    individual.randomlyPhasedMidPoint();

    Codes expectedSire(length, 9);
    Codes expectedDam(length, 9);
    // Despite the method's name the outcome is fixed: the first haplotype receives 0 and the
    // second 1 at the chosen locus, and no other locus changes.
    if (c.chosen >= 0) {
        expectedSire[c.chosen] = 0;
        expectedDam[c.chosen] = 1;
    }
    EXPECT_EQ(codesOf(fromSire), expectedSire);
    EXPECT_EQ(codesOf(fromDam), expectedDam);
}

// With six loci and heterozygotes at 2 and 4, both are one step from index 3 and the upper one is
// taken. The lower one is used only when the upper side offers nothing as near, as with locus 1 of
// five. The unexamined edge can be wider than the outermost loci: at length six, heterozygotes at
// 0, 1 and 5 all leave the haplotypes unchanged. An empty genotype is accepted and does nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, RandomlyPhasedMidPoint,
    ::testing::Values(MidPointCase{"AboveTheMiddle", {9, 9, 1, 9, 1, 9}, 4},
                      MidPointCase{"EndsNeverExamined", {1, 1, 9, 9, 9, 1}, -1},
                      MidPointCase{"BelowAfterAbove", {9, 1, 9, 9, 9}, 1},
                      MidPointCase{"MiddleItself", {9, 9, 1, 9, 9}, 2},
                      MidPointCase{"AboveWinsATie", {9, 9, 1, 9, 1, 9, 9}, 4},
                      MidPointCase{"OddLengthEndsNeverExamined", {1, 9, 9, 9, 9, 9, 1}, -1},
                      MidPointCase{"TwoLoci", {1, 1}, -1},
                      MidPointCase{"NoHeterozygousLocus", {0, 2, 9, 0, 2}, -1},
                      MidPointCase{"Empty", {}, -1}),
    [](const ::testing::TestParamInfo<MidPointCase>& info) { return std::string(info.param.name); });

TEST(RandomlyPhasedMidPointErrors, NeedsGenotypeAndTwoHaplotypes) {
    Individual noGenotype = founderWith(nullptr, {haplotypeOf({9, 9, 9}), haplotypeOf({9, 9, 9})});
    EXPECT_THROWS_PTR(noGenotype.randomlyPhasedMidPoint(), NoGenotypeException);

    // Unlike indivHomoFillIn, this method does not create missing haplotypes; it throws and leaves
    // the list empty.
    Individual noHaplotypes = founderWith(genotypeOf({9, 1, 9}));
    EXPECT_THROWS_PTR(noHaplotypes.randomlyPhasedMidPoint(), NoHaplotypeException);
    EXPECT_TRUE(noHaplotypes.haplotypes.empty());

    // Locus 1 is heterozygous and in the middle, so it would have been phased had there been a
    // second haplotype.
    auto only = haplotypeOf({9, 9, 9});
    Individual oneHaplotype = founderWith(genotypeOf({9, 1, 9}), {only});
    EXPECT_THROWS_PTR(oneHaplotype.randomlyPhasedMidPoint(), NoHaplotypeException);
    EXPECT_EQ(codesOf(only), Codes(3, 9));
}

// --- makeIndividualPhaseCompliment ---------------------------------------------

TEST(MakeIndividualPhaseCompliment, FillsEachHaplotypeFromTheOther) {
    auto fromSire = haplotypeOf({9, 9, 9, 0});
    auto fromDam = haplotypeOf({0, 9, 0, 9});
    Individual individual = founderWith(genotypeOf({1, 2, 0, 1}), {fromSire, fromDam});
    individual.makeIndividualPhaseCompliment();
    // Each gap is the genotype minus the other side's allele: locus 0 gives 1 - 0 = 1 and locus 2
    // gives 0 - 0 = 0. Locus 1 stays missing although genotype 2 would settle it, because neither
    // side is known there; homozygous loci are left to indivHomoFillIn.
    EXPECT_EQ(codesOf(fromSire), (Codes{1, 9, 0, 0}));
    EXPECT_EQ(codesOf(fromDam), (Codes{0, 9, 0, 1}));
    EXPECT_EQ(individual.genotype->toIntArray(), (Codes{1, 2, 0, 1}));
}

TEST(MakeIndividualPhaseCompliment, MissingGenotypeLociFillNothing) {
    auto fromSire = haplotypeOf({9, 9});
    auto fromDam = haplotypeOf({0, 1});
    Individual individual = founderWith(genotypeOf({9, 9}), {fromSire, fromDam});
    individual.makeIndividualPhaseCompliment();
    // Knowing the dam's alleles is not enough: without a genotype there is nothing to subtract
    // them from.
    EXPECT_EQ(codesOf(fromSire), (Codes{9, 9}));
}

TEST(MakeIndividualPhaseCompliment, ErrorsChangeNothing) {
    Individual noGenotype = founderWith(nullptr, {haplotypeOf({9}), haplotypeOf({0})});
    EXPECT_THROWS_PTR(noGenotype.makeIndividualPhaseCompliment(), NoGenotypeException);

    auto only = haplotypeOf({9, 0});
    Individual oneHaplotype = founderWith(genotypeOf({1, 1}), {only});
    EXPECT_THROWS_PTR(oneHaplotype.makeIndividualPhaseCompliment(), NoHaplotypeException);
    EXPECT_EQ(codesOf(only), (Codes{9, 0}));

    // Locus 0 exists in both haplotypes and could be filled with 1 - 0 = 1. That it stays 9 shows
    // the lengths are compared before any write.
    auto fromSire = haplotypeOf({9, 9});
    auto shortDam = haplotypeOf({0});
    Individual unequal = founderWith(genotypeOf({1, 1}), {fromSire, shortDam});
    EXPECT_THROWS_PTR(unequal.makeIndividualPhaseCompliment(), DifferentLengthException);
    EXPECT_EQ(codesOf(fromSire), (Codes{9, 9}));
}

// --- makeIndividualGenotypeFromPhase --------------------------------------------

TEST(MakeIndividualGenotypeFromPhase, CreatesAGenotypeWhenThereIsNone) {
    Individual individual = founderWith(nullptr, {haplotypeOf({0, 1, 9}), haplotypeOf({0, 0, 1})});
    individual.makeIndividualGenotypeFromPhase();
    ASSERT_TRUE(individual.genotype);
    // The code is the sum of the two alleles: 0 + 0 = 0 and 1 + 0 = 1. At locus 2 one allele is
    // missing, so the genotype is missing too.
    EXPECT_EQ(individual.genotype->toIntArray(), (Codes{0, 1, 9}));
    EXPECT_EQ(individual.genotype->startPosition, 0);
}

TEST(MakeIndividualGenotypeFromPhase, FillsOnlyMissingLociInPlace) {
    // Locus 0 contradicts the haplotypes, whose alleles sum to 0, yet the known 2 is kept. Here
    // the existing genotype has priority over the phase.
    auto genotype = genotypeOf({2, 9, 9});
    Individual individual = founderWith(genotype, {haplotypeOf({0, 1, 9}), haplotypeOf({0, 0, 1})});
    individual.makeIndividualGenotypeFromPhase();
    // Same object, not an equal copy, so other holders of this genotype see the filled loci.
    EXPECT_EQ(individual.genotype, genotype);
    EXPECT_EQ(genotype->toIntArray(), (Codes{2, 1, 9}));
}

TEST(MakeIndividualGenotypeFromPhase, ErrorsLeaveTheIndividualWithoutGenotype) {
    Individual none = founderWith(nullptr);
    EXPECT_THROWS_PTR(none.makeIndividualGenotypeFromPhase(), NoHaplotypeException);
    EXPECT_FALSE(none.genotype);

    Individual one = founderWith(nullptr, {haplotypeOf({0, 1})});
    EXPECT_THROWS_PTR(one.makeIndividualGenotypeFromPhase(), NoHaplotypeException);
    EXPECT_FALSE(one.genotype);

    // Locus 0 could be computed from both sides, but no partly built genotype is attached when the
    // lengths differ.
    Individual unequal = founderWith(nullptr, {haplotypeOf({0, 1}), haplotypeOf({0})});
    EXPECT_THROWS_PTR(unequal.makeIndividualGenotypeFromPhase(), DifferentLengthException);
    EXPECT_FALSE(unequal.genotype);
}

TEST(MakeIndividualGenotypeFromPhase, GenotypeOfAnotherLengthThrowsAndStaysUnchanged) {
    auto genotype = genotypeOf({9, 9});
    // The haplotypes agree with each other, so the exception comes from comparing their three loci
    // with the genotype's two.
    Individual individual = founderWith(genotype, {haplotypeOf({0, 1, 1}), haplotypeOf({0, 1, 1})});
    EXPECT_THROWS_PTR(individual.makeIndividualGenotypeFromPhase(), DifferentLengthException);
    EXPECT_EQ(genotype->toIntArray(), (Codes{9, 9}));
}

// --- indivParentHomozygoticFillIn ----------------------------------------------

class ParentFillIn : public ::testing::Test {
protected:
    // The parents have no genotype, so what they can pass on has to come from their haplotypes.
    // These add up to {0, 2, 9} for the sire and {2, 1, 0} for the dam, which makes loci 0 and 1
    // informative in the sire and loci 0 and 2 in the dam.
    Individual sire = founderWith(nullptr, {haplotypeOf({0, 1, 9}), haplotypeOf({0, 1, 1})});
    Individual dam = founderWith(nullptr, {haplotypeOf({1, 0, 0}), haplotypeOf({1, 1, 0})});
    // Must be declared before child, whose initialiser copies these pointers; members are
    // initialised in declaration order.
    std::shared_ptr<Haplotype> fromSire = haplotypeOf({9, 9, 9});
    std::shared_ptr<Haplotype> fromDam = haplotypeOf({9, 9, 9});
    Individual child = offspringWith({fromSire, fromDam});

    void SetUp() override {
        // Raw pointers to fixture members. The parents are declared before child and so are
        // destroyed after it.
        child.sire = &sire;
        child.dam = &dam;
    }
};

TEST_F(ParentFillIn, EachParentFillsItsOwnHaplotypeThenTheGenotypeFollows) {
    child.indivParentHomozygoticFillIn();
    EXPECT_EQ(codesOf(fromSire), (Codes{0, 1, 9}));  // the sire's third locus derives to missing
    EXPECT_EQ(codesOf(fromDam), (Codes{1, 9, 0}));
    ASSERT_TRUE(child.genotype);
    // The genotype is derived after the fill: locus 0 is 0 + 1 = 1, while loci 1 and 2 each still
    // lack one allele.
    EXPECT_EQ(child.genotype->toIntArray(), (Codes{1, 9, 9}));
}

TEST_F(ParentFillIn, KnownAllelesAreKept) {
    // The sire is homozygous for 0 here, so the preset 1 conflicts with him and is still kept.
    // This is the opposite of indivHomoFillIn, which overwrites.
    fromSire->setPhase(0, 1);
    child.indivParentHomozygoticFillIn();
    EXPECT_EQ(codesOf(fromSire), (Codes{1, 1, 9}));
}

TEST_F(ParentFillIn, FounderChangesNothingEvenWithoutHaplotypes) {
    Individual founder = founderWith(nullptr);
    // A linked sire must make no difference to a founder. The early return also has to come before
    // the haplotype count check, which would otherwise throw for this empty list.
    founder.sire = &sire;
    EXPECT_NO_THROW_PTR(founder.indivParentHomozygoticFillIn());
    EXPECT_TRUE(founder.haplotypes.empty());
    EXPECT_FALSE(founder.genotype);
}

TEST_F(ParentFillIn, UninformativeSireContributesNothing) {
    DummyIndividual unknown;
    // If this parent were used, the child's haplotype would become {0, 0, 0}, so a wrongly
    // accepted dummy cannot go unnoticed.
    unknown.haplotypes = {haplotypeOf({0, 0, 0}), haplotypeOf({0, 0, 0})};
    Individual halfPhased = founderWith(nullptr, {haplotypeOf({0, 0, 0})});
    // The casts give the braced list a single element type, which auto needs to deduce it. The
    // child is reused between passes: the dam's alleles are filled in the first one and simply
    // kept in the later ones.
    for (Individual* stand : {static_cast<Individual*>(nullptr), static_cast<Individual*>(&unknown), &halfPhased}) {
        child.sire = stand;
        EXPECT_NO_THROW_PTR(child.indivParentHomozygoticFillIn());
        EXPECT_EQ(codesOf(fromSire), Codes(3, 9));
        EXPECT_EQ(codesOf(fromDam), (Codes{1, 9, 0}));
    }
}

TEST_F(ParentFillIn, NeedsTwoHaplotypes) {
    // Both parents are informative, so the single haplotype could have been given {0, 1, 9}; it
    // must remain missing.
    Individual lonely = offspringWith({haplotypeOf({9, 9, 9})});
    lonely.sire = &sire;
    lonely.dam = &dam;
    EXPECT_THROWS_PTR(lonely.indivParentHomozygoticFillIn(), NoHaplotypeException);
    EXPECT_EQ(codesOf(lonely.haplotypes[0]), Codes(3, 9));
    EXPECT_FALSE(lonely.genotype);
}

TEST_F(ParentFillIn, LengthMismatchThrowsBeforeAnyFill) {
    // Only the dam is made too short. The sire still fits and could fill fromSire, so its
    // unchanged nines show that both parents are checked before the first fill.
    dam.haplotypes = {haplotypeOf({1, 1}), haplotypeOf({1, 1})};
    EXPECT_THROWS_PTR(child.indivParentHomozygoticFillIn(), DifferentLengthException);
    EXPECT_EQ(codesOf(fromSire), Codes(3, 9));
    EXPECT_FALSE(child.genotype);
}
