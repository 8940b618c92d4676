/*
 * Parses PLINK text genotypes in one pass over the .ped, after the .map has fixed how many fields
 * a line must have. Calls are coded against a table that numbers a marker's alleles as they
 * appear, since their sorted order is unknown until the last line. A final step sorts the two
 * alleles and recodes the homozygous calls of markers whose order changed. Sample rows go through
 * famRow and samplesOf, so naming and parent links match those of a .fam.
 */
#include <quillmarnative/formats/PlinkPed.h>

#include <array>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <quillmarnative/Exceptions.h>
#include <quillmarnative/formats/PlinkBed.h>
#include <quillmarnative/formats/TextFields.h>

namespace quillmarpython {

namespace {

constexpr std::size_t kSampleFields = 6;

bool isMissingAllele(std::string_view allele) { return allele == "0" || allele == "."; }

// The alleles each marker has shown so far, in order of appearance.
class AlleleTable {
public:
    // The path is held by reference and must outlive the table.
    AlleleTable(std::size_t markers, const std::string& path) : seen_(markers), path_(path) {}

    /// Index (0 or 1) of `allele` at `marker`, adding it when new.
    int index(std::size_t marker, std::string_view allele, long line, const std::string& markerId) {
        auto& alleles = seen_[marker];
        for (std::size_t k = 0; k < alleles.size(); ++k) {
            if (alleles[k] == allele) return static_cast<int>(k);
        }
        // Checked before adding, so a marker holds at most two alleles and index stays 0 or 1.
        if (alleles.size() == 2) {
            throw new FileFormatException(path_, line, "marker '" + markerId + "' shows a third allele '" +
                                                           std::string(allele) + "' after " + alleles[0] + " and " +
                                                           alleles[1]);
        }
        // Stores a copy, because the view points into the line reader's storage, which the next
        // line overwrites.
        alleles.emplace_back(allele);
        return static_cast<int>(alleles.size() - 1);
    }
    const std::vector<std::string>& alleles(std::size_t marker) const { return seen_[marker]; }

private:
    std::vector<std::vector<std::string>> seen_;
    const std::string& path_;
};

}  // namespace

GenotypeSet readPed(const std::string& prefix) { return readPed(prefix + ".ped", prefix + ".map"); }

GenotypeSet readPed(const std::string& pedPath, const std::string& mapPath) {
    MarkerMap map = MarkerMap::read(mapPath);
    const std::size_t markers = map.size();
    AlleleTable table(markers, pedPath);
    std::vector<FamRow> rows;
    std::vector<std::shared_ptr<Genotype>> genotypes;
    // Reused for each sample; the marker loop overwrites every entry, so nothing carries over.
    std::vector<int> codes(markers);
    LineReader reader(pedPath);
    std::string_view line;
    while (reader.next(line)) {
        rejectCarriageReturn(line, pedPath, reader.lineNumber());  // alleles go on into .bim lines
        std::vector<std::string_view> f = splitWhitespace(line);
        if (f.empty()) continue;
        // An exact count keeps the indexing below in range and gives famRow its fields even with
        // no markers.
        if (f.size() != kSampleFields + 2 * markers) {
            throw new FileFormatException(pedPath, reader.lineNumber(),
                                          "expected 6 + 2 x " + std::to_string(markers) + " fields (the markers of " +
                                              mapPath + "), found " + std::to_string(f.size()));
        }
        rows.push_back(famRow(f, static_cast<std::size_t>(reader.lineNumber())));
        for (std::size_t m = 0; m < markers; ++m) {
            std::string_view a = f[kSampleFields + 2 * m], b = f[kSampleFields + 2 * m + 1];
            // A half-missing call such as "A 0" is skipped whole, so its A is not entered in the
            // table.
            if (isMissingAllele(a) || isMissingAllele(b)) {
                codes[m] = 9;
                continue;
            }
            // Counted as copies of the allele seen second; put in sorted order below.
            codes[m] = table.index(m, a, reader.lineNumber(), map.markers[m].id) +
                       table.index(m, b, reader.lineNumber(), map.markers[m].id);
        }
        genotypes.push_back(std::make_shared<Genotype>(codes, 0));
    }
    Bitset flipped(markers);
    for (std::size_t m = 0; m < markers; ++m) {
        const std::vector<std::string>& alleles = table.alleles(m);
        Marker& marker = map.markers[m];
        marker.allele1 = alleles.empty() ? "" : alleles[0];
        marker.allele2 = alleles.size() < 2 ? "" : alleles[1];
        // If G G comes first and A G second, G has index 0 and the codes are 0 and 1. Sorting
        // makes A allele1 and G allele2, so the codes must become 2 and 1.
        if (alleles.size() == 2 && alleles[1] < alleles[0]) {
            std::swap(marker.allele1, marker.allele2);
            flipped.set(m);
        }
    }
    // Names need the whole file, since one repeated IID changes every id. Rows and genotypes were
    // pushed together, so their order agrees.
    GenotypeSet set = samplesOf(rows, pedPath);
    // Limiting the change to homo bits leaves heterozygous and missing calls as they are.
    for (auto& genotype : genotypes) genotype->additional ^= genotype->homo & flipped;  // 0 <-> 2
    set.genotypes = std::move(genotypes);
    set.map = std::move(map);
    return set;
}

}  // namespace quillmarpython
