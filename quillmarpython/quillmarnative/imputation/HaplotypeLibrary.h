#pragma once
// An ordered sequence of weighted haplotypes (a phasing reference) for the
// haplotype-library fill-in. Each haplotype may cover only a stretch of the map.
#include <cstddef>
#include <memory>
#include <vector>

#include <quillmarnative/genotypes/Haplotype.h>

namespace quillmarpython {

class HaplotypeLibrary {
public:
    std::vector<std::shared_ptr<Haplotype>> haplotypes;

    void addHaplotype(std::shared_ptr<Haplotype> haplotype) { haplotypes.push_back(std::move(haplotype)); }
    std::size_t size() const { return haplotypes.size(); }
};

}  // namespace quillmarpython
