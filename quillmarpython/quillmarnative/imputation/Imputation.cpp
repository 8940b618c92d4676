// Whole-animal alignment, haplotype-library fill-in and consensus haplotypes.
#include <quillmarnative/imputation/Imputation.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <quillmarnative/Exceptions.h>

namespace quillmarpython {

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
        const std::int64_t sum = std::int64_t{counter} + weight;
        counter = static_cast<std::int32_t>(std::clamp<std::int64_t>(
            sum, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    }

    /// 0 or 1 when the vote at `locus` is clear enough to fill, otherwise 9.
    int decision(int locus) const {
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

/// A haplotype's blocks copied out once, so that the 64 loci from any bit offset
/// can be read as one word. One zero block of padding past the end lets a word
/// straddling the last block be read without a bounds check.
class HaplotypeWords {
public:
    void load(const Haplotype& haplotype) {
        // Words are read by the phase bitset's length; a shorter missing bitset (only
        // possible through the bitset-pair constructor) would be read past its end.
        if (haplotype.missing.size() != haplotype.phase.size()) throw new DifferentLengthException();
        start = haplotype.startPosition;
        length = static_cast<std::uint64_t>(haplotype.getLength());
        copyBlocks(haplotype.phase, phase);
        copyBlocks(haplotype.missing, missing);
    }

    std::uint64_t begin() const { return start; }
    std::uint64_t end() const { return start + length; }
    std::uint64_t phaseAt(std::uint64_t global) const { return wordAt(phase, global - start); }
    std::uint64_t missingAt(std::uint64_t global) const { return wordAt(missing, global - start); }

private:
    static void copyBlocks(const Bitset& bits, std::vector<std::uint64_t>& blocks) {
        blocks.assign(bits.num_blocks() + 1, 0);
        boost::to_block_range(bits, blocks.begin());
    }

    static std::uint64_t wordAt(const std::vector<std::uint64_t>& blocks, std::uint64_t bit) {
        const std::size_t index = static_cast<std::size_t>(bit / Bitset::bits_per_block);
        const unsigned shift = static_cast<unsigned>(bit % Bitset::bits_per_block);
        const std::uint64_t low = blocks[index] >> shift;
        return shift == 0 ? low : low | (blocks[index + 1] << (Bitset::bits_per_block - shift));
    }

    std::vector<std::uint64_t> phase;
    std::vector<std::uint64_t> missing;
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

/// Calls visit(locus, inRange) for each run of up to 64 loci of the overlap of `a`
/// and `b`, from its first global locus; inRange marks the loci of the run. A
/// visit returning false ends the walk.
template <typename Visit>
void forEachOverlapWord(const HaplotypeWords& a, const HaplotypeWords& b, Visit visit) {
    const std::uint64_t begin = std::max(a.begin(), b.begin());
    const std::uint64_t end = std::min(a.end(), b.end());
    for (std::uint64_t locus = begin; locus < end; locus += Bitset::bits_per_block) {
        const std::uint64_t loci = std::min<std::uint64_t>(Bitset::bits_per_block, end - locus);
        const std::uint64_t inRange = loci == Bitset::bits_per_block ? ~std::uint64_t{0} : (std::uint64_t{1} << loci) - 1;
        if (!visit(locus, inRange)) return;
    }
}

/// The agreement rule of compareHapsOnIntersect's record (matching >= 2,
/// nonMatching <= 0), counted a word at a time without building sub-range
/// bitsets; it stops at the first differing locus.
bool agreesWith(const HaplotypeWords& target, const HaplotypeWords& candidate) {
    int matching = 0;
    bool differs = false;
    forEachOverlapWord(target, candidate, [&](std::uint64_t locus, std::uint64_t inRange) {
        const std::uint64_t bothKnown = ~(target.missingAt(locus) | candidate.missingAt(locus)) & inRange;
        differs = (bothKnown & (target.phaseAt(locus) ^ candidate.phaseAt(locus))) != 0;
        matching += __builtin_popcountll(bothKnown);
        return !differs;
    });
    return !differs && matching >= 2;
}

/// Adds `weight` to the vote of every allele of `alleles` (bits of the 64 loci from
/// local index `first`).
void addVotes(AlleleVotes& votes, std::uint64_t first, std::uint64_t alleles, int allele, int weight) {
    for (; alleles != 0; alleles &= alleles - 1) {
        votes.add(static_cast<int>(first + static_cast<std::uint64_t>(__builtin_ctzll(alleles))), allele, weight);
    }
}

/// Adds `voter`'s known alleles to the votes of the loci it shares with `target`;
/// loci outside the target's range are ignored.
void castVotes(const HaplotypeWords& target, const HaplotypeWords& voter, int weight, AlleleVotes& votes) {
    forEachOverlapWord(target, voter, [&](std::uint64_t locus, std::uint64_t inRange) {
        const std::uint64_t known = ~voter.missingAt(locus) & inRange;
        const std::uint64_t ones = known & voter.phaseAt(locus);
        addVotes(votes, locus - target.begin(), known & ~ones, 0, weight);
        addVotes(votes, locus - target.begin(), ones, 1, weight);
        return true;
    });
}

}  // namespace

void Individual::fillInhaplotypeBasedOnHaplotypeLibrary(const HaplotypeLibrary* library, int index) {
    if (library == nullptr) throw new InvalidDataException("no haplotype library given");
    if (index < 0 || static_cast<std::size_t>(index) >= haplotypes.size()) throw new OutOfRangeException();
    const std::shared_ptr<Haplotype> target = haplotypes[index];
    if (!target) throw new NoHaplotypeException();

    const int length = target->getLength();
    AlleleVotes votes(length);
    HaplotypeWords targetWords, candidateWords;
    targetWords.load(*target);
    for (const auto& candidate : library->haplotypes) {
        if (!candidate) continue;
        candidateWords.load(*candidate);
        if (agreesWith(targetWords, candidateWords)) castVotes(targetWords, candidateWords, candidate->weight, votes);
    }

    // Only missing loci are written; known alleles stand whatever the votes say.
    for (int locus = 0; locus < length; ++locus) {
        if (target->getPhase(locus) != 9) continue;
        const int allele = votes.decision(locus);
        if (allele != 9) target->setPhase(locus, allele);
    }
}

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
