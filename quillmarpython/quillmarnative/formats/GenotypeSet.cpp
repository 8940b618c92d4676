/*
 * Builds genotype sets from text files or from a pedigree, keeps their calls aligned with the
 * marker map, and hands genotypes back to a pedigree. Ids and genotypes are parallel vectors, and
 * bit j of a genotype belongs to marker j, so a reordering has to apply to map and calls together.
 * Genotypes travel as shared pointers between set and pedigree.
 */
#include <quillmarnative/formats/GenotypeSet.h>

#include <iterator>

#include <quillmarnative/Exceptions.h>

namespace quillmarpython {

namespace {

// bits[order[i]] moved to position i.
Bitset permutedBits(const Bitset& bits, const std::vector<std::size_t>& order) {
    std::vector<std::uint64_t> source = blocksOf(bits);
    std::vector<std::uint64_t> target(source.size(), 0);
    // With order {2, 0, 1}, bit 2 lands at position 0, bit 0 at 1 and bit 1 at 2.
    for (std::size_t i = 0; i < order.size(); ++i) {
        std::uint64_t bit = (source[order[i] / 64] >> (order[i] % 64)) & 1u;
        target[i / 64] |= bit << (i % 64);
    }
    Bitset result(target.begin(), target.end());
    // Whole words were copied, so the length is cut back, for example from 128 bits to 70.
    result.resize(bits.size());
    return result;
}

}  // namespace

void GenotypeSet::sortByMap() {
    if (map.isSorted()) return;
    std::vector<std::size_t> order = map.sortOrder();
    // The order indexes every marker of the map, so a shorter genotype must be refused before its
    // words are read.
    requireMapLength();
    for (auto& genotype : genotypes) {
        // Builds new objects instead of editing in place, so other holders of the old pointers
        // still see the old order.
        genotype = std::make_shared<Genotype>(permutedBits(genotype->homo, order),
                                              permutedBits(genotype->additional, order), 0);
    }
    // Comes last, because the order was computed from the unsorted map and applies to it just
    // once.
    map = map.permuted(order);
}

void GenotypeSet::requireMapLength() const {
    for (std::size_t i = 0; i < genotypes.size(); ++i) {
        if (genotypes[i]->homo.size() != map.size()) {
            throw new FileFormatException(source, 0,
                                          "sample '" + ids[i] + "' has " + std::to_string(genotypes[i]->homo.size()) +
                                              " genotype codes but the marker map has " + std::to_string(map.size()) +
                                              " markers");
        }
    }
}

GenotypeSet readTextGenotypes(const std::string& genotypesPath, const std::string& mapPath) {
    GenotypeSet set;
    set.source = genotypesPath;
    set.map = MarkerMap::read(mapPath);
    for (auto& [id, genotype] : readGenotypeRecords(genotypesPath)) {
        set.ids.push_back(std::move(id));
        set.genotypes.push_back(std::move(genotype));
    }
    set.requireMapLength();
    return set;
}

GenotypeSet genotypesOf(const Pedigree& pedigree, const MarkerMap& map) {
    GenotypeSet set;
    set.source = "the pedigree's genotypes";
    set.map = map;
    for (const auto& [id, individual] : pedigree.individuals) {
        // Animals without a call are skipped before the length test, so an all-missing genotype of
        // another length raises no error.
        if (!individual->genotype || individual->genotype->countNotMissing() == 0) continue;
        if (static_cast<std::size_t>(individual->genotype->getLength()) != map.size()) {
            throw new DifferentLengthException();
        }
        set.ids.push_back(id);
        set.genotypes.push_back(individual->genotype);
    }
    return set;
}

std::vector<std::string> attachGenotypes(Pedigree& pedigree, const GenotypeSet& set, bool initAll) {
    std::vector<std::string> unknown;
    for (std::size_t i = 0; i < set.ids.size(); ++i) {
        // The unknown-parent id is never looked up and is returned as unknown. If an id occurs
        // twice in the set, the later genotype wins.
        Individual* individual = set.ids[i] == NOPARENT ? nullptr : pedigree[set.ids[i]];
        if (individual == nullptr) {
            unknown.push_back(set.ids[i]);
        } else {
            individual->genotype = set.genotypes[i];
        }
    }
    if (initAll) {
        for (auto& [id, individual] : pedigree.individuals) {
            // Runs after the set is attached, so it fills just the gaps: an animal that already
            // holds a genotype, from this set or from before, keeps it.
            if (!individual->genotype) {
                individual->genotype = std::make_shared<Genotype>(static_cast<std::uint64_t>(set.map.size()), 9u);
            }
            individual->initPhase(0);
        }
    }
    return unknown;
}

}  // namespace quillmarpython
