// Pairwise opposing-homozygote counts, the blocked all-pairs kernel and the
// best-candidate search.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <quillmarnative/Exceptions.h>
#include <quillmarnative/checks/Parentage.h>

#include "ThrowsPointer.h"

using namespace quillmarpython;

namespace {

using Codes = std::vector<int>;

// One pair of equally long code lists with the counts expected from it: informative counts the
// loci where both sides are called, opposing those among them where 0 meets 2, whichever side
// holds which.
struct PairCase {
    const char* name;
    Codes a, b;
    std::int64_t opposing, informative;
};

// In the fourth row the loci pair up as 0-2, 9-2, 2-9 and 9-9. Only the first has both sides
// called, and it opposes, hence 1 and 1.
const PairCase pairTable[] = {
    {"identical", {0, 1, 2, 0}, {0, 1, 2, 0}, 0, 4},
    {"opposing both ways", {0, 2, 1, 0}, {2, 0, 1, 1}, 2, 4},
    {"het never opposes", {1, 1, 1}, {0, 2, 1}, 0, 3},
    {"missing is not informative", {0, 9, 2, 9}, {2, 2, 9, 9}, 1, 1},
    {"nothing called", {9, 9}, {9, 9}, 0, 0},
    {"empty", {}, {}, 0, 0},
};

// Codes outside 0, 1, 2 all mean missing, in a genotype and in a code matrix alike.
std::vector<int> randomCodes(std::mt19937& random, std::size_t loci) {
    // The weights sum to 100, so about 90 percent of codes are called and 10 percent missing. The
    // drawn number indexes the codes array below, so the two lists must keep the same length and
    // order.
    std::discrete_distribution<int> pick({30, 30, 30, 6, 2, 1, 1});
    const int codes[] = {0, 1, 2, 9, -1, 3, 127};
    std::vector<int> out(loci);
    for (int& code : out) code = codes[pick(random)];
    return out;
}

// Walks the loci one at a time as a plain yardstick for the blocked kernel. It indexes b by the
// length of a, so callers must pass lists of equal length.
PairCount referenceCount(const Codes& a, const Codes& b) {
    PairCount count;
    for (std::size_t k = 0; k < a.size(); ++k) {
        const auto called = [](int code) { return code >= 0 && code <= 2; };
        if (!called(a[k]) || !called(b[k])) continue;
        ++count.informative;
        if ((a[k] == 0 && b[k] == 2) || (a[k] == 2 && b[k] == 0)) ++count.opposing;
    }
    return count;
}

}  // namespace

TEST(PairCount, OpposingHomozygotesOverCalledLoci) {
    for (const PairCase& c : pairTable) {
        SCOPED_TRACE(c.name);
        const Genotype a(c.a, 0), b(c.b, 0);
        const PairCount count = countOpposingHomozygotes(a, b);
        EXPECT_EQ(count.opposing, c.opposing);
        EXPECT_EQ(count.informative, c.informative);
        // Swapping the arguments must not change the count, as opposition has no direction.
        EXPECT_EQ(countOpposingHomozygotes(b, a).opposing, c.opposing);
    }
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_DOUBLE_EQ((PairCount{1, 4}).ratio(), 0.25);
    // With no informative loci the ratio is 0.0 rather than a division by zero, so by ratio alone
    // such a pair looks like a perfect match.
    EXPECT_DOUBLE_EQ((PairCount{0, 0}).ratio(), 0.0);
}

TEST(PairCount, DifferentLengthsThrow) {
    const Genotype a(Codes{0, 1}, 0), b(Codes{0}, 0);
    EXPECT_THROWS_PTR(countOpposingHomozygotes(a, b), DifferentLengthException);
    // Each set is consistent in itself, so the mismatch of 2 loci against 1 shows only when the
    // two meet. In the last check the rows within one set differ, and the constructor throws.
    const HomozygoteRows three(std::vector<const Genotype*>{&a});
    const HomozygoteRows one(std::vector<const Genotype*>{&b});
    EXPECT_THROWS_PTR(countAllPairs(three, one), DifferentLengthException);
    EXPECT_THROWS_PTR(HomozygoteRows(std::vector<const Genotype*>{&a, &b}), DifferentLengthException);
}

// Row and locus counts that leave partial blocks and partial words everywhere, on one
// and on several threads, from genotypes and from a code matrix.
TEST(AllPairs, MatchesPerLocusReference) {
    struct Shape {
        std::size_t offspring, candidates, loci;
        unsigned threads;
    };
    // 300 loci are four groups of 64 plus 44, while 64 fill one group exactly. The last shape has
    // no offspring and must give an empty result.
    const Shape shapes[] = {{1, 1, 1, 1}, {19, 70, 300, 1}, {35, 3, 64, 3}, {17, 65, 8300, 2}, {0, 5, 10, 2}};
    std::mt19937 random(7);
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(std::to_string(shape.offspring) + "x" + std::to_string(shape.candidates) + "x" +
                     std::to_string(shape.loci));
        std::vector<Codes> offspringCodes, candidateCodes;
        std::vector<Genotype> offspring, candidates;
        std::vector<std::int8_t> candidateMatrix;
        for (std::size_t i = 0; i < shape.offspring; ++i) offspringCodes.push_back(randomCodes(random, shape.loci));
        for (std::size_t i = 0; i < shape.candidates; ++i) {
            candidateCodes.push_back(randomCodes(random, shape.loci));
            // Appends candidate after candidate, giving the row-major matrix passed below. Every
            // code from randomCodes, -1 to 127, fits in a signed byte.
            for (int code : candidateCodes.back()) candidateMatrix.push_back(static_cast<std::int8_t>(code));
        }
        for (const Codes& codes : offspringCodes) offspring.emplace_back(codes, 0);
        std::vector<const Genotype*> offspringRows;
        // Pointers are taken only once the vector is full, because growing it could move the
        // genotypes and leave earlier pointers dangling.
        for (const Genotype& g : offspring) offspringRows.push_back(&g);

        const HomozygoteRows fromGenotypes(offspringRows);
        const HomozygoteRows fromCodes(candidateMatrix.data(), shape.candidates, shape.loci);
        const std::vector<PairCount> all = countAllPairs(fromGenotypes, fromCodes, shape.threads);
        ASSERT_EQ(all.size(), shape.offspring * shape.candidates);
        for (std::size_t o = 0; o < shape.offspring; ++o) {
            for (std::size_t c = 0; c < shape.candidates; ++c) {
                const PairCount expected = referenceCount(offspringCodes[o], candidateCodes[c]);
                // Results are row-major by offspring: with 70 candidates, offspring 2 and
                // candidate 5 are at 2 * 70 + 5 = 145.
                const PairCount& got = all[o * shape.candidates + c];
                ASSERT_EQ(got.opposing, expected.opposing) << o << "," << c;
                ASSERT_EQ(got.informative, expected.informative) << o << "," << c;
            }
        }
    }
}

// A sire, two of his half-brothers (sharing the sire's own sire) and an unrelated male:
// the offspring carries one haplotype of its true sire, so the brothers oppose it at a
// few loci and the unrelated male at many; the margin separates the true sire.
TEST(BestCandidates, PicksTheTrueSireAmongHalfBrothers) {
    std::mt19937 random(11);
    const std::size_t loci = 2000;
    std::bernoulli_distribution allele(0.5);
    auto haplotype = [&] {
        std::vector<int> h(loci);
        for (int& a : h) a = allele(random);
        return h;
    };
    // Adds two haplotypes of 0s and 1s, so each code is the number of 1 alleles, from 0 to 2, and
    // none is missing.
    auto child = [&](const std::vector<int>& h1, const std::vector<int>& h2) {
        Codes codes(loci);
        for (std::size_t k = 0; k < loci; ++k) codes[k] = h1[k] + h2[k];
        return codes;
    };
    // Half-brothers share the grandsire's haplotype over the first half of the loci.
    const std::vector<int> grandsire = haplotype();
    auto halfBrother = [&] {
        std::vector<int> fromGrandsire = haplotype();
        std::copy(grandsire.begin(), grandsire.begin() + loci / 2, fromGrandsire.begin());
        return std::make_pair(fromGrandsire, haplotype());
    };
    const auto trueSire = halfBrother(), brother1 = halfBrother(), brother2 = halfBrother();
    // The sire's first haplotype is passed on whole. The two therefore share an allele at every
    // locus and can never be 0 against 2.
    const Codes offspringCodes = child(trueSire.first, haplotype());
    const Genotype offspring(offspringCodes, 0);
    // The cases below refer to these positions: 0 and 3 are the brothers, 1 the unrelated male, 2
    // the true sire, 4 the all-missing candidate.
    const std::vector<Genotype> candidates = {
        Genotype(child(brother1.first, brother1.second), 0), Genotype(child(haplotype(), haplotype()), 0),
        Genotype(child(trueSire.first, trueSire.second), 0), Genotype(child(brother2.first, brother2.second), 0),
        Genotype(Codes(loci, 9), 0)};
    std::vector<const Genotype*> candidateRows;
    for (const Genotype& g : candidates) candidateRows.push_back(&g);
    // The same offspring fills two rows, so both results must agree.
    const HomozygoteRows offspringRows(std::vector<const Genotype*>{&offspring, &offspring});
    const HomozygoteRows candidateSet(candidateRows);

    struct Case {
        const char* name;
        // Either empty, for no exclusions, or one list of candidate indexes per offspring row.
        std::vector<std::vector<std::int64_t>> excluded;
        std::vector<std::int64_t> best, second;  ///< allowed candidate indexes
    };
    const std::vector<std::int64_t> brothers = {0, 3};
    // Which brother opposes less is left to the random draw, so either may come first. The check
    // that best and second differ then ensures both are found.
    const Case cases[] = {
        {"true sire first, a brother second", {}, {2}, brothers},
        {"true sire excluded: the brothers", {{2}, {2}}, brothers, brothers},
    };
    auto among = [](std::int64_t index, const std::vector<std::int64_t>& allowed) {
        return std::find(allowed.begin(), allowed.end(), index) != allowed.end();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The bar of 100 informative loci keeps out the all-missing candidate, whose ratio of 0.0
        // would otherwise tie with the true sire.
        const auto matches = findBestCandidates(offspringRows, candidateSet, c.excluded, 100, 2);
        ASSERT_EQ(matches.size(), 2u);
        const CandidateMatch& m = matches[0];
        EXPECT_TRUE(among(m.best, c.best)) << m.best;
        EXPECT_TRUE(among(m.second, c.second)) << m.second;
        EXPECT_NE(m.best, m.second);
        EXPECT_LE(m.bestCount.ratio(), m.secondCount.ratio());
        EXPECT_EQ(matches[1].best, m.best);
    }
    // An unrelated male opposes at about 2 * 1/4 * 1/4 = 1/8 of the loci. A brother does so only
    // on the unshared half, about 1/16 or 0.06, well above the 0.03 asked for below.
    const CandidateMatch clear = findBestCandidates(offspringRows, candidateSet, {}, 100, 1)[0];
    EXPECT_EQ(clear.bestCount.opposing, 0);
    // A brother shares the grandsire's haplotype on half the loci, so he opposes the
    // offspring about half as often as an unrelated male: still a wide margin.
    EXPECT_GT(clear.secondCount.ratio(), 0.03);
    // The all-missing candidate never qualifies, and a bar above every candidate leaves none.
    const auto none = findBestCandidates(offspringRows, candidateSet, {}, static_cast<std::int64_t>(loci) + 1, 1);
    // An index of -1 means that no candidate qualified for that place.
    EXPECT_EQ(none[0].best, -1);
    EXPECT_EQ(none[0].second, -1);
    // A single exclusion list, even an empty one, does not match two offspring rows and is
    // refused.
    EXPECT_THROWS_PTR(findBestCandidates(offspringRows, candidateSet, {{}}, 1, 1), OutOfRangeException);
}
