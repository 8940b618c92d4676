#pragma once
// Per-locus allele vector (one gamete) of one animal over a run of consecutive markers.
//
// Codes: 0 and 1 (the alleles) and 9 (missing). Each locus is two bits, one in
// `phase` and one in `missing`:
//     0 -> (0, 0)   1 -> (1, 0)   9 -> (0, 1)   any other value -> (1, 1)
// A locus reads 9 whenever its missing bit is set. countMissing/countNotMissing
// count only the pattern (0, 1) written by 9; the comparisons and derivations treat
// every locus with the missing bit set as missing.
//
// Indexes: local from 0; global = startPosition + local. Errors are thrown as
// pointers (Exceptions.h).
#include <cstdint>
#include <string>
#include <vector>

#include <quillmarnative/bits/Bitset.h>
#include <quillmarnative/genotypes/IntersectCompare.h>

namespace quillmarpython {

class Genotype;

class Haplotype {
public:
    Bitset phase;                 ///< the allele bit
    Bitset missing;               ///< set where the allele is missing
    std::uint32_t startPosition;  ///< global index of the first locus
    int weight;                   ///< vote weight in the haplotype-library fill-in

    /// One locus per code, written with setPhase in order.
    Haplotype(std::vector<int> codes, int startPosition, int weight);
    /// `length` loci all holding `fill` (9 gives an all-missing haplotype).
    Haplotype(std::uint64_t length, std::uint32_t fill, int startPosition, int weight);
    /// Takes the two bitsets as they are (callers pass equal sizes).
    Haplotype(Bitset phase, Bitset missing, int startPosition, int weight);

    /// Number of loci.
    int getLength() const;
    /// Codes of all loci in order (0, 1 or 9).
    std::vector<int> toIntArray() const;
    /// Codes separated by single blanks; "" for a zero-length haplotype.
    std::string toString() const;

    /// Value at a local index (0, 1 or 9). Throws OutOfRangeException outside 0..length-1.
    int getPhase(int index) const;
    /// Stores `value` at a local index. Throws OutOfRangeException outside 0..length-1.
    void setPhase(int index, int value);
    /// getPhase(globalIndex - startPosition). Throws OutOfRangeException when not held.
    int getPhaseWithGlobalIndex(int globalIndex) const;

    // --- counting and comparison ---------------------------------------------
    /// Loci stored with the pattern written by 9.
    int countMissing() const;
    int countNotMissing() const;
    /// countMissing() / length, a fraction from 0 to 1; 0 for a zero-length haplotype.
    float percentageMissing() const;
    /// Loci where neither missing bit is set and the alleles differ.
    /// Throws DifferentLengthException when the lengths differ.
    int countNotEqualExcludeMissing(const Haplotype* other) const;
    /// Same startPosition, same length and same raw bits.
    bool checkEqual(const Haplotype* other) const;
    /// New record (owned by the caller) comparing the two haplotypes on the global
    /// loci both cover. Ranges that do not overlap give an all-zero record.
    IntersectCompare* compareHapsOnIntersect(const Haplotype* other) const;

    // --- sub-ranges ------------------------------------------------------------
    /// New haplotype (owned by the caller, weight 0) of local loci start..end-1,
    /// startPosition this->startPosition + start. Throws OutOfRangeException unless
    /// 0 <= start <= end <= length.
    Haplotype* getSubsetHaplotype(int start, int end) const;
    /// getSubsetHaplotype(globalStart - startPosition, globalEnd - startPosition).
    Haplotype* getSubsetHaplotypeGlobal(int globalStart, int globalEnd) const;
    /// startPosition <= globalIndex < startPosition + length (never for a negative index).
    bool containsIndex(int globalIndex) const;

    // --- derivations -------------------------------------------------------------
    /// Every missing locus takes other's two bits. Throws DifferentLengthException.
    void setFromOtherIfMissing(const Haplotype* other);
    /// Every missing locus where g is homozygous takes its allele (0 -> 0, 2 -> 1).
    /// Throws DifferentLengthException.
    void setFromGenotypeIfMissing(const Genotype* g);
};

}  // namespace quillmarpython
