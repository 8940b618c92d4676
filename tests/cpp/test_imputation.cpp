// Whole-animal alignment, haplotype-library fill-in and consensus haplotypes.
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quillmarnative/imputation/HaplotypeLibrary.h>
#include <quillmarnative/imputation/Imputation.h>

#include "ThrowsPointer.h"

using namespace quillmarpython;

namespace {

using Codes = std::vector<int>;

// Returns a shared pointer so that a test can keep its own handle and later see what was written
// to the haplotype through the individual.
std::shared_ptr<Haplotype> haplotypeOf(Codes codes, int start = 0, int weight = 0) {
    return std::make_shared<Haplotype>(std::move(codes), start, weight);
}

// Builds a parentless individual with id "I". The final length argument is 0, so a null genotype
// and empty or null haplotype slots stay as passed; a positive length would replace them with
// all-missing ones and the error tests would have nothing to detect.
Individual individualWith(std::shared_ptr<Genotype> genotype, std::vector<std::shared_ptr<Haplotype>> haplotypes) {
    return Individual("I", NOPARENT, NOPARENT, true, 1, UNKNOWN, std::move(genotype), std::move(haplotypes), 0);
}

}  // namespace

// --- alignPhaseAndGenotypes ----------------------------------------------------

TEST(AlignPhaseAndGenotypes, RunsHomozygousFillComplementAndGenotypeInOrder) {
    // Each locus needs a different step. Genotype 0 at locus 0 puts allele 0 in both haplotypes
    // and genotype 2 at locus 2 puts 1 in both. Locus 1 is heterozygous with a known sire allele
    // 1, leaving 0 for the dam. Locus 3 has no call, but alleles 1 and 0 add up to genotype 1.
    auto genotype = std::make_shared<Genotype>(Codes{0, 1, 2, 9}, 0);
    auto fromSire = haplotypeOf({9, 1, 9, 1});
    auto fromDam = haplotypeOf({9, 9, 9, 0});
    Individual individual = individualWith(genotype, {fromSire, fromDam});

    alignPhaseAndGenotypes(individual);

    EXPECT_EQ(fromSire->toIntArray(), (Codes{0, 1, 1, 1}));
    EXPECT_EQ(fromDam->toIntArray(), (Codes{0, 0, 1, 0}));  // locus 1 needs the complement step
    EXPECT_EQ(genotype->toIntArray(), (Codes{0, 1, 2, 1}));  // locus 3 needs the genotype step
}

TEST(AlignPhaseAndGenotypes, CreatesHaplotypesWhenThereAreNone) {
    Individual individual = individualWith(std::make_shared<Genotype>(Codes{0, 1}, 0), {});
    alignPhaseAndGenotypes(individual);
    ASSERT_EQ(individual.haplotypes.size(), 2u);
    // Genotype 0 fixes both alleles at locus 0. At the heterozygous locus 1 neither haplotype
    // offers an allele to complement, so both stay 9.
    EXPECT_EQ(individual.haplotypes[0]->toIntArray(), (Codes{0, 9}));
    EXPECT_EQ(individual.haplotypes[1]->toIntArray(), (Codes{0, 9}));
    // The genotype step must not erase a call where the haplotypes are missing: locus 1 is still
    // 1.
    EXPECT_EQ(individual.genotype->toIntArray(), (Codes{0, 1}));
}

TEST(AlignPhaseAndGenotypes, WithoutGenotypeThrowsFromTheFirstStep) {
    Individual individual = individualWith(nullptr, {});
    EXPECT_THROWS_PTR(alignPhaseAndGenotypes(individual), NoGenotypeException);
    // The exception comes before any haplotype is created, so the individual is left as it was.
    EXPECT_TRUE(individual.haplotypes.empty());
    EXPECT_FALSE(individual.genotype);
}

// --- fillInhaplotypeBasedOnHaplotypeLibrary --------------------------------------

struct LibraryEntry {
    Codes codes;
    // Global locus of codes[0]: with start 2, three codes cover loci 2 to 4.
    int start;
    // Number of votes the haplotype adds at a locus it helps to fill; 0 adds none.
    int weight;
};

struct LibraryCase {
    // Also used as the test name suffix, so it must be unique in the suite and hold characters
    // GoogleTest accepts in a name.
    const char* name;
    Codes target;
    int targetStart;
    std::vector<LibraryEntry> library;
    // Codes in the target's own order, so entry 0 belongs to global locus targetStart.
    Codes expected;
};

// GoogleTest calls this to print the parameter, which keeps its messages to the case name instead
// of a dump of the struct.
void PrintTo(const LibraryCase& c, std::ostream* os) { *os << c.name; }

class LibraryFillIn : public ::testing::TestWithParam<LibraryCase> {};

TEST_P(LibraryFillIn, FillsMissingLociByClearWeightedMajority) {
    const LibraryCase& c = GetParam();
    HaplotypeLibrary library;
    for (const LibraryEntry& entry : c.library) library.addHaplotype(haplotypeOf(entry.codes, entry.start, entry.weight));
    // Sits in slot 0 with every locus missing, so a fill that reached the wrong slot would show up
    // in it.
    auto other = haplotypeOf({9, 9, 9});
    auto target = haplotypeOf(c.target, c.targetStart);
    Individual individual = individualWith(nullptr, {other, target});

    individual.fillInhaplotypeBasedOnHaplotypeLibrary(&library, 1);

    // The fill works in place: the slot must still hold the same object, not a replacement with
    // equal codes.
    EXPECT_EQ(individual.haplotypes[1], target);
    EXPECT_EQ(target->toIntArray(), c.expected);
    EXPECT_EQ(other->toIntArray(), (Codes{9, 9, 9}));
}

// A library haplotype votes when it agrees with the target at two or more known loci and differs
// at none. Weights are then summed per allele at each missing locus, and the larger sum wins if
// the smaller is at most 10. So 12 against 10 fills, while 12 against 11 and 1 against 1 leave 9.
// In the case with target start 2, the library codes at global loci 2 to 4 are 1, 0, 1; the last
// two match, so the first target locus becomes 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryFillIn,
    ::testing::Values(
        LibraryCase{"AgreeingHaplotypeFills", {0, 1, 9, 9}, 0, {{{0, 1, 1, 0}, 0, 3}}, {0, 1, 1, 0}},
        LibraryCase{"OneMatchIsTooFew", {0, 9, 9, 9}, 0, {{{0, 1, 1, 0}, 0, 3}}, {0, 9, 9, 9}},
        LibraryCase{"OneMismatchDisqualifies", {0, 1, 1, 0, 9}, 0, {{{0, 1, 1, 1, 1}, 0, 3}}, {0, 1, 1, 0, 9}},
        LibraryCase{"DisagreeingHaplotypeDoesNotVote",
                    {0, 1, 9},
                    0,
                    {{{0, 1, 1}, 0, 1}, {{1, 1, 0}, 0, 5}},
                    {0, 1, 1}},
        LibraryCase{"TieFillsNothing", {0, 1, 9}, 0, {{{0, 1, 0}, 0, 1}, {{0, 1, 1}, 0, 1}}, {0, 1, 9}},
        LibraryCase{"MinorityAboveTenBlocks", {0, 1, 9}, 0, {{{0, 1, 0}, 0, 12}, {{0, 1, 1}, 0, 11}}, {0, 1, 9}},
        LibraryCase{"MinorityOfTenForOne", {0, 1, 9}, 0, {{{0, 1, 1}, 0, 12}, {{0, 1, 0}, 0, 10}}, {0, 1, 1}},
        LibraryCase{"MinorityOfTenForZero", {0, 1, 9}, 0, {{{0, 1, 0}, 0, 12}, {{0, 1, 1}, 0, 10}}, {0, 1, 0}},
        LibraryCase{"VotesOf130DoNotWrap", {0, 1, 9}, 0, {{{0, 1, 0}, 0, 65}, {{0, 1, 0}, 0, 65}}, {0, 1, 0}},
        LibraryCase{"VotesOf256DoNotWrap",
                    {0, 1, 9},
                    0,
                    {{{0, 1, 1}, 0, 128}, {{0, 1, 1}, 0, 128}, {{0, 1, 0}, 0, 10}},
                    {0, 1, 1}},
        LibraryCase{"WeightZeroChangesNothing", {0, 1, 9}, 0, {{{0, 1, 1}, 0, 0}}, {0, 1, 9}},
        LibraryCase{"ShiftedHaplotypeVotesAtItsGlobalLoci", {9, 9, 0, 1, 9}, 0, {{{0, 1, 1}, 2, 1}}, {9, 9, 0, 1, 1}},
        LibraryCase{"VotesPastTheEndAreIgnored", {0, 1, 9}, 0, {{{0, 1, 1, 1, 1, 0, 1}, 0, 1}}, {0, 1, 1}},
        LibraryCase{"HaplotypeOutsideTheRangeDoesNotVote", {0, 1, 9}, 0, {{{0, 1, 1}, 10, 5}}, {0, 1, 9}},
        LibraryCase{"TargetStartingLaterUsesGlobalLoci", {9, 0, 1}, 2, {{{1, 1, 1, 0, 1}, 0, 1}}, {1, 0, 1}},
        LibraryCase{"LocusStoredAsOtherValueCountsAsMissing", {0, 1, 5}, 0, {{{0, 1, 0}, 0, 1}}, {0, 1, 0}},
        LibraryCase{"EmptyLibraryChangesNothing", {0, 9}, 0, {}, {0, 9}}),
    [](const ::testing::TestParamInfo<LibraryCase>& info) { return std::string(info.param.name); });

TEST(LibraryFillInErrors, BadIndexThrowsOutOfRange) {
    HaplotypeLibrary library;
    // Matches the target at two loci with weight 5, so it would fill the missing locus if a bad
    // index were ever accepted.
    library.addHaplotype(haplotypeOf({0, 1, 1}, 0, 5));
    auto target = haplotypeOf({0, 1, 9});
    Individual individual = individualWith(nullptr, {target, haplotypeOf({0, 1, 9})});
    // Two slots exist, so -1 lies before the first and 2 is just past the last.
    for (int index : {-1, 2}) {
        EXPECT_THROWS_PTR(individual.fillInhaplotypeBasedOnHaplotypeLibrary(&library, index), OutOfRangeException);
    }
    EXPECT_EQ(target->toIntArray(), (Codes{0, 1, 9}));
}

TEST(LibraryFillInErrors, NullLibraryIsInvalidData) {
    Individual individual = individualWith(nullptr, {haplotypeOf({0, 1, 9})});
    // The library throws exceptions by pointer, so the caught object needs an owner; the
    // unique_ptr frees it when the test ends.
    std::unique_ptr<std::exception> thrown =
        quillmartest::caughtPointer([&] { individual.fillInhaplotypeBasedOnHaplotypeLibrary(nullptr, 0); });
    // Must be an ASSERT: a null result means a missing or different exception, and what() below
    // would then be read through a bad pointer.
    ASSERT_NE(dynamic_cast<InvalidDataException*>(thrown.get()), nullptr);
    EXPECT_STREQ(thrown->what(), "no haplotype library given");
}

TEST(LibraryFillInErrors, EmptySlotHasNoHaplotype) {
    HaplotypeLibrary library;
    // Index 0 is in range here but its slot is null, which has its own exception type, distinct
    // from that of a bad index.
    Individual individual = individualWith(nullptr, {nullptr, nullptr});
    EXPECT_THROWS_PTR(individual.fillInhaplotypeBasedOnHaplotypeLibrary(&library, 0), NoHaplotypeException);
}

// --- getConsensus --------------------------------------------------------------

struct Placed {
    Codes codes;
    int start;
};

struct ConsensusCase {
    const char* name;
    std::vector<Placed> haplotypes;
    // Length of the result, whatever the haplotypes cover: loci beyond it are dropped, and
    // uncovered loci below it receive no votes.
    std::uint64_t nLoci;
    Codes override;  ///< empty: no override
    // Fewest haplotypes that must carry an allele for it to be taken.
    int threshold;
    // Most haplotypes that may carry the opposite allele.
    int tolerance;
    Codes expected;
};

void PrintTo(const ConsensusCase& c, std::ostream* os) { *os << c.name; }

class Consensus : public ::testing::TestWithParam<ConsensusCase> {};

TEST_P(Consensus, TakesTheClearAlleleThenTheOverride) {
    const ConsensusCase& c = GetParam();
    std::vector<std::unique_ptr<Haplotype>> owned;
    std::vector<Haplotype*> haplotypes;
    for (const Placed& placed : c.haplotypes) {
        // Weight 7 shows that weights play no part: each haplotype counts once, so a single one
        // does not reach threshold 2, and the result's weight is 0.
        owned.emplace_back(new Haplotype(placed.codes, placed.start, 7));
        haplotypes.push_back(owned.back().get());
    }
    // Empty codes must turn into a null pointer, because an override object shorter than nLoci is
    // an error rather than no override.
    const std::unique_ptr<Haplotype> override(c.override.empty() ? nullptr : new Haplotype(c.override, 0, 0));

    // The caller owns the returned haplotype, hence the unique_ptr.
    const std::unique_ptr<Haplotype> result(
        Individual::getConsensus(haplotypes, c.nLoci, override.get(), c.threshold, c.tolerance));

    ASSERT_TRUE(result);
    EXPECT_EQ(result->toIntArray(), c.expected);
    EXPECT_EQ(result->startPosition, 0u);
    EXPECT_EQ(result->weight, 0);
    // The inputs are read only; a consensus written back into one of them would fail here.
    for (std::size_t i = 0; i < owned.size(); ++i) EXPECT_EQ(owned[i]->toIntArray(), c.haplotypes[i].codes);
}

// Votes by locus: three for 1; one for each allele with one missing; three for 0.
const std::vector<Placed> threeHaplotypes = {{{1, 1, 0}, 0}, {{1, 0, 0}, 0}, {{1, 9, 0}, 0}};
// Covers loci 0 to 4 and 3 to 7, so loci 3 and 4 get two votes for 1 and the others a single vote.
const std::vector<Placed> overlapping = {{{1, 1, 1, 1, 1}, 0}, {{1, 1, 0, 0, 0}, 3}};

// An allele is taken when its count reaches the threshold and the opposite count is within the
// tolerance. If both alleles pass, 0 is the result: one vote each with threshold 1 and tolerance 1
// gives 0, and so do no votes at all with threshold 0. Known override alleles then replace the
// consensus, while missing ones leave it alone. An override may be longer than nLoci, as {1, 0, 1}
// with two loci gives {1, 0}.
INSTANTIATE_TEST_SUITE_P(
    Cases, Consensus,
    ::testing::Values(
        ConsensusCase{"ToleranceZero", threeHaplotypes, 3, {}, 2, 0, {1, 9, 0}},
        ConsensusCase{"OneOfEachIsNeither", threeHaplotypes, 3, {}, 2, 2, {1, 9, 0}},
        ConsensusCase{"BothTestsHoldAndZeroStands", {{{1}, 0}, {{0}, 0}}, 1, {}, 1, 1, {0}},
        ConsensusCase{"TwoOfEachGivesZero", {{{1}, 0}, {{1}, 0}, {{0}, 0}, {{0}, 0}}, 1, {}, 2, 2, {0}},
        ConsensusCase{"OverrideSetsItsKnownAlleles", threeHaplotypes, 3, {9, 0, 9}, 2, 0, {1, 0, 0}},
        ConsensusCase{"OverrideMissingNeverClears", threeHaplotypes, 3, {9, 9, 9}, 2, 0, {1, 9, 0}},
        ConsensusCase{"OverrideBeatsTheConsensus", threeHaplotypes, 3, {0, 9, 1}, 2, 0, {0, 9, 1}},
        ConsensusCase{"OverrideLongerThanNeeded", {}, 2, {1, 0, 1}, 1, 0, {1, 0}},
        ConsensusCase{"OverlapCountedFromBoth", overlapping, 8, {}, 2, 0, {9, 9, 9, 1, 1, 9, 9, 9}},
        ConsensusCase{"EachLocusFromItsCoverage", overlapping, 8, {}, 1, 0, {1, 1, 1, 1, 1, 0, 0, 0}},
        ConsensusCase{"LociPastNLociIgnored", {{{1, 1, 1, 1}, 0}}, 2, {}, 1, 0, {1, 1}},
        ConsensusCase{"NoVotesWithThresholdZero", {}, 3, {}, 0, 0, {0, 0, 0}},
        ConsensusCase{"NoVotesStayMissing", {{{9, 9}, 0}}, 2, {}, 1, 0, {9, 9}},
        ConsensusCase{"AcrossABlockBoundary", {{Codes(70, 1), 0}, {Codes(10, 0), 60}}, 72, {}, 1, 0,
                      [] {
                          // Loci 0 to 59 have one unopposed vote for 1. Loci 60 to 69 have one
                          // vote for each allele, which tolerance 0 rejects, and loci 70 and 71
                          // have none.
                          Codes codes(72, 9);
                          for (int i = 0; i < 70; ++i) codes[i] = i < 60 ? 1 : 9;
                          return codes;
                      }()},
        ConsensusCase{"ZeroLoci", threeHaplotypes, 0, {}, 2, 0, {}}),
    [](const ::testing::TestParamInfo<ConsensusCase>& info) { return std::string(info.param.name); });

TEST(ConsensusErrors, ShortOverrideThrowsOutOfRange) {
    Haplotype only({1, 1, 1}, 0, 0);
    std::vector<Haplotype*> haplotypes = {&only};
    // Two loci for a consensus of three. Its length alone is the error, as both of its alleles are
    // missing and would change nothing.
    Haplotype override({9, 9}, 0, 0);
    EXPECT_THROWS_PTR(Individual::getConsensus(haplotypes, 3, &override, 1, 0), OutOfRangeException);
}
