#pragma once
// The marker map of a genotype matrix: per marker an identifier, a chromosome, a
// base-pair position and, where the format has them, two alleles. Genotype codes
// 0/1/2 count copies of `allele2` (the second .bim allele, A2; VCF's ALT).
//
// Readers fill it from PLINK .bim (chromosome, id, cM, bp, A1, A2), PLINK .map
// (chromosome, id, cM, bp) or a text map (id, chromosome, bp, then optionally the
// two alleles as "A/G" or as two fields). Fields are separated by blanks or tabs.
// Map order is chromosome then position: chromosomes named by a number (an optional
// "chr" prefix ignored) come first in numeric order, then the others by name.
// Errors are thrown as pointers: FileException when a file cannot be opened or
// written, FileFormatException naming file and line for a malformed line (a carriage
// return inside it, a first field opening with a byte-order mark, too few fields, a
// position that is no whole number >= 0; in a text map, alleles neither "A/G" nor two
// fields without '/' or ',') or a marker id listed twice.
#include <cstddef>
#include <string>
#include <vector>

namespace quillmarpython {

struct Marker {
    std::string id;
    std::string chromosome;
    long long position = 0;  ///< base pairs; 0 when unknown
    std::string allele1;     ///< first allele (.bim A1, VCF REF); "" when unknown
    std::string allele2;     ///< second allele, the one the codes count (.bim A2, VCF ALT); "" when unknown
};

class MarkerMap {
public:
    std::vector<Marker> markers;

    std::size_t size() const { return markers.size(); }

    /// The map of genotypes given without one: ids M1..Mcount on chromosome 1 at
    /// positions 1..count, alleles unknown.
    static MarkerMap numbered(std::size_t count);
    /// Reads a map file by its extension: ".bim", ".map" (PLINK), anything else the text map.
    static MarkerMap read(const std::string& path);
    static MarkerMap readBim(const std::string& path);
    static MarkerMap readPlinkMap(const std::string& path);
    static MarkerMap readText(const std::string& path);

    /// Throws FileFormatException naming `source` and both markers of an id listed twice.
    /// (The map readers check this themselves, naming the line.)
    void requireUniqueIds(const std::string& source) const;
    /// Indexes of the markers in map order (stable: ties keep their input order).
    std::vector<std::size_t> sortOrder() const;
    bool isSorted() const;
    /// The markers taken in `order`.
    MarkerMap permuted(const std::vector<std::size_t>& order) const;

    /// Writes a .bim ("0" for an unknown allele) or a PLINK .map (cM 0). Both replace
    /// the target through a temporary file.
    void writeBim(const std::string& path) const;
    void writePlinkMap(const std::string& path) const;
    /// Writes the text map: id, chromosome, position and, when both are known, "A1/A2".
    void writeText(const std::string& path) const;
    /// Writes by extension as read() reads: .bim, .map, else the text map.
    void write(const std::string& path) const;
};

/// Orders chromosome names: numbers (optional "chr" prefix) numerically, then the rest by name.
bool chromosomeBefore(const std::string& left, const std::string& right);

}  // namespace quillmarpython
