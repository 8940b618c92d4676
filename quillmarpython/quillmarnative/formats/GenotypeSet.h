#pragma once
// Genotypes of a set of samples over one marker map, as a reader delivers them
// before they join a pedigree: a sample id, its genotype (codes count copies of the
// map's allele2) and, from a .fam, its recorded parents and sex.
// Errors are thrown as pointers (Exceptions.h).
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <quillmarnative/genotypes/Genotype.h>
#include <quillmarnative/formats/MarkerMap.h>
#include <quillmarnative/pedigree/Pedigree.h>

namespace quillmarpython {

struct GenotypeSet {
    std::string source;  ///< file named in messages
    std::vector<std::string> ids;
    std::vector<std::shared_ptr<Genotype>> genotypes;  ///< one per id, map.size() loci each
    MarkerMap map;
    std::vector<std::string> sires;  ///< from a .fam ("0" unknown); empty otherwise
    std::vector<std::string> dams;
    std::vector<int> sexes;          ///< 0 unknown, 1 male, 2 female
    std::vector<std::string> families;  ///< a .fam's FIDs; empty otherwise
    long long multiallelicSkipped = 0;  ///< VCF sites with more than two alleles left out

    /// Puts the markers into map order, moving every sample's calls with them.
    /// Nothing moves when the map is already in order.
    void sortByMap();
    /// Throws FileFormatException naming `source` and the sample when a genotype
    /// holds another number of codes than the map has markers.
    void requireMapLength() const;
};

/// The records of a text genotype file ("id c1 c2 ..."), in file order, with the
/// line rules and errors of Pedigree::addGenotypeInfoFromFile read strictly
/// (whole-integer codes, one code count, one line per id, at least one code).
std::vector<std::pair<std::string, std::shared_ptr<Genotype>>> readGenotypeRecords(const std::string& path);

/// A text genotype file with its map file (any layout MarkerMap::read takes).
/// Throws FileFormatException when a line's code count differs from the map.
GenotypeSet readTextGenotypes(const std::string& genotypesPath, const std::string& mapPath);

/// The genotypes the pedigree's animals hold over `map`: every animal with at least one
/// call, in id order. Throws DifferentLengthException when one holds another number of
/// loci than the map.
GenotypeSet genotypesOf(const Pedigree& pedigree, const MarkerMap& map);

/// Gives every pedigree animal named in `set` its genotype (shared, not copied).
/// With initAll, every other animal gets an all-missing genotype of the map's length
/// and every animal without haplotypes two all-missing ones. Returns the sample ids
/// the pedigree does not hold, in set order; nothing else changes for them.
std::vector<std::string> attachGenotypes(Pedigree& pedigree, const GenotypeSet& set, bool initAll);

}  // namespace quillmarpython
