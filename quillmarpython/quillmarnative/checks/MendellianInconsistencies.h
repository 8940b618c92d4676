#pragma once
// Per-locus Mendelian classification of one trio (offspring, sire, dam).
#include <memory>

#include <quillmarnative/bits/Bitset.h>
#include <quillmarnative/genotypes/Genotype.h>

namespace quillmarpython {

class MendellianInconsistencies {
public:
    Bitset maternalInconsistent;    ///< offspring and dam inconsistent
    Bitset paternalInconsistent;    ///< offspring and sire inconsistent
    Bitset individualInconsistent;  ///< paternalInconsistent | maternalInconsistent
    Bitset paternalConsistent;      ///< offspring and sire known, not paternally inconsistent
    Bitset maternalConsistent;      ///< offspring and dam known, not maternally inconsistent
    Bitset individualConsistent;    ///< all three known, not individually inconsistent

    /// Reads the three genotypes, keeps no reference. Throws DifferentLengthException
    /// when their lengths differ.
    MendellianInconsistencies(const Genotype* offspring, const Genotype* sire, const Genotype* dam);
};

}  // namespace quillmarpython
