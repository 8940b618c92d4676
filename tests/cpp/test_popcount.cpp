// Both popcount kernels against a bit-by-bit count, on random bitsets of lengths
// around the block boundaries and on dense and sparse words.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include <quillmarnative/Exceptions.h>
#include <quillmarnative/bits/Popcount.h>

#include "RandomLengths.h"
#include "ThrowsPointer.h"

using namespace quillmarpython;

namespace {

// The reference count reads bits one at a time and shares no code with the word kernels.
std::size_t bitByBit(const Bitset& bits) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < bits.size(); ++i) total += bits.test(i) ? 1 : 0;
    return total;
}

// The draw runs from 0 to 99 and is compared with <, so 0 sets no bit and 100 sets every bit. The
// generator is passed by reference so that successive calls continue its sequence.
Bitset randomBits(std::mt19937& random, std::size_t length, int percentSet) {
    std::uniform_int_distribution<int> percent(0, 99);
    Bitset bits(length);
    for (std::size_t i = 0; i < length; ++i) bits[i] = percent(random) < percentSet;
    return bits;
}

std::vector<popcount::Kernel> availableKernels() {
    std::vector<popcount::Kernel> kernels = {popcount::Kernel::portable};
    // Asking for the hardware kernel on a CPU without POPCNT throws, so it is listed only after
    // this check.
    if (popcount::hardwareAvailable()) kernels.push_back(popcount::Kernel::hardware);
    return kernels;
}

}  // namespace

TEST(Popcount, EveryKernelCountsLikeBitByBit) {
    // The fixed seed makes a failing case repeatable.
    std::mt19937 random(14);
    for (const std::size_t length : testLengths(random)) {
        for (const int percentSet : {0, 3, 50, 97, 100}) {
            const Bitset bits = randomBits(random, length, percentSet);
            const std::size_t expected = bitByBit(bits);
            EXPECT_EQ(popcount::count(bits), expected) << length << " loci, " << percentSet << "% set";
            for (const popcount::Kernel kernel : availableKernels()) {
                // Whole words are counted, so the unused high bits of the last block must be zero
                // or the total would exceed the bit-by-bit count.
                EXPECT_EQ(popcount::countWordsWith(kernel, bits.m_bits.data(), bits.num_blocks()), expected)
                    << popcount::name(kernel) << ", " << length << " loci, " << percentSet << "% set";
            }
        }
    }
}

TEST(Popcount, OddWordCountsAndExtremeWords) {
    const std::vector<std::uint64_t> words = {~std::uint64_t{0}, 1, std::uint64_t{1} << 63, 0, 0x8000000000000001ULL};
    // Entry n is the total of the first n words: 64, then +1, +1, +0 and +2 give 68. Entry 0
    // covers an empty range.
    const std::size_t prefixTotals[] = {0, 64, 65, 66, 66, 68};
    for (const popcount::Kernel kernel : availableKernels()) {
        for (std::size_t n = 0; n <= words.size(); ++n) {
            EXPECT_EQ(popcount::countWordsWith(kernel, words.data(), n), prefixTotals[n])
                << popcount::name(kernel) << ", " << n << " words";
        }
    }
}

TEST(Popcount, HardwareKernelRefusedWithoutPopcnt) {
    if (popcount::hardwareAvailable()) GTEST_SKIP() << "this CPU has POPCNT";
    const std::uint64_t word = 7;
    EXPECT_THROWS_PTR(popcount::countWordsWith(popcount::Kernel::hardware, &word, 1), InvalidDataException);
    // Without POPCNT the default choice must be the portable kernel; only an explicit request for
    // the hardware one is an error.
    EXPECT_EQ(popcount::active(), popcount::Kernel::portable);
}
