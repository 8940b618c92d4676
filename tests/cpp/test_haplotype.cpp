/*
 * Checks that a Haplotype, which stores each locus as a phase bit and a missing bit, writes,
 * reads, counts, compares, overlaps and slices as a plain per-locus model does. Values written to
 * the class also go through storedBits(), and the LocusBits it returns supply the expected reads
 * and counts. The model keeps bits and not read codes because two different pairs read as 9: a
 * written 9 stores (0, 1), any other out-of-set value stores (1, 1). The two are not
 * interchangeable: countMissing and checkEqual tell them apart, while the comparisons that exclude
 * missing loci skip both.
 */
#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quillmarnative/Exceptions.h>
#include <quillmarnative/genotypes/Haplotype.h>
#include <quillmarnative/genotypes/IntersectCompare.h>

#include "RandomLengths.h"
#include "ThrowsPointer.h"

using namespace quillmarpython;

namespace {

// The two stored bits of one locus.
struct LocusBits {
    // Also true for out-of-set values, so it says something about the allele only while missing is
    // false.
    bool phase;
    bool missing;

    // Compares raw bits, so (0, 1) and (1, 1) are different although both read as 9. The
    // checkEqual model depends on this.
    bool operator==(const LocusBits& other) const { return phase == other.phase && missing == other.missing; }
    // The missing bit wins over phase, which is why a stored (1, 1) reads 9 and not 1.
    int read() const { return missing ? 9 : (phase ? 1 : 0); }
};

// The reference encoding for the tests. Only 0, 1 and 9 have a pair of their own; a written 2, 5
// or -1 falls through to the default and gets both bits set.
LocusBits storedBits(int written) {
    switch (written) {
        case 0: return {false, false};
        case 1: return {true, false};
        case 9: return {false, true};
        default: return {true, true};
    }
}

// One entry per written value in the same order, so vectors of bits can be compared locus by
// locus.
std::vector<LocusBits> storedBits(const std::vector<int>& written) {
    std::vector<LocusBits> bits;
    for (int value : written) {
        bits.push_back(storedBits(value));
    }
    return bits;
}

// Goes through the stored bits, so 5 and 9 both come out as 9. It loses the difference between the
// two missing pairs and suits only comparisons with toIntArray().
std::vector<int> readBack(const std::vector<int>& written) {
    std::vector<int> codes;
    for (int value : written) {
        codes.push_back(storedBits(value).read());
    }
    return codes;
}

// Values as a file or a caller may write them, out-of-set values included.
std::vector<int> randomValues(std::mt19937& random, std::size_t length) {
    // Nine entries: 0, 1 and 9 twice each, then 2, 5 and -1 once. About a third of the loci thus
    // get the (1, 1) pair, often enough to expose code that mixes it up with (0, 1). The inclusive
    // upper bound 8 has to follow the table size.
    static const int written[] = {0, 1, 9, 0, 1, 9, 2, 5, -1};
    std::uniform_int_distribution<int> pick(0, 8);
    std::vector<int> values(length);
    for (int& value : values) {
        value = written[pick(random)];
    }
    return values;
}

// Takes raw bits and not codes, so a test can separate the two pairs that read as 9.
int countWhere(const std::vector<LocusBits>& loci, const std::function<bool(LocusBits)>& test) {
    return static_cast<int>(std::count_if(loci.begin(), loci.end(), test));
}

}  // namespace

// --- codes and storage -------------------------------------------------------------

TEST(HaplotypeCodes, EveryWriterStoresTheBitPairOfTheValue) {
    // The last two columns part ways for out-of-set values: 2 reads back as 9 but adds nothing to
    // countMissing, which counts only the (0, 1) pair.
    const struct {
        int written;
        bool phase;
        bool missing;
        int read;
        int countedMissing;
    } cases[] = {
        {0, false, false, 0, 0}, {1, true, false, 1, 0}, {9, false, true, 9, 1},
        {2, true, true, 9, 0},   {5, true, true, 9, 0},  {-1, true, true, 9, 0},
        {8, true, true, 9, 0},   {10, true, true, 9, 0}, {INT_MIN, true, true, 9, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        // All three loci start as 0 with both bits clear, so anything countMissing finds comes
        // from the one write to locus 1.
        Haplotype set(std::vector<int>{0, 0, 0}, 0, 0);
        set.setPhase(1, c.written);
        const Haplotype listed(std::vector<int>{c.written}, 0, 0);
        // The fill is unsigned: -1 arrives as 4294967295 and INT_MIN as 2147483648, and both must
        // still get the (1, 1) pair.
        const Haplotype filled(1, static_cast<std::uint32_t>(c.written), 0, 0);

        EXPECT_EQ(set.phase[1], c.phase);
        EXPECT_EQ(set.missing[1], c.missing);
        EXPECT_EQ(set.getPhase(1), c.read);
        EXPECT_EQ(set.countMissing(), c.countedMissing);
        // The two counts add up to the length, so a locus holding (1, 1) lands among the not
        // missing.
        EXPECT_EQ(set.countNotMissing(), 3 - c.countedMissing);
        for (const Haplotype* h : {&listed, &filled}) {
            EXPECT_EQ(h->phase[0], c.phase);
            EXPECT_EQ(h->missing[0], c.missing);
        }
    }
}

TEST(HaplotypeStorage, ConstructionFromValuesEqualsWritingEachLocus) {
    std::mt19937 random(17);
    for (std::size_t length : testLengths(random)) {
        SCOPED_TRACE(length);
        const std::vector<int> values = randomValues(random, length);
        // Zeroed bitsets read as 0 at each locus. The loop then writes the values one at a time,
        // giving the reference for the constructor that takes them all at once.
        Haplotype byLocus{Bitset(length), Bitset(length), 4, 2};
        for (std::size_t i = 0; i < length; ++i) {
            byLocus.setPhase(static_cast<int>(i), values[i]);
        }

        const Haplotype built(values, 4, 2);

        EXPECT_EQ(built.getLength(), static_cast<int>(length));
        EXPECT_EQ(built.startPosition, 4u);
        EXPECT_EQ(built.weight, 2);
        // Equal bitsets are a stronger check than equal codes here, since toIntArray() gives 9 for
        // both missing pairs.
        EXPECT_EQ(built.phase, byLocus.phase);
        EXPECT_EQ(built.missing, byLocus.missing);
        EXPECT_EQ(built.toIntArray(), readBack(values));
    }
}

TEST(HaplotypeStorage, FillConstructorWritesTheFillEverywhere) {
    // A fill of 9 counts all 130 loci as missing, while a fill of 2 reads as 9 everywhere and
    // counts none.
    const struct {
        std::uint32_t fill;
        int read;
        int countedMissing;
    } cases[] = {{0, 0, 0}, {1, 1, 0}, {9, 9, 130}, {2, 9, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fill);
        // The length leaves a partial block of two loci after two blocks of 64. The negative
        // weight checks that its sign is kept.
        const Haplotype h(130, c.fill, 12, -3);
        EXPECT_EQ(h.getLength(), 130);
        EXPECT_EQ(h.startPosition, 12u);
        EXPECT_EQ(h.weight, -3);
        EXPECT_EQ(h.toIntArray(), std::vector<int>(130, c.read));
        EXPECT_EQ(h.countMissing(), c.countedMissing);
    }
}

TEST(HaplotypeStorage, ZeroLengthHaplotype) {
    // The second one has start 3, so the global lookups below also run with a start that is not
    // zero.
    for (const Haplotype& h : {Haplotype(std::vector<int>{}, 0, 0), Haplotype(0, 9, 3, 1)}) {
        // Elements of an initializer list are const, and setPhase needs an object it can modify.
        Haplotype empty = h;
        EXPECT_EQ(empty.getLength(), 0);
        EXPECT_TRUE(empty.toIntArray().empty());
        EXPECT_EQ(empty.toString(), "");
        EXPECT_THROWS_PTR(empty.getPhase(0), OutOfRangeException);
        EXPECT_THROWS_PTR(empty.setPhase(0, 1), OutOfRangeException);
        // Even the start position itself is out of range when there are no loci.
        EXPECT_THROWS_PTR(empty.getPhaseWithGlobalIndex(static_cast<int>(empty.startPosition)),
                          OutOfRangeException);
        EXPECT_EQ(empty.countMissing(), 0);
        EXPECT_EQ(empty.countNotMissing(), 0);
        // Zero loci must give 0 and not the NaN of 0 / 0.
        EXPECT_EQ(empty.percentageMissing(), 0.0f);
        EXPECT_FALSE(empty.containsIndex(static_cast<int>(empty.startPosition)));
    }
}

TEST(HaplotypeStorage, AccessorsRejectIndexesOutsideTheVectorAndChangeNothing) {
    const Haplotype original(std::vector<int>{0, 1, 9, 1, 0, 5, 1, 0}, 10, 0);
    // Local indexes run from 0 to 7 whatever the start position, so 8 is the first one rejected.
    for (int index : {-1, 8, 9, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(index);
        Haplotype h = original;
        EXPECT_THROWS_PTR(h.getPhase(index), OutOfRangeException);
        EXPECT_THROWS_PTR(h.setPhase(index, 1), OutOfRangeException);
        // Compares the raw bits after the rejected write, which also shows that setPhase changed
        // nothing before it threw.
        EXPECT_TRUE(h.checkEqual(&original));
    }
    // The valid global range is 10 to 17, so 9 and 18 are its nearest outside neighbours. 0 would
    // be a valid local index and must not be accepted as a global one.
    for (int globalIndex : {9, 18, 0, -1, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(globalIndex);
        EXPECT_THROWS_PTR(original.getPhaseWithGlobalIndex(globalIndex), OutOfRangeException);
    }
}

TEST(HaplotypeStorage, GlobalIndexReadsTheLocalLocus) {
    const Haplotype h(std::vector<int>{0, 1, 9, 1, 0, 5, 1, 0}, 10, 0);
    for (int local = 0; local < h.getLength(); ++local) {
        // Global index = start position + local index, so 10 reads locus 0 and 17 reads locus 7.
        // The streamed local index names the failing locus.
        EXPECT_EQ(h.getPhaseWithGlobalIndex(10 + local), h.getPhase(local)) << local;
    }
}

TEST(HaplotypeStorage, WritingOneLocusLeavesEveryOtherLocus) {
    std::mt19937 random(23);
    const std::vector<int> values = randomValues(random, 130);
    for (int index : {0, 1, 62, 63, 64, 65, 127, 128, 129}) {
        // 5 is tried along with the valid values because it sets both bits. Writing 0 over a locus
        // must in turn clear both.
        for (int value : {0, 1, 9, 5}) {
            SCOPED_TRACE(testing::Message() << "index " << index << " value " << value);
            Haplotype h(values, 0, 0);
            // Kept as written values, not read back, because the bit comparisons below need 5 and
            // 9 to stay distinct.
            std::vector<int> expected = values;
            expected[static_cast<std::size_t>(index)] = value;

            h.setPhase(index, value);

            EXPECT_EQ(h.toIntArray(), readBack(expected));
            // The expected haplotype is built in one go from the changed values, so a stray bit at
            // another locus shows up even where both sides read 9.
            EXPECT_EQ(h.phase, Haplotype(expected, 0, 0).phase);
            EXPECT_EQ(h.missing, Haplotype(expected, 0, 0).missing);
        }
    }
}

TEST(HaplotypeStorage, TextForms) {
    const Haplotype h(std::vector<int>{0, 1, 9, 5}, 0, 0);
    EXPECT_EQ(h.toIntArray(), (std::vector<int>{0, 1, 9, 9}));
    // Text shows the read codes, so the written 5 appears as 9 and looks the same as the real 9
    // before it.
    EXPECT_EQ(h.toString(), "0 1 9 9");
    EXPECT_EQ(Haplotype(std::vector<int>{1}, 0, 0).toString(), "1");
}

// --- counting and comparison -----------------------------------------------------

TEST(HaplotypeCounts, OnlyTheNinePatternCountsAsMissing) {
    // The 5 reads as 9 but is stored as (1, 1), so only the two written nines are counted: 2
    // missing, 3 not missing, and a fraction of 2 / 5 = 0.4.
    const Haplotype h(std::vector<int>{0, 9, 1, 5, 9}, 0, 0);
    EXPECT_EQ(h.countMissing(), 2);
    EXPECT_EQ(h.countNotMissing(), 3);
    EXPECT_FLOAT_EQ(h.percentageMissing(), 0.4f);
}

TEST(HaplotypeComparisons, NotEqualExcludesEveryLocusWithTheMissingBit) {
    // A locus counts only if neither side has the missing bit and the phases differ. In {9, 0}
    // against {1, 1} the first locus is skipped and the second differs, giving 1. Unlike
    // countMissing, this treats (1, 1) as missing.
    const struct {
        std::vector<int> a;
        std::vector<int> b;
        int notEqual;
    } cases[] = {
        {{0, 1, 0, 1}, {1, 0, 0, 1}, 2},
        {{5, 1}, {0, 1}, 0},  // (1, 1) against 0: the missing bit excludes it
        {{9, 0}, {1, 1}, 1},
        {{5, 9}, {9, 5}, 0},
        {{}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.a) + " vs " + testing::PrintToString(c.b));
        const Haplotype a(c.a, 0, 0);
        const Haplotype b(c.b, 0, 0);
        // Checked both ways round, since the count does not depend on which side is the receiver.
        EXPECT_EQ(a.countNotEqualExcludeMissing(&b), c.notEqual);
        EXPECT_EQ(b.countNotEqualExcludeMissing(&a), c.notEqual);
    }
}

TEST(HaplotypeComparisons, NotEqualRejectsDifferentLengths) {
    const Haplotype shorter(std::vector<int>{0, 1, 9}, 0, 0);
    const Haplotype longer(std::vector<int>{0, 1, 9, 1}, 0, 0);
    EXPECT_THROWS_PTR(shorter.countNotEqualExcludeMissing(&longer), DifferentLengthException);
    EXPECT_THROWS_PTR(longer.countNotEqualExcludeMissing(&shorter), DifferentLengthException);
}

TEST(HaplotypeComparisons, CheckEqualComparesStartLengthAndRawBits) {
    // Equality covers start, length and both bits but not weight. The last row holds loci that
    // read 9 on both sides yet compare unequal, because 9 stores (0, 1) and 5 stores (1, 1).
    const struct {
        const char* name;
        std::vector<int> a;
        int aStart;
        int aWeight;
        std::vector<int> b;
        int bStart;
        int bWeight;
        bool equal;
    } cases[] = {
        {"same values and start", {0, 1, 9}, 4, 0, {0, 1, 9}, 4, 0, true},
        {"weight plays no part", {0, 1, 9}, 4, 1, {0, 1, 9}, 4, 7, true},
        {"other start", {0, 1, 9}, 4, 0, {0, 1, 9}, 5, 0, false},
        {"prefix", {0, 1}, 0, 0, {0, 1, 9}, 0, 0, false},
        {"phase bit only", {0, 1}, 0, 0, {1, 1}, 0, 0, false},
        {"missing bit only", {0, 1}, 0, 0, {9, 1}, 0, 0, false},
        {"both read 9, stored differently", {9, 1}, 0, 0, {5, 1}, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Haplotype a(c.a, c.aStart, c.aWeight);
        const Haplotype b(c.b, c.bStart, c.bWeight);
        EXPECT_EQ(a.checkEqual(&b), c.equal);
        EXPECT_EQ(b.checkEqual(&a), c.equal);
    }
    const Haplotype h(std::vector<int>{0, 1, 9, 5}, 2, 0);
    // A haplotype equals itself even when it holds both missing pairs.
    EXPECT_TRUE(h.checkEqual(&h));
}

// Counts and comparisons against a plain per-locus model on random pairs of random
// lengths; the second haplotype is a mutation of the first.
TEST(HaplotypeComparisons, AgreeWithPerLocusModelOnRandomHaplotypes) {
    using Loci = std::vector<LocusBits>;
    // Each method is paired with a model working on raw bits and start positions. The common
    // double result lets counts, the missing fraction and the yes/no answer share one loop.
    const struct {
        const char* name;
        std::function<double(const Haplotype&, const Haplotype&)> measured;
        std::function<double(const Loci&, int, const Loci&, int)> expected;
    } operations[] = {
        {"countMissing", [](const Haplotype& a, const Haplotype&) { return a.countMissing(); },
         [](const Loci& a, int, const Loci&, int) {
             // Missing with the phase bit clear is the pair of a written 9. Testing x.missing
             // alone would also count the out-of-set values.
             return countWhere(a, [](LocusBits x) { return x.missing && !x.phase; });
         }},
        {"countNotMissing", [](const Haplotype& a, const Haplotype&) { return a.countNotMissing(); },
         [](const Loci& a, int, const Loci&, int) {
             // The exact complement of the countMissing model, so (1, 1) loci are included
             // although they read as 9.
             return countWhere(a, [](LocusBits x) { return !(x.missing && !x.phase); });
         }},
        {"percentageMissing", [](const Haplotype& a, const Haplotype&) { return a.percentageMissing(); },
         [](const Loci& a, int, const Loci&, int) {
             // The empty check avoids 0 / 0, and the cast to double keeps the division from
             // truncating to 0.
             return a.empty() ? 0.0 : countWhere(a, [](LocusBits x) { return x.missing && !x.phase; }) / double(a.size());
         }},
        {"countNotEqualExcludeMissing",
         [](const Haplotype& a, const Haplotype& b) { return a.countNotEqualExcludeMissing(&b); },
         [](const Loci& a, int, const Loci& b, int) {
             int count = 0;
             for (std::size_t i = 0; i < a.size(); ++i) {
                 // Only the missing bit decides the exclusion here, so both missing pairs are
                 // skipped. Among the remaining loci a difference in phase is a difference in
                 // value.
                 count += !a[i].missing && !b[i].missing && a[i].phase != b[i].phase ? 1 : 0;
             }
             return count;
         }},
        {"checkEqual", [](const Haplotype& a, const Haplotype& b) { return a.checkEqual(&b) ? 1 : 0; },
         [](const Loci& a, int aStart, const Loci& b, int bStart) { return a == b && aStart == bStart ? 1 : 0; }},
    };

    std::mt19937 random(99);
    std::uniform_int_distribution<int> percent(0, 99);
    for (std::size_t length : testLengths(random)) {
        const std::vector<int> written = randomValues(random, length);
        const Mutated mutation = mutateSome(random, written, [&] { return randomValues(random, length); });
        const std::vector<int>& mutated = mutation.codes;
        const int mutationRate = mutation.rate;
        const int aStart = 6;
        // About 80% of the pairs share their start, so checkEqual is often decided by the bits and
        // not by the position.
        const int bStart = percent(random) < 80 ? 6 : 0;
        const Haplotype a(written, aStart, 0);
        const Haplotype b(mutated, bStart, 0);
        for (const auto& operation : operations) {
            SCOPED_TRACE(testing::Message() << operation.name << ", length " << length << ", mutation "
                                            << mutationRate << "%");
            // The model gets the stored bits and not the read codes; with codes, a 5 against a 9
            // would look equal while checkEqual sees different pairs.
            EXPECT_NEAR(operation.measured(a, b),
                        operation.expected(storedBits(written), aStart, storedBits(mutated), bStart), 1e-6);
        }
    }
}

// --- overlap comparison ------------------------------------------------------------

TEST(HaplotypeIntersect, CountsTheOverlapOnly) {
    // Global loci 5..9 overlap: (1,1)/(1,1), 1/1, 0/1, 1/0, 1/9.
    const Haplotype a(std::vector<int>{0, 1, 9, 1, 0, 5, 1, 0, 1, 1}, 0, 0);
    // Starts at global locus 5, so its first five loci face the last five of a. Of those, locus 5
    // (1,1) and locus 9 (1/9) drop out as missing, leaving three: one match (1/1) and two
    // differences (0/1 and 1/0). The total still counts all five.
    const Haplotype b(std::vector<int>{5, 1, 1, 0, 9, 0, 0, 1, 9, 1}, 5, 0);
    // Swapping receiver and argument must not change any of the four counts.
    for (const auto& pair : {std::make_pair(&a, &b), std::make_pair(&b, &a)}) {
        const std::unique_ptr<IntersectCompare> result(pair.first->compareHapsOnIntersect(pair.second));
        EXPECT_EQ(result->matching, 1);
        EXPECT_EQ(result->total, 5);
        EXPECT_EQ(result->nonMissing, 3);
        EXPECT_EQ(result->nonMatching, 2);
    }
}

TEST(HaplotypeIntersect, IdenticalHaplotypesMatchEverywhere) {
    // 70 loci run past the first 64, so the comparison has to continue into a second block. The
    // start of 3 applies to both sides and cancels out.
    const Haplotype a(std::vector<int>(70, 1), 3, 0);
    const std::unique_ptr<IntersectCompare> result(a.compareHapsOnIntersect(&a));
    EXPECT_EQ(result->matching, 70);
    EXPECT_EQ(result->total, 70);
    EXPECT_EQ(result->nonMissing, 70);
    EXPECT_EQ(result->nonMatching, 0);
}

// Range layouts (overlapping, nested, touching, apart, empty), each with random
// values, checked against a per-global-locus model.
TEST(HaplotypeIntersect, AgreesWithPerLocusModelForEveryRangeLayout) {
    // total is the number of shared global loci, written by hand as a check that does not rely on
    // the loop below. Ranges are half-open: 0..100 and 40..140 share 60 loci, while 0..10 and
    // 10..20 only touch and share none. An empty range shares nothing even when its start lies
    // inside the other.
    const struct {
        const char* name;
        int aStart;
        std::size_t aLength;
        int bStart;
        std::size_t bLength;
        int total;
    } layouts[] = {
        {"overlap", 0, 10, 5, 10, 5},
        {"overlap, receiver later", 5, 10, 0, 10, 5},
        {"nested across blocks", 0, 200, 60, 70, 70},
        {"same range", 7, 129, 7, 129, 129},
        {"overlap across a block boundary", 0, 100, 40, 100, 60},
        {"touching", 0, 10, 10, 10, 0},
        {"touching, receiver later", 10, 10, 0, 10, 0},
        {"apart", 0, 10, 20, 5, 0},
        {"apart, receiver later", 20, 5, 0, 10, 0},
        {"far apart", 0, 3, 1000000, 3, 0},
        {"empty receiver inside", 3, 0, 0, 10, 0},
        {"empty other inside", 0, 10, 3, 0, 0},
    };
    std::mt19937 random(8);
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const std::vector<int> aValues = randomValues(random, layout.aLength);
        const std::vector<int> bValues = randomValues(random, layout.bLength);
        const Haplotype a(aValues, layout.aStart, 0);
        const Haplotype b(bValues, layout.bStart, 0);
        int matching = 0;
        int nonMissing = 0;
        for (std::size_t i = 0; i < layout.aLength; ++i) {
            // Locus i of a sits at global aStart + i, which is local j in b. In the first layout i
            // = 4 gives -1, just before b, and i = 5 gives 0. The signed wide type lets j go below
            // zero.
            const long long j = layout.aStart + static_cast<long long>(i) - layout.bStart;
            // The length is cast to signed so that the whole range test stays in signed
            // arithmetic.
            if (j < 0 || j >= static_cast<long long>(layout.bLength)) {
                continue;
            }
            const LocusBits x = storedBits(aValues[i]);
            const LocusBits y = storedBits(bValues[static_cast<std::size_t>(j)]);
            // Either missing pair on either side removes the locus from nonMissing, but not from
            // total.
            if (!x.missing && !y.missing) {
                ++nonMissing;
                matching += x.phase == y.phase ? 1 : 0;
            }
        }

        const std::unique_ptr<IntersectCompare> result(a.compareHapsOnIntersect(&b));

        EXPECT_EQ(result->total, layout.total);
        EXPECT_EQ(result->matching, matching);
        EXPECT_EQ(result->nonMissing, nonMissing);
        // Loci with both sides present either match or differ, so the non-matching ones are what
        // remains.
        EXPECT_EQ(result->nonMatching, nonMissing - matching);
    }
}

// --- sub-ranges ------------------------------------------------------------------

TEST(HaplotypeSubRanges, HoldTheSourceLociInOrder) {
    // Local half-open ranges: an empty one at the very end (100..100), one across a multiple of 64
    // (63..65), one lying exactly on two of them (64..128), and an empty source.
    const struct {
        std::size_t length;
        int startPosition;
        int start;
        int end;
    } cases[] = {
        {100, 0, 60, 70}, {100, 4, 0, 100},  {100, 4, 100, 100}, {8, 10, 2, 5},   {130, 0, 63, 65},
        {130, 9, 64, 128}, {200, 0, 1, 200}, {200, 0, 127, 193}, {0, 2, 0, 0},
    };
    std::mt19937 random(31);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << ".." << c.end << " of " << c.length);
        const std::vector<int> values = randomValues(random, c.length);
        // The source weight of 5 makes the check below meaningful, where sub-ranges are expected
        // to have weight 0.
        const Haplotype source(values, c.startPosition, 5);
        const std::vector<int> expectedValues(values.begin() + c.start, values.begin() + c.end);
        // Built from the written values, so the slice must reproduce the raw bits, including (1,
        // 1) pairs, and begin at the shifted global start.
        const Haplotype expected(expectedValues, c.startPosition + c.start, 0);

        const std::unique_ptr<Haplotype> local(source.getSubsetHaplotype(c.start, c.end));
        // The global variant takes the same range moved by the start position: local 2..5 with
        // start 10 becomes 12..15. Both calls must yield equal haplotypes, and the caller owns
        // each result.
        const std::unique_ptr<Haplotype> global(
            source.getSubsetHaplotypeGlobal(c.startPosition + c.start, c.startPosition + c.end));

        for (const Haplotype* sub : {local.get(), global.get()}) {
            EXPECT_TRUE(sub->checkEqual(&expected));
            // Needs its own check because checkEqual ignores the weight.
            EXPECT_EQ(sub->weight, 0);
            // A separate check on the count, which stray bits past the end of the slice could
            // distort.
            EXPECT_EQ(sub->countMissing(), expected.countMissing());
        }
        EXPECT_EQ(source.toIntArray(), readBack(values));
    }
}

TEST(HaplotypeSubRanges, RejectRangesOutsideTheVector) {
    // Local loci 0..7 are global loci 10..17.
    const Haplotype source(std::vector<int>{0, 1, 9, 1, 0, 5, 1, 0}, 10, 0);
    // Bounds are local. 9..9 is empty but starts past the length of 8 and is rejected, and -3..-1
    // has a sensible width but lies before the first locus.
    const struct {
        const char* name;
        int start;
        int end;
    } cases[] = {
        {"start past the end", 9, 9}, {"end past the end", 0, 9},  {"end past the end, full block", 3, 64},
        {"end before start", 5, 4},   {"negative start", -1, 3},   {"negative start and end", -3, -1},
        {"extreme values", INT_MIN, INT_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROWS_PTR(delete source.getSubsetHaplotype(c.start, c.end), OutOfRangeException);
        // Adding 10 to INT_MAX would overflow a signed int, which is undefined behaviour. The
        // extreme row is therefore left out here and passed unshifted after the loop.
        if (c.start != INT_MIN) {
            // Shifted by the start position, the negative rows become ordinary positive numbers:
            // -1..3 turns into 9..13, which begins just before global locus 10 and must still be
            // rejected.
            EXPECT_THROWS_PTR(delete source.getSubsetHaplotypeGlobal(c.start + 10, c.end + 10), OutOfRangeException);
        }
    }
    EXPECT_THROWS_PTR(delete source.getSubsetHaplotypeGlobal(INT_MIN, INT_MAX), OutOfRangeException);
}

TEST(HaplotypeSubRanges, ContainsIndex) {
    // Global indexes: start 10 with eight loci covers 10 to 17. Negative indexes must be rejected
    // even with start 0, and an empty haplotype does not contain its own start.
    const struct {
        int startPosition;
        std::size_t length;
        int index;
        bool contained;
    } cases[] = {
        {10, 8, 10, true},   {10, 8, 17, true},    {10, 8, 9, false},      {10, 8, 18, false},
        {10, 8, -1, false},  {0, 5, -1, false},    {0, 5, 0, true},        {0, 5, INT_MIN, false},
        {0, 0, 0, false},    {10, 8, INT_MAX, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << c.startPosition << " length " << c.length << " index "
                                        << c.index);
        // Only the length and the start matter, so all loci get the same value.
        const Haplotype h(std::vector<int>(c.length, 1), c.startPosition, 0);
        EXPECT_EQ(h.containsIndex(c.index), c.contained);
    }
}
