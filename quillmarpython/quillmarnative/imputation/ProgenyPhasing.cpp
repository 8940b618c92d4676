#include <quillmarnative/imputation/ProgenyPhasing.h>

#include <array>
#include <cstdint>

#include <quillmarnative/bits/BitPairs.h>

namespace quillmarpython {

namespace {

constexpr int UNKNOWN = -1;

/// Allele of a haplotype at a locus: 0, 1 or UNKNOWN.
int alleleAt(const Haplotype& h, std::size_t locus) {
    return h.missing[locus] ? UNKNOWN : static_cast<int>(h.phase[locus]);
}

void setAllele(Haplotype& h, std::size_t locus, int allele) {
    h.phase[locus] = allele == 1;
    h.missing[locus] = false;
}

/// Genotype code at a locus, 9 when missing or when there is no genotype.
int codeAt(const Genotype* g, std::size_t locus) {
    if (g == nullptr) return 9;
    if (g->homo[locus]) return g->additional[locus] ? 2 : 0;
    return g->additional[locus] ? 9 : 1;
}

struct VoteResult {
    Haplotype allele[2];
    Bitset confirmed[2];
    Bitset blameable[2];     // one offspring against at least two
    Haplotype blameAllele[2];  // the allele of the majority there
};

using Tally = std::array<std::uint16_t, 4>;  // [haplotype * 2 + allele]

void countVotes(const std::vector<OffspringEvidence>& offspring, std::vector<Tally>& tallies) {
    for (const OffspringEvidence& child : offspring) {
        if (child.path == nullptr) continue;
        const Bitset known = ~child.transmitted->missing;
        const Bitset* states[2] = {&child.path->fromFirst, &child.path->fromSecond};
        for (int s = 0; s < 2; ++s) {
            const Bitset voting = *states[s] & known;
            for (std::size_t l = voting.find_first(); l != Bitset::npos; l = voting.find_next(l)) {
                std::uint16_t& count = tallies[l][s * 2 + child.transmitted->phase[l]];
                if (count < UINT16_MAX) ++count;
            }
        }
    }
}

VoteResult decideVotes(const Haplotype* current[2], const std::vector<Tally>& tallies, int loci) {
    VoteResult result{{Haplotype(loci, 9, 0, 0), Haplotype(loci, 9, 0, 0)},
                      {Bitset(loci), Bitset(loci)},
                      {Bitset(loci), Bitset(loci)},
                      {Haplotype(loci, 9, 0, 0), Haplotype(loci, 9, 0, 0)}};
    for (int l = 0; l < loci; ++l) {
        // Where the parent is homozygous every offspring speaks for both haplotypes: one
        // offspring against at least two others is blamed, the parent's alleles stay.
        const int a0 = alleleAt(*current[0], l);
        if (a0 != UNKNOWN && a0 == alleleAt(*current[1], l)) {
            const int agree = tallies[l][a0] + tallies[l][2 + a0];
            const int against = tallies[l][1 - a0] + tallies[l][3 - a0];
            if (agree >= 2 && against == 1) {
                for (int s = 0; s < 2; ++s) {
                    setAllele(result.blameAllele[s], l, a0);
                    result.blameable[s][l] = true;
                }
            }
        }
        for (int s = 0; s < 2; ++s) {
            const int zeros = tallies[l][s * 2];
            const int ones = tallies[l][s * 2 + 1];
            if (zeros == 0 && ones == 0) continue;
            int allele = UNKNOWN;
            int support = 0;
            if (ones == 0 || (zeros >= 2 && ones == 1)) {
                allele = 0, support = zeros;
            } else if (zeros == 0 || (ones >= 2 && zeros == 1)) {
                allele = 1, support = ones;
            }
            if (allele == UNKNOWN) continue;
            const int now = alleleAt(*current[s], l);
            if (now != UNKNOWN && now != allele && support < 2) continue;
            setAllele(result.allele[s], l, allele);
            if (support >= 2) result.confirmed[s][l] = (zeros == 0 || ones == 0);
            if (zeros > 0 && ones > 0) {
                result.blameable[s][l] = true;
                setAllele(result.blameAllele[s], l, allele);
            }
        }
    }
    return result;
}

std::vector<Blame> findBlames(const std::vector<OffspringEvidence>& offspring, const VoteResult& votes,
                              const Bitset& homozygous) {
    std::vector<Blame> blames;
    for (std::size_t c = 0; c < offspring.size(); ++c) {
        const OffspringEvidence& child = offspring[c];
        if (child.path == nullptr) continue;
        const Bitset assigned = child.path->fromFirst | child.path->fromSecond;
        // At a homozygous locus of the parent the first haplotype's vote stands for both.
        const Bitset states[2] = {(child.path->fromFirst & ~homozygous) | (assigned & homozygous),
                                  child.path->fromSecond & ~homozygous};
        for (int s = 0; s < 2; ++s) {
            const Haplotype& vote = votes.blameAllele[s];
            const Bitset wrong = states[s] & votes.blameable[s] & ~vote.missing & ~child.transmitted->missing &
                                 (child.transmitted->phase ^ vote.phase);
            for (std::size_t l = wrong.find_first(); l != Bitset::npos; l = wrong.find_next(l)) {
                blames.push_back({static_cast<int>(c), static_cast<int>(l), static_cast<int>(vote.phase[l])});
            }
        }
    }
    return blames;
}

/// Loci from which the parent's phase is to be turned round: after a locus where at
/// least two offspring, and more than half of those assigned there, cross over.
Bitset sharedSwitches(const std::vector<OffspringEvidence>& offspring, const std::vector<LocusRange>& chromosomes,
                      int loci) {
    std::vector<int> crossing(loci + 1, 0);
    std::vector<int> covered(loci + 1, 0);
    for (const OffspringEvidence& child : offspring) {
        if (child.path == nullptr) continue;
        const Bitset assigned = child.path->fromFirst | child.path->fromSecond;
        for (const auto& [last, first] : child.path->crossovers) {
            ++crossing[last + 1];
            --crossing[first];
        }
        for (std::size_t l = assigned.find_first(); l != Bitset::npos; l = assigned.find_next(l)) ++covered[l];
    }
    Bitset flip(loci);
    for (const LocusRange& chromosome : chromosomes) {
        int running = 0;
        bool flipped = false;
        bool inRun = false;
        for (int l = chromosome.begin; l < chromosome.end; ++l) {
            running += crossing[l];
            const bool shared = running >= 2 && 2 * running > running + covered[l];
            if (shared && !inRun) flipped = !flipped;
            inRun = shared;
            if (flipped) flip[l] = true;
        }
    }
    return flip;
}

/// The sequential chaining over one chromosome (see the header).
class Chain {
public:
    Chain(const Genotype* genotype, const Haplotype* effective[2], const std::vector<OffspringEvidence>& offspring,
          Haplotype* out[2])
        : genotype(genotype), effective(effective), offspring(offspring), out(out), states(offspring.size()) {}

    void run(const LocusRange& chromosome) {
        std::fill(states.begin(), states.end(), UNKNOWN);
        anyState = false;
        block.clear();
        blockOpen = false;
        for (int l = chromosome.begin; l < chromosome.end; ++l) step(l);
    }

private:
    const Genotype* genotype;
    const Haplotype** effective;
    const std::vector<OffspringEvidence>& offspring;
    Haplotype** out;
    std::vector<int> states;
    bool anyState = false;
    std::vector<int> block;  // loci phased since the chain started without memory
    bool blockOpen = false;

    int transmittedAt(std::size_t c, int l) const { return alleleAt(*offspring[c].transmitted, l); }

    void updateStates(int l, int first, int second) {
        for (std::size_t c = 0; c < offspring.size(); ++c) {
            const int t = transmittedAt(c, l);
            if (t == UNKNOWN) continue;
            states[c] = t == first ? 0 : (t == second ? 1 : states[c]);
            anyState = true;
        }
    }

    // The parent's own phase at l: turn the open chain round when most offspring say so.
    void anchor(int l, int first) {
        if (blockOpen) {
            int agree = 0, against = 0;
            for (std::size_t c = 0; c < offspring.size(); ++c) {
                const int t = transmittedAt(c, l);
                if (t == UNKNOWN || states[c] == UNKNOWN) continue;
                ((states[c] == 0) == (t == first) ? agree : against) += 1;
            }
            if (against > agree) {
                for (int locus : block) {
                    const int a = alleleAt(*out[0], locus);
                    const int b = alleleAt(*out[1], locus);
                    if (b != UNKNOWN) setAllele(*out[0], locus, b); else out[0]->missing[locus] = true;
                    if (a != UNKNOWN) setAllele(*out[1], locus, a); else out[1]->missing[locus] = true;
                }
            }
            blockOpen = false;
            block.clear();
        }
        updateStates(l, first, 1 - first);
    }

    void place(int l, int first, int second) {
        if (first != UNKNOWN && alleleAt(*effective[0], l) == UNKNOWN) setAllele(*out[0], l, first);
        if (second != UNKNOWN && alleleAt(*effective[1], l) == UNKNOWN) setAllele(*out[1], l, second);
        if (blockOpen) block.push_back(l);
        if (first != UNKNOWN && second != UNKNOWN && first != second) updateStates(l, first, second);
    }

    // The first offspring allele known at l when no offspring remembers anything yet.
    int startChain(int l, bool needBoth) {
        int seen[2] = {0, 0};
        int firstSeen = UNKNOWN;
        for (std::size_t c = 0; c < offspring.size(); ++c) {
            const int t = transmittedAt(c, l);
            if (t == UNKNOWN) continue;
            if (firstSeen == UNKNOWN) firstSeen = t;
            ++seen[t];
        }
        if (firstSeen == UNKNOWN || (needBoth && (seen[0] == 0 || seen[1] == 0))) return UNKNOWN;
        blockOpen = true;
        block.clear();
        return firstSeen;
    }

    void step(int l) {
        const int e0 = alleleAt(*effective[0], l);
        const int e1 = alleleAt(*effective[1], l);
        if (e0 != UNKNOWN && e1 != UNKNOWN) {
            if (e0 != e1) anchor(l, e0);
            return;
        }
        const int code = codeAt(genotype, l);
        if (code == 0 || code == 2) return;
        int votes[2][2] = {{0, 0}, {0, 0}};
        for (std::size_t c = 0; c < offspring.size(); ++c) {
            const int t = transmittedAt(c, l);
            if (t != UNKNOWN && states[c] != UNKNOWN) ++votes[states[c]][t];
        }
        if (code == 1) {
            int first = e0 != UNKNOWN ? e0 : (e1 != UNKNOWN ? 1 - e1 : UNKNOWN);
            if (first == UNKNOWN) {
                const int for0 = votes[0][0] + votes[1][1];
                const int for1 = votes[0][1] + votes[1][0];
                if (for0 != for1) first = for0 > for1 ? 0 : 1;
                else if (!anyState) first = startChain(l, false);
            }
            if (first != UNKNOWN) place(l, first, 1 - first);
            return;
        }
        int allele[2] = {e0, e1};
        for (int s = 0; s < 2; ++s) {
            if (allele[s] != UNKNOWN) continue;
            if (votes[s][0] > 0 && votes[s][1] == 0) allele[s] = 0;
            if (votes[s][1] > 0 && votes[s][0] == 0) allele[s] = 1;
        }
        if (allele[0] == UNKNOWN && allele[1] == UNKNOWN && !anyState) {
            const int first = startChain(l, true);
            if (first != UNKNOWN) allele[0] = first, allele[1] = 1 - first;
        }
        if (allele[0] != UNKNOWN || allele[1] != UNKNOWN) place(l, allele[0], allele[1]);
    }
};

}  // namespace

ProgenyPhase phaseFromProgeny(const Genotype* genotype, const Haplotype& first, const Haplotype& second,
                              const std::vector<OffspringEvidence>& offspring,
                              const std::vector<LocusRange>& chromosomes) {
    const int loci = first.getLength();
    bitpairs::requireSameLength(loci, second.getLength());
    if (genotype != nullptr) bitpairs::requireSameLength(loci, genotype->getLength());
    for (const OffspringEvidence& child : offspring) {
        bitpairs::requireSameLength(loci, child.transmitted->getLength());
    }

    std::vector<Tally> tallies(loci, Tally{0, 0, 0, 0});
    countVotes(offspring, tallies);
    const Haplotype* current[2] = {&first, &second};
    VoteResult votes = decideVotes(current, tallies, loci);
    const Bitset flip = sharedSwitches(offspring, chromosomes, loci);
    Haplotype flippedFirst(first), flippedSecond(second);
    if (flip.any()) {
        swapOn(votes.allele[0], votes.allele[1], flip);
        swapOn(flippedFirst, flippedSecond, flip);
        const Bitset confirmed = (votes.confirmed[0] ^ votes.confirmed[1]) & flip;
        votes.confirmed[0] ^= confirmed;
        votes.confirmed[1] ^= confirmed;
        // A turned-round allele is backed by the offspring, whatever the parent held.
        votes.confirmed[0] |= flip & ~votes.allele[0].missing;
        votes.confirmed[1] |= flip & ~votes.allele[1].missing;
    }

    // Where the votes say nothing, the parent's own alleles stand.
    Haplotype effective0(votes.allele[0]);
    Haplotype effective1(votes.allele[1]);
    effective0.setFromOtherIfMissing(&flippedFirst);
    effective1.setFromOtherIfMissing(&flippedSecond);
    const Haplotype* effective[2] = {&effective0, &effective1};
    Haplotype* out[2] = {&votes.allele[0], &votes.allele[1]};
    Chain chain(genotype, effective, offspring, out);
    for (const LocusRange& chromosome : chromosomes) chain.run(chromosome);

    ProgenyPhase result{votes.allele[0], votes.allele[1], votes.confirmed[0], votes.confirmed[1], {}};
    const Bitset homozygous = ~first.missing & ~second.missing & ~(first.phase ^ second.phase);
    result.blames = findBlames(offspring, votes, homozygous);
    return result;
}

void swapOn(Haplotype& a, Haplotype& b, const Bitset& mask) {
    const Bitset phase = (a.phase ^ b.phase) & mask;
    const Bitset missing = (a.missing ^ b.missing) & mask;
    a.phase ^= phase;
    b.phase ^= phase;
    a.missing ^= missing;
    b.missing ^= missing;
}

}  // namespace quillmarpython
