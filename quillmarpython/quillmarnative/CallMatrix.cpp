/*
 * Converts two-plane bit matrices between variant-major and sample-major order. Both directions
 * cut the matrix into tiles of 64 by 64 bits, flip each with transpose64 and treat the planes,
 * first and second, alike. SampleMajorBuilder takes variants one by one through addVariant,
 * transposes after each 64 and hands out one pair of bitsets per sample in finish, which must come
 * last. toVariantRows goes the other way in a single call.
 */
#include <quillmarnative/CallMatrix.h>

#include <algorithm>
#include <iterator>

#include <quillmarnative/Exceptions.h>

namespace quillmarpython {

namespace {
constexpr std::size_t kBlock = 64;
// Rounds up: 64 bits need 1 word, 65 need 2, and 0 need none.
std::size_t wordsFor(std::size_t bits) { return (bits + kBlock - 1) / kBlock; }
}  // namespace

// Transposes in place, counting bits from the lowest: bit j of word i trades places with bit i of
// word j.
void transpose64(std::uint64_t (&block)[64]) {
    std::uint64_t mask = 0x00000000FFFFFFFFull;
    // Swaps off-diagonal quarters of 32 bits, then 16, down to 1; the mask selects the low half of
    // each group of 2 * width bits.
    for (unsigned width = 32; width != 0; width >>= 1, mask ^= mask << width) {
        // Steps over each k that has the width bit set, as those words are the partners k | width.
        // At width 16, k runs 0 to 15 and then jumps to 32.
        for (unsigned k = 0; k < 64; k = ((k | width) + 1) & ~width) {
            std::uint64_t swap = ((block[k] >> width) ^ block[k | width]) & mask;
            block[k] ^= swap << width;
            block[k | width] ^= swap;
        }
    }
}

// Each buffer holds 64 variant rows of words_ words: 100 samples give 2 words per row and 128 per
// buffer. expectedVariants only reserves memory.
SampleMajorBuilder::SampleMajorBuilder(std::size_t samples, std::size_t expectedVariants)
    : samples_(samples), words_(wordsFor(samples)), blockFirst_(kBlock * words_, 0), blockSecond_(kBlock * words_, 0),
      first_(samples), second_(samples) {
    for (std::size_t s = 0; s < samples; ++s) {
        first_[s].reserve(wordsFor(expectedVariants));
        second_[s].reserve(wordsFor(expectedVariants));
    }
}

// Both pointers must supply words_ words, with sample s at bit s % 64 of word s / 64. They are
// copied, so the caller may reuse its buffers.
void SampleMajorBuilder::addVariant(const std::uint64_t* first, const std::uint64_t* second) {
    std::copy(first, first + words_, blockFirst_.begin() + static_cast<std::ptrdiff_t>(pending_ * words_));
    std::copy(second, second + words_, blockSecond_.begin() + static_cast<std::ptrdiff_t>(pending_ * words_));
    ++variants_;
    if (++pending_ == kBlock) flushBlock();
}

void SampleMajorBuilder::flushBlock() {
    // Without this, finish() would append a needless zero word whenever the variant count is a
    // multiple of 64.
    if (pending_ == 0) return;
    // Rows not filled in a last partial block are zero; the bitsets are cut to length in finish().
    std::fill(blockFirst_.begin() + static_cast<std::ptrdiff_t>(pending_ * words_), blockFirst_.end(), 0);
    std::fill(blockSecond_.begin() + static_cast<std::ptrdiff_t>(pending_ * words_), blockSecond_.end(), 0);
    std::uint64_t block[kBlock];
    auto transposeInto = [&](const std::vector<std::uint64_t>& rows, std::vector<std::vector<std::uint64_t>>& out,
                             std::size_t word) {
        for (std::size_t v = 0; v < kBlock; ++v) block[v] = rows[v * words_ + word];
        transpose64(block);
        // The last word may be partly used: with 100 samples, word 1 covers only 36.
        std::size_t last = std::min(kBlock, samples_ - word * kBlock);
        for (std::size_t s = 0; s < last; ++s) out[word * kBlock + s].push_back(block[s]);
    };
    for (std::size_t word = 0; word < words_; ++word) {
        transposeInto(blockFirst_, first_, word);
        transposeInto(blockSecond_, second_, word);
    }
    pending_ = 0;
}

std::vector<std::pair<Bitset, Bitset>> SampleMajorBuilder::finish() {
    flushBlock();
    std::vector<std::pair<Bitset, Bitset>> result;
    result.reserve(samples_);
    for (std::size_t s = 0; s < samples_; ++s) {
        Bitset first(first_[s].begin(), first_[s].end());
        Bitset second(second_[s].begin(), second_[s].end());
        std::vector<std::uint64_t>().swap(first_[s]);  // keep the peak near one copy of the matrix
        std::vector<std::uint64_t>().swap(second_[s]);
        // Whole words were appended, so 130 variants arrive as 192 bits and are cut to 130 here.
        first.resize(variants_);
        second.resize(variants_);
        result.emplace_back(std::move(first), std::move(second));
    }
    variants_ = 0;
    return result;
}

VariantRows toVariantRows(const std::vector<std::pair<const Bitset*, const Bitset*>>& samples, std::size_t variants) {
    VariantRows rows;
    rows.samples = samples.size();
    rows.variants = variants;
    rows.wordsPerRow = wordsFor(samples.size());
    rows.first.assign(variants * rows.wordsPerRow, 0);
    rows.second.assign(variants * rows.wordsPerRow, 0);
    // All lengths are checked before any copying, because a longer bitset would write past its
    // slot in the group buffers.
    for (const auto& [first, second] : samples) {
        if (first->size() != variants || second->size() != variants) throw new DifferentLengthException();
    }
    const std::size_t variantBlocks = wordsFor(variants);
    std::vector<std::uint64_t> groupFirst(kBlock * variantBlocks);
    std::vector<std::uint64_t> groupSecond(kBlock * variantBlocks);
    std::uint64_t block[kBlock];
    for (std::size_t group = 0; group < rows.wordsPerRow; ++group) {
        // A last group with fewer than 64 samples would otherwise keep rows from the group before
        // it.
        std::fill(groupFirst.begin(), groupFirst.end(), 0);
        std::fill(groupSecond.begin(), groupSecond.end(), 0);
        const std::size_t count = std::min(kBlock, samples.size() - group * kBlock);
        for (std::size_t s = 0; s < count; ++s) {
            const auto& [first, second] = samples[group * kBlock + s];
            boost::to_block_range(*first, groupFirst.begin() + static_cast<std::ptrdiff_t>(s * variantBlocks));
            boost::to_block_range(*second, groupSecond.begin() + static_cast<std::ptrdiff_t>(s * variantBlocks));
        }
        auto transposeOut = [&](const std::vector<std::uint64_t>& group_words, std::vector<std::uint64_t>& out,
                                std::size_t variantBlock) {
            for (std::size_t s = 0; s < kBlock; ++s) block[s] = group_words[s * variantBlocks + variantBlock];
            transpose64(block);
            std::size_t last = std::min(kBlock, variants - variantBlock * kBlock);
            // With 100 samples, variant 70 of sample 80 lands in word 70 * 2 + 1 = 141, at bit 16.
            for (std::size_t v = 0; v < last; ++v) out[(variantBlock * kBlock + v) * rows.wordsPerRow + group] = block[v];
        };
        for (std::size_t b = 0; b < variantBlocks; ++b) {
            transposeOut(groupFirst, rows.first, b);
            transposeOut(groupSecond, rows.second, b);
        }
    }
    return rows;
}

}  // namespace quillmarpython
