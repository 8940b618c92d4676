#pragma once
// PLINK 1 text genotypes: PREFIX.ped and PREFIX.map.
//
// A .ped line is FID IID PAT MAT SEX PHENOTYPE, then two allele codes per marker of
// the .map (chromosome, id, cM, bp), separated by blanks or tabs. "0" (or ".") is a
// missing allele, and a call with a missing allele is missing. The samples are named
// and linked as in a .fam (PlinkBed.h). A marker's alleles are those its calls show,
// in sorted order: allele1 the first, allele2 (the one the codes count) the second; a
// marker showing one allele has it as allele1 and an unknown allele2. Merging with
// another chip recodes by allele names, so the order only fixes what the codes count.
//
// The file is read line by line: a sample's calls go into its two-bit genotype as
// they are parsed, with no string kept per field.
//
// Errors are thrown as pointers: FileException when a file cannot be opened;
// FileFormatException naming the file and line for a carriage return inside a line,
// a line with another number of fields than 6 + 2 x the map's markers, or a marker
// showing a third allele.
#include <string>

#include <quillmarnative/formats/GenotypeSet.h>

namespace quillmarpython {

/// Reads prefix.ped with prefix.map.
GenotypeSet readPed(const std::string& prefix);
/// Reads the two files by their own paths.
GenotypeSet readPed(const std::string& pedPath, const std::string& mapPath);

}  // namespace quillmarpython
