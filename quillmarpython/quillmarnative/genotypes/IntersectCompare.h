#pragma once
#include <cstdint>

namespace quillmarpython {

/// How two haplotypes agree on the loci both cover (Haplotype::compareHapsOnIntersect).
/// Plain record; field order is part of the interface.
class IntersectCompare {
public:
    IntersectCompare(std::int32_t matching, std::int32_t total, std::int32_t nonMissing, std::int32_t nonMatching)
        : matching(matching), total(total), nonMissing(nonMissing), nonMatching(nonMatching) {}

    std::int32_t matching;     ///< both known, same allele
    std::int32_t total;        ///< loci in the overlap
    std::int32_t nonMissing;   ///< neither missing
    std::int32_t nonMatching;  ///< nonMissing - matching
};

}  // namespace quillmarpython
