#pragma once
// Internal helpers shared by Genotype and Haplotype, which both store a locus as a
// pair of bits in two equally long bitsets.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <quillmarnative/bits/Bitset.h>
#include <quillmarnative/Exceptions.h>

namespace quillmarpython::bitpairs {

struct BitPair {
    bool first;
    bool second;
};

/// Packs codes 64 loci per word with `encode` (code -> BitPair), so construction
/// costs one append per block instead of one bit write per locus.
template <class Encode>
void packCodes(const std::vector<int>& codes, Encode encode, Bitset& first, Bitset& second) {
    constexpr std::size_t bitsPerBlock = Bitset::bits_per_block;
    std::vector<Bitset::block_type> firstBlocks;
    std::vector<Bitset::block_type> secondBlocks;
    for (std::size_t blockStart = 0; blockStart < codes.size(); blockStart += bitsPerBlock) {
        Bitset::block_type firstWord = 0;
        Bitset::block_type secondWord = 0;
        const std::size_t blockEnd = std::min(codes.size(), blockStart + bitsPerBlock);
        for (std::size_t i = blockStart; i < blockEnd; ++i) {
            const BitPair bits = encode(codes[i]);
            firstWord |= Bitset::block_type(bits.first) << (i - blockStart);
            secondWord |= Bitset::block_type(bits.second) << (i - blockStart);
        }
        firstBlocks.push_back(firstWord);
        secondBlocks.push_back(secondWord);
    }
    first = Bitset(firstBlocks.begin(), firstBlocks.end());
    second = Bitset(secondBlocks.begin(), secondBlocks.end());
    first.resize(codes.size());
    second.resize(codes.size());
}

inline Bitset filled(std::uint64_t length, bool bit) {
    Bitset bits(length);
    if (bit) {
        bits.set();
    }
    return bits;
}

/// `length` loci of `bits` from `start` on, moved down to index 0.
inline Bitset slice(const Bitset& bits, std::size_t start, std::size_t length) {
    Bitset result = bits >> start;
    result.resize(length);
    return result;
}

inline void requireSameLength(int length, int otherLength) {
    if (length != otherLength) {
        throw new DifferentLengthException();
    }
}

/// Codes separated by single blanks.
inline std::string joinCodes(const std::vector<int>& codes) {
    std::string text;
    for (int code : codes) {
        if (!text.empty()) {
            text += ' ';
        }
        text += std::to_string(code);
    }
    return text;
}

}  // namespace quillmarpython::bitpairs
