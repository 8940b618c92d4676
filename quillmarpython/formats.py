"""Genotype files of the field, read and written through the core: PLINK binary
(.bed/.bim/.fam), VCF/BCF (plain or bgzipped) and the text genotype file with a map.

Codes are 0/1/2 copies of the map's second allele (.bim A2, VCF ALT) and 9 for a
missing call; matrices are int8, samples x markers.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from quillmarpython import herdbook

KINDS = ("bed", "vcf", "text")
OUTPUT_KINDS = ("bed", "vcf", "bcf", "text")
VCF_SUFFIXES = (".vcf", ".vcf.gz", ".vcf.bgz", ".bcf")


@dataclass(frozen=True)
class GenotypeInput:
    """One genotype source: a .bed prefix, a VCF/BCF file, a PLINK .ped prefix, or a text genotype file with its map."""

    kind: str
    path: str
    map: str | None = None

    def read(self) -> herdbook.GenotypeSet:
        if self.kind == "bed":
            return herdbook.GenotypeSet.readBed(bed_prefix(self.path))
        if self.kind == "vcf":
            return herdbook.GenotypeSet.readVcf(self.path)
        if self.kind == "ped":
            return herdbook.GenotypeSet.readPed(self.path[:-4] if self.path.endswith((".ped", ".map")) else self.path)
        if self.map is None:
            raise ValueError(f"{self.path}: a text genotype file needs a marker map (--map)")
        return herdbook.GenotypeSet.readText(self.path, self.map)

    def __str__(self) -> str:
        return self.path if self.map is None else f"{self.path} (map {self.map})"


def bed_prefix(path: str) -> str:
    """PREFIX of PREFIX, PREFIX.bed, PREFIX.bim or PREFIX.fam."""
    for suffix in (".bed", ".bim", ".fam"):
        if path.endswith(suffix):
            return path[: -len(suffix)]
    return path


def kind_of(path: str) -> str:
    """The format a path names: a VCF/BCF suffix, a .bed/.bim/.fam file or a prefix with a .bed beside it, else text."""
    if path.endswith(VCF_SUFFIXES):
        return "vcf"
    if path.endswith((".bed", ".bim", ".fam")) or os.path.exists(path + ".bed"):
        return "bed"
    return "text"


def output_kind(path: str) -> str:
    """The format an output path names by its extension alone: .bcf, a VCF suffix, a
    .bed/.bim/.fam, else text. Files already beside the path play no part."""
    if path.endswith(".bcf"):
        return "bcf"
    if path.endswith(VCF_SUFFIXES):
        return "vcf"
    if path.endswith((".bed", ".bim", ".fam")):
        return "bed"
    return "text"


def default_map(n_markers: int) -> herdbook.MarkerMap:
    """A map for genotypes given without one: ids M1..Mn on chromosome 1 at positions 1..n, alleles unknown."""
    return herdbook.MarkerMap.numbered(n_markers)


def with_alleles(markers: herdbook.MarkerMap, allele1: str, allele2: str) -> herdbook.MarkerMap:
    """The same map with every marker's alleles set to allele1/allele2."""
    n = len(markers)
    return herdbook.MarkerMap(markers.ids, markers.chromosomes, markers.positions, [allele1] * n, [allele2] * n)


def write_text(path: str, ids: list[str], matrix: np.ndarray) -> None:
    """A text genotype file ("id c1 c2 ..."), written through a temporary file."""
    temporary = f"{path}.tmp{os.getpid()}"
    codes = np.where((matrix >= 0) & (matrix <= 2), matrix, 9).astype(np.uint8) + ord("0")
    spaced = np.full((codes.shape[0], 2 * codes.shape[1]), ord(" "), dtype=np.uint8)
    spaced[:, 1::2] = codes
    with open(temporary, "wb") as handle:
        for animal, row in zip(ids, spaced):
            handle.write(animal.encode("utf-8"))
            handle.write(row.tobytes())
            handle.write(b"\n")
    os.replace(temporary, path)


def write_set(genotypes: herdbook.GenotypeSet, out: str, kind: str) -> list[str]:
    """Writes a GenotypeSet as `kind` ("bed": OUT.bed/.bim/.fam; "vcf": OUT, bgzipped for
    .gz; "bcf": OUT, given the suffix .bcf when it lacks it; "text": OUT and its text map
    OUT with the suffix .map.txt). A bgzipped VCF and a BCF in map order get a CSI index,
    OUT.csi. Returns the paths written."""
    if kind == "bed":
        prefix = bed_prefix(out)
        genotypes.writeBed(prefix)
        return [prefix + ".bed", prefix + ".bim", prefix + ".fam"]
    if kind in ("vcf", "bcf"):
        if kind == "bcf" and not out.endswith(".bcf"):
            out += ".bcf"
        genotypes.writeVcf(out)
        return [out, out + ".csi"] if os.path.exists(out + ".csi") else [out]
    if kind == "text":
        map_path = str(Path(out).with_suffix(".map.txt"))
        write_text(out, list(genotypes.ids), genotypes.matrix())
        genotypes.map.write(map_path)
        return [out, map_path]
    raise ValueError(f"unknown format {kind!r}: expected one of {', '.join(OUTPUT_KINDS)}")


def map_chromosomes(path: str) -> list[str]:
    """The chromosome of every marker of a map file (.bim, PLINK .map or text map, read
    by the core map reader) in the order of the genotype columns, which must be map
    order so that every chromosome is one run of columns."""
    markers = herdbook.MarkerMap.read(os.fspath(path))
    if len(markers) == 0:
        raise ValueError(f"{path}: no markers")
    if not markers.isSorted():
        raise ValueError(f"{path}: markers are not in map order (chromosome, position); sort the genotype "
                         "columns with `quillmar convert` first")
    return list(markers.chromosomes)
