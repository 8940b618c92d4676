#pragma once
// Two bits per call of a samples x variants matrix, moved between the sample-major
// layout of Genotype and Haplotype (a pair of bitsets per sample, bit v = variant v)
// and the variant-major layout of .bed and VCF files (a pair of bit rows per
// variant, bit s = sample s). Both directions work on 64 x 64 blocks: whole words
// in, a branch-free bit-matrix transpose, whole words out, so no call is handled
// on its own and each block stays in the first-level cache.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <quillmarnative/bits/Bitset.h>

namespace quillmarpython {

/// Transposes a 64 x 64 bit matrix in place: afterwards bit c of block[r] holds what
/// bit r of block[c] held. Six rounds of masked swaps between row pairs, no branches
/// on the data; inline so the loops unroll at each caller.
inline void transpose64(std::uint64_t (&block)[64]) {
    std::uint64_t mask = 0x00000000FFFFFFFFull;
    for (unsigned width = 32; width != 0; width >>= 1, mask ^= mask << width) {
        for (unsigned k = 0; k < 64; k = ((k | width) + 1) & ~width) {
            const std::uint64_t swap = ((block[k] >> width) ^ block[k | width]) & mask;
            block[k] ^= swap << width;
            block[k | width] ^= swap;
        }
    }
}

/// Collects variant rows and hands back per-sample bitset pairs.
class SampleMajorBuilder {
public:
    /// `expectedVariants` only reserves memory.
    explicit SampleMajorBuilder(std::size_t samples, std::size_t expectedVariants = 0);

    /// Words of one row: one bit per sample, 64 samples a word.
    std::size_t wordsPerRow() const { return words_; }
    std::size_t variants() const { return variants_; }
    /// Appends one variant; `first` and `second` hold wordsPerRow() words each (bits
    /// past the last sample are ignored).
    void addVariant(const std::uint64_t* first, const std::uint64_t* second);
    /// One pair of bitsets of variants() loci per sample; the builder is left empty.
    std::vector<std::pair<Bitset, Bitset>> finish();

private:
    void flushBlock();

    std::size_t samples_;
    std::size_t words_;
    std::size_t variants_ = 0;
    std::size_t pending_ = 0;
    std::vector<std::uint64_t> blockFirst_;   // rows gathered before a flush, words_ words each
    std::vector<std::uint64_t> blockSecond_;
    std::vector<std::vector<std::uint64_t>> first_;  // per sample, one word per 64 variants
    std::vector<std::vector<std::uint64_t>> second_;
};

/// Variant-major rows: the words of variant v are [v * wordsPerRow, (v + 1) * wordsPerRow).
/// Bits past the last sample are 0.
struct VariantRows {
    std::size_t samples = 0;
    std::size_t variants = 0;
    std::size_t wordsPerRow = 0;
    std::vector<std::uint64_t> first;
    std::vector<std::uint64_t> second;
};

/// The rows of per-sample bitset pairs, each of `variants` loci. Throws
/// DifferentLengthException (as a pointer) when a bitset holds another number of loci.
VariantRows toVariantRows(const std::vector<std::pair<const Bitset*, const Bitset*>>& samples, std::size_t variants);

}  // namespace quillmarpython
