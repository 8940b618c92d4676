#pragma once
// VCF and BCF through htslib, plain or bgzipped.
//
// Reading takes the GT field only. A site's codes count copies of ALT (the map's
// allele2; REF is allele1). A haploid call counts as homozygous (0 -> 0, 1 -> 2);
// a call with any missing allele is missing. Sites with more than two alleles are
// skipped and counted in GenotypeSet::multiallelicSkipped. A site without an ID
// ("." ) is named CHROM:POS. Sample ids are the header's sample names.
//
// Writing produces VCF 4.2 text, bgzipped (level 1, for speed) when the path ends
// in ".gz" or ".bgz", or BCF when it ends in ".bcf". A bgzipped VCF and a BCF get a
// CSI index beside them (PATH.csi) when the map is in order (MarkerMap::isSorted),
// so region queries need no manual indexing; out of order, no index is written and
// an older PATH.csi is removed. GT always carries the genotype's code ("./." when missing); it is phased
// ("a|b", the haplotype received from the sire first, as the header says) where both
// haplotype alleles are known and agree with the genotype, unphased otherwise. An
// unknown REF is written "N", an unknown ALT "<ALT>".
//
// Errors are thrown as pointers: FileException when a file cannot be opened or
// written; FileFormatException naming the file and the record for a file htslib
// cannot parse (a truncated BGZF block among them), a header without a GT FORMAT
// field, a record without GT, or a marker id listed twice.
#include <string>
#include <utility>
#include <vector>

#include <quillmarnative/formats/GenotypeSet.h>
#include <quillmarnative/genotypes/Haplotype.h>

namespace quillmarpython {

GenotypeSet readVcf(const std::string& path);

/// A chromosome (contig) of an indexed file and its record count from the index
/// (multi-allelic sites included).
struct IndexedChromosome {
    std::string name;
    long long records;
};

/// The chromosomes that hold records in the index of `path` (a bgzipped VCF with a
/// .tbi or .csi, a BCF with a .csi), in map order (chromosomeBefore). Throws
/// FileFormatException naming the file, with the bcftools command that makes the
/// index, when there is none (a plain-text VCF cannot have one) or when it holds no
/// record count for a chromosome (an index written without them).
std::vector<IndexedChromosome> indexedChromosomes(const std::string& path);

/// As readVcf, only the records of `chromosome`, found through the index: the reading
/// starts at the chromosome's first block and stops after its last, so its I/O and
/// memory are that chromosome's. Throws as indexedChromosomes when there is no index,
/// and FileFormatException when the index does not know the chromosome.
GenotypeSet readVcfChromosome(const std::string& path, const std::string& chromosome);

/// One sample to write: id, genotype, and its two haplotypes (both null when unphased).
struct VcfSample {
    const std::string* id;
    const Genotype* genotype;
    const Haplotype* fromSire;
    const Haplotype* fromDam;
};

/// Writes `samples` over `map`. Throws DifferentLengthException when a genotype or
/// haplotype holds another number of loci than the map.
void writeVcf(const std::string& path, const MarkerMap& map, const std::vector<VcfSample>& samples);

}  // namespace quillmarpython
