#pragma once
// The animals of one study keyed by identifier, with parent/offspring links and a
// generation order in which every animal comes after both of its parents.
//
// Text files (pedigree, genotype, phase) share one set of line rules: a line ends
// at a line feed, one trailing carriage return is removed, fields are separated by
// runs of blanks, trailing blanks are ignored, blank lines are skipped, and a tab
// is an error. Readers parse the whole file before changing anything, so a failed
// read leaves the pedigree as it was. Errors are thrown as pointers: FileException
// for files that cannot be opened or written, FileFormatException (naming the file
// and line) for malformed content.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <quillmarnative/pedigree/Individual.h>

namespace quillmarpython {

/// What findMendelianInconsistencies found for one offspring.
struct MendelianOffspringResult {
    std::string id;
    std::string sireId;
    std::string damId;
    int paternalInconsistent = 0;  ///< loci inconsistent with the sire
    int maternalInconsistent = 0;  ///< loci inconsistent with the dam
    bool sireUnlinked = false;     ///< the link to the sire was cut
    bool damUnlinked = false;      ///< the link to the dam was cut
    bool sireLinked = false;       ///< a sire was linked when the offspring was checked
    bool damLinked = false;        ///< a dam was linked when the offspring was checked
    int loci = 0;                  ///< loci of the offspring's genotype; 0 without one (not checked)
};

/// The links a Mendelian check cuts for one offspring, decided elsewhere (for
/// instance on counts summed over the chromosomes of a genome split into parts).
struct MendelianCut {
    bool sire = false;
    bool dam = false;
};

/// Outcome of one findMendelianInconsistencies call, in generation order.
struct MendelianSummary {
    std::vector<MendelianOffspringResult> offspring;
    long long lociSetMissing = 0;  ///< genotype codes set to missing in the second pass
};

class Pedigree {
public:
    std::map<std::string, std::shared_ptr<Individual>> individuals;  ///< byte-wise key order
    std::vector<std::shared_ptr<Individual>> founders;  ///< NOPARENT, file founders, placeholders
    std::vector<std::vector<Individual*>> generations;  ///< filled by sortPedigree; non-owning
    std::vector<Individual*> sortedIndividuals;         ///< generation 0, then 1, ...; non-owning

    /// No entries at all (not even NOPARENT).
    Pedigree();
    /// Reads a pedigree file: "id sire dam" per line, "0" for an unknown parent.
    /// Throws FileException when the file cannot be opened and FileFormatException
    /// for a line with fewer than three fields, an id listed twice, "0" as an id, or
    /// the same identifier as sire and dam.
    explicit Pedigree(const std::string& path);
    /// Builds from lines already split into fields; errors as for a file, with the
    /// row number (from 1) as the line.
    explicit Pedigree(const std::vector<std::vector<std::string>>& rows);

    /// The individual stored under `id`, or nullptr.
    Individual* operator[](const std::string& id);
    /// Entry `index` of sortedIndividuals; unchecked, valid after the order exists.
    Individual* operator[](int index);
    /// Generation-order iteration; sorts first when the order is empty.
    Individual** begin();
    Individual** end();

    /// The generation ordering. Individuals whose ancestry loops back on itself (and
    /// their descendants) are left out.
    void sortPedigree();
    /// Places `individual` in generation `generation`, then, depth first, each of its
    /// offspring whose parents are both placed. Iterative: no recursion depth limit.
    void checkOffspring(Individual* individual, std::map<std::string, bool>* visited,
                        std::vector<std::vector<Individual*>>& generations, int generation);
    /// Number of entries, NOPARENT and placeholder parents included.
    int getLength() const;
    /// Ids of the individuals left out of the generation order (ancestry loops and
    /// their descendants), byte-wise ordered; empty before sortPedigree.
    std::vector<std::string> unplacedIndividuals() const;

    /// Reads a genotype file ("id c1 c2 ..."): every named individual gets a new
    /// genotype. With initAll, every individual without genotype then gets an
    /// all-missing one as long as the file's first record, and initPhase(0).
    /// Codes are read by their leading integer ("1.5" is 1). `strict` (what a
    /// pipeline wants) adds FileFormatException for a code that is not a whole
    /// integer, a line whose number of codes differs from the first line's, an id
    /// on two lines (both named), and a file without any code.
    void addGenotypeInfoFromFile(const std::string& path, bool initAll, bool strict = false);
    /// As addGenotypeInfoFromFile, keeping only the codes of columns
    /// [firstColumn, endColumn) (counted from 0 after the id): one part of the
    /// genome, in the memory of that part. The fields before the range are passed
    /// over without being read as codes and each line is left after the range, so
    /// only the range's codes are checked (a tab or a bad code elsewhere on the line
    /// goes unseen). With initAll the all-missing genotypes are endColumn -
    /// firstColumn long. Throws, before changing anything, InvalidDataException when
    /// endColumn < firstColumn or a line read has fewer codes than endColumn, and,
    /// with `lastColumns` (the range ends at the last marker), FileFormatException
    /// naming the line when a line has more.
    void addGenotypeColumnsFromFile(const std::string& path, bool initAll, std::size_t firstColumn,
                                    std::size_t endColumn, bool lastColumns = false);
    /// Reads a phase file: every line for a known id appends one haplotype.
    void addPhaseInfoFromFile(const std::string& path);
    /// Writes haplotypes 0 and 1 of every individual, in key order, atomically
    /// (see OutputFile). Throws InvalidDataException (before writing) when one holds
    /// fewer than two. Without `withNoParent` the NOPARENT entry is left out.
    void writeOutPhase(const std::string& path, bool withNoParent = true);
    /// Writes the genotype of every individual that holds one, in key order, in the
    /// genotype file format, atomically (see OutputFile). Without `withNoParent` the
    /// NOPARENT entry is left out.
    void writeOutGenotypes(const std::string& path, bool withNoParent = true);

    /// Finds Mendelian inconsistencies in generation order, cuts links of offspring
    /// inconsistent with a parent at more than `threshold` of their loci, adds the
    /// counts to the parents' inconsistencyCount and sets the remaining inconsistent
    /// loci missing in the offspring and the parent more often to blame. `path` is
    /// unused. Throws InvalidDataException, before changing anything, when genotype
    /// lengths within a trio differ.
    MendelianSummary findMendelianInconsistencies(float threshold, const std::string& path = "");

    /// The first half of findMendelianInconsistencies, changing nothing: per offspring
    /// in generation order, the loci inconsistent with each parent, which parents are
    /// linked and the offspring's loci (sireUnlinked and damUnlinked stay false).
    /// Summed over the parts of a genome, these counts decide the cuts the same way
    /// the threshold decides them on the whole genome. Throws as findMendelianInconsistencies.
    std::vector<MendelianOffspringResult> countMendelianInconsistencies();
    /// The second half with the cuts given instead of decided by a threshold:
    /// `cuts[i]` holds for the i-th offspring countMendelianInconsistencies lists (a
    /// cut of a parent that is not linked is ignored). Counts into inconsistencyCount,
    /// cuts the links and sets inconsistent loci missing as findMendelianInconsistencies
    /// does. Throws InvalidDataException, before changing anything, when `cuts` is not
    /// one per offspring, or as findMendelianInconsistencies.
    MendelianSummary applyMendelianCuts(const std::vector<MendelianCut>& cuts);
};

}  // namespace quillmarpython
