"""How a shard reads its markers, and only those: a column range of a text genotype
file (fields before it passed over unread, each line left after it), the SNP rows of
a PLINK .bed (one stretch of the variant-major file, reached by a seek), or one
chromosome of a bgzipped VCF or a BCF through its index (.tbi or .csi).

A sharded run takes exactly one genotype input; the chromosome of every marker
comes from the text file's map, the .bim, or the index. Markers must be in map order
(each chromosome one run of columns, positions ascending), as the shards cut the
file where the chromosomes change.
"""

from __future__ import annotations

from quillmarpython.formats import GenotypeInput, bed_prefix, map_chromosomes

def shard_source(config) -> GenotypeInput:
    """The one genotype input of a sharded run: the positional text file (with
    config.map) or the single --bfile/--vcf/--genotypes input."""
    found = ([GenotypeInput("text", config.genotypes, config.map)] if config.genotypes else []) + list(
        config.genotype_inputs)
    if not found:
        raise ValueError("a sharded run needs a genotype input: a text file with --map, --bfile or --vcf")
    if len(found) > 1:
        raise ValueError(f"a sharded run reads one genotype input, {len(found)} were given: merging chips by "
                         "marker id needs the unsplit run (leave out --shards/--workers/--scheduler)")
    return found[0]


def source_chromosomes(source: GenotypeInput) -> list[str]:
    """The chromosome of every marker of `source`, in file order, which must be map order."""
    if source.kind == "text":
        if source.map is None:
            raise ValueError("a sharded run of a text genotype file needs its --map")
        return map_chromosomes(source.map)
    if source.kind == "bed":
        return map_chromosomes(bed_prefix(source.path) + ".bim")
    from quillmarpython.herdbook import GenotypeSet

    return [name for name, records in GenotypeSet.indexedChromosomes(source.path) for _ in range(records)]


def source_map(source: GenotypeInput):
    """The marker map of `source` in file order (the joined outputs' columns), or None for
    a text file without a map. A VCF/BCF's is read one chromosome at a time."""
    from quillmarpython.herdbook import GenotypeSet, MarkerMap

    if source.kind == "text":
        return MarkerMap.read(source.map) if source.map else None
    if source.kind == "bed":
        return MarkerMap.read(bed_prefix(source.path) + ".bim")
    maps = [GenotypeSet.readVcfChromosome(source.path, name).map
            for name, _ in GenotypeSet.indexedChromosomes(source.path)]
    return MarkerMap(*([value for m in maps for value in getattr(m, field)]
                       for field in ("ids", "chromosomes", "positions", "allele1", "allele2")))


def shard_chromosomes(config) -> list[str]:
    """The chromosome of every marker of a sharded run: config.chromosomes when set (one
    chromosome when a text file comes without them), else those of the input. Raises
    ValueError, before any shard runs, for a run its input cannot make."""
    if not config.pedigree:
        raise ValueError("a sharded run needs a pedigree file (--pedigree): .fam parents are read by the "
                         "unsplit run only")
    source = shard_source(config)
    if source.kind == "vcf" and config.max_shard_markers is not None:
        raise ValueError("--max-shard-markers needs a text or .bed input: a VCF/BCF shard is one whole "
                         "chromosome, read through the index")
    chromosomes = config.chromosomes
    if source.kind != "text":
        return source_chromosomes(source) if chromosomes is None else chromosomes
    markers = _marker_count(source.path)
    if chromosomes is None:  # one chromosome: the whole genome
        return ["1"] * markers
    if len(chromosomes) != markers:
        raise ValueError(f"the marker map has {len(chromosomes)} markers, the first line of {source.path} "
                         f"{markers} codes")
    return chromosomes


def _marker_count(genotypes: str) -> int:
    with open(genotypes, "rb") as handle:
        for line in handle:
            fields = line.split()
            if fields:
                return len(fields) - 1
    raise ValueError(f"{genotypes}: no genotype lines")


def load_columns(config, shard, phased: bool = True):
    """A pedigree holding the genotypes of `shard`'s markers only; `phased` gives every
    animal a genotype and two haplotypes, else only the animals of the input get a genotype."""
    from quillmarpython.herdbook import GenotypeSet, PyPedigree

    pedigree = PyPedigree(config.pedigree)
    source = shard_source(config)
    if source.kind == "text":
        pedigree.addGenotypeColumnsFromFile(source.path, shard.first, shard.end, initAll=phased,
                                            last=shard.end == len(config.chromosomes))
        return pedigree
    if source.kind == "bed":
        genotypes = GenotypeSet.readBedColumns(bed_prefix(source.path), shard.first, shard.end)
    else:
        genotypes = GenotypeSet.readVcfChromosome(source.path, shard.chromosome)
        _require_planned_width(source.path, shard, genotypes)
    pedigree.attachGenotypes(genotypes, initAll=phased)
    return pedigree


def _require_planned_width(path: str, shard, genotypes) -> None:
    """The shards of a VCF are planned from the index's record counts; a chromosome whose
    sites do not all become markers would shift every later column."""
    planned = shard.end - shard.first
    if len(genotypes.map) == planned:
        return
    if genotypes.multiallelicSkipped:
        raise ValueError(f"{path}: {genotypes.multiallelicSkipped} multi-allelic site(s) on chromosome "
                         f"{shard.chromosome}, which a sharded run cannot skip: keep the biallelic sites with "
                         "`bcftools view -M2` (and index the result), or run unsplit")
    raise ValueError(f"{path}: the index counts {planned} record(s) on chromosome {shard.chromosome}, the file "
                     f"has {len(genotypes.map)}: index the file again (`bcftools index -f {path}`)")
