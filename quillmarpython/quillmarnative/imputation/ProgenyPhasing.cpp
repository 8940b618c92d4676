#include <quillmarnative/imputation/ProgenyPhasing.h>

#include <algorithm>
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
    Bitset blameable[2];     // a clear majority with a few against
    Haplotype blameAllele[2];  // the allele of the majority there
};

// Weight of one offspring's vote: an allele it shows directly, and one read through its
// mate's transmission (which hangs on the mate's phase and path as well).
constexpr std::int32_t DIRECT = 4;
constexpr std::int32_t VIA_MATE = 1;

using Tally = std::array<std::int32_t, 4>;  // weight per [haplotype * 2 + allele]

/// Where one offspring votes for each parent haplotype: directly and through its mate.
struct Ballot {
    Bitset direct[2];
    Bitset viaMate[2];
};

Ballot ballotOf(const OffspringEvidence& child) {
    const Bitset states[2] = {child.path->fromFirst, child.path->fromSecond};
    const Bitset known = ~child.transmitted->missing;
    Ballot ballot;
    for (int s = 0; s < 2; ++s) {
        ballot.direct[s] = states[s] & known;
        ballot.viaMate[s] = child.viaMate == nullptr ? Bitset(known.size())
                                                     : states[s] & ~known & ~child.viaMate->missing;
    }
    return ballot;
}

void addVotes(const Bitset& loci, const Haplotype& alleles, int s, std::int32_t weight, std::vector<Tally>& tallies,
              std::size_t from = 0, std::size_t to = Bitset::npos) {
    for (std::size_t l = from == 0 ? loci.find_first() : loci.find_next(from - 1); l != Bitset::npos && l < to;
         l = loci.find_next(l)) {
        tallies[l][s * 2 + alleles.phase[l]] += weight;
    }
}

void addBallot(const OffspringEvidence& child, const Ballot& ballot, int sign, std::vector<Tally>& tallies,
               std::size_t from = 0, std::size_t to = Bitset::npos) {
    for (int s = 0; s < 2; ++s) {
        addVotes(ballot.direct[s], *child.transmitted, s, sign * DIRECT, tallies, from, to);
        if (child.viaMate != nullptr) addVotes(ballot.viaMate[s], *child.viaMate, s, sign * VIA_MATE, tallies, from, to);
    }
}

/// What a weighted tally of two alleles says.
struct Verdict {
    int allele = UNKNOWN;
    std::int32_t major = 0;  // weight for the allele
    std::int32_t minor = 0;  // weight against it

    /// At least two offspring's worth behind the allele.
    bool backed() const { return major >= 2 * DIRECT; }
    /// Backed, with next to nothing against.
    bool confirmed() const { return backed() && 10 * minor <= major; }
    /// Backed, and what is against it is one offspring or a small share: a wrong call there.
    bool blames() const { return backed() && minor > 0 && (minor <= DIRECT || 10 * minor <= major); }
};

/// The majority, unless the minority is more than one offspring and a quarter of the votes.
Verdict verdictOf(std::int32_t zeros, std::int32_t ones) {
    if (zeros == ones) return {};
    const int allele = ones > zeros ? 1 : 0;
    const std::int32_t major = std::max(zeros, ones), minor = std::min(zeros, ones);
    if (minor > DIRECT && 3 * minor > major) return {};
    return {allele, major, minor};
}

VoteResult decideVotes(const Haplotype* current[2], const std::vector<Tally>& tallies, int loci) {
    VoteResult result{{Haplotype(loci, 9, 0, 0), Haplotype(loci, 9, 0, 0)},
                      {Bitset(loci), Bitset(loci)},
                      {Bitset(loci), Bitset(loci)},
                      {Haplotype(loci, 9, 0, 0), Haplotype(loci, 9, 0, 0)}};
    for (int l = 0; l < loci; ++l) {
        // Where the parent is homozygous every offspring speaks for both haplotypes: a few
        // offspring against a clear majority are blamed, the parent's alleles stay.
        const int a0 = alleleAt(*current[0], l);
        if (a0 != UNKNOWN && a0 == alleleAt(*current[1], l)) {
            const Verdict both = verdictOf(tallies[l][0] + tallies[l][2], tallies[l][1] + tallies[l][3]);
            if (both.allele == a0 && both.blames()) {
                for (int s = 0; s < 2; ++s) {
                    setAllele(result.blameAllele[s], l, a0);
                    result.blameable[s][l] = true;
                }
            }
        }
        for (int s = 0; s < 2; ++s) {
            const Verdict verdict = verdictOf(tallies[l][s * 2], tallies[l][s * 2 + 1]);
            if (verdict.allele == UNKNOWN) continue;
            const int now = alleleAt(*current[s], l);
            if (now != UNKNOWN && now != verdict.allele && !verdict.backed()) continue;
            setAllele(result.allele[s], l, verdict.allele);
            result.confirmed[s][l] = verdict.confirmed();
            if (verdict.blames()) {
                result.blameable[s][l] = true;
                setAllele(result.blameAllele[s], l, verdict.allele);
            }
        }
    }
    return result;
}

/// Where each offspring's path starts a new segment: its chromosome starts and crossovers.
std::vector<int> segmentStarts(const InheritancePath& path, const std::vector<LocusRange>& chromosomes) {
    std::vector<int> starts;
    for (const LocusRange& chromosome : chromosomes) starts.push_back(chromosome.begin);
    for (const auto& crossover : path.crossovers) starts.push_back(crossover.second);
    std::sort(starts.begin(), starts.end());
    return starts;
}

/// Takes out of the tallies the segments of offspring paths whose direct votes
/// contradict the majority `votes` at a quarter or more of the loci where it speaks
/// (at least two); they are marked in `excluded` (per offspring, empty when none).
/// Returns how many segments were taken out.
int leaveOutContradictions(const std::vector<OffspringEvidence>& offspring, const std::vector<Ballot>& ballots,
                           const VoteResult& votes, const std::vector<LocusRange>& chromosomes, int loci,
                           std::vector<Tally>& tallies, std::vector<Bitset>& excluded) {
    int leftOut = 0;
    for (std::size_t c = 0; c < offspring.size(); ++c) {
        const OffspringEvidence& child = offspring[c];
        if (child.path == nullptr) continue;
        Bitset against[2], spoken[2];
        for (int s = 0; s < 2; ++s) {
            spoken[s] = ballots[c].direct[s] & ~votes.allele[s].missing;
            against[s] = spoken[s] & (child.transmitted->phase ^ votes.allele[s].phase);
        }
        std::vector<int> starts = segmentStarts(*child.path, chromosomes);
        starts.push_back(loci);
        std::vector<std::size_t> wrong(starts.size()), all(starts.size());
        for (int s = 0; s < 2; ++s) {
            for (std::size_t l = spoken[s].find_first(); l != Bitset::npos; l = spoken[s].find_next(l)) {
                const std::size_t k = std::upper_bound(starts.begin(), starts.end(), static_cast<int>(l)) - starts.begin() - 1;
                ++all[k];
                wrong[k] += against[s][l];
            }
        }
        for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
            if (wrong[k] < 2 || 4 * wrong[k] < all[k]) continue;
            const std::size_t from = static_cast<std::size_t>(starts[k]), to = static_cast<std::size_t>(starts[k + 1]);
            addBallot(child, ballots[c], -1, tallies, from, to);
            if (excluded[c].empty()) excluded[c] = Bitset(loci);
            excluded[c].set(from, to - from, true);
            ++leftOut;
        }
    }
    return leftOut;
}

std::vector<Blame> findBlames(const std::vector<OffspringEvidence>& offspring, const VoteResult& votes,
                              const Bitset& homozygous, const std::vector<Bitset>& excluded) {
    std::vector<Blame> blames;
    for (std::size_t c = 0; c < offspring.size(); ++c) {
        const OffspringEvidence& child = offspring[c];
        if (child.path == nullptr) continue;
        Bitset assigned = child.path->fromFirst | child.path->fromSecond;
        if (!excluded[c].empty()) assigned &= ~excluded[c];
        // At a homozygous locus of the parent the first haplotype's vote stands for both.
        const Bitset states[2] = {(child.path->fromFirst & assigned & ~homozygous) | (assigned & homozygous),
                                  child.path->fromSecond & assigned & ~homozygous};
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
        : genotype(genotype),
          effective(effective),
          offspring(offspring),
          out(out),
          states(offspring.size()),
          age(offspring.size()) {}

    void run(const LocusRange& chromosome) {
        std::fill(states.begin(), states.end(), UNKNOWN);
        remembering = 0;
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
    // Loci where an offspring's allele was known since its memory was last set. A memory
    // that no heterozygous locus confirms for long has likely missed a crossover (every
    // offspring showing the same haplotype, say): it is forgotten rather than let it put
    // one haplotype's alleles on the other.
    std::vector<int> age;
    static constexpr int STALE_AFTER = 16;
    int remembering = 0;  // offspring with a memory
    std::vector<int> block;  // loci phased since the chain started without memory
    bool blockOpen = false;

    int transmittedAt(std::size_t c, int l) const { return alleleAt(*offspring[c].transmitted, l); }

    void updateStates(int l, int first, int second) {
        for (std::size_t c = 0; c < offspring.size(); ++c) {
            const int t = transmittedAt(c, l);
            if (t == UNKNOWN) continue;
            if (t != first && t != second) continue;
            if (states[c] == UNKNOWN) ++remembering;
            states[c] = t == first ? 0 : 1;
            age[c] = 0;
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
            if (t == UNKNOWN || states[c] == UNKNOWN) continue;
            if (++age[c] > STALE_AFTER) {
                states[c] = UNKNOWN;
                --remembering;
                continue;
            }
            ++votes[states[c]][t];
        }
        if (code == 1) {
            int first = e0 != UNKNOWN ? e0 : (e1 != UNKNOWN ? 1 - e1 : UNKNOWN);
            if (first == UNKNOWN) {
                const int for0 = votes[0][0] + votes[1][1];
                const int for1 = votes[0][1] + votes[1][0];
                if (for0 != for1) first = for0 > for1 ? 0 : 1;
                else if (remembering == 0) first = startChain(l, false);
            }
            if (first != UNKNOWN) place(l, first, 1 - first);
            return;
        }
        int allele[2] = {e0, e1};
        for (int s = 0; s < 2; ++s) {
            if (allele[s] == UNKNOWN) allele[s] = verdictOf(DIRECT * votes[s][0], DIRECT * votes[s][1]).allele;
        }
        if (allele[0] == UNKNOWN && allele[1] == UNKNOWN && remembering == 0) {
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
        if (child.viaMate != nullptr) bitpairs::requireSameLength(loci, child.viaMate->getLength());
    }

    std::vector<Tally> tallies(loci, Tally{0, 0, 0, 0});
    std::vector<Ballot> ballots(offspring.size());
    for (std::size_t c = 0; c < offspring.size(); ++c) {
        if (offspring[c].path == nullptr) continue;
        ballots[c] = ballotOf(offspring[c]);
        addBallot(offspring[c], ballots[c], 1, tallies);
    }
    const Haplotype* current[2] = {&first, &second};
    std::vector<Bitset> excluded(offspring.size());
    const int leftOut = leaveOutContradictions(offspring, ballots, decideVotes(current, tallies, loci), chromosomes,
                                               loci, tallies, excluded);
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

    ProgenyPhase result{votes.allele[0], votes.allele[1], votes.confirmed[0], votes.confirmed[1], {}, leftOut};
    const Bitset homozygous = ~first.missing & ~second.missing & ~(first.phase ^ second.phase);
    result.blames = findBlames(offspring, votes, homozygous, excluded);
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
