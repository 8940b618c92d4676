/*
 * Works out, chromosome by chromosome, which of a parent's two haplotypes an offspring's
 * transmitted alleles came from, and turns that into alleles that can be copied. trackInheritance
 * reduces each chromosome to its informative loci and feeds the same matching list to two passes.
 * viterbi returns one cheapest path, from which the mismatches and crossovers are counted, while
 * forwardBackward returns probabilities, from which the two locus masks are set. inheritedAlleles
 * later combines those masks with the parent's haplotypes, so it needs the haplotypes in the same
 * order as the tracking call.
 */
#include <quillmarnative/imputation/Inheritance.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include <quillmarnative/bits/BitPairs.h>

namespace quillmarpython {

namespace {

// find_next looks strictly after its argument, so begin - 1 lets begin itself be found. Zero has
// no predecessor and needs find_first.
std::size_t firstAtOrAfter(const Bitset& bits, int begin) {
    return begin == 0 ? bits.find_first() : bits.find_next(static_cast<std::size_t>(begin - 1));
}

// Viterbi over the informative loci of one chromosome: `matching[i]` is the state
// whose allele equals the offspring's at informative locus i. Ties keep the state.
std::vector<std::uint8_t> viterbi(const std::vector<std::uint8_t>& matching, const InheritanceCosts& costs) {
    const std::size_t n = matching.size();
    std::vector<std::uint8_t> cameFrom(n);  // bit s: state s was entered from the other state
    double cost[2] = {0, 0};
    // With the default costs, one contradicting allele inside a long run costs 1 against 6 for
    // switching away and back, so it stays a mismatch. At the end of a long run, three
    // contradicting alleles tie with one switch (3 against 3) and keep the state, while a fourth
    // makes the switch cheaper.
    for (std::size_t i = 0; i < n; ++i) {
        double next[2];
        std::uint8_t switched = 0;
        for (int s = 0; s < 2; ++s) {
            const double stay = cost[s];
            const double move = cost[1 - s] + costs.recombination;
            next[s] = (move < stay ? move : stay) + (matching[i] == s ? 0.0 : costs.error);
            if (i > 0 && move < stay) switched |= std::uint8_t(1u << s);
        }
        // Both states must be computed from the previous locus's costs, so these are replaced only
        // after the inner loop.
        cost[0] = next[0];
        cost[1] = next[1];
        cameFrom[i] = switched;
    }
    std::vector<std::uint8_t> states(n);
    if (n == 0) return states;
    int state = cost[1] < cost[0] ? 1 : 0;
    // Walks back from the cheaper final state. The bit at i describes the step from i - 1 into i,
    // so the state flips only after states[i] is written.
    for (std::size_t i = n; i-- > 0;) {
        states[i] = static_cast<std::uint8_t>(state);
        if (cameFrom[i] & (1u << state)) state = 1 - state;
    }
    return states;
}

}  // namespace

namespace {

// Forward-backward over the informative loci of one chromosome. `rates[i]` is the
// chance of a crossover between informative loci i - 1 and i. Returns, per
// informative locus, P(state 0) and, per gap, P(same state on both sides, state 0)
// and P(same state, state 1).
struct Posterior {
    std::vector<double> first;                     // P(state 0) at informative locus i
    // The two values need not sum to 1: the rest is the chance of a crossover within the gap. The
    // last entry stays zero, as no gap follows it.
    std::vector<std::array<double, 2>> keptAfter;  // P(state s at i and at i + 1)
};

// With error strictly between 0 and 1 every emission is positive, which keeps the totals divided
// by above zero. rates[0] is not read.
Posterior forwardBackward(const std::vector<std::uint8_t>& matching, const std::vector<double>& rates, double error) {
    const std::size_t n = matching.size();
    Posterior result{std::vector<double>(n), std::vector<std::array<double, 2>>(n)};
    if (n == 0) return result;
    std::vector<std::array<double, 2>> forward(n), backward(n);
    auto emission = [&](std::size_t i, int s) { return matching[i] == s ? 1.0 - error : error; };
    for (int s = 0; s < 2; ++s) forward[0][s] = 0.5 * emission(0, s);
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) {
            const double r = rates[i];
            for (int s = 0; s < 2; ++s) {
                forward[i][s] = (forward[i - 1][s] * (1 - r) + forward[i - 1][1 - s] * r) * emission(i, s);
            }
        }
        // Rescaling at each locus stops the products from underflowing on long chromosomes. The
        // scale factors cancel later, because each posterior is divided by its own total.
        const double total = forward[i][0] + forward[i][1];
        forward[i][0] /= total;
        forward[i][1] /= total;
    }
    backward[n - 1] = {1.0, 1.0};
    for (std::size_t i = n - 1; i-- > 0;) {
        const double r = rates[i + 1];
        for (int s = 0; s < 2; ++s) {
            backward[i][s] = (1 - r) * emission(i + 1, s) * backward[i + 1][s] +
                             r * emission(i + 1, 1 - s) * backward[i + 1][1 - s];
        }
        const double total = backward[i][0] + backward[i][1];
        backward[i][0] /= total;
        backward[i][1] /= total;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const double p0 = forward[i][0] * backward[i][0];
        const double p1 = forward[i][1] * backward[i][1];
        result.first[i] = p0 / (p0 + p1);
        if (i + 1 == n) continue;
        const double r = rates[i + 1];
        double joint[2][2];
        double total = 0;
        for (int a = 0; a < 2; ++a) {
            for (int b = 0; b < 2; ++b) {
                // Joint weight of state a at i and b at i + 1. The unequal pairs only enter the
                // total, which lowers both kept values when a crossover is plausible.
                joint[a][b] = forward[i][a] * (a == b ? 1 - r : r) * emission(i + 1, b) * backward[i + 1][b];
                total += joint[a][b];
            }
        }
        result.keptAfter[i] = {joint[0][0] / total, joint[1][1] / total};
    }
    return result;
}

}  // namespace

InheritancePath trackInheritance(const Haplotype& transmitted, const Haplotype& first, const Haplotype& second,
                                 const std::vector<LocusRange>& chromosomes, const InheritanceCosts& costs) {
    const int loci = transmitted.getLength();
    bitpairs::requireSameLength(loci, first.getLength());
    bitpairs::requireSameLength(loci, second.getLength());
    InheritancePath path;
    path.fromFirst = Bitset(loci);
    path.fromSecond = Bitset(loci);
    const Bitset informative =
        ~transmitted.missing & ~first.missing & ~second.missing & (first.phase ^ second.phase);
    std::vector<int> positions;
    std::vector<std::uint8_t> matching;
    std::vector<double> rates;
    for (const LocusRange& chromosome : chromosomes) {
        positions.clear();
        matching.clear();
        rates.clear();
        // With one expected crossover on 1000 loci this is 0.001, so informative loci 50 apart get
        // a rate of 0.05.
        const double perLocus = costs.crossoversPerChromosome / std::max(1, chromosome.end - chromosome.begin);
        for (std::size_t l = firstAtOrAfter(informative, chromosome.begin);
             l != Bitset::npos && static_cast<int>(l) < chromosome.end; l = informative.find_next(l)) {
            // The leading 0 keeps rates aligned with positions. The cap of 0.5 is the rate at
            // which the two loci are inherited independently.
            rates.push_back(positions.empty() ? 0.0 : std::min(0.5, perLocus * (static_cast<int>(l) - positions.back())));
            positions.push_back(static_cast<int>(l));
            // The parent's alleles differ here, so an allele unlike the first haplotype's must
            // equal the second's.
            matching.push_back(transmitted.phase[l] == first.phase[l] ? 0 : 1);
        }
        const std::vector<std::uint8_t> states = viterbi(matching, costs);
        const Posterior posterior = forwardBackward(matching, rates, costs.errorRate);
        path.informative += static_cast<int>(positions.size());
        for (std::size_t i = 0; i < states.size(); ++i) {
            if (states[i] != matching[i]) ++path.mismatches;
            if (i + 1 < states.size() && states[i + 1] != states[i]) {
                ++path.recombinations;
                path.crossovers.emplace_back(positions[i], positions[i + 1]);
            }
            // An informative locus is assigned when its state is sure; the loci up to the
            // next informative one when both ends are surely on the same state.
            const double p0 = posterior.first[i];
            // With minPosterior above 0.5 a locus cannot enter both masks, which inheritedAlleles
            // relies on when it merges them.
            if (p0 >= costs.minPosterior) path.fromFirst[positions[i]] = true;
            if (1 - p0 >= costs.minPosterior) path.fromSecond[positions[i]] = true;
            if (i + 1 < states.size()) {
                const int from = positions[i] + 1;
                const int length = positions[i + 1] - positions[i] - 1;
                if (length <= 0) continue;
                // Informative loci 10 and 14 give from 11 and length 3, so loci 11 to 13 are set.
                if (posterior.keptAfter[i][0] >= costs.minPosterior) path.fromFirst.set(from, length, true);
                if (posterior.keptAfter[i][1] >= costs.minPosterior) path.fromSecond.set(from, length, true);
            }
        }
    }
    return path;
}

Haplotype inheritedAlleles(const InheritancePath& path, const Haplotype& transmitted, const Haplotype& first,
                           const Haplotype& second) {
    // A gap in the path may cover loci where the parent's allele is missing, so each mask is also
    // cut to known alleles below. Overlap with the homozygous loci is harmless, since both
    // haplotypes carry the same allele there.
    const Bitset homozygous = ~first.missing & ~second.missing & ~(first.phase ^ second.phase);
    const Bitset fromFirst = path.fromFirst & ~first.missing;
    const Bitset fromSecond = path.fromSecond & ~second.missing;
    Bitset known = homozygous | fromFirst | fromSecond;
    Bitset allele = (homozygous & first.phase) | (fromFirst & first.phase) | (fromSecond & second.phase);
    known &= ~(~transmitted.missing & (transmitted.phase ^ allele));
    return Haplotype(allele, ~known, 0, 0);
}

}  // namespace quillmarpython
