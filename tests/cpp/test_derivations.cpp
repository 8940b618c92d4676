/*
 * Checks the operations that derive one genotype or haplotype from others: combining two
 * haplotypes, taking a complement, testing compatibility and filling missing loci. Small helpers
 * restate the rules one locus at a time on (phase, missing) pairs, and serve as the reference the
 * library's results are compared with. Hand-written tables come first and fix single loci and edge
 * cases. A length test then checks that a refused call leaves its receiver alone, and the last
 * test runs the library and the helpers side by side on random operands. Haplotypes are mostly
 * compared as raw bit pairs, because two different pairs both mean missing.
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
#include <quillmarnative/genotypes/Haplotype.h>

#include "RandomLengths.h"
#include "ThrowsPointer.h"

using namespace quillmarpython;

namespace {

// A haplotype locus as stored: (phase, missing). (1, 1) is what writing 5 gives.
struct LocusBits {
    bool phase;
    bool missing;
};

// The four patterns a locus can hold. The last two are both missing and differ only in the phase
// bit, which the tests below keep track of.
const LocusBits allele0{false, false};
const LocusBits allele1{true, false};
const LocusBits missingNine{false, true};
const LocusBits missingOther{true, true};

// Maps a written haplotype value to its stored pair. Whatever is not 0, 1 or 9 ends up as (1, 1),
// so 2 and -1 are treated like 5.
LocusBits storedBits(int written) {
    switch (written) {
        case 0: return allele0;
        case 1: return allele1;
        case 9: return missingNine;
        default: return missingOther;
    }
}

std::vector<LocusBits> storedBits(const std::vector<int>& written) {
    std::vector<LocusBits> bits;
    for (int value : written) {
        bits.push_back(storedBits(value));
    }
    return bits;
}

// Written codes, out-of-set values included, with missing loci common enough for the fills.
std::vector<int> randomGenotypeCodes(std::mt19937& random, std::size_t length) {
    // 9 is listed twice, so about two loci in seven are written as missing. 5 and -1 are the
    // out-of-set values.
    static const int written[] = {0, 1, 2, 9, 9, 5, -1};
    // Both bounds are inclusive, so they must follow the array: seven entries, indices 0 to 6.
    std::uniform_int_distribution<int> pick(0, 6);
    std::vector<int> codes(length);
    for (int& code : codes) {
        code = written[pick(random)];
    }
    return codes;
}

std::vector<int> randomHaplotypeValues(std::mt19937& random, std::size_t length) {
    // 0, 1 and 9 each have two of the eight entries. 5 and 2 have one each and both store (1, 1),
    // so that pattern turns up at about a quarter of the loci.
    static const int written[] = {0, 1, 9, 0, 1, 9, 5, 2};
    std::uniform_int_distribution<int> pick(0, 7);
    std::vector<int> values(length);
    for (int& value : values) {
        value = written[pick(random)];
    }
    return values;
}

// One number per locus that tells all four stored patterns apart: phase + 2 * missing.
int rawCode(LocusBits bits) {
    // Gives 0 for allele 0, 1 for allele 1, 2 for the missing pair (0, 1) and 3 for (1, 1).
    return int(bits.phase) + 2 * int(bits.missing);
}

// Reads the two bit vectors directly, so the phase bit under a missing locus stays visible in the
// comparison.
std::vector<int> rawCodes(const Haplotype& h) {
    std::vector<int> codes;
    for (std::size_t i = 0; i < h.phase.size(); ++i) {
        codes.push_back(rawCode({h.phase[i], h.missing[i]}));
    }
    return codes;
}

// Takes written values, not raw codes, so an expectation can be spelled as it would be written:
// {1, 0, 0, 9, 5} becomes {1, 0, 0, 2, 3}.
std::vector<int> rawCodes(const std::vector<int>& written) {
    std::vector<int> codes;
    for (int value : written) {
        codes.push_back(rawCode(storedBits(value)));
    }
    return codes;
}

// The genotype code two alleles make up, 9 when either is missing.
int impliedCode(LocusBits a, LocusBits b) {
    // Missing has to be tested before adding, since a (1, 1) locus has its phase bit set: 5 with 1
    // must give 9, while the bare sum would give 2.
    return a.missing || b.missing ? 9 : int(a.phase) + int(b.phase);
}

bool contradicts(int genotypeCode, LocusBits h) {
    // Only the codes 0 and 2 can be contradicted, by allele 1 and allele 0 respectively. Code 1
    // agrees with either allele and 9 says nothing.
    return !h.missing && ((genotypeCode == 0 && h.phase) || (genotypeCode == 2 && !h.phase));
}

// The allele left over once h is taken out of the genotype. A missing h is returned with its own
// bit pattern, so (1, 1) stays (1, 1), whereas an unknown or contradicted genotype gives (0, 1).
// What reaches the last line is a 0 or 2 that agrees with h, where both alleles are the same.
LocusBits complementLocus(int genotypeCode, LocusBits h) {
    if (h.missing) {
        return h;
    }
    if (genotypeCode == 9 || contradicts(genotypeCode, h)) {
        return missingNine;
    }
    if (genotypeCode == 1) {
        return h.phase ? allele0 : allele1;
    }
    return h;
}

// Only 0 and 2 settle the allele. With any other code a missing locus is still rewritten as (0,
// 1), so a written 5 against code 1 comes out as 9.
LocusBits fillFromGenotype(LocusBits h, int genotypeCode) {
    if (!h.missing) {
        return h;
    }
    switch (genotypeCode) {
        case 0: return allele0;
        case 2: return allele1;
        default: return missingNine;
    }
}

}  // namespace

// --- genotype from two haplotypes ----------------------------------------------------

TEST(GenotypeFromHaplotypes, CombinesTheAllelesOfEachLocus) {
    // The start positions 3 and 8 differ from the 5 passed below, so the last check shows that the
    // genotype takes its start from the argument and not from a haplotype.
    const Haplotype h1(std::vector<int>{0, 1, 9, 1, 0, 5, 1}, 3, 0);
    const Haplotype h2(std::vector<int>{0, 1, 0, 0, 1, 1, 5}, 8, 0);

    const Genotype g(&h1, &h2, 5);

    EXPECT_EQ(g.toIntArray(), (std::vector<int>{0, 2, 9, 1, 1, 9, 9}));
    EXPECT_EQ(g.startPosition, 5);
}

TEST(GenotypeFromHaplotypes, RejectsHaplotypesOfDifferentLengths) {
    const Haplotype four(std::vector<int>{0, 1, 9, 1}, 0, 0);
    const Haplotype five(std::vector<int>{0, 1, 9, 1, 0}, 0, 0);
    // Both orders are tried, so a check that only notices a longer second haplotype would not
    // pass.
    EXPECT_THROWS_PTR(Genotype(&four, &five, 0), DifferentLengthException);
    EXPECT_THROWS_PTR(Genotype(&five, &four, 0), DifferentLengthException);
}

// --- complement ------------------------------------------------------------------

TEST(GenotypeComplement, EveryHaplotypeLocusAgainstEveryCode) {
    // Four haplotype values, one per stored pattern, against the codes 0, 1, 2 and 9. The row for
    // 5 expects its (1, 1) pattern back even where the row for 9 expects (0, 1).
    const struct {
        int haplotype;
        int genotype;
        LocusBits result;
    } cases[] = {
        {0, 0, allele0},     {0, 1, allele1},     {0, 2, missingNine},  {0, 9, missingNine},
        {1, 0, missingNine}, {1, 1, allele0},     {1, 2, allele1},      {1, 9, missingNine},
        {9, 0, missingNine}, {9, 1, missingNine}, {9, 2, missingNine},  {9, 9, missingNine},
        {5, 0, missingOther}, {5, 1, missingOther}, {5, 2, missingOther}, {5, 9, missingOther},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "haplotype " << c.haplotype << " genotype " << c.genotype);
        const Genotype g(std::vector<int>{c.genotype}, 0);
        const Haplotype h(std::vector<int>{c.haplotype}, 0, 0);

        // complement returns a new object that the caller has to delete, hence the owning pointer.
        const std::unique_ptr<Haplotype> result(g.complement(&h));

        EXPECT_EQ(rawCode({result->phase[0], result->missing[0]}), rawCode(c.result));
    }
}

TEST(GenotypeComplement, IsANewHaplotypeFromStartZero) {
    // The genotype starts at 4 and the haplotype at 7 with weight 3, so zeros in the result cannot
    // have been carried over from either operand.
    const Genotype g(std::vector<int>{1, 1, 9}, 4);
    const Haplotype h(std::vector<int>{0, 1, 1}, 7, 3);

    const std::unique_ptr<Haplotype> result(g.complement(&h));

    EXPECT_EQ(result->toIntArray(), (std::vector<int>{1, 0, 9}));
    EXPECT_EQ(result->startPosition, 0u);
    EXPECT_EQ(result->weight, 0);
    // Both operands are read again to show that the call left them as they were.
    EXPECT_EQ(h.toIntArray(), (std::vector<int>{0, 1, 1}));
    EXPECT_EQ(g.toIntArray(), (std::vector<int>{1, 1, 9}));
}

// --- compatibility ---------------------------------------------------------------

TEST(GenotypeCompatibility, CountsContradictionsAgainstTheThreshold) {
    // The threshold is the largest number of contradictions still accepted. {0, 2, 1} against {1,
    // 0, 1} contradicts at the first two loci, so 2 passes and 1 fails. A threshold of -1 fails
    // even with no contradictions.
    const struct {
        const char* name;
        std::vector<int> genotype;
        std::vector<int> haplotype;
        int threshold;
        bool compatible;
    } cases[] = {
        {"two contradictions, threshold 2", {0, 2, 1}, {1, 0, 1}, 2, true},
        {"two contradictions, threshold 1", {0, 2, 1}, {1, 0, 1}, 1, false},
        {"none, threshold 0", {0, 1, 2, 9, 1}, {0, 1, 1, 0, 0}, 0, true},
        {"none, negative threshold", {0, 1}, {0, 1}, -1, false},
        {"missing haplotype loci never contradict", {0, 2, 0, 2}, {9, 9, 5, 5}, 0, true},
        {"missing genotype loci never contradict", {9, 9}, {0, 1}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Genotype g(c.genotype, 0);
        const Haplotype h(c.haplotype, 0, 0);
        EXPECT_EQ(g.isHaplotypeCompatible(&h, c.threshold), c.compatible);
    }
}

// --- fill where missing ------------------------------------------------------------

TEST(FillIfMissing, ExamplesOfEachFill) {
    // Each case builds its own operands inside the lambda and returns a plain vector, which lets
    // genotype and haplotype fills share one table.
    const struct {
        const char* name;
        std::function<std::vector<int>()> run;
        std::vector<int> expected;
    } cases[] = {
        {"genotype from genotype",
         [] {
             Genotype g(std::vector<int>{9, 0, 9, 1, 9}, 0);
             const Genotype other(std::vector<int>{2, 1, 9, 0, 0}, 0);
             g.setFromOtherIfMissing(&other);
             return g.toIntArray();
         },
         {2, 0, 9, 1, 0}},
        {"genotype from haplotypes",
         [] {
             // The fourth locus keeps its 1 although the haplotypes imply 0. The last stays 9
             // because one of its alleles is the missing value 5.
             Genotype g(std::vector<int>{9, 9, 9, 1, 9}, 0);
             const Haplotype h1(std::vector<int>{0, 1, 9, 0, 5}, 0, 0);
             const Haplotype h2(std::vector<int>{0, 1, 0, 0, 1}, 0, 0);
             g.setFromHaplotypesIfMissing(&h1, &h2);
             return g.toIntArray();
         },
         {0, 2, 9, 1, 9}},
        {"haplotype from haplotype",
         [] {
             // A missing locus takes over the other's bits even when those are missing too: the
             // fourth goes from (1, 1) to (0, 1) and the last from (0, 1) to (1, 1).
             Haplotype h(std::vector<int>{9, 0, 5, 5, 9}, 0, 0);
             const Haplotype other(std::vector<int>{1, 1, 0, 9, 5}, 0, 0);
             h.setFromOtherIfMissing(&other);
             return rawCodes(h);
         },
         rawCodes({1, 0, 0, 9, 5})},
        {"haplotype from genotype",
         [] {
             // The fourth locus keeps allele 1 although code 0 contradicts it, because a fill does
             // not touch known loci. The last two both start as 5: code 0 turns one into allele 0,
             // and code 1 turns the other into 9.
             Haplotype h(std::vector<int>{9, 9, 9, 1, 5, 5}, 0, 0);
             const Genotype g(std::vector<int>{0, 2, 1, 0, 0, 1}, 0);
             h.setFromGenotypeIfMissing(&g);
             return rawCodes(h);
         },
         rawCodes({0, 1, 9, 1, 0, 9})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), c.expected);
    }
}

// Every derivation that takes two operands of equal length refuses other lengths and
// leaves its receiver as it was.
TEST(Derivations, RejectDifferentLengthsAndChangeNothing) {
    // Both receivers have four loci and begin with a missing one, while the five-locus operands
    // begin with 0. A fill that started before the length check would therefore show at the first
    // locus.
    const std::vector<int> genotypeCodes{9, 0, 2, 1};
    const std::vector<int> haplotypeValues{9, 1, 0, 5};
    const Genotype longGenotype(std::vector<int>{0, 1, 2, 9, 0}, 0);
    const Haplotype longHaplotype(std::vector<int>{0, 1, 0, 1, 0}, 0, 0);
    const Genotype unchangedGenotype(genotypeCodes, 0);
    const struct {
        const char* name;
        std::function<void(Genotype&, Haplotype&)> run;
    } cases[] = {
        {"complement", [&](Genotype& g, Haplotype&) { delete g.complement(&longHaplotype); }},
        {"complement, longer genotype", [&](Genotype&, Haplotype& h) { delete longGenotype.complement(&h); }},
        {"isHaplotypeCompatible", [&](Genotype& g, Haplotype&) { g.isHaplotypeCompatible(&longHaplotype, 100); }},
        {"Genotype::setFromOtherIfMissing", [&](Genotype& g, Haplotype&) { g.setFromOtherIfMissing(&longGenotype); }},
        {"setFromHaplotypesIfMissing, haplotypes differ",
         [&](Genotype& g, Haplotype& h) { g.setFromHaplotypesIfMissing(&h, &longHaplotype); }},
        {"setFromHaplotypesIfMissing, genotype differs",
         [&](Genotype& g, Haplotype&) { g.setFromHaplotypesIfMissing(&longHaplotype, &longHaplotype); }},
        {"Haplotype::setFromOtherIfMissing",
         [&](Genotype&, Haplotype& h) { h.setFromOtherIfMissing(&longHaplotype); }},
        {"setFromGenotypeIfMissing", [&](Genotype&, Haplotype& h) { h.setFromGenotypeIfMissing(&longGenotype); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh receivers for each case, so a change made by one operation cannot affect the
        // checks of the next.
        Genotype g(genotypeCodes, 0);
        Haplotype h(haplotypeValues, 0, 0);

        EXPECT_THROWS_PTR(c.run(g, h), DifferentLengthException);

        EXPECT_TRUE(g.checkEqual(&unchangedGenotype));
        // Compared as raw codes, so a change from (1, 1) to (0, 1) at the last locus would be
        // noticed as well.
        EXPECT_EQ(rawCodes(h), rawCodes(haplotypeValues));
    }
}

// Every derivation against a plain per-locus model, on random operands of random
// lengths across block boundaries. Haplotype results are compared as raw bit pairs,
// so a (1, 1) locus is told apart from a (0, 1) one.
TEST(Derivations, AgreeWithPerLocusModelOnRandomOperands) {
    struct Operands {
        Genotype g;
        Genotype other;
        Haplotype h1;
        Haplotype h2;
    };
    // The same four operands as plain per-locus values, index for index with Operands.
    struct Model {
        std::vector<int> g;  // codes as read back
        std::vector<int> other;
        std::vector<LocusBits> h1;
        std::vector<LocusBits> h2;

        // Applies one rule at each locus and collects the results. The rule is handed all four
        // operands, so one signature serves the whole table. The vectors must be equally long, as
        // the loop runs over the length of g, and length 0 gives an empty result.
        std::vector<int> perLocus(const std::function<int(int, int, LocusBits, LocusBits)>& locus) const {
            std::vector<int> result;
            for (std::size_t i = 0; i < g.size(); ++i) {
                result.push_back(locus(g[i], other[i], h1[i], h2[i]));
            }
            return result;
        }
    };
    // Pairs each library call with its per-locus rule. Both sides return a vector of int, so one
    // comparison fits them all.
    const struct {
        const char* name;
        std::function<std::vector<int>(const Operands&)> measured;
        std::function<std::vector<int>(const Model&)> expected;
    } operations[] = {
        {"Genotype(h1, h2)", [](const Operands& in) { return Genotype(&in.h1, &in.h2, 0).toIntArray(); },
         [](const Model& m) {
             return m.perLocus([](int, int, LocusBits h1, LocusBits h2) { return impliedCode(h1, h2); });
         }},
        {"complement",
         [](const Operands& in) { return rawCodes(*std::unique_ptr<Haplotype>(in.g.complement(&in.h1))); },
         [](const Model& m) {
             return m.perLocus([](int g, int, LocusBits h1, LocusBits) { return rawCode(complementLocus(g, h1)); });
         }},
        {"Genotype::setFromOtherIfMissing",
         [](const Operands& in) {
             // Filled on a copy, because the operands are const and shared by the operations that
             // follow.
             Genotype filled = in.g;
             filled.setFromOtherIfMissing(&in.other);
             return filled.toIntArray();
         },
         [](const Model& m) {
             return m.perLocus([](int g, int other, LocusBits, LocusBits) { return g == 9 ? other : g; });
         }},
        {"setFromHaplotypesIfMissing",
         [](const Operands& in) {
             Genotype filled = in.g;
             filled.setFromHaplotypesIfMissing(&in.h1, &in.h2);
             return filled.toIntArray();
         },
         [](const Model& m) {
             return m.perLocus(
                 [](int g, int, LocusBits h1, LocusBits h2) { return g == 9 ? impliedCode(h1, h2) : g; });
         }},
        {"Haplotype::setFromOtherIfMissing",
         [](const Operands& in) {
             Haplotype filled = in.h1;
             filled.setFromOtherIfMissing(&in.h2);
             return rawCodes(filled);
         },
         [](const Model& m) {
             return m.perLocus(
                 [](int, int, LocusBits h1, LocusBits h2) { return rawCode(h1.missing ? h2 : h1); });
         }},
        {"setFromGenotypeIfMissing",
         [](const Operands& in) {
             Haplotype filled = in.h1;
             filled.setFromGenotypeIfMissing(&in.g);
             return rawCodes(filled);
         },
         [](const Model& m) {
             return m.perLocus([](int g, int, LocusBits h1, LocusBits) { return rawCode(fillFromGenotype(h1, g)); });
         }},
        {"isHaplotypeCompatible, thresholds -1 to length",
         [](const Operands& in) {
             std::vector<int> answers;
             // No count of contradictions is below 0 or above the length, so this range covers
             // each possible switch from false to true. Length 0 still tries -1 and 0.
             for (int threshold = -1; threshold <= in.g.getLength(); ++threshold) {
                 answers.push_back(in.g.isHaplotypeCompatible(&in.h1, threshold));
             }
             return answers;
         },
         [](const Model& m) {
             int contradictions = 0;
             // The rule's true or false becomes 1 or 0, so the sum is the number of contradicting
             // loci.
             for (int found : m.perLocus([](int g, int, LocusBits h1, LocusBits) { return contradicts(g, h1); })) {
                 contradictions += found;
             }
             std::vector<int> answers;
             // The cast matters: compared with an unsigned size, -1 would turn into a huge number
             // and the loop would end before its first pass.
             for (int threshold = -1; threshold <= static_cast<int>(m.g.size()); ++threshold) {
                 answers.push_back(threshold >= contradictions);
             }
             return answers;
         }},
    };

    // The fixed seed repeats the same lengths and operands on each run with the same standard
    // library, so a failure can be reproduced.
    std::mt19937 random(77);
    for (std::size_t length : testLengths(random)) {
        const std::vector<int> g = randomGenotypeCodes(random, length);
        const std::vector<int> other = randomGenotypeCodes(random, length);
        const std::vector<int> h1 = randomHaplotypeValues(random, length);
        const std::vector<int> h2 = randomHaplotypeValues(random, length);
        const Operands operands{Genotype(g, 0), Genotype(other, 0), Haplotype(h1, 0, 0), Haplotype(h2, 0, 0)};
        // Genotype codes are read back from the objects, so the model starts from whatever they
        // made of out-of-set values such as 5 and -1. The haplotype bits come from the written
        // values instead, which also puts their storing to the test.
        const Model model{operands.g.toIntArray(), operands.other.toIntArray(), storedBits(h1), storedBits(h2)};
        for (const auto& operation : operations) {
            SCOPED_TRACE(testing::Message() << operation.name << ", length " << length);
            EXPECT_EQ(operation.measured(operands), operation.expected(model));
        }
    }
}
