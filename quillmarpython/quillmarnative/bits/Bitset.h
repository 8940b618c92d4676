#pragma once
// Storage of marker vectors: one bit per locus, 64 loci per block.
#include <cstddef>
#include <cstdint>
#include <vector>

// Makes the block vector (m_bits) reachable, so whole-vector kernels such as the
// popcount (Popcount.h) read the blocks in place instead of copying them out.
#ifndef BOOST_DYNAMIC_BITSET_DONT_USE_FRIENDS
#define BOOST_DYNAMIC_BITSET_DONT_USE_FRIENDS
#endif
#include <boost/dynamic_bitset.hpp>

namespace quillmarpython {

using Bitset = boost::dynamic_bitset<std::uint64_t>;

/// The blocks of `bits`, 64 loci each (the bits past size() are clear).
inline std::vector<std::uint64_t> blocksOf(const Bitset& bits) {
    std::vector<std::uint64_t> blocks(bits.num_blocks());
    boost::to_block_range(bits, blocks.begin());
    return blocks;
}

/// A bitset of `length` loci from its blocks (bits past `length` dropped).
inline Bitset bitsetOf(const std::vector<std::uint64_t>& blocks, std::size_t length) {
    Bitset bits(blocks.begin(), blocks.end());
    bits.resize(length);
    return bits;
}

}  // namespace quillmarpython
