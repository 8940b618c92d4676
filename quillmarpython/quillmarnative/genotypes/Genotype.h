#pragma once
// Per-locus genotype vector of one animal over a run of consecutive markers.
//
// Codes: 0, 1, 2 (copies of the second allele) and 9 (missing). Each locus is two
// bits, one in `homo` and one in `additional`:
//     code 0 -> (1, 0)   code 1 -> (0, 0)   code 2 -> (1, 1)   missing -> (0, 1)
// Writing any other value stores missing. Whole-vector operations are bitset
// expressions over 64 loci per word followed by a population count.
//
// Indexes: a local index counts from 0 at the first locus held; the global index
// is startPosition + local index. Errors are thrown as pointers (Exceptions.h).
#include <cstdint>
#include <string>
#include <vector>

#include <quillmarnative/bits/Bitset.h>

namespace quillmarpython {

class Haplotype;

class Genotype {
public:
    Bitset homo;        ///< set for the homozygous codes 0 and 2
    Bitset additional;  ///< set for code 2 and for missing
    int startPosition;  ///< global index of the first locus

    /// One locus per code, written with setGenotype in order.
    Genotype(std::vector<int> codes, int startPosition);
    /// `length` loci all holding `fill` (9 gives an all-missing genotype); startPosition 0.
    Genotype(std::uint64_t length, std::uint32_t fill);
    /// Takes the two bitsets as they are (callers pass equal sizes).
    Genotype(Bitset homo, Bitset additional, int startPosition);
    /// The genotype implied by two haplotypes: 0+0 -> 0, 1+1 -> 2, 0+1 -> 1, a missing
    /// allele (missing bit set) -> 9. The haplotypes' start positions play no part.
    /// Throws DifferentLengthException when their lengths differ.
    Genotype(const Haplotype* h1, const Haplotype* h2, int startPosition);

    /// Number of loci.
    int getLength() const;
    /// Codes of all loci in order (0, 1, 2 or 9).
    std::vector<int> toIntArray() const;
    /// Codes separated by single blanks; "" for a zero-length genotype.
    std::string toString() const;

    /// Code at a local index. Throws OutOfRangeException outside 0..length-1.
    int getGenotype(int index) const;
    /// Stores `code` at a local index (any value outside 0, 1, 2 stores missing).
    /// Throws OutOfRangeException outside 0..length-1.
    void setGenotype(int index, int code);
    /// getGenotype(index) == 9. Throws OutOfRangeException outside 0..length-1.
    bool isMissing(int index) const;

    // --- counting and comparison ---------------------------------------------
    int countMissing() const;
    int countNotMissing() const;
    /// Share of loci missing, a fraction from 0 to 1; 0 for a zero-length genotype
    /// (nothing is missing from it).
    float percentageMissing() const;
    /// Number of heterozygous loci (code 1).
    int numHet() const;
    /// Loci whose codes differ, 9 counting as a code of its own.
    /// Throws DifferentLengthException when the lengths differ.
    int countNotEqual(const Genotype* other) const;
    /// Loci where neither genotype is missing and the codes differ.
    /// Throws DifferentLengthException when the lengths differ.
    int countNotEqualExcludeMissing(const Genotype* other) const;
    /// Loci where one genotype is 0 and the other 2.
    /// Throws DifferentLengthException when the lengths differ.
    int countMismatches(const Genotype* other) const;
    /// Same startPosition, same length and same raw bits.
    bool checkEqual(const Genotype* other) const;

    // --- sub-ranges ------------------------------------------------------------
    /// New genotype (owned by the caller) of local loci start..end-1, startPosition
    /// this->startPosition + start. Throws OutOfRangeException unless
    /// 0 <= start <= end <= length.
    Genotype* getSubsetGenotype(int start, int end) const;
    /// startPosition <= globalIndex <= getEnd().
    bool containsIndex(int globalIndex) const;
    /// Global index of the last locus held: startPosition + length - 1.
    int getEnd() const;

    // --- derivations with haplotypes --------------------------------------------
    /// New haplotype (owned by the caller, startPosition 0, weight 0) holding at each
    /// locus the allele that with h's allele makes up this genotype. Missing where h
    /// or the genotype is missing, and where h's allele contradicts a homozygous code
    /// (known 0 against 2, known 1 against 0). Throws DifferentLengthException.
    Haplotype* complement(const Haplotype* h) const;
    /// True when h carries a known 1 where this is 0, or a known 0 where this is 2, at
    /// no more than `threshold` loci. Throws DifferentLengthException.
    bool isHaplotypeCompatible(const Haplotype* h, int threshold) const;
    /// Every missing locus takes other's code. Throws DifferentLengthException (and
    /// changes nothing) when the lengths differ.
    void setFromOtherIfMissing(const Genotype* other);
    /// Every missing locus takes the code implied by h1 and h2.
    /// Throws DifferentLengthException when any of the three lengths differ.
    void setFromHaplotypesIfMissing(const Haplotype* h1, const Haplotype* h2);
};

}  // namespace quillmarpython
