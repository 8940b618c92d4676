#pragma once
// Bit counts over whole bitsets with the popcount instruction chosen at run time.
//
// The core is built for the baseline x86-64, which has no popcount instruction, so
// a plain __builtin_popcountll becomes a library call that looks bits up a byte at a
// time. The kernels here are compiled twice, once for the baseline and once for
// CPUs with POPCNT, and the first call picks the one the running CPU supports. On
// other architectures the compiler's own popcount is used.
//
// Setting the environment variable QUILLMAR_POPCOUNT=portable before the first
// call forces the baseline kernel (to check results on a CPU without POPCNT).
#include <cstddef>
#include <cstdint>

#include <quillmarnative/bits/Bitset.h>

namespace quillmarpython::popcount {

enum class Kernel {
    portable,  ///< shifts, masks and one multiply per word: any CPU
    hardware,  ///< the POPCNT instruction
};

/// Whether the running CPU has the POPCNT instruction.
bool hardwareAvailable();
/// The kernel count() and countWords() use: hardware when available and not
/// overridden by QUILLMAR_POPCOUNT=portable. Decided once, on the first call.
Kernel active();
/// Name of a kernel, for diagnostics ("portable", "hardware").
const char* name(Kernel kernel);

/// Set bits in words[0, n).
std::size_t countWords(const std::uint64_t* words, std::size_t n);
/// Set bits of `bits`.
std::size_t count(const Bitset& bits);
/// Set bits of each of words[0, n), into counts[0, n).
void countEach(const std::uint64_t* words, std::size_t n, std::uint32_t* counts);
/// Set bits in words[0, n) with the given kernel. Throws InvalidDataException for
/// the hardware kernel on a CPU without POPCNT.
std::size_t countWordsWith(Kernel kernel, const std::uint64_t* words, std::size_t n);

}  // namespace quillmarpython::popcount
