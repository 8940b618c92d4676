#pragma once
// PLINK 1 binary genotypes: .bed (variant-major, two bits a call), .bim (the marker
// map, MarkerMap::readBim) and .fam (the samples).
//
// Call coding: in .bed, 00 is homozygous for the first .bim allele (A1), 01 missing,
// 10 heterozygous, 11 homozygous for A2. Our codes count copies of A2 (the map's
// allele2): 00 -> 0, 10 -> 1, 11 -> 2, 01 -> 9. Reading then writing the same
// calls gives the same .bed bytes.
//
// Sample ids from .fam: the IID alone; when an IID repeats within the file, every
// sample is named FID_IID instead. Sire and dam are the PAT and MAT columns, "0"
// unknown, found by IID across families: with repeated IIDs, the parent's own family
// first, else the one sample of another family with that IID (several: an error);
// a parent not in the file keeps FID_IID. Sex 1 male, 2 female, anything else
// unknown. The FIDs are kept in GenotypeSet::families.
//
// Errors are thrown as pointers: FileException when a file cannot be opened or
// written; FileFormatException naming the file for wrong magic bytes, a
// sample-major .bed, a size that does not match .bim x .fam, or a malformed line (a
// carriage return inside it, a family id opening with a byte-order mark);
// a .bed cut short after the size check names the variant where it ends.
#include <string>
#include <string_view>
#include <vector>

#include <quillmarnative/formats/GenotypeSet.h>

namespace quillmarpython {

/// Samples of a .fam: ids, sires, dams and sexes of a GenotypeSet (genotypes empty).
GenotypeSet readFam(const std::string& path);

/// One sample line of a .fam (or the first six fields of a .ped).
struct FamRow {
    std::string family, individual, sire, dam;
    int sex;
    std::size_t line;
};
/// The row of fields FID IID PAT MAT SEX (at least five fields).
FamRow famRow(const std::vector<std::string_view>& fields, std::size_t line);
/// The samples of `rows` named and linked by the rules above (genotypes empty).
GenotypeSet samplesOf(const std::vector<FamRow>& rows, const std::string& path);

/// Reads prefix.bed, prefix.bim and prefix.fam.
GenotypeSet readBed(const std::string& prefix);
/// Reads the three files by their own paths.
GenotypeSet readBed(const std::string& bedPath, const std::string& bimPath, const std::string& famPath);

/// Reads only variants [firstVariant, endVariant) (in .bim order; an end past the
/// last variant means the last) of prefix.bed: the file is checked as readBed does,
/// then only the rows of those variants are read, so the I/O and memory are those
/// columns'. The set's map holds those markers. Throws InvalidDataException when
/// firstVariant is past endVariant or the last variant.
GenotypeSet readBedColumns(const std::string& prefix, std::size_t firstVariant, std::size_t endVariant);
GenotypeSet readBedColumns(const std::string& bedPath, const std::string& bimPath, const std::string& famPath,
                           std::size_t firstVariant, std::size_t endVariant);

/// Writes the .bed of `genotypes` (each of `variants` loci), one row per variant.
/// Throws DifferentLengthException when a genotype has another length.
void writeBedFile(const std::string& path, const std::vector<const Genotype*>& genotypes, std::size_t variants);
/// The FID written for animals without one: one family for the whole herd, so that
/// PLINK sees every parent-offspring pair (it looks for parents within a family).
inline const std::string kHerdFamily = "HERD";

/// Writes a .fam: FID (families[i], or kHerdFamily when it is empty or missing), the id,
/// sire, dam, sex and phenotype -9.
void writeFam(const std::string& path, const std::vector<std::string>& ids, const std::vector<std::string>& sires,
              const std::vector<std::string>& dams, const std::vector<int>& sexes,
              const std::vector<std::string>& families = {});
/// prefix.bed, prefix.bim and prefix.fam of `set`.
void writeBed(const std::string& prefix, const GenotypeSet& set);

}  // namespace quillmarpython
