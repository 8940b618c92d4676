/*
 * Keeps genotype codes as two parallel bitsets, so that questions about a whole vector become
 * bitwise expressions and a population count. Single codes go in through encode and come out
 * through decode. The counting comparisons match loci by local index, ignore start positions and
 * throw on unequal lengths, whereas checkEqual returns false for these. The fill-in methods
 * overwrite missing loci in place and leave called ones as they are.
 */
#include <quillmarnative/genotypes/Genotype.h>

#include <algorithm>
#include <utility>

#include <quillmarnative/bits/BitPairs.h>
#include <quillmarnative/Exceptions.h>
#include <quillmarnative/genotypes/GenotypeLoci.h>
#include <quillmarnative/genotypes/Haplotype.h>
#include <quillmarnative/bits/Popcount.h>

namespace quillmarpython {

namespace {

using namespace bitpairs;

// Every value outside 0, 1 and 2 is stored as missing.
BitPair encode(long long code) {
    switch (code) {
        case 0: return {true, false};
        case 1: return {false, false};
        case 2: return {true, true};
        default: return {false, true};
    }
}

int decode(bool homo, bool additional) {
    if (homo) {
        return additional ? 2 : 0;
    }
    return additional ? 9 : 1;
}

// Known alleles of h that a homozygous code rules out: 1 against 0, 0 against 2.
Bitset contradictions(const Genotype& g, const Haplotype& h) {
    // A homozygous code's additional bit equals the allele it carries twice, so the XOR is set
    // where h's allele differs: code 2 against a known 0 gives 1 & (0 ^ 1) = 1.
    return (g.homo & (h.phase ^ g.additional)) - h.missing;
}

}  // namespace

Genotype::Genotype(std::vector<int> codes, int startPosition) : startPosition(startPosition) {
    packCodes(codes, encode, homo, additional);
}

Genotype::Genotype(std::uint64_t length, std::uint32_t fill) : startPosition(0) {
    const BitPair bits = encode(fill);
    homo = filled(length, bits.first);
    additional = filled(length, bits.second);
}

Genotype::Genotype(Bitset homo, Bitset additional, int startPosition)
    : homo(std::move(homo)), additional(std::move(additional)), startPosition(startPosition) {}

Genotype::Genotype(const Haplotype* h1, const Haplotype* h2, int startPosition) : startPosition(startPosition) {
    requireSameLength(h1->getLength(), h2->getLength());
    const Bitset bothKnown = ~(h1->missing | h2->missing);
    // Known alleles that agree XOR to 0 and make the locus homozygous; 0 with 1 leaves both bits
    // clear, the pair for code 1.
    homo = bothKnown & ~(h1->phase ^ h2->phase);
    // A missing allele has to set additional while bothKnown holds homo at 0, which together form
    // the missing pair (0, 1).
    additional = (bothKnown & h1->phase & h2->phase) | h1->missing | h2->missing;
}

int Genotype::getLength() const {
    return static_cast<int>(homo.size());
}

std::vector<int> Genotype::toIntArray() const {
    std::vector<int> codes(homo.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
        codes[i] = decode(homo[i], additional[i]);
    }
    return codes;
}

std::string Genotype::toString() const {
    return joinCodes(toIntArray());
}

int Genotype::getGenotype(int index) const {
    if (index < 0 || index >= getLength()) {
        throw new OutOfRangeException();
    }
    return decode(homo[index], additional[index]);
}

void Genotype::setGenotype(int index, int code) {
    if (index < 0 || index >= getLength()) {
        throw new OutOfRangeException();
    }
    const BitPair bits = encode(code);
    homo[index] = bits.first;
    additional[index] = bits.second;
}

bool Genotype::isMissing(int index) const {
    return getGenotype(index) == 9;
}

int Genotype::countMissing() const {
    return static_cast<int>(popcount::count(loci::missing(*this)));
}

int Genotype::countNotMissing() const {
    return getLength() - countMissing();
}

float Genotype::percentageMissing() const {
    // Without this, an empty genotype would divide 0 by 0 and return NaN.
    if (getLength() == 0) {
        return 0.0f;
    }
    return static_cast<float>(countMissing()) / static_cast<float>(getLength());
}

int Genotype::numHet() const {
    // Code 1 is the one pair with both bits clear, so missing loci drop out through their
    // additional bit.
    return static_cast<int>(popcount::count(~(homo | additional)));
}

int Genotype::countNotEqual(const Genotype* other) const {
    requireSameLength(getLength(), other->getLength());
    return static_cast<int>(popcount::count((homo ^ other->homo) | (additional ^ other->additional)));
}

int Genotype::countNotEqualExcludeMissing(const Genotype* other) const {
    requireSameLength(getLength(), other->getLength());
    const Bitset differ = (homo ^ other->homo) | (additional ^ other->additional);
    // A locus is called when homo is set or additional is clear. Codes 0 1 9 2 against 2 1 0 9
    // differ at three loci, but only the first is called on both sides, so the count is 1.
    const Bitset bothKnown = (homo | ~additional) & (other->homo | ~other->additional);
    return static_cast<int>(popcount::count(differ & bothKnown));
}

int Genotype::countMismatches(const Genotype* other) const {
    requireSameLength(getLength(), other->getLength());
    // Missing loci need no mask of their own because their homo bit is 0.
    return static_cast<int>(popcount::count(homo & other->homo & (additional ^ other->additional)));
}

bool Genotype::checkEqual(const Genotype* other) const {
    return startPosition == other->startPosition && getLength() == other->getLength() && homo == other->homo &&
           additional == other->additional;
}

Genotype* Genotype::getSubsetGenotype(int start, int end) const {
    if (start < 0 || end < start || end > getLength()) {
        throw new OutOfRangeException();
    }
    const std::size_t from = static_cast<std::size_t>(start);
    const std::size_t length = static_cast<std::size_t>(end - start);
    // The shifted start keeps global indexes on the same loci: a subset from local 3 of a genotype
    // starting at 100 starts at 103. Equal start and end give a zero-length genotype.
    return new Genotype(slice(homo, from, length), slice(additional, from, length), startPosition + start);
}

bool Genotype::containsIndex(int globalIndex) const {
    // The sum is widened so that a start position near the int limit cannot overflow. A
    // zero-length genotype ends one before its start and so contains no index.
    return globalIndex >= startPosition && globalIndex <= static_cast<long long>(startPosition) + getLength() - 1;
}

int Genotype::getEnd() const {
    return startPosition + getLength() - 1;
}

// Codes 2, 0, 1, 1 with h holding 1, 1, 0, 1 give 1, missing, 1, 0; the second locus is a
// contradiction.
Haplotype* Genotype::complement(const Haplotype* h) const {
    requireSameLength(getLength(), h->getLength());
    // A contradicted locus has no allele that makes up the genotype, so it stays missing.
    Bitset resultMissing = h->missing | loci::missing(*this) | contradictions(*this, *h);
    // Homozygous: the same allele again; heterozygous: the other one.
    const Bitset allele = (homo & additional) | ~(homo | h->phase);
    // Where h is missing the result keeps h's bits, so a locus stored as (1, 1) stays (1, 1).
    Bitset resultPhase = (h->phase & h->missing) | (allele - resultMissing);
    return new Haplotype(std::move(resultPhase), std::move(resultMissing), 0, 0);
}

bool Genotype::isHaplotypeCompatible(const Haplotype* h, int threshold) const {
    requireSameLength(getLength(), h->getLength());
    // The cast to a signed type keeps a negative threshold negative, so it rejects every haplotype
    // instead of turning into a huge unsigned limit.
    return static_cast<long long>(popcount::count(contradictions(*this, *h))) <= threshold;
}

void Genotype::setFromOtherIfMissing(const Genotype* other) {
    requireSameLength(getLength(), other->getLength());
    // Taken before homo changes, because a locus filled with a homozygous code would no longer
    // show up as missing when additional is updated.
    const Bitset missingHere = loci::missing(*this);
    homo |= missingHere & other->homo;
    // OR was enough for homo, which is 0 at a missing locus, but additional is 1 there and must be
    // cleared first. Filling in code 0 turns (0, 1) into (1, 0).
    additional = (additional - missingHere) | (missingHere & other->additional);
}

void Genotype::setFromHaplotypesIfMissing(const Haplotype* h1, const Haplotype* h2) {
    // A locus where either haplotype is missing comes out as 9 here and so stays missing. Both
    // length checks, in this constructor and in the next call, run before any bit changes.
    const Genotype implied(h1, h2, 0);
    setFromOtherIfMissing(&implied);
}

}  // namespace quillmarpython
