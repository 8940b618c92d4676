"""Writing the output files of a run."""

from __future__ import annotations

import os


def write_text(path: str, text: str) -> None:
    temporary = f"{path}.tmp{os.getpid()}"
    with open(temporary, "w", encoding="utf-8") as handle:
        handle.write(text)
    os.replace(temporary, path)


OUT_FORMATS = ("text", "vcf", "bed")


def write_vcf(pedigree, path: str, markers) -> None:
    """The imputed genotypes as VCF (bgzipped for .gz): phased GT, the haplotype from the sire first."""
    pedigree.writeVcf(path, markers)


def write_bed(pedigree, prefix: str, markers) -> None:
    """The imputed genotypes as PREFIX.bed/.bim/.fam, the .fam carrying the pedigree's parents."""
    pedigree.writeBed(prefix, markers)


def write_map(path: str, markers) -> None:
    """The marker map of the text outputs' columns (PLINK .map, or .bim / text map by extension)."""
    markers.write(path)
