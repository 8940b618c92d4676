/*
 * Infers which of a parent's two haplotypes an offspring copied along each chromosome, then reads
 * the parent's alleles off that path. trackInheritance reduces each chromosome to its informative
 * loci, lets viterbi pick the cheapest sequence of states, and turns runs of one state into locus
 * ranges. inheritedAlleles takes the finished path with the same three haplotypes and needs
 * neither costs nor chromosomes.
 */
#include <quillmarnative/Inheritance.h>

#include <cstdint>

#include <quillmarnative/BitPairs.h>

namespace quillmarpython {

namespace {

std::size_t firstAtOrAfter(const Bitset& bits, int begin) {
    // find_next searches strictly after its argument, hence begin - 1; for begin 0 that would wrap
    // round, so find_first is used.
    return begin == 0 ? bits.find_first() : bits.find_next(static_cast<std::size_t>(begin - 1));
}

// Viterbi over the informative loci of one chromosome: `matching[i]` is the state
// whose allele equals the offspring's at informative locus i. Ties keep the state.
std::vector<std::uint8_t> viterbi(const std::vector<std::uint8_t>& matching, const InheritanceCosts& costs) {
    const std::size_t n = matching.size();
    std::vector<std::uint8_t> cameFrom(n);  // bit s: state s was entered from the other state
    double cost[2] = {0, 0};
    for (std::size_t i = 0; i < n; ++i) {
        double next[2];
        std::uint8_t switched = 0;
        for (int s = 0; s < 2; ++s) {
            const double stay = cost[s];
            // With error 1 and recombination 3, four loci matching state 0 followed by four
            // matching state 1 cost 4 without a switch and 3 with one, so the path switches at the
            // fifth.
            const double move = cost[1 - s] + costs.recombination;
            next[s] = (move < stay ? move : stay) + (matching[i] == s ? 0.0 : costs.error);
            if (i > 0 && move < stay) switched |= std::uint8_t(1u << s);
        }
        cost[0] = next[0];
        cost[1] = next[1];
        cameFrom[i] = switched;
    }
    std::vector<std::uint8_t> states(n);
    if (n == 0) return states;
    int state = cost[1] < cost[0] ? 1 : 0;
    // Walks back from the cheaper end state; a set bit at i means the state at i - 1 was the other
    // one.
    for (std::size_t i = n; i-- > 0;) {
        states[i] = static_cast<std::uint8_t>(state);
        if (cameFrom[i] & (1u << state)) state = 1 - state;
    }
    return states;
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
    for (const LocusRange& chromosome : chromosomes) {
        positions.clear();
        matching.clear();
        for (std::size_t l = firstAtOrAfter(informative, chromosome.begin);
             l != Bitset::npos && static_cast<int>(l) < chromosome.end; l = informative.find_next(l)) {
            positions.push_back(static_cast<int>(l));
            // The two haplotypes differ at informative loci, so an allele unlike the first's must
            // be the second's.
            matching.push_back(transmitted.phase[l] == first.phase[l] ? 0 : 1);
        }
        const std::vector<std::uint8_t> states = viterbi(matching, costs);
        path.informative += static_cast<int>(positions.size());
        std::size_t runStart = 0;
        for (std::size_t i = 0; i < states.size(); ++i) {
            if (states[i] != matching[i]) ++path.mismatches;
            const bool runEnds = i + 1 == states.size() || states[i + 1] != states[i];
            if (!runEnds) continue;
            Bitset& target = states[i] == 0 ? path.fromFirst : path.fromSecond;
            // The range takes in uninformative loci inside the run: informative loci 12, 15 and 20
            // on one state assign 12 to 20, nine loci.
            target.set(positions[runStart], positions[i] - positions[runStart] + 1, true);
            if (i + 1 < states.size()) {
                ++path.recombinations;
                path.crossovers.emplace_back(positions[i], positions[i + 1]);
            }
            runStart = i + 1;
        }
    }
    return path;
}

Haplotype inheritedAlleles(const InheritancePath& path, const Haplotype& transmitted, const Haplotype& first,
                           const Haplotype& second) {
    const Bitset homozygous = ~first.missing & ~second.missing & ~(first.phase ^ second.phase);
    const Bitset fromFirst = path.fromFirst & ~first.missing;
    const Bitset fromSecond = path.fromSecond & ~second.missing;
    Bitset known = homozygous | fromFirst | fromSecond;
    // The masks may overlap at homozygous loci, but both haplotypes hold the same allele there, so
    // the OR cannot mix two values.
    Bitset allele = (homozygous & first.phase) | (fromFirst & first.phase) | (fromSecond & second.phase);
    known &= ~(~transmitted.missing & (transmitted.phase ^ allele));
    return Haplotype(allele, ~known, 0, 0);
}

}  // namespace quillmarpython
