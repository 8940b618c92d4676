/*
 * Holds one haplotype's alleles in a phase and a missing bitset and works on them with set
 * operations. A set missing bit makes a locus read as 9 whatever its phase bit says, so allele
 * comparisons and fill-ins mask phase with missing. Methods given global indexes subtract the
 * unsigned start position in 64 bits, and compareHapsOnIntersect uses the start positions to align
 * two haplotypes; the fill-ins and countNotEqualExcludeMissing pair loci by local index and need
 * equal lengths.
 */
#include <quillmarnative/genotypes/Haplotype.h>

#include <algorithm>
#include <utility>

#include <quillmarnative/bits/BitPairs.h>
#include <quillmarnative/Exceptions.h>
#include <quillmarnative/genotypes/Genotype.h>
#include <quillmarnative/bits/Popcount.h>

namespace quillmarpython {

namespace {

using namespace bitpairs;

// 9 is the missing pattern (0, 1); any other value outside 0 and 1 is stored as (1, 1).
BitPair encode(long long value) {
    switch (value) {
        case 0: return {false, false};
        case 1: return {true, false};
        case 9: return {false, true};
        default: return {true, true};
    }
}

// Missing is tested first, so (0, 1) and (1, 1) both read as 9: a locus set to 5 reads back as 9
// while its phase bit stays set.
int decode(bool phase, bool missing) {
    if (missing) {
        return 9;
    }
    return phase ? 1 : 0;
}

// One past the global index of the last locus held, without 32-bit overflow.
std::uint64_t globalEnd(const Haplotype& h) {
    return std::uint64_t(h.startPosition) + h.phase.size();
}

}  // namespace

Haplotype::Haplotype(std::vector<int> codes, int startPosition, int weight)
    : startPosition(static_cast<std::uint32_t>(startPosition)), weight(weight) {
    packCodes(codes, encode, phase, missing);
}

Haplotype::Haplotype(std::uint64_t length, std::uint32_t fill, int startPosition, int weight)
    : startPosition(static_cast<std::uint32_t>(startPosition)), weight(weight) {
    const BitPair bits = encode(fill);
    phase = filled(length, bits.first);
    missing = filled(length, bits.second);
}

Haplotype::Haplotype(Bitset phase, Bitset missing, int startPosition, int weight)
    : phase(std::move(phase)),
      missing(std::move(missing)),
      startPosition(static_cast<std::uint32_t>(startPosition)),
      weight(weight) {}

int Haplotype::getLength() const {
    return static_cast<int>(phase.size());
}

std::vector<int> Haplotype::toIntArray() const {
    std::vector<int> codes(phase.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
        codes[i] = decode(phase[i], missing[i]);
    }
    return codes;
}

std::string Haplotype::toString() const {
    return joinCodes(toIntArray());
}

int Haplotype::getPhase(int index) const {
    if (index < 0 || index >= getLength()) {
        throw new OutOfRangeException();
    }
    return decode(phase[index], missing[index]);
}

void Haplotype::setPhase(int index, int value) {
    if (index < 0 || index >= getLength()) {
        throw new OutOfRangeException();
    }
    const BitPair bits = encode(value);
    phase[index] = bits.first;
    missing[index] = bits.second;
}

int Haplotype::getPhaseWithGlobalIndex(int globalIndex) const {
    // In 64 bits an index before the first locus comes out negative instead of wrapping around.
    // With start position 100, global 103 is local 3, and 99 is -1 and throws.
    const long long local = static_cast<long long>(globalIndex) - startPosition;
    if (local < 0 || local >= getLength()) {
        throw new OutOfRangeException();
    }
    return getPhase(static_cast<int>(local));
}

int Haplotype::countMissing() const {
    return static_cast<int>(popcount::count(missing - phase));
}

int Haplotype::countNotMissing() const {
    return getLength() - countMissing();
}

float Haplotype::percentageMissing() const {
    if (getLength() == 0) {
        return 0.0f;
    }
    return static_cast<float>(countMissing()) / static_cast<float>(getLength());
}

int Haplotype::countNotEqualExcludeMissing(const Haplotype* other) const {
    requireSameLength(getLength(), other->getLength());
    // Dropping loci with either missing bit also drops those stored as (1, 1), whose phase bit is
    // not a known allele.
    return static_cast<int>(popcount::count((phase ^ other->phase) - (missing | other->missing)));
}

bool Haplotype::checkEqual(const Haplotype* other) const {
    // Raw bits are compared, so (0, 1) and (1, 1) at the same locus make haplotypes unequal
    // although both read as 9. Weight plays no part.
    return startPosition == other->startPosition && getLength() == other->getLength() && phase == other->phase &&
           missing == other->missing;
}

// Loci 10..14 holding 0 1 1 0 9 against a haplotype from 12 holding 1 1 0 share 12..14, that is 1
// 0 9 against 1 1 0: total 3, both known 2, matching 1, differing 1. The caller owns the result.
IntersectCompare* Haplotype::compareHapsOnIntersect(const Haplotype* other) const {
    const std::uint64_t begin = std::max(startPosition, other->startPosition);
    const std::uint64_t end = std::min(globalEnd(*this), globalEnd(*other));
    // Ranges that merely touch and zero-length haplotypes end here too. The test has to precede
    // the subtraction below, which is unsigned and would wrap around for disjoint ranges.
    if (end <= begin) {
        return new IntersectCompare(0, 0, 0, 0);
    }
    const std::size_t total = end - begin;
    // Since begin is the larger of the two starts, neither slice offset can drop below zero.
    const Bitset phase1 = slice(phase, begin - startPosition, total);
    const Bitset phase2 = slice(other->phase, begin - other->startPosition, total);
    const Bitset bothKnown = ~(slice(missing, begin - startPosition, total) |
                               slice(other->missing, begin - other->startPosition, total));
    const int nonMissing = static_cast<int>(popcount::count(bothKnown));
    const int matching = static_cast<int>(popcount::count(bothKnown - (phase1 ^ phase2)));
    return new IntersectCompare(matching, static_cast<int>(total), nonMissing, nonMissing - matching);
}

Haplotype* Haplotype::getSubsetHaplotype(int start, int end) const {
    if (start < 0 || end < start || end > getLength()) {
        throw new OutOfRangeException();
    }
    const std::size_t length = static_cast<std::size_t>(end - start);
    const std::size_t from = static_cast<std::size_t>(start);
    // The subset gets weight 0, not this haplotype's weight, and its start moves along so that
    // global indexes still name the same loci.
    return new Haplotype(slice(phase, from, length), slice(missing, from, length),
                         static_cast<int>(startPosition + static_cast<std::uint32_t>(start)), 0);
}

// In this method globalEnd is the parameter, one past the last global index wanted, and hides the
// helper function of that name.
Haplotype* Haplotype::getSubsetHaplotypeGlobal(int globalStart, int globalEnd) const {
    const long long start = static_cast<long long>(globalStart) - startPosition;
    const long long end = static_cast<long long>(globalEnd) - startPosition;
    // Checked before narrowing to int, which could otherwise bring a value far out of range back
    // into it.
    if (start < 0 || end < start || end > getLength()) {
        throw new OutOfRangeException();
    }
    return getSubsetHaplotype(static_cast<int>(start), static_cast<int>(end));
}

bool Haplotype::containsIndex(int globalIndex) const {
    // Negative indexes are turned away first, because cast to unsigned -1 would become 4294967295
    // and pass the comparison with the start.
    return globalIndex >= 0 && static_cast<std::uint32_t>(globalIndex) >= startPosition &&
           static_cast<std::uint64_t>(globalIndex) < globalEnd(*this);
}

void Haplotype::setFromOtherIfMissing(const Haplotype* other) {
    requireSameLength(getLength(), other->getLength());
    // The old phase bit is cleared at missing loci, or one stored as (1, 1) would keep its 1 when
    // filled with 0. This must run before missing is updated, as it marks the loci to fill.
    phase = (phase - missing) | (missing & other->phase);
    missing &= other->missing;
}

void Haplotype::setFromGenotypeIfMissing(const Genotype* g) {
    requireSameLength(getLength(), g->getLength());
    // Only a homozygous code names the allele: 0 gives 0, 2 gives 1.
    phase = (phase - missing) | (missing & g->homo & g->additional);
    // Codes 1 and 9 have homo clear and leave the locus missing. Haplotype 9 9 9 1 with genotype 2
    // 0 1 0 becomes 1 0 9 1; the known 1 stays even against code 0.
    missing -= g->homo;
}

}  // namespace quillmarpython
