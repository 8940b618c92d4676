#pragma once
// Storage of marker vectors: one bit per locus, 64 loci per block.
#include <cstdint>
#include <boost/dynamic_bitset.hpp>

namespace quillmarpython {

using Bitset = boost::dynamic_bitset<std::uint64_t>;

}  // namespace quillmarpython
