#pragma once
// Pairwise parent-offspring test: opposing homozygotes (code 0 against code 2) between
// two genotypes over the loci where both are called, and the all-pairs form of the
// same count used to search candidate parents.
//
// A true parent and its offspring always share an allele, so opposing homozygotes
// arise only from genotyping errors (and mutations): their share of the informative
// loci is near the error rate for a true pair and far above it for an unrelated one.
// Counts are bitset expressions and popcounts, 64 loci per word.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <quillmarnative/genotypes/Genotype.h>

namespace quillmarpython {

/// Opposing homozygotes and informative loci of one pair.
struct PairCount {
    std::int64_t opposing = 0;     ///< loci where one is 0 and the other 2
    std::int64_t informative = 0;  ///< loci where both are called
    /// opposing / informative; 0 when nothing is informative.
    double ratio() const;
};

/// The pair count of two genotypes. Throws DifferentLengthException when their lengths differ.
PairCount countOpposingHomozygotes(const Genotype& a, const Genotype& b);

/// Rows of animals packed for the all-pairs kernel: per row the 64-locus words of code 0,
/// then those of code 2, then those of "called" (padding loci clear), each run
/// contiguous so the kernel's word loop vectorises.
class HomozygoteRows {
public:
    /// One row per genotype (none may be null). Throws DifferentLengthException when
    /// the lengths differ.
    explicit HomozygoteRows(const std::vector<const Genotype*>& genotypes);
    /// One row per `loci` consecutive codes of a row-major matrix (0, 1, 2; anything
    /// else is missing). `codes` must hold rows * loci values; it is read, not kept.
    HomozygoteRows(const std::int8_t* codes, std::size_t rows, std::size_t loci);

    std::size_t rows() const { return rowCount; }
    std::size_t loci() const { return lociCount; }
    std::size_t words() const { return wordCount; }
    /// The 3 * words() words of a row: words() of code 0, words() of code 2, words() called.
    const std::uint64_t* row(std::size_t index) const { return packed.data() + index * 3 * wordCount; }

private:
    std::size_t rowCount = 0;
    std::size_t lociCount = 0;
    std::size_t wordCount = 0;
    std::vector<std::uint64_t> packed;
};

/// Called with (first offspring row, first candidate row, rows, columns, counts) for
/// each finished block; counts[o * columns + c] belongs to offspring row first + o and
/// candidate column first + c. Blocks may arrive from several threads at once, never
/// the same block twice.
using PairBlockVisitor =
    std::function<void(std::size_t, std::size_t, std::size_t, std::size_t, const PairCount*)>;

/// Counts every (offspring, candidate) pair in blocks and hands each block to `visit`.
/// `threads` 0 uses every hardware thread. Throws DifferentLengthException when the
/// two sets differ in loci (an empty set has no pairs and fits any other).
void forEachPairBlock(const HomozygoteRows& offspring, const HomozygoteRows& candidates, unsigned threads,
                      const PairBlockVisitor& visit);

/// All pair counts, row-major: result[o * candidates.rows() + c].
std::vector<PairCount> countAllPairs(const HomozygoteRows& offspring, const HomozygoteRows& candidates,
                                     unsigned threads = 0);

/// The two candidates of one offspring with the lowest ratio; -1 where there is none.
struct CandidateMatch {
    std::int64_t best = -1;
    PairCount bestCount;
    std::int64_t second = -1;
    PairCount secondCount;
};

/// For every offspring row, the best and second best candidate by ratio (ties: more
/// informative loci, then the lower candidate index) among candidates with at least
/// `minInformative` informative loci that are not listed in excluded[offspring row]
/// (the offspring itself, its descendants). `excluded` is empty or holds one list per
/// offspring row; throws OutOfRangeException otherwise, and DifferentLengthException
/// when the two sets differ in loci. Memory stays at one block of counts per thread.
std::vector<CandidateMatch> findBestCandidates(const HomozygoteRows& offspring, const HomozygoteRows& candidates,
                                               const std::vector<std::vector<std::int64_t>>& excluded,
                                               std::int64_t minInformative, unsigned threads = 0);

}  // namespace quillmarpython
