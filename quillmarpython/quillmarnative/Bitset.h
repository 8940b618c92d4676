#pragma once
// Storage of marker vectors: one bit per locus, 64 loci per block.
#include <cstdint>

// Makes the block vector (m_bits) reachable, so whole-vector kernels such as the
// popcount (Popcount.h) read the blocks in place instead of copying them out.
#ifndef BOOST_DYNAMIC_BITSET_DONT_USE_FRIENDS
#define BOOST_DYNAMIC_BITSET_DONT_USE_FRIENDS
#endif
#include <boost/dynamic_bitset.hpp>

namespace quillmarpython {

using Bitset = boost::dynamic_bitset<std::uint64_t>;

}  // namespace quillmarpython
