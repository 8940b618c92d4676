#pragma once
// Word-level helpers over Bitset for the Mendelian check. Private to the core.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include <quillmarnative/bits/Bitset.h>

namespace quillmarpython {

/// Output iterator that hands each block written to it, with its index, to a visitor.
template <typename Visit>
struct BlockSink {
    using iterator_category = std::output_iterator_tag;
    using value_type = void;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = void;

    Visit* visit;
    std::size_t index;

    BlockSink& operator*() { return *this; }
    BlockSink& operator=(std::uint64_t block) {
        (*visit)(index, block);
        return *this;
    }
    BlockSink& operator++() {
        ++index;
        return *this;
    }
    BlockSink operator++(int) {
        BlockSink before = *this;
        ++index;
        return before;
    }
};

/// Calls visit(index, block) for every block of `bits` in order, without copying them.
template <typename Visit>
void forEachBlock(const Bitset& bits, Visit visit) {
    boost::to_block_range(bits, BlockSink<Visit>{&visit, 0});
}

/// Calls visit(locus) for every set bit of `bits`, in increasing order.
template <typename Visit>
void forEachSetBit(const Bitset& bits, Visit visit) {
    forEachBlock(bits, [&](std::size_t index, std::uint64_t block) {
        for (; block != 0; block &= block - 1) {
            visit(index * Bitset::bits_per_block + static_cast<std::size_t>(__builtin_ctzll(block)));
        }
    });
}

/// Per-locus counts kept bit-sliced: plane p holds bit p of every locus's count, 64
/// loci per word. Adding is a word-wide ripple carry that mostly stops within a
/// plane or two, and counts up to n take about log2(n) bits a locus.
class BitCounter {
public:
    /// Adds 1 at every set locus of `ones` and 2 at every set locus of `twos` (3 where
    /// both are set). The counter grows to the longer of the two and to the planes needed.
    void add(const Bitset& ones, const Bitset& twos) {
        const std::size_t blocks = std::max(ones.num_blocks(), twos.num_blocks());
        if (blocks > words) grow(blocks);
        if (planes.size() < 2) planes.resize(2, std::vector<std::uint64_t>(words, 0));
        std::vector<std::uint64_t> onesBlocks(blocks, 0);
        boost::to_block_range(ones, onesBlocks.begin());
        forEachBlock(twos, [&](std::size_t word, std::uint64_t twosBlock) {
            addTwoBits(word, onesBlocks[word], twosBlock);
        });
        for (std::size_t word = twos.num_blocks(); word < blocks; ++word) addTwoBits(word, onesBlocks[word], 0);
    }

    /// The count at `locus`, 0 past the loci added so far.
    std::uint64_t at(std::size_t locus) const {
        const std::size_t word = locus / Bitset::bits_per_block;
        if (word >= words) return 0;
        const unsigned shift = locus % Bitset::bits_per_block;
        std::uint64_t count = 0;
        for (std::size_t plane = 0; plane < planes.size(); ++plane) {
            count |= ((planes[plane][word] >> shift) & 1u) << plane;
        }
        return count;
    }

    std::size_t planeCount() const { return planes.size(); }

private:
    /// Adds the two-bit numbers `twos`:`ones` to the 64 counts of `word`.
    void addTwoBits(std::size_t word, std::uint64_t ones, std::uint64_t twos) {
        if ((ones | twos) == 0) return;
        std::uint64_t& plane0 = planes[0][word];
        const std::uint64_t carry0 = plane0 & ones;
        plane0 ^= ones;
        std::uint64_t& plane1 = planes[1][word];
        const std::uint64_t carry1 = (plane1 & twos) | (carry0 & (plane1 ^ twos));
        plane1 ^= twos ^ carry0;
        ripple(word, carry1, 2);
    }

    void ripple(std::size_t word, std::uint64_t carry, std::size_t plane) {
        for (; carry != 0; ++plane) {
            if (plane == planes.size()) planes.emplace_back(words, std::uint64_t{0});
            std::uint64_t& sum = planes[plane][word];
            const std::uint64_t carryOut = sum & carry;
            sum ^= carry;
            carry = carryOut;
        }
    }

    void grow(std::size_t newWords) {
        words = newWords;
        for (std::vector<std::uint64_t>& plane : planes) plane.resize(words, 0);
    }

    std::vector<std::vector<std::uint64_t>> planes;  ///< planes[p][w]: bit p of the counts of word w's loci
    std::size_t words = 0;
};

}  // namespace quillmarpython
