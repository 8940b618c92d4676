// Pairwise opposing-homozygote counts and the blocked all-pairs kernel.
#include <quillmarnative/checks/Parentage.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include <quillmarnative/bits/BitCounter.h>
#include <quillmarnative/Exceptions.h>
#include <quillmarnative/genotypes/GenotypeLoci.h>

namespace quillmarpython {

// A pair with no informative locus returns 0.0 instead of dividing by zero. That equals the ratio
// of a pair without any opposing locus, so only `informative` tells the two apart.
double PairCount::ratio() const {
    return informative == 0 ? 0.0 : static_cast<double>(opposing) / static_cast<double>(informative);
}

namespace {

}  // namespace

// Works on whole bitsets: a locus opposes when one side has code 0 and the other code 2, in either
// direction, and is informative when both sides are called. For codes 0,2,1,9,0 against 2,2,0,0,0
// the first locus opposes and the fourth drops out, giving 1 opposing of 4 informative and a ratio
// of 0.25.
PairCount countOpposingHomozygotes(const Genotype& a, const Genotype& b) {
    if (a.getLength() != b.getLength()) throw new DifferentLengthException();
    Bitset opposing = loci::codeZero(a);
    opposing &= loci::codeTwo(b);
    Bitset reverse = loci::codeTwo(a);
    reverse &= loci::codeZero(b);
    opposing |= reverse;
    Bitset informative = loci::called(a);
    informative &= loci::called(b);
    return {static_cast<std::int64_t>(opposing.count()), static_cast<std::int64_t>(informative.count())};
}

// Packs each genotype as three consecutive bit planes of `wordCount` words: code 0, code 2,
// called. The counting kernel finds the second and third plane by offset alone, so this order must
// match the other constructor and `countChunkBody`. An empty list gives zero rows and zero loci.
HomozygoteRows::HomozygoteRows(const std::vector<const Genotype*>& genotypes) {
    rowCount = genotypes.size();
    lociCount = genotypes.empty() ? 0 : static_cast<std::size_t>(genotypes.front()->getLength());
    wordCount = (lociCount + Bitset::bits_per_block - 1) / Bitset::bits_per_block;
    // Every length is compared with the first genotype's before anything is packed, since all rows
    // share one word count.
    for (const Genotype* g : genotypes) {
        if (static_cast<std::size_t>(g->getLength()) != lociCount) throw new DifferentLengthException();
    }
    packed.assign(rowCount * 3 * wordCount, 0);
    for (std::size_t r = 0; r < rowCount; ++r) {
        std::uint64_t* out = packed.data() + r * 3 * wordCount;
        const Bitset planes[3] = {loci::codeZero(*genotypes[r]), loci::codeTwo(*genotypes[r]), loci::called(*genotypes[r])};
        for (std::size_t p = 0; p < 3; ++p) {
            forEachBlock(planes[p], [&](std::size_t w, std::uint64_t block) { out[p * wordCount + w] = block; });
        }
    }
}

namespace {

// Multiplying `lowBits` by a byte value repeats that value in all eight bytes; `highBits` marks
// the top bit of each byte.
constexpr std::uint64_t lowBits = 0x0101010101010101ULL;
constexpr std::uint64_t highBits = 0x8080808080808080ULL;

/// Bit j set where byte j of `bytes` equals `value`: the bytes are compared eight at a
/// time without branches (zero-byte test, exact), then the eight flags gathered.
std::uint64_t bytesEqual(std::uint64_t bytes, std::uint8_t value) {
    // A byte becomes 0 exactly where it equalled `value`. Adding 0x7f to the low seven bits then
    // raises the top bit of every byte whose low bits are not 0, and since 0x7f + 0x7f is 0xfe, no
    // carry reaches the next byte.
    const std::uint64_t y = bytes ^ (lowBits * value);
    const std::uint64_t zero = ~(((y & ~highBits) + ~highBits) | y | ~highBits);  // 0x80 where a byte is 0
    // The shift leaves flag j at bit 8j, and the multiplier's term 2^(56-7j) moves it to bit 56+j,
    // so the top byte holds the eight flags in order. No two partial products share a bit, so
    // nothing carries. Matches in bytes 0 and 3 give 0b1001.
    return ((zero >> 7) * 0x0102040810204080ULL) >> 56;
}

}  // namespace

// Reads `codes` row by row, `rows * loci` bytes without padding, into the same three-plane layout.
// With 130 loci a row takes 3 words per plane and 9 in all, so row 2 starts at word 18. Members
// initialise in declaration order, so `wordCount` has to be declared before `packed`, whose size
// uses it.
HomozygoteRows::HomozygoteRows(const std::int8_t* codes, std::size_t rows, std::size_t loci)
    : rowCount(rows), lociCount(loci), wordCount((loci + 63) / 64), packed(rows * 3 * wordCount, 0) {
    for (std::size_t r = 0; r < rows; ++r) {
        const std::int8_t* in = codes + r * loci;
        std::uint64_t* out = packed.data() + r * 3 * wordCount;
        for (std::size_t w = 0; w < wordCount; ++w) {
            std::uint64_t zero = 0, two = 0, known = 0;
            const std::size_t begin = w * 64;
            const std::size_t end = std::min(loci, begin + 64);
            for (std::size_t k = begin; k < end; k += 8) {
                std::uint64_t bytes = 0;
                const std::size_t count = std::min<std::size_t>(8, end - k);
                // `memcpy` allows any alignment and copies only `count` bytes, so the last group
                // never reads beyond its row. On a little-endian machine the first code lands in
                // the lowest byte, which makes flag j stand for locus k + j.
                std::memcpy(&bytes, in + k, count);
                // Bytes past the end read as 9 (missing), so they set no flag.
                if (count < 8) bytes |= ~std::uint64_t{0} << (8 * count) & (lowBits * 9);
                const std::uint64_t isZero = bytesEqual(bytes, 0), isTwo = bytesEqual(bytes, 2);
                const unsigned shift = static_cast<unsigned>(k - begin);
                zero |= isZero << shift;
                two |= isTwo << shift;
                // Only codes 0, 1 and 2 count as known; any other value, negative ones included,
                // leaves the locus clear in all three planes.
                known |= (isZero | isTwo | bytesEqual(bytes, 1)) << shift;
            }
            out[w] = zero;
            out[wordCount + w] = two;
            out[2 * wordCount + w] = known;
        }
    }
}

namespace {

// The unit of work a thread takes, and with `candidateBlock` the size of the row pointer arrays
// and of the count buffer in `forEachPairBlock`.
constexpr std::size_t offspringBlock = 16;
constexpr std::size_t candidateBlock = 64;
constexpr std::size_t wordChunk = 128;  // (16 + 64) rows x 128 words x 24 bytes stay in L2

/// Adds the opposing and informative counts of each (offspring, candidate) pair of the
/// block over words wordBegin..wordEnd-1.
__attribute__((always_inline)) inline void countChunkBody(const std::uint64_t* const* offspringRows,
                                                          std::size_t rows, const std::uint64_t* const* candidateRows,
                                                          std::size_t columns, std::size_t words,
                                                          std::size_t wordBegin, std::size_t wordEnd,
                                                          PairCount* counts) {
    // Adds to `counts` rather than setting it, because a pair's totals build up over several word
    // chunks; the caller clears the buffer first. The stride is this block's `columns`, not
    // `candidateBlock`: in a last block of 36 candidates, pair (2, 5) is at 2 * 36 + 5 = 77.
    for (std::size_t o = 0; o < rows; ++o) {
        const std::uint64_t* a0 = offspringRows[o];
        const std::uint64_t* a2 = a0 + words;
        const std::uint64_t* ac = a0 + 2 * words;
        for (std::size_t c = 0; c < columns; ++c) {
            const std::uint64_t* b0 = candidateRows[c];
            const std::uint64_t* b2 = b0 + words;
            const std::uint64_t* bc = b0 + 2 * words;
            std::int64_t opposing = 0;
            std::int64_t informative = 0;
            for (std::size_t w = wordBegin; w < wordEnd; ++w) {
                // A row has a locus in at most one of its code 0 and code 2 planes, so the two
                // directions never overlap and one popcount of their union covers both.
                opposing += __builtin_popcountll((a0[w] & b2[w]) | (a2[w] & b0[w]));
                informative += __builtin_popcountll(ac[w] & bc[w]);
            }
            counts[o * columns + c].opposing += opposing;
            counts[o * columns + c].informative += informative;
        }
    }
}

using ChunkKernel = void (*)(const std::uint64_t* const*, std::size_t, const std::uint64_t* const*, std::size_t,
                             std::size_t, std::size_t, std::size_t, PairCount*);

// The same loop built for vector popcounts, for the scalar popcnt instruction and for
// plain x86-64, picked once by what the processor supports: the loop is all
// popcounts, and the portable popcount is several times slower than either.
#if defined(__x86_64__)
__attribute__((target("avx512f,avx512vpopcntdq"))) void countChunkVector(
    const std::uint64_t* const* o, std::size_t rows, const std::uint64_t* const* c, std::size_t columns,
    std::size_t words, std::size_t begin, std::size_t end, PairCount* counts) {
    // The body has to be inlined into each wrapper, since that is what compiles its popcounts for
    // the wrapper's own instruction set.
    countChunkBody(o, rows, c, columns, words, begin, end, counts);
}

__attribute__((target("popcnt"))) void countChunkPopcnt(const std::uint64_t* const* o, std::size_t rows,
                                                        const std::uint64_t* const* c, std::size_t columns,
                                                        std::size_t words, std::size_t begin, std::size_t end,
                                                        PairCount* counts) {
    countChunkBody(o, rows, c, columns, words, begin, end, counts);
}
#endif

void countChunkPortable(const std::uint64_t* const* o, std::size_t rows, const std::uint64_t* const* c,
                        std::size_t columns, std::size_t words, std::size_t begin, std::size_t end,
                        PairCount* counts) {
    countChunkBody(o, rows, c, columns, words, begin, end, counts);
}

ChunkKernel chunkKernel() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    // Both features are tested because the wrapper is built for both; running it on a processor
    // without them would stop on an illegal instruction.
    if (__builtin_cpu_supports("avx512vpopcntdq") && __builtin_cpu_supports("avx512f")) return countChunkVector;
    if (__builtin_cpu_supports("popcnt")) return countChunkPopcnt;
#endif
    return countChunkPortable;
}

// A request of 0 means the hardware's thread count, which may itself be reported as 0 and is then
// raised to 1. More threads than blocks would sit idle: 40 offspring make 3 blocks, so a request
// for 8 gives 3.
unsigned threadCount(unsigned requested, std::size_t blocks) {
    unsigned threads = requested != 0 ? requested : std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(blocks, 1)));
}

}  // namespace

// With several threads `visit` runs concurrently, so it must only write state belonging to its
// offspring rows or do its own locking. The counts it receives are valid only during the call, as
// the thread reuses the buffer. If either side has no rows it is not called, and lengths are not
// compared.
void forEachPairBlock(const HomozygoteRows& offspring, const HomozygoteRows& candidates, unsigned threads,
                      const PairBlockVisitor& visit) {
    if (offspring.rows() == 0 || candidates.rows() == 0) return;
    if (offspring.loci() != candidates.loci()) throw new DifferentLengthException();
    const std::size_t offspringBlocks = (offspring.rows() + offspringBlock - 1) / offspringBlock;
    const std::size_t words = offspring.words();
    static const ChunkKernel countChunk = chunkKernel();
    std::atomic<std::size_t> next{0};
    // Each thread takes whole offspring blocks, so all blocks of one offspring row
    // reach `visit` from the same thread.
    auto work = [&] {
        std::vector<PairCount> counts(offspringBlock * candidateBlock);
        const std::uint64_t* offspringRows[offspringBlock];
        const std::uint64_t* candidateRows[candidateBlock];
        // The atomic increment hands each block to exactly one thread, and a thread stops at the
        // first number past the end.
        for (std::size_t block = next++; block < offspringBlocks; block = next++) {
            const std::size_t firstRow = block * offspringBlock;
            const std::size_t rows = std::min(offspringBlock, offspring.rows() - firstRow);
            for (std::size_t o = 0; o < rows; ++o) offspringRows[o] = offspring.row(firstRow + o);
            for (std::size_t firstColumn = 0; firstColumn < candidates.rows(); firstColumn += candidateBlock) {
                const std::size_t columns = std::min(candidateBlock, candidates.rows() - firstColumn);
                for (std::size_t c = 0; c < columns; ++c) candidateRows[c] = candidates.row(firstColumn + c);
                std::fill(counts.begin(), counts.end(), PairCount{});
                // All pairs of the block go through one chunk of words before the next, so the
                // same stretch of each row is reused while cached. 300 words run as 0-127, 128-255
                // and 256-299, and `visit` follows once the totals are complete.
                for (std::size_t w = 0; w < words; w += wordChunk) {
                    countChunk(offspringRows, rows, candidateRows, columns, words, w, std::min(words, w + wordChunk),
                               counts.data());
                }
                visit(firstRow, firstColumn, rows, columns, counts.data());
            }
        }
    };
    const unsigned count = threadCount(threads, offspringBlocks);
    if (count == 1) {
        work();
        return;
    }
    std::vector<std::thread> pool;
    std::exception_ptr failure;
    std::atomic_flag failed = ATOMIC_FLAG_INIT;
    auto guarded = [&] {
        try {
            work();
        } catch (...) {
            // The flag lets only the first exception be stored, so `failure` has a single writer
            // and is read after the joins. An exception leaving a thread's function would end the
            // program.
            if (!failed.test_and_set()) failure = std::current_exception();
            // Moving the counter to the end stops the other threads from taking new blocks; each
            // still finishes the one it has.
            next = offspringBlocks;
        }
    };
    // Starts at 1 because the calling thread does a share of the work itself.
    for (unsigned t = 1; t < count; ++t) pool.emplace_back(guarded);
    guarded();
    for (std::thread& thread : pool) thread.join();
    if (failure) std::rethrow_exception(failure);
}

std::vector<PairCount> countAllPairs(const HomozygoteRows& offspring, const HomozygoteRows& candidates,
                                     unsigned threads) {
    // Row-major, one row per offspring. Blocks fill separate ranges, so threads need no lock. With
    // 100 candidates, the second row of the block at row 16, column 64 goes to 17 * 100 + 64 =
    // 1764 up to 1799.
    std::vector<PairCount> all(offspring.rows() * candidates.rows());
    const std::size_t width = candidates.rows();
    forEachPairBlock(offspring, candidates, threads,
                     [&](std::size_t firstRow, std::size_t firstColumn, std::size_t rows, std::size_t columns,
                         const PairCount* counts) {
                         for (std::size_t o = 0; o < rows; ++o) {
                             std::copy(counts + o * columns, counts + (o + 1) * columns,
                                       all.begin() + static_cast<std::ptrdiff_t>((firstRow + o) * width + firstColumn));
                         }
                     });
    return all;
}

namespace {

/// a ranks before b: lower ratio, then more informative loci, then the lower index.
bool ranksBefore(const PairCount& a, std::int64_t aIndex, const PairCount& b, std::int64_t bIndex) {
    // Cross-multiplying compares the ratios exactly, without division: 1 of 50 against 3 of 100
    // gives 100 < 150, so the first ranks ahead. A pair with no informative locus makes both
    // products 0 and falls to the next test, where it ranks behind any informative pair.
    const std::int64_t left = a.opposing * b.informative;
    const std::int64_t right = b.opposing * a.informative;
    if (left != right) return left < right;
    if (a.informative != b.informative) return a.informative > b.informative;
    return aIndex < bIndex;
}

// Keeps the two best candidates seen so far; a negative index marks an empty place. A new best
// pushes the old one down to second. Ratios 0.05, 0.02, 0.03 end with 0.02 and 0.03. Since ties
// end at the index, the order of the offers does not affect the result.
void offer(CandidateMatch& match, std::int64_t candidate, const PairCount& count) {
    if (match.best < 0 || ranksBefore(count, candidate, match.bestCount, match.best)) {
        match.second = match.best;
        match.secondCount = match.bestCount;
        match.best = candidate;
        match.bestCount = count;
    } else if (match.second < 0 || ranksBefore(count, candidate, match.secondCount, match.second)) {
        match.second = candidate;
        match.secondCount = count;
    }
}

}  // namespace

std::vector<CandidateMatch> findBestCandidates(const HomozygoteRows& offspring, const HomozygoteRows& candidates,
                                               const std::vector<std::vector<std::int64_t>>& excluded,
                                               std::int64_t minInformative, unsigned threads) {
    // `excluded` is either empty, for no exclusions, or holds one list of candidate indexes per
    // offspring row.
    if (!excluded.empty() && excluded.size() != offspring.rows()) throw new OutOfRangeException();
    std::vector<std::vector<std::int64_t>> sortedExcluded = excluded;
    // The binary search below needs sorted lists; sorting a copy leaves the caller's lists as they
    // were.
    for (std::vector<std::int64_t>& list : sortedExcluded) std::sort(list.begin(), list.end());
    std::vector<CandidateMatch> matches(offspring.rows());
    forEachPairBlock(offspring, candidates, threads,
                     [&](std::size_t firstRow, std::size_t firstColumn, std::size_t rows, std::size_t columns,
                         const PairCount* counts) {
                         for (std::size_t o = 0; o < rows; ++o) {
                             const std::size_t row = firstRow + o;
                             const std::vector<std::int64_t>* skip =
                                 sortedExcluded.empty() ? nullptr : &sortedExcluded[row];
                             for (std::size_t c = 0; c < columns; ++c) {
                                 const PairCount& count = counts[o * columns + c];
                                 const auto candidate = static_cast<std::int64_t>(firstColumn + c);
                                 if (count.informative < minInformative) continue;
                                 if (skip && std::binary_search(skip->begin(), skip->end(), candidate)) continue;
                                 // Needs no lock, as all blocks of an offspring row come from one
                                 // thread. A row whose candidates are all skipped keeps its
                                 // default `CandidateMatch`.
                                 offer(matches[row], candidate, count);
                             }
                         }
                     });
    return matches;
}

}  // namespace quillmarpython
