/*
 * Turns variant rows into per-sample bitsets and back by transposing 64 x 64 bit blocks, with both
 * bit planes of a call handled the same way. On the way in, addVariant stages rows, flushBlock
 * transposes them and appends whole words to per-sample vectors, and finish flushes the rest and
 * builds the bitsets. On the way out, toVariantRows unpacks a pass of up to 512 samples,
 * transposes it and stores the words in their final row positions. Variants and samples are
 * identified by position alone, so the order of calls and of input is the order of the result.
 */
#include <quillmarnative/formats/CallMatrix.h>

#include <algorithm>
#include <iterator>

#include <quillmarnative/Exceptions.h>

namespace quillmarpython {

namespace {
constexpr std::size_t kBlock = 64;
// Variant blocks gathered before the per-sample words are written out: eight words
// make one 64-byte cache line, so each sample's line is written once instead of
// being fetched again for every block.
constexpr std::size_t kBlocksPerFlush = 8;
constexpr std::size_t kRowsPerFlush = kBlock * kBlocksPerFlush;
// Samples whose words are copied out together when writing rows: eight row words
// per cache line, as above.
constexpr std::size_t kGroupsPerPass = 8;
// Rounds up to whole words: 0 bits need 0 words, 64 need 1 and 65 need 2.
std::size_t wordsFor(std::size_t bits) { return (bits + kBlock - 1) / kBlock; }
}  // namespace

// The staging buffers are sized from words_, which works because the class declares words_ ahead
// of them. For 100 samples a row is 2 words, so each buffer holds 512 * 2 = 1024 words.
SampleMajorBuilder::SampleMajorBuilder(std::size_t samples, std::size_t expectedVariants)
    : samples_(samples), words_(wordsFor(samples)), blockFirst_(kRowsPerFlush * words_, 0),
      blockSecond_(kRowsPerFlush * words_, 0), first_(samples), second_(samples) {
    for (std::size_t s = 0; s < samples; ++s) {
        first_[s].reserve(wordsFor(expectedVariants));
        second_[s].reserve(wordsFor(expectedVariants));
    }
}

void SampleMajorBuilder::addVariant(const std::uint64_t* first, const std::uint64_t* second) {
    std::copy(first, first + words_, blockFirst_.begin() + static_cast<std::ptrdiff_t>(pending_ * words_));
    std::copy(second, second + words_, blockSecond_.begin() + static_cast<std::ptrdiff_t>(pending_ * words_));
    ++variants_;
    // Flushing at exactly 512 rows keeps every flush but the last a whole number of 64-variant
    // words. A partial flush in between would shift all later variants of a sample to wrong bit
    // positions.
    if (++pending_ == kRowsPerFlush) flushBlock();
}

void SampleMajorBuilder::flushBlock() {
    if (pending_ == 0) return;
    // Rows past the last one added are zero; the bitsets are cut to length in finish().
    std::fill(blockFirst_.begin() + static_cast<std::ptrdiff_t>(pending_ * words_), blockFirst_.end(), 0);
    std::fill(blockSecond_.begin() + static_cast<std::ptrdiff_t>(pending_ * words_), blockSecond_.end(), 0);
    // With 70 rows pending this is 2 blocks, the second holding 6 real rows and 58 zero ones.
    const std::size_t blocks = wordsFor(pending_);
    std::uint64_t transposed[kBlocksPerFlush][kBlock];
    auto transposeInto = [&](const std::vector<std::uint64_t>& rows, std::vector<std::vector<std::uint64_t>>& out,
                             std::size_t word) {
        for (std::size_t b = 0; b < blocks; ++b) {
            // Picks the same word from 64 consecutive variant rows, that is, 64 variants by 64
            // samples. After the transpose, entry s is the word of sample word * 64 + s, with bit
            // v standing for variant v of the block.
            for (std::size_t v = 0; v < kBlock; ++v) transposed[b][v] = rows[(b * kBlock + v) * words_ + word];
            transpose64(transposed[b]);
        }
        // The last word may cover fewer than 64 samples: with 100 samples, word 1 yields 36.
        // Stopping there also discards stray bits past the last sample.
        const std::size_t last = std::min(kBlock, samples_ - word * kBlock);
        for (std::size_t s = 0; s < last; ++s) {
            std::vector<std::uint64_t>& target = out[word * kBlock + s];
            for (std::size_t b = 0; b < blocks; ++b) target.push_back(transposed[b][s]);
        }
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
        // The vectors hold whole words, so 70 variants arrive as 128 bits and are cut back to 70
        // here.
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
    for (const auto& [first, second] : samples) {
        // Lengths are checked before any unpacking, because a longer bitset would write past its
        // sample's run of variantBlocks words.
        if (first->size() != variants || second->size() != variants) throw new DifferentLengthException();
    }
    const std::size_t variantBlocks = wordsFor(variants);
    const std::size_t passSamples = kBlock * kGroupsPerPass;
    std::vector<std::uint64_t> passFirst(passSamples * variantBlocks);
    std::vector<std::uint64_t> passSecond(passSamples * variantBlocks);
    std::uint64_t block[kBlock];
    for (std::size_t firstGroup = 0; firstGroup < rows.wordsPerRow; firstGroup += kGroupsPerPass) {
        const std::size_t groups = std::min(kGroupsPerPass, rows.wordsPerRow - firstGroup);
        // The last pass can hold fewer samples than the one before. Without clearing, leftover
        // words would set bits past the last sample, which VariantRows promises are 0.
        std::fill(passFirst.begin(), passFirst.end(), 0);
        std::fill(passSecond.begin(), passSecond.end(), 0);
        const std::size_t firstSample = firstGroup * kBlock;
        // With 600 samples, the first pass takes 512 samples in 8 groups and the second takes 88
        // in 2 groups.
        const std::size_t count = std::min(passSamples, samples.size() - firstSample);
        for (std::size_t s = 0; s < count; ++s) {
            const auto& [first, second] = samples[firstSample + s];
            boost::to_block_range(*first, passFirst.begin() + static_cast<std::ptrdiff_t>(s * variantBlocks));
            boost::to_block_range(*second, passSecond.begin() + static_cast<std::ptrdiff_t>(s * variantBlocks));
        }
        auto transposeOut = [&](const std::vector<std::uint64_t>& words, std::vector<std::uint64_t>& out,
                                std::size_t variantBlock, std::size_t group) {
            for (std::size_t s = 0; s < kBlock; ++s) block[s] = words[(group * kBlock + s) * variantBlocks + variantBlock];
            transpose64(block);
            const std::size_t last = std::min(kBlock, variants - variantBlock * kBlock);
            for (std::size_t v = 0; v < last; ++v) {
                out[(variantBlock * kBlock + v) * rows.wordsPerRow + firstGroup + group] = block[v];
            }
        };
        // Groups run innermost so that the neighbouring words of a variant's row are written close
        // together in time.
        for (std::size_t b = 0; b < variantBlocks; ++b) {
            for (std::size_t g = 0; g < groups; ++g) {
                transposeOut(passFirst, rows.first, b, g);
                transposeOut(passSecond, rows.second, b, g);
            }
        }
    }
    return rows;
}

}  // namespace quillmarpython
