#pragma once
// Marker and animal quality control over the genotyped animals of a pedigree: call
// rates, allele frequencies, Mendelian errors over all trios and a Hardy-Weinberg
// exact test on the founders.
//
// An animal counts as genotyped when it holds a genotype with at least one called
// locus (an all-missing placeholder genotype does not count). A trio is an offspring
// whose linked sire and dam are genotyped, as is the offspring. A Mendelian error is a
// locus in MendellianInconsistencies::individualInconsistent of a trio (a parent and the
// offspring homozygous for different alleles, or both parents homozygous for one allele
// and the offspring heterozygous): the same errors, counted per marker and per animal,
// as `plink --mendel` without duos. Per-locus counts are kept bit-sliced (BitCounter),
// so each animal adds a few word operations per 64 loci.
//
// When chips of different marker sets were merged, each animal was typed only at the
// loci of its chip (its panel): the counts then say, per locus, how many genotyped
// animals and how many trios were typed there, and per animal how many loci its chip
// has, so that call rates count each figure on its own chip.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <quillmarnative/bits/Bitset.h>
#include <quillmarnative/pedigree/Pedigree.h>

namespace quillmarpython {

/// The loci each animal was typed at. `panels[p]` is the set of loci of panel p (a chip,
/// or the union of the chips of an animal typed on several), as long as the genotypes;
/// `panelOf` gives an animal's panel. An animal not named was typed at every locus.
struct ChipPanels {
    std::vector<Bitset> panels;
    std::unordered_map<std::string, std::size_t> panelOf;
};

/// Per-marker counts, one entry per locus.
struct MarkerQcTable {
    std::vector<std::int64_t> called;         ///< genotyped animals called at the locus
    std::vector<std::int64_t> secondAlleles;  ///< copies of the second allele among them
    std::vector<std::int64_t> mendelErrors;   ///< trios with a Mendelian error at the locus
    std::vector<std::int64_t> founderHom0;    ///< genotyped founders with code 0
    std::vector<std::int64_t> founderHet;     ///< genotyped founders with code 1
    std::vector<std::int64_t> founderHom2;    ///< genotyped founders with code 2
    std::vector<double> hardyWeinbergP;       ///< exact test on the founders' counts
    std::vector<std::int64_t> typed;          ///< genotyped animals whose panel carries the locus
    std::vector<std::int64_t> triosTyped;     ///< trios whose three panels carry the locus
    /// Per panel, and last for the animals typed at every locus: genotyped animals, and
    /// per locus those called there.
    std::vector<std::int64_t> panelAnimals;
    std::vector<std::vector<std::int64_t>> panelCalled;
    std::int64_t animals = 0;                 ///< genotyped animals
    std::int64_t trios = 0;                   ///< trios checked
    std::int64_t founders = 0;                ///< genotyped founders
};

/// Per-animal counts.
struct AnimalQcRow {
    std::string id;
    bool genotyped = false;
    std::int64_t panel = -1;        ///< its panel in ChipPanels, -1 for every locus
    std::int64_t loci = 0;          ///< loci of its panel within its genotype (0 without one)
    std::int64_t called = 0;        ///< called loci of its panel
    std::int64_t heterozygous = 0;  ///< loci with code 1
    /// Mendelian errors it takes part in, as `plink --mendel` counts them per animal:
    /// as offspring every error of its trio, as sire (dam) the errors of its offspring's
    /// trios that involve the sire (dam).
    std::int64_t mendelErrors = 0;
};

struct QualityControl {
    MarkerQcTable markers;
    std::vector<AnimalQcRow> animals;  ///< every individual but NOPARENT, in generation order
};

/// The marker and animal tables of `pedigree` (sorted first when it has no order yet).
/// Changes nothing else. Throws InvalidDataException naming the animal when genotyped
/// animals differ in length, or when a panel's length differs from theirs. Calls
/// outside an animal's panel (a merge makes none) count in no call rate, allele or
/// founder count; Mendelian errors are those the trio check finds.
///
/// `genotyped`, when given, names the animals that count as genotyped instead of the
/// rule above (an animal named without a genotype still does not count): a run split
/// into parts of the genome decides it once on the whole genome, so that an animal
/// with no call in one part still makes its trios and founder counts there, as it does
/// on the whole genome.
///
/// `chips`, when given, holds the panel of each animal (see ChipPanels); without it every
/// animal was typed at every locus.
QualityControl qualityControl(Pedigree& pedigree, const std::unordered_set<std::string>* genotyped = nullptr,
                              const ChipPanels* chips = nullptr);

/// Two-sided exact test of Hardy-Weinberg equilibrium (Wigginton, Cutler and Abecasis
/// 2005): the probability, under equilibrium and the observed allele counts, of a
/// heterozygote count at most as likely as the one observed. 1 for no genotypes.
/// Throws std::invalid_argument for a negative count.
double hardyWeinbergExact(std::int64_t heterozygous, std::int64_t homozygous1, std::int64_t homozygous2);

/// Sets the given local loci missing in every genotype of the pedigree, a bitset
/// expression per animal. Throws OutOfRangeException (before changing anything) for a
/// locus at or past the length of a genotype held.
void setLociMissing(Pedigree& pedigree, const std::vector<std::int64_t>& loci);

}  // namespace quillmarpython
