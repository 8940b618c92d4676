/*
 * Checks that a Genotype, which stores each locus as a pair of bits (homo, additional), gives back
 * the codes it was built from and counts, compares and slices them as a plain per-locus model
 * would. Codes pass through one of the writers and are then read back or measured, with the
 * expected value coming from a table or from the small helper functions at the top. Those helpers
 * reduce written codes to 0, 1, 2 or 9 before the model uses them, because a stored genotype
 * cannot tell 9 from any other out-of-set code. Random tests use fixed seeds and draw from one
 * engine in sequence, so adding or moving a draw changes the data of the cases after it.
 */
#include <climits>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quillmarnative/Exceptions.h>
#include <quillmarnative/genotypes/Genotype.h>

#include "RandomLengths.h"
#include "ThrowsPointer.h"

using namespace quillmarpython;

namespace {

// What a written code reads back as: everything outside 0, 1 and 2 is missing.
int readBack(int code) {
    // The three codes are listed one by one, so negative values and values such as 3 or 5 end up
    // as 9 along with 9 itself.
    return (code == 0 || code == 1 || code == 2) ? code : 9;
}

// Keeps length and order, so the result can be compared index by index with toIntArray(). Applying
// it twice changes nothing, since 9 maps to 9.
std::vector<int> readBack(const std::vector<int>& codes) {
    std::vector<int> result;
    for (int code : codes) {
        result.push_back(readBack(code));
    }
    return result;
}

// Codes as a file or a caller may write them, out-of-set values included.
std::vector<int> randomCodes(std::mt19937& random, std::size_t length) {
    // Ten entries with 0, 1 and 2 twice each, so about 60% of the drawn loci hold a valid code and
    // about 40% (9, 5, -1, 3) read back as missing. The bounds of pick are inclusive and must
    // follow the size of this table.
    static const int written[] = {0, 1, 2, 9, 0, 1, 2, 5, -1, 3};
    std::uniform_int_distribution<int> pick(0, 9);
    std::vector<int> codes(length);
    for (int& code : codes) {
        code = written[pick(random)];
    }
    return codes;
}

// Tests that look for x == 9 need codes that have gone through readBack first; a raw 5 or -1 would
// not be counted as missing.
int countWhere(const std::vector<int>& codes, const std::function<bool(int)>& test) {
    int count = 0;
    for (int code : codes) {
        count += test(code) ? 1 : 0;
    }
    return count;
}

// Only a.size() bounds the loop, so b must have at least as many loci as a.
int countPairsWhere(const std::vector<int>& a, const std::vector<int>& b, const std::function<bool(int, int)>& test) {
    int count = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        count += test(a[i], b[i]) ? 1 : 0;
    }
    return count;
}

}  // namespace

// --- codes and storage -------------------------------------------------------------

TEST(GenotypeCodes, EveryWriterStoresTheBitPairOfTheCode) {
    // Expected bits per written code: 0 is (1, 0), 1 is (0, 0), 2 is (1, 1), and anything else is
    // (0, 1), which reads as 9. The homo bit therefore marks the two homozygous codes, and
    // additional separates 2 from 0 as well as missing from 1.
    const struct {
        int written;
        bool homo;
        bool additional;
        int read;
    } cases[] = {
        {0, true, false, 0},       {1, false, false, 1},      {2, true, true, 2},   {9, false, true, 9},
        {5, false, true, 9},       {-1, false, true, 9},      {3, false, true, 9},  {10, false, true, 9},
        {INT_MIN, false, true, 9}, {INT_MAX, false, true, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        // The locus starts as code 1, which has both bits clear, so writing 0, 2 or a missing code
        // has to turn bits on. The write goes to the middle of three loci.
        Genotype set(std::vector<int>{1, 1, 1}, 0);
        set.setGenotype(1, c.written);
        const Genotype listed(std::vector<int>{c.written}, 0);
        // The fill parameter is unsigned, so -1 arrives as 4294967295 and INT_MIN as 2147483648.
        // Both must still land on the missing pair.
        const Genotype filled(1, static_cast<std::uint32_t>(c.written));

        // Raw bits are checked as well as the read code, since the counts and comparisons depend
        // on the bit pair and not only on what getGenotype returns.
        EXPECT_EQ(set.homo[1], c.homo);
        EXPECT_EQ(set.additional[1], c.additional);
        EXPECT_EQ(set.getGenotype(1), c.read);
        EXPECT_EQ(set.isMissing(1), c.read == 9);
        for (const Genotype* g : {&listed, &filled}) {
            EXPECT_EQ(g->homo[0], c.homo);
            EXPECT_EQ(g->additional[0], c.additional);
        }
    }
}

TEST(GenotypeStorage, ConstructionFromCodesEqualsWritingEachLocus) {
    // A fixed seed repeats the same engine output on each run, so a failing length can be
    // reproduced.
    std::mt19937 random(11);
    for (std::size_t length : testLengths(random)) {
        SCOPED_TRACE(length);
        const std::vector<int> codes = randomCodes(random, length);
        // Fresh bitsets are all zero, which would read as code 1 at each locus. The loop below
        // therefore has to write the loci holding 1 as well as the others, and the result is the
        // reference for the constructor that takes a whole vector.
        Genotype byLocus{Bitset(length), Bitset(length), 7};
        for (std::size_t i = 0; i < length; ++i) {
            byLocus.setGenotype(static_cast<int>(i), codes[i]);
        }

        const Genotype built(codes, 7);

        EXPECT_EQ(built.getLength(), static_cast<int>(length));
        EXPECT_EQ(built.startPosition, 7);
        // Comparing the bitsets themselves catches a difference in storage that toIntArray() might
        // hide.
        EXPECT_EQ(built.homo, byLocus.homo);
        EXPECT_EQ(built.additional, byLocus.additional);
        EXPECT_EQ(built.toIntArray(), readBack(codes));
    }
}

TEST(GenotypeStorage, FillConstructorWritesTheFillEverywhere) {
    // The last row is the largest unsigned 32-bit value, the form -1 takes when passed as a fill.
    // Like 5, it must read back as 9.
    const struct {
        std::uint32_t fill;
        int read;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {9, 9}, {5, 9}, {4294967295u, 9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fill);
        // 130 loci reach past two multiples of 64 and end two loci after the second, so a fill
        // that handles only whole 64-bit blocks, or only the first, would show up here.
        const Genotype g(130, c.fill);
        EXPECT_EQ(g.getLength(), 130);
        EXPECT_EQ(g.startPosition, 0);
        EXPECT_EQ(g.toIntArray(), std::vector<int>(130, c.read));
        EXPECT_EQ(g.countMissing(), c.read == 9 ? 130 : 0);
    }
}

TEST(GenotypeStorage, ZeroLengthGenotype) {
    for (const Genotype& g : {Genotype(std::vector<int>{}, 0), Genotype(0, 9)}) {
        // The elements of the initializer list are const, so a copy is needed before setGenotype
        // can be called.
        Genotype empty = g;
        EXPECT_EQ(empty.getLength(), 0);
        EXPECT_TRUE(empty.toIntArray().empty());
        EXPECT_EQ(empty.toString(), "");
        // With no loci even index 0 is out of range, for reading and for writing.
        EXPECT_THROWS_PTR(empty.getGenotype(0), OutOfRangeException);
        EXPECT_THROWS_PTR(empty.setGenotype(0, 1), OutOfRangeException);
        EXPECT_THROWS_PTR(empty.isMissing(0), OutOfRangeException);
        EXPECT_EQ(empty.countMissing(), 0);
        EXPECT_EQ(empty.countNotMissing(), 0);
        EXPECT_EQ(empty.numHet(), 0);
        // With no loci the fraction would be 0 / 0; the expected result is 0 and not NaN.
        EXPECT_EQ(empty.percentageMissing(), 0.0f);
        // The end is inclusive, start + length - 1, so an empty genotype starting at 0 ends at -1.
        // That index must still not count as contained.
        EXPECT_EQ(empty.getEnd(), -1);
        EXPECT_FALSE(empty.containsIndex(-1));
        EXPECT_FALSE(empty.containsIndex(0));
    }
}

TEST(GenotypeStorage, AccessorsRejectIndexesOutsideTheVectorAndChangeNothing) {
    const Genotype original(std::vector<int>{0, 1, 2, 9, 1}, 3);
    // The vector has five loci, so 5 is the first index past the end. The start position 3 plays
    // no part, because these accessors take local indexes.
    for (int index : {-1, 5, 6, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(index);
        // A new copy per index keeps a wrongly accepted write from carrying over into the next
        // round.
        Genotype g = original;
        EXPECT_THROWS_PTR(g.getGenotype(index), OutOfRangeException);
        EXPECT_THROWS_PTR(g.isMissing(index), OutOfRangeException);
        EXPECT_THROWS_PTR(g.setGenotype(index, 0), OutOfRangeException);
        // Runs after the rejected write, so it also fails if setGenotype changes a bit before it
        // throws.
        EXPECT_TRUE(g.checkEqual(&original));
    }
}

TEST(GenotypeStorage, WritingOneLocusLeavesEveryOtherLocus) {
    std::mt19937 random(5);
    const std::vector<int> codes = randomCodes(random, 130);
    // Indexes on both sides of 64 and 128, plus the first and last loci, where a wrong shift or
    // mask in block-wise storage would touch a neighbour.
    for (int index : {0, 1, 62, 63, 64, 65, 127, 128, 129}) {
        for (int code : {0, 1, 2, 9}) {
            SCOPED_TRACE(testing::Message() << "index " << index << " code " << code);
            Genotype g(codes, 0);
            std::vector<int> expected = readBack(codes);
            // The four codes tried here read back as themselves, so the expected entry needs no
            // conversion, unlike the random codes around it.
            expected[static_cast<std::size_t>(index)] = code;

            g.setGenotype(index, code);

            EXPECT_EQ(g.toIntArray(), expected);
        }
    }
}

TEST(GenotypeStorage, TextForms) {
    const Genotype g(std::vector<int>{0, 1, 2, 9, 5}, 0);
    EXPECT_EQ(g.toIntArray(), (std::vector<int>{0, 1, 2, 9, 9}));
    // A written 5 shows as 9 in the text too, because the original code is lost once it is stored.
    EXPECT_EQ(g.toString(), "0 1 2 9 9");
    // A single locus has no separator before or after it.
    EXPECT_EQ(Genotype(std::vector<int>{2}, 0).toString(), "2");
}

TEST(GenotypeStorage, BitsetPairConstructorKeepsTheBitsAsGiven) {
    // The four loci cover each combination of the two bits: (1, 0) reads 0, (0, 1) reads 9, (1, 1)
    // reads 2, and locus 3, left at (0, 0), reads 1.
    Bitset homo(4);
    Bitset additional(4);
    homo[0] = true;
    additional[1] = true;
    homo[2] = true;
    additional[2] = true;

    const Genotype g(homo, additional, -3);

    EXPECT_EQ(g.toIntArray(), (std::vector<int>{0, 9, 2, 1}));
    // A start position may be negative; it is kept as given.
    EXPECT_EQ(g.startPosition, -3);
}

// --- counting and comparison -----------------------------------------------------

TEST(GenotypeCounts, StatisticsOfOneGenotype) {
    const Genotype g(std::vector<int>{0, 1, 2, 9, 1}, 0);
    EXPECT_EQ(g.countMissing(), 1);
    EXPECT_EQ(g.countNotMissing(), 4);
    EXPECT_EQ(g.numHet(), 2);
    // The result is a fraction and not a value out of 100: one missing locus in five gives 0.2.
    EXPECT_FLOAT_EQ(g.percentageMissing(), 0.2f);
}

TEST(GenotypeComparisons, CountsOfDifferingLoci) {
    // Three counts of increasing strictness. For {0, 2, 1, 9} against {2, 2, 0, 0}, loci 0, 2 and
    // 3 differ, giving 3; dropping locus 3, where one side is missing, gives 2; only locus 0 sets
    // 0 against 2, the opposite homozygotes, giving 1 mismatch. A missing code on both sides
    // counts as equal.
    const struct {
        std::vector<int> a;
        std::vector<int> b;
        int notEqual;
        int notEqualExcludeMissing;
        int mismatches;
    } cases[] = {
        {{9, 0}, {9, 2}, 1, 1, 1},
        {{9, 0}, {0, 0}, 1, 0, 0},
        {{0, 2, 1, 9}, {2, 2, 0, 0}, 3, 2, 1},
        {{1, 9, 9, 2}, {9, 1, 9, 0}, 3, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.a) + " vs " + testing::PrintToString(c.b));
        const Genotype a(c.a, 0);
        const Genotype b(c.b, 0);
        EXPECT_EQ(a.countNotEqual(&b), c.notEqual);
        EXPECT_EQ(a.countNotEqualExcludeMissing(&b), c.notEqualExcludeMissing);
        EXPECT_EQ(a.countMismatches(&b), c.mismatches);
        EXPECT_EQ(b.countMismatches(&a), c.mismatches);
    }
}

TEST(GenotypeComparisons, PairCountsRejectDifferentLengths) {
    const Genotype shorter(std::vector<int>{0, 1, 2}, 0);
    const Genotype longer(std::vector<int>{0, 1, 2, 9}, 0);
    // Wrapping each method in the same signature lets one loop check that all three reject unequal
    // lengths.
    const struct {
        const char* name;
        std::function<int(const Genotype&, const Genotype&)> count;
    } cases[] = {
        {"countNotEqual", [](const Genotype& a, const Genotype& b) { return a.countNotEqual(&b); }},
        {"countNotEqualExcludeMissing",
         [](const Genotype& a, const Genotype& b) { return a.countNotEqualExcludeMissing(&b); }},
        {"countMismatches", [](const Genotype& a, const Genotype& b) { return a.countMismatches(&b); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both orders are tried, so the check cannot depend on the receiver being the longer or
        // the shorter one.
        EXPECT_THROWS_PTR(c.count(shorter, longer), DifferentLengthException);
        EXPECT_THROWS_PTR(c.count(longer, shorter), DifferentLengthException);
    }
}

TEST(GenotypeComparisons, CheckEqualComparesStartLengthAndBits) {
    // Rows named after a bit differ in that bit alone: 1 is (0, 0) and 0 is (1, 0), so only homo
    // separates them. Written 5 and 9 both store (0, 1) and compare equal.
    const struct {
        const char* name;
        std::vector<int> a;
        int aStart;
        std::vector<int> b;
        int bStart;
        bool equal;
    } cases[] = {
        {"same codes and start", {0, 1, 2, 9}, 4, {0, 1, 2, 9}, 4, true},
        {"other start", {0, 1, 2, 9}, 4, {0, 1, 2, 9}, 5, false},
        {"prefix", {0, 1, 2}, 0, {0, 1, 2, 9}, 0, false},
        {"homo bit only (1 vs 0)", {0, 1}, 0, {0, 0}, 0, false},
        {"additional bit only (0 vs 2)", {0, 1}, 0, {2, 1}, 0, false},
        {"additional bit only (1 vs 9)", {0, 1}, 0, {0, 9}, 0, false},
        {"both written missing (5 vs 9)", {5, 1}, 0, {9, 1}, 0, true},
        {"both empty", {}, 0, {}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Genotype a(c.a, c.aStart);
        const Genotype b(c.b, c.bStart);
        EXPECT_EQ(a.checkEqual(&b), c.equal);
        EXPECT_EQ(b.checkEqual(&a), c.equal);
    }
}

// Every count and comparison against a plain per-locus model, on random pairs of
// random lengths. The second genotype is a mutation of the first so that equal and
// nearly equal pairs occur too.
TEST(GenotypeComparisons, AgreeWithPerLocusModelOnRandomGenotypes) {
    using Codes = std::vector<int>;
    // Each operation is paired with its model. The measured side sees the bit-packed objects, the
    // expected side sees codes already read back plus the two start positions. All return double
    // so that counts, the missing fraction and the yes/no result fit one table.
    const struct {
        const char* name;
        std::function<double(const Genotype&, const Genotype&)> measured;
        std::function<double(const Codes&, int, const Codes&, int)> expected;
    } operations[] = {
        {"countMissing", [](const Genotype& a, const Genotype&) { return a.countMissing(); },
         [](const Codes& a, int, const Codes&, int) { return countWhere(a, [](int x) { return x == 9; }); }},
        {"countNotMissing", [](const Genotype& a, const Genotype&) { return a.countNotMissing(); },
         [](const Codes& a, int, const Codes&, int) { return countWhere(a, [](int x) { return x != 9; }); }},
        {"percentageMissing", [](const Genotype& a, const Genotype&) { return a.percentageMissing(); },
         [](const Codes& a, int, const Codes&, int) {
             // The empty case is split off to avoid 0 / 0, and the cast to double prevents integer
             // division, which would give 0 for anything short of all missing.
             return a.empty() ? 0.0 : countWhere(a, [](int x) { return x == 9; }) / double(a.size());
         }},
        {"numHet", [](const Genotype& a, const Genotype&) { return a.numHet(); },
         [](const Codes& a, int, const Codes&, int) { return countWhere(a, [](int x) { return x == 1; }); }},
        {"countNotEqual", [](const Genotype& a, const Genotype& b) { return a.countNotEqual(&b); },
         [](const Codes& a, int, const Codes& b, int) {
             // Missing is treated as an ordinary code here: 9 against 9 is equal, 9 against 0
             // differs.
             return countPairsWhere(a, b, [](int x, int y) { return x != y; });
         }},
        {"countNotEqualExcludeMissing",
         [](const Genotype& a, const Genotype& b) { return a.countNotEqualExcludeMissing(&b); },
         [](const Codes& a, int, const Codes& b, int) {
             return countPairsWhere(a, b, [](int x, int y) { return x != 9 && y != 9 && x != y; });
         }},
        {"countMismatches", [](const Genotype& a, const Genotype& b) { return a.countMismatches(&b); },
         [](const Codes& a, int, const Codes& b, int) {
             // Among the codes 0, 1, 2 and 9 a sum of 2 arises only from 0 + 2, 2 + 0 and 1 + 1.
             // Ruling out x == 1 leaves the opposite homozygotes, and a 9 on either side makes the
             // sum too large.
             return countPairsWhere(a, b, [](int x, int y) { return x + y == 2 && x != 1; });
         }},
        {"checkEqual", [](const Genotype& a, const Genotype& b) { return a.checkEqual(&b) ? 1 : 0; },
         [](const Codes& a, int aStart, const Codes& b, int bStart) { return a == b && aStart == bStart ? 1 : 0; }},
    };

    std::mt19937 random(2024);
    std::uniform_int_distribution<int> percent(0, 99);
    for (std::size_t length : testLengths(random)) {
        const std::vector<int> written = randomCodes(random, length);
        // The lambda offers a full-length replacement set drawn from the same engine.
        const Mutated mutation = mutateSome(random, written, [&] { return randomCodes(random, length); });
        const std::vector<int>& mutated = mutation.codes;
        const int mutationRate = mutation.rate;
        const int aStart = 3;
        // The starts agree in about four of five rounds. If they differed more often, checkEqual
        // would mostly be decided by the start and its bit comparison would rarely matter.
        const int bStart = percent(random) < 80 ? 3 : 4;
        const Genotype a(written, aStart);
        const Genotype b(mutated, bStart);
        for (const auto& operation : operations) {
            SCOPED_TRACE(testing::Message() << operation.name << ", length " << length << ", mutation "
                                            << mutationRate << "%");
            // The tolerance allows for rounding in the missing fraction. Counts are whole numbers,
            // so an error of even one locus is far outside it.
            EXPECT_NEAR(operation.measured(a, b), operation.expected(readBack(written), aStart, readBack(mutated), bStart),
                        1e-6);
        }
    }
}

// --- sub-ranges ------------------------------------------------------------------

TEST(GenotypeSubRanges, HoldTheSourceLociInOrder) {
    // Ranges are local and half-open: 60..70 holds ten loci, and 100..100 on a length of 100 is a
    // valid empty range. Others cross a multiple of 64 (63..65), start and end exactly on one
    // (64..128), or span several (127..193).
    const struct {
        std::size_t length;
        int startPosition;
        int start;
        int end;
    } cases[] = {
        {100, 0, 60, 70}, {100, 4, 0, 100}, {100, 4, 100, 100}, {8, 10, 2, 5},  {130, 0, 63, 65},
        {130, -5, 64, 128}, {200, 0, 1, 200}, {200, 0, 127, 193}, {0, 2, 0, 0},
    };
    std::mt19937 random(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << ".." << c.end << " of " << c.length);
        // Converted once up front, so slices of codes can be compared directly with what the
        // sub-range reads back.
        const std::vector<int> codes = readBack(randomCodes(random, c.length));
        const Genotype source(codes, c.startPosition);

        // The caller owns the returned genotype, and the unique_ptr releases it.
        const std::unique_ptr<Genotype> sub(source.getSubsetGenotype(c.start, c.end));

        const std::vector<int> expected(codes.begin() + c.start, codes.begin() + c.end);
        EXPECT_EQ(sub->getLength(), c.end - c.start);
        // The start moves with the slice so that loci keep their global position: source start -5
        // and local start 64 give 59.
        EXPECT_EQ(sub->startPosition, c.startPosition + c.start);
        EXPECT_EQ(sub->toIntArray(), expected);
        // The counts are checked apart from the codes because stray bits beyond the end of the
        // slice could raise a count without showing in toIntArray().
        EXPECT_EQ(sub->countMissing(), countWhere(expected, [](int x) { return x == 9; }));
        EXPECT_EQ(sub->numHet(), countWhere(expected, [](int x) { return x == 1; }));
        EXPECT_EQ(source.toIntArray(), codes);
    }
}

TEST(GenotypeSubRanges, RejectRangesOutsideTheVector) {
    const Genotype source(std::vector<int>{0, 1, 2, 9, 1, 0, 2, 2, 1, 0}, 5);
    // Ranges are checked against the ten local loci, not the start position 5. 11..11 is rejected
    // although it is empty, since a start may equal the length but not exceed it. -3..-1 has a
    // plausible length of 2, and the width of INT_MIN..INT_MAX does not fit in an int, so checking
    // end - start alone would not be enough.
    const struct {
        const char* name;
        int start;
        int end;
    } cases[] = {
        {"start past the end", 11, 11}, {"end past the end", 0, 11}, {"end past the end, full block", 3, 64},
        {"end before start", 5, 4},     {"negative start", -1, 3},   {"negative start and end", -3, -1},
        {"extreme values", INT_MIN, INT_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The delete frees the result if the call returns instead of throwing.
        EXPECT_THROWS_PTR(delete source.getSubsetGenotype(c.start, c.end), OutOfRangeException);
    }
}

TEST(GenotypeSubRanges, ContainsIndexAndEnd) {
    // Indexes here are global: start 3 with five loci covers 3 to 7, so 8 and 2 are outside. With
    // start -4 and length 2 only -4 and -3 are inside.
    const struct {
        int startPosition;
        std::size_t length;
        int index;
        bool contained;
    } cases[] = {
        {3, 5, 3, true},    {3, 5, 7, true},    {3, 5, 8, false},   {3, 5, 2, false},   {0, 5, -1, false},
        {-4, 2, -4, true},  {-4, 2, -3, true},  {-4, 2, -2, false}, {-4, 2, -5, false}, {0, 0, 0, false},
        {3, 5, INT_MIN, false}, {3, 5, INT_MAX, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << c.startPosition << " length " << c.length << " index "
                                        << c.index);
        // The codes do not matter for this test, only their number does.
        const Genotype g(std::vector<int>(c.length, 1), c.startPosition);
        EXPECT_EQ(g.containsIndex(c.index), c.contained);
        // The last contained index. For the row with length 0 it is one below the start, which
        // leaves nothing inside.
        EXPECT_EQ(g.getEnd(), c.startPosition + static_cast<int>(c.length) - 1);
    }
}
