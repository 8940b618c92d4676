// The haplotype-copying model of the population on a simulated population: every
// haplotype a mosaic of a few founder haplotypes, so the right answer is known.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <quillmarnative/imputation/PopulationHmm.h>

#include "AlleleText.h"
#include "ThrowsPointer.h"

using namespace quillmarpython;

namespace {

// A whole number of `missingEvery` steps such as 10 or 25 fits in it, so those tests hide exactly
// 200 or 80 calls.
constexpr int LOCI = 2000;

/// Founder haplotypes, and mosaics of them with a crossover now and then.
struct Population {
    // The seed is fixed and both founders and mosaics draw from this one engine, so the order of
    // the calls decides every haplotype: an extra draw anywhere changes all that follow.
    std::mt19937 random{7};
    std::vector<std::vector<int>> founders;

    explicit Population(int count) {
        std::bernoulli_distribution coin(0.5);
        founders.assign(count, std::vector<int>(LOCI));
        for (auto& f : founders)
            for (int& a : f) a = coin(random);
    }

    // At the default rate a haplotype of 2000 loci draws a new source about four times. The draw
    // may return the founder it was already copying, so not every crossover can be seen. It needs
    // at least one founder, since the upper bound of `pick` is inclusive.
    std::vector<int> mosaic(double crossoverRate = 0.002) {
        std::uniform_int_distribution<std::size_t> pick(0, founders.size() - 1);
        std::bernoulli_distribution crossover(crossoverRate);
        std::vector<int> h(LOCI);
        std::size_t source = pick(random);
        for (int l = 0; l < LOCI; ++l) {
            if (crossover(random)) source = pick(random);
            h[l] = founders[source][l];
        }
        return h;
    }
};

Haplotype haplotypeFrom(const std::vector<int>& alleles) { return Haplotype(alleles, 0, 0); }

struct Scenario {
    std::vector<Haplotype> reference;
    std::vector<int> owner;
    std::vector<int> truth[2];
    // Empty placeholders that let the struct be built before its data exists; scenario() assigns
    // the genotype and both haplotypes at its end.
    Genotype genotype{std::vector<int>{}, 0};
    Haplotype haplotype[2] = {Haplotype(std::vector<int>{}, 0, 0), Haplotype(std::vector<int>{}, 0, 0)};
};

/// A target animal of two mosaics, every `missingEvery`-th call missing; its
/// heterozygous calls phased (by parent of origin) when `phased`.
Scenario scenario(bool phased, int missingEvery, int referenceSize = 80) {
    // Each call builds the population anew from the same seed. Scenarios with the same
    // `referenceSize` therefore share reference and truth and differ only in what is hidden, which
    // lets the thread test use one reference for all six animals.
    Population population(12);
    Scenario s;
    for (int r = 0; r < referenceSize; ++r) {
        s.reference.push_back(haplotypeFrom(population.mosaic()));
        // Pairs of haplotypes share an owner counted from 1: haplotypes 0 and 1 get 1, haplotypes
        // 2 and 3 get 2. That leaves 0, the number the targets are given, out of the reference.
        s.owner.push_back(r / 2 + 1);
    }
    for (auto& t : s.truth) t = population.mosaic();
    std::vector<int> codes(LOCI), first(LOCI), second(LOCI);
    for (int l = 0; l < LOCI; ++l) {
        const bool missing = l % missingEvery == 0;
        const bool het = s.truth[0][l] != s.truth[1][l];
        codes[l] = missing ? 9 : s.truth[0][l] + s.truth[1][l];
        // An unphased heterozygous call is 9 in both haplotypes while the genotype still says 1; a
        // homozygous call is known on both haplotypes either way.
        first[l] = missing || (het && !phased) ? 9 : s.truth[0][l];
        second[l] = missing || (het && !phased) ? 9 : s.truth[1][l];
    }
    s.genotype = Genotype(codes, 0);
    s.haplotype[0] = haplotypeFrom(first);
    s.haplotype[1] = haplotypeFrom(second);
    return s;
}

struct Score {
    double missingRight;  // share of the missing calls filled right
    double switches;      // phase switches per heterozygous call, each chromosome's orientation free
};

// Imputes into `s` itself, then scores it against the truth. Both shares are divisions, so the
// ranges must hold at least one missing call and one known heterozygous one.
Score run(Scenario& s, const std::vector<LocusRange>& chromosomes, int missingEvery, HmmOptions options = {}) {
    std::vector<const Haplotype*> reference;
    for (const Haplotype& h : s.reference) reference.push_back(&h);
    imputeFromPopulation({{&s.genotype, &s.haplotype[0], &s.haplotype[1], 0}}, reference, s.owner, chromosomes, options);
    int right = 0, missing = 0, switches = 0, hets = 0;
    for (const LocusRange& c : chromosomes) {
        // Starting each chromosome at -1 lets its first heterozygous call set the orientation
        // without counting as a switch.
        int last = -1;
        for (int l = c.begin; l < c.end; ++l) {
            EXPECT_FALSE(s.haplotype[0].missing[l] || s.haplotype[1].missing[l]) << "locus " << l;
            const int code = s.haplotype[0].phase[l] + s.haplotype[1].phase[l];
            EXPECT_EQ(s.genotype.getGenotype(l), code) << "locus " << l;
            if (l % missingEvery == 0) {
                ++missing;
                right += code == s.truth[0][l] + s.truth[1][l];
            } else if (s.truth[0][l] != s.truth[1][l]) {
                // At a heterozygous locus haplotype 0 matches exactly one of the two truths, so
                // one comparison gives the orientation. Orientations 1, 1, 0, 0 count as one
                // switch, not two wrong loci.
                const int orientation = s.haplotype[0].phase[l] == s.truth[0][l];
                switches += last >= 0 && orientation != last;
                last = orientation;
                ++hets;
            }
        }
    }
    return {static_cast<double>(right) / missing, static_cast<double>(switches) / hets};
}

}  // namespace

TEST(PopulationHmm, UnphasedAnimalIsPhasedAndFilledFromMosaics) {
    Scenario s = scenario(false, 25);
    const Score score = run(s, {{0, LOCI}}, 25);
    // Of the 80 hidden calls at least 78 must be right, since 77 would give 0.9625.
    EXPECT_GE(score.missingRight, 0.97);
    EXPECT_LE(score.switches, 0.01);
}

TEST(PopulationHmm, PhasedAnimalIsFilledAlongEachHaplotype) {
    Scenario s = scenario(true, 10);
    const Score score = run(s, {{0, LOCI}}, 10);
    EXPECT_GE(score.missingRight, 0.98);
    // An exact comparison works because a count of zero divided by the heterozygous calls is
    // exactly 0.0. One known allele moved to the other haplotype would already break it.
    EXPECT_EQ(score.switches, 0.0);
}

TEST(PopulationHmm, KnownCallsStayAndThreadsChangeNothing) {
    std::vector<Scenario> scenarios;
    for (int i = 0; i < 6; ++i) scenarios.push_back(scenario(i % 2 == 0, 7 + i));
    std::vector<Genotype> before;
    for (const Scenario& s : scenarios) before.push_back(s.genotype);
    std::vector<std::string> results[2];
    for (unsigned threads : {1U, 3U}) {
        // Imputation writes into its targets, so each thread count starts from fresh copies. The
        // targets point into this vector, which must not grow once they are collected.
        std::vector<Scenario> copies(scenarios);
        std::vector<HmmTarget> targets;
        for (std::size_t i = 0; i < copies.size(); ++i) {
            targets.push_back({&copies[i].genotype, &copies[i].haplotype[0], &copies[i].haplotype[1], 0});
        }
        std::vector<const Haplotype*> reference;
        for (const Haplotype& h : scenarios[0].reference) reference.push_back(&h);
        HmmOptions options;
        options.threads = threads;
        // The two ranges touch at locus 1000, as two chromosomes of 1000 loci each.
        imputeFromPopulation(targets, reference, scenarios[0].owner, {{0, LOCI / 2}, {LOCI / 2, LOCI}}, options);
        for (std::size_t i = 0; i < copies.size(); ++i) {
            for (int l = 0; l < LOCI; ++l) {
                if (before[i].getGenotype(l) != 9) {
                    ASSERT_EQ(copies[i].genotype.getGenotype(l), before[i].getGenotype(l));
                }
            }
            results[threads > 1].push_back(allelesOf(copies[i].haplotype[0]) + allelesOf(copies[i].haplotype[1]));
        }
    }
    EXPECT_EQ(results[0], results[1]);
}

TEST(PopulationHmm, RejectsInputThatDoesNotFit) {
    Scenario s = scenario(true, 10, 4);
    Haplotype shorter = haplotypeOf("0101");
    std::vector<const Haplotype*> reference{&s.reference[0], &s.reference[1]};
    const std::vector<HmmTarget> targets{{&s.genotype, &s.haplotype[0], &s.haplotype[1], 0}};
    const std::vector<LocusRange> whole{{0, LOCI}};
    EXPECT_THROWS_PTR(imputeFromPopulation(targets, reference, {1}, whole), InvalidDataException);
    // Two owners for two haplotypes, so the count fits and only the difference of 4 against 2000
    // loci is left to refuse.
    std::vector<const Haplotype*> mixed{&s.reference[0], &shorter};
    EXPECT_THROWS_PTR(imputeFromPopulation(targets, mixed, {1, 2}, whole), DifferentLengthException);
    // Each function spoils one option of an otherwise default set, so every bound has to be
    // refused on its own.
    for (auto change : std::vector<void (*)(HmmOptions&)>{[](HmmOptions& o) { o.states = 0; },
                                                          [](HmmOptions& o) { o.windowLoci = 0; },
                                                          [](HmmOptions& o) { o.switchRate = 0; },
                                                          [](HmmOptions& o) { o.errorRate = 0.5; }}) {
        HmmOptions options;
        change(options);
        EXPECT_THROWS_PTR(imputeFromPopulation(targets, reference, {1, 1}, whole, options), InvalidDataException);
    }
}
