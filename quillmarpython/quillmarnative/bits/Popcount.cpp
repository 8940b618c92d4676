// Popcount kernels and their run-time choice.
#include <quillmarnative/bits/Popcount.h>

#include <cstdlib>
#include <cstring>

#include <quillmarnative/Exceptions.h>

namespace quillmarpython::popcount {

namespace {

// Counts two words per step so the two additions do not wait on each other.
std::size_t portableKernel(const std::uint64_t* words, std::size_t n) {
    constexpr std::uint64_t m1 = 0x5555555555555555ULL;
    constexpr std::uint64_t m2 = 0x3333333333333333ULL;
    constexpr std::uint64_t m4 = 0x0F0F0F0F0F0F0F0FULL;
    constexpr std::uint64_t h01 = 0x0101010101010101ULL;
    std::size_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t x = words[i];
        // Leaves in each two-bit field the number of its set bits: field 11 becomes 3 - 1 = 2,
        // field 10 becomes 2 - 1 = 1.
        x -= (x >> 1) & m1;
        x = (x & m2) + ((x >> 2) & m2);
        // Two four-bit counts sum to at most 8, which still fits in four bits, so adding before
        // masking cannot spill into a neighbouring field.
        x = (x + (x >> 4)) & m4;
        // The multiply gathers the sum of all eight byte counts in the top byte; that sum is at
        // most 64, so no byte overflows.
        total += static_cast<std::size_t>((x * h01) >> 56);
    }
    return total;
}

void portableEach(const std::uint64_t* words, std::size_t n, std::uint32_t* counts) {
    for (std::size_t i = 0; i < n; ++i) counts[i] = static_cast<std::uint32_t>(portableKernel(words + i, 1));
}

#if defined(__x86_64__) || defined(__i386__)
// The target attribute permits POPCNT in this function alone, so it must be reached only after the
// CPU check, or an older CPU meets an illegal instruction.
__attribute__((target("popcnt"))) void hardwareEach(const std::uint64_t* words, std::size_t n, std::uint32_t* counts) {
    for (std::size_t i = 0; i < n; ++i) counts[i] = static_cast<std::uint32_t>(__builtin_popcountll(words[i]));
}

__attribute__((target("popcnt"))) std::size_t hardwareKernel(const std::uint64_t* words, std::size_t n) {
    std::size_t first = 0;
    std::size_t second = 0;
    std::size_t i = 0;
    // Stepping while i + 2 <= n keeps words[i + 1] in range. With n = 5 the pairs start at 0 and
    // 2, and word 4 is left to the line after the loop.
    for (; i + 2 <= n; i += 2) {
        first += static_cast<std::size_t>(__builtin_popcountll(words[i]));
        second += static_cast<std::size_t>(__builtin_popcountll(words[i + 1]));
    }
    if (i < n) first += static_cast<std::size_t>(__builtin_popcountll(words[i]));
    return first + second;
}

bool cpuHasPopcnt() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt");
}
#else
void hardwareEach(const std::uint64_t* words, std::size_t n, std::uint32_t* counts) {
    for (std::size_t i = 0; i < n; ++i) counts[i] = static_cast<std::uint32_t>(__builtin_popcountll(words[i]));
}

std::size_t hardwareKernel(const std::uint64_t* words, std::size_t n) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < n; ++i) total += static_cast<std::size_t>(__builtin_popcountll(words[i]));
    return total;
}

// Makes choose() take the builtin-based kernels here unless the environment asks for the portable
// one.
bool cpuHasPopcnt() { return true; }
#endif

using KernelFunction = std::size_t (*)(const std::uint64_t*, std::size_t);

Kernel choose() {
    const char* forced = std::getenv("QUILLMAR_POPCOUNT");
    // Only the exact text "portable" has an effect; an unset variable or another value falls
    // through to the CPU check.
    if (forced != nullptr && std::strcmp(forced, "portable") == 0) return Kernel::portable;
    return hardwareAvailable() ? Kernel::hardware : Kernel::portable;
}

KernelFunction activeFunction() {
    // A function-local static: initialised once, thread-safely, on first use.
    static const KernelFunction function = active() == Kernel::hardware ? hardwareKernel : portableKernel;
    return function;
}

}  // namespace

bool hardwareAvailable() {
    static const bool available = cpuHasPopcnt();
    return available;
}

Kernel active() {
    static const Kernel kernel = choose();
    return kernel;
}

const char* name(Kernel kernel) {
    return kernel == Kernel::hardware ? "hardware" : "portable";
}

std::size_t countWords(const std::uint64_t* words, std::size_t n) {
    return activeFunction()(words, n);
}

void countEach(const std::uint64_t* words, std::size_t n, std::uint32_t* counts) {
    // Holds its own pointer because the signature differs from KernelFunction; both pointers
    // derive from active(), so countEach and countWords stay on the same kernel.
    static const auto each = active() == Kernel::hardware ? hardwareEach : portableEach;
    each(words, n, counts);
}

std::size_t count(const Bitset& bits) {
    // Bits past size() in the last block are kept clear by dynamic_bitset.
    return countWords(bits.m_bits.data(), bits.num_blocks());
}

// Bypasses active(), so both kernels can be compared within one process whatever the environment
// says.
std::size_t countWordsWith(Kernel kernel, const std::uint64_t* words, std::size_t n) {
    if (kernel == Kernel::portable) return portableKernel(words, n);
    if (!hardwareAvailable()) throw new InvalidDataException("this CPU has no POPCNT instruction");
    return hardwareKernel(words, n);
}

}  // namespace quillmarpython::popcount
