#pragma once
// The loci of a genotype holding a given code, as bitsets (see the layout in
// Genotype.h: code 0 -> (1, 0), 1 -> (0, 0), 2 -> (1, 1), missing -> (0, 1)).
#include <quillmarnative/bits/Bitset.h>
#include <quillmarnative/genotypes/Genotype.h>

namespace quillmarpython::loci {

/// Loci holding code 0.
inline Bitset codeZero(const Genotype& g) {
    Bitset bits = g.homo;
    bits -= g.additional;
    return bits;
}

/// Loci holding code 2.
inline Bitset codeTwo(const Genotype& g) {
    Bitset bits = g.homo;
    bits &= g.additional;
    return bits;
}

/// Loci holding code 1.
inline Bitset heterozygous(const Genotype& g) {
    Bitset bits = g.homo;
    bits |= g.additional;
    bits.flip();
    return bits;
}

/// Loci holding a call (0, 1 or 2).
inline Bitset called(const Genotype& g) {
    Bitset bits = g.additional;
    bits.flip();
    bits |= g.homo;
    return bits;
}

/// Loci holding no call.
inline Bitset missing(const Genotype& g) {
    Bitset bits = g.additional;
    bits -= g.homo;
    return bits;
}

}  // namespace quillmarpython::loci
