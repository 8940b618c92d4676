// Whole-animal alignment, haplotype-library fill-in and consensus haplotypes.
#include <quillmarnative/Imputation.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <quillmarnative/Exceptions.h>
#include <quillmarnative/IntersectCompare.h>

namespace quillmarpython {

// Runs the three steps on the individual in place, in a fixed order.
void alignPhaseAndGenotypes(Individual& individual) {
    individual.indivHomoFillIn();
    individual.makeIndividualPhaseCompliment();
    individual.makeIndividualGenotypeFromPhase();
}

namespace {

/// Per-locus weighted votes for allele 0 and allele 1. Counters saturate instead
/// of wrapping, so a large agreeing library never flips the sign of a vote.
class AlleleVotes {
public:
    explicit AlleleVotes(int loci) : zero(loci, 0), one(loci, 0) {}

    void add(int locus, int allele, int weight) {
        std::int32_t& counter = allele == 0 ? zero[locus] : one[locus];
        // The sum is formed in 64 bits because a 32-bit signed addition could overflow before the
        // clamp sees it: 2147483647 plus a weight of 5 stays at 2147483647.
        const std::int64_t sum = std::int64_t{counter} + weight;
        counter = static_cast<std::int32_t>(std::clamp<std::int64_t>(
            sum, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    }

    /// 0 or 1 when the vote at `locus` is clear enough to fill, otherwise 9.
    int decision(int locus) const {
        // The losing side may hold up to 10, and the winner must be strictly ahead and above zero:
        // 11 zeros against 10 ones gives 0, but 12 against 11 or 3 against 3 gives 9.
        constexpr std::int32_t largestMinority = 10;
        const std::int32_t zeros = zero[locus];
        const std::int32_t ones = one[locus];
        if (ones <= largestMinority && zeros > 0 && zeros > ones) return 0;
        if (zeros <= largestMinority && ones > zeros && ones > 0) return 1;
        return 9;
    }

private:
    std::vector<std::int32_t> zero;
    std::vector<std::int32_t> one;
};

// One matching locus is too little evidence, and a single mismatch rules the candidate out. The
// comparison object is owned and freed here.
bool agreesWith(const Haplotype& target, const Haplotype& candidate) {
    const std::unique_ptr<IntersectCompare> comparison(target.compareHapsOnIntersect(&candidate));
    return comparison->matching >= 2 && comparison->nonMatching <= 0;
}

/// Adds `voter`'s known alleles to the votes of the loci it shares with `target`;
/// loci outside the target's range are ignored.
void castVotes(const Haplotype& target, const Haplotype& voter, AlleleVotes& votes) {
    // Voter locus j lies at target locus j + offset. With a target of 50 loci starting at 100 and
    // a voter of 30 starting at 90, offset is -10, so voter loci 10 to 29 vote on target loci 0 to
    // 19. Ranges that do not overlap give first >= last and cast nothing.
    const std::int64_t offset = std::int64_t{voter.startPosition} - std::int64_t{target.startPosition};
    const std::int64_t first = std::max<std::int64_t>(0, -offset);
    const std::int64_t last = std::min<std::int64_t>(voter.getLength(), target.getLength() - offset);
    for (std::int64_t j = first; j < last; ++j) {
        const int allele = voter.getPhase(static_cast<int>(j));
        if (allele != 9) votes.add(static_cast<int>(j + offset), allele, voter.weight);
    }
}

}  // namespace

// Gathers all votes before the first write, so each candidate is compared with the target as it
// was on entry. The alleles go into the shared haplotype object itself, so other holders of that
// pointer see them too.
void Individual::fillInhaplotypeBasedOnHaplotypeLibrary(const HaplotypeLibrary* library, int index) {
    if (library == nullptr) throw new InvalidDataException("no haplotype library given");
    if (index < 0 || static_cast<std::size_t>(index) >= haplotypes.size()) throw new OutOfRangeException();
    const std::shared_ptr<Haplotype> target = haplotypes[index];
    if (!target) throw new NoHaplotypeException();

    const int length = target->getLength();
    AlleleVotes votes(length);
    for (const auto& candidate : library->haplotypes) {
        if (candidate && agreesWith(*target, *candidate)) castVotes(*target, *candidate, votes);
    }

    // Only missing loci are written; known alleles stand whatever the votes say.
    for (int locus = 0; locus < length; ++locus) {
        if (target->getPhase(locus) != 9) continue;
        const int allele = votes.decision(locus);
        if (allele != 9) target->setPhase(locus, allele);
    }
}

// Counts one vote per haplotype, without weights. With threshold 3 and tolerance 1, four ones
// against one zero give 1, while four against two leave the locus at 9. The caller owns the
// returned object.
Haplotype* Individual::getConsensus(const std::vector<Haplotype*>& haplotypes, std::uint64_t nLoci,
                                    const Haplotype* override, int threshold, int tolerance) {
    if (override != nullptr && static_cast<std::uint64_t>(override->getLength()) < nLoci) {
        throw new OutOfRangeException();
    }

    std::vector<std::int32_t> zeros(nLoci, 0);
    std::vector<std::int32_t> ones(nLoci, 0);
    for (const Haplotype* haplotype : haplotypes) {
        if (haplotype == nullptr) continue;
        const std::uint64_t start = haplotype->startPosition;
        const std::uint64_t length = static_cast<std::uint64_t>(haplotype->getLength());
        // Haplotype locus j counts at start + j, and whatever reaches past nLoci is dropped.
        for (std::uint64_t j = 0; j < length && start + j < nLoci; ++j) {
            if (haplotype->missing.test(j)) continue;
            ++(haplotype->phase.test(j) ? ones : zeros)[start + j];
        }
    }

    std::unique_ptr<Haplotype> result(new Haplotype(nLoci, 9u, 0, 0));
    for (std::uint64_t locus = 0; locus < nLoci; ++locus) {
        int allele = 9;
        if (ones[locus] >= threshold && zeros[locus] <= tolerance) allele = 1;
        if (ones[locus] <= tolerance && zeros[locus] >= threshold) allele = 0;  // 0 wins when both hold
        if (allele != 9) result->setPhase(static_cast<int>(locus), allele);
    }

    if (override != nullptr) {
        // Where the override knows an allele, it replaces the vote and clears the missing bit;
        // elsewhere the vote stands. Both copies are cut to nLoci because the bitset operators
        // need operands of equal size.
        Bitset known = ~override->missing;
        Bitset alleles = override->phase;
        known.resize(nLoci);
        alleles.resize(nLoci);
        result->phase = (result->phase & ~known) | (alleles & known);
        result->missing &= ~known;
    }
    return result.release();
}

}  // namespace quillmarpython
