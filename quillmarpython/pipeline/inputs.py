"""Loading a run's inputs: the pedigree and one or more genotype sources (PLINK binary,
VCF/BCF, text with a map), merged by marker id onto one map.

The plain positional form (a pedigree and a text genotype file, no map) keeps the
text reader's direct path into the pedigree. Every other form reads each source into
a GenotypeSet, merges them when there are several, and attaches the result.
"""

from __future__ import annotations

import os
import shutil
import tempfile
from dataclasses import dataclass, field

from quillmarpython import herdbook
from quillmarpython.formats import GenotypeInput
from quillmarpython.genotype_sources import check_kind, read_genotypes as read_genotype_sources
from quillmarpython.pipeline.validation import load_pedigree, read_genotypes
from quillmarpython.qc import Chips

NOPARENT = "0"
LISTED = 5  # ids named in a report line before "..."


@dataclass
class Inputs:
    pedigree: herdbook.PyPedigree
    pedigree_path: str
    """The pedigree file, or a temporary one written from the .fam parents."""
    markers: herdbook.MarkerMap | None
    """The map of the attached genotypes; None on the plain text path."""
    notes: list[str] = field(default_factory=list)
    """Report lines: merge results, skipped sites, samples missing from the pedigree."""
    temporary_dir: str | None = None
    chips: Chips | None = None
    """The chip each animal was typed on, when several inputs were merged."""

    @property
    def chromosomes(self) -> list[str] | None:
        return None if self.markers is None else self.markers.chromosomes

    def close(self) -> None:
        if self.temporary_dir is not None:
            shutil.rmtree(self.temporary_dir, ignore_errors=True)
            self.temporary_dir = None


def sources(config) -> list[GenotypeInput]:
    """The genotype sources of a RunConfig: the positional text file first, then the others."""
    found = []
    if config.genotypes:
        found.append(GenotypeInput("text", config.genotypes, config.map))
    found.extend(config.genotype_inputs)
    return found


def _listed(ids) -> str:
    ids = list(ids)
    return " ".join(ids[:LISTED]) + (" ..." if len(ids) > LISTED else "")


def _fam_pedigree(genotypes: herdbook.GenotypeSet, directory: str) -> str:
    path = os.path.join(directory, "pedigree_from_fam.txt")
    with open(path, "w", encoding="utf-8") as handle:
        handle.writelines(f"{a} {s} {d}\n" for a, s, d in zip(genotypes.ids, genotypes.sires, genotypes.dams))
    return path


def _compare_fam(pedigree: herdbook.PyPedigree, genotypes: herdbook.GenotypeSet) -> list[str]:
    """Samples whose .fam parents differ from the pedigree's (the pedigree wins)."""
    differing = []
    for animal, sire, dam in zip(genotypes.ids, genotypes.sires, genotypes.dams):
        individual = pedigree.individuals.get(animal)
        if individual is None:
            continue
        if (sire != NOPARENT and sire != individual.getSireId()) or (dam != NOPARENT and dam != individual.getDamId()):
            differing.append(animal)
    if not differing:
        return []
    return [f".fam parents differ from the pedigree for {len(differing)} sample(s) (the pedigree is used): "
            f"{_listed(differing)}"]


def load(config, progress) -> Inputs:
    inputs = sources(config)
    if not inputs:
        raise ValueError("no genotypes given: name a genotype file, --bfile, --vcf or --genotypes")
    filters = config.filters
    plain = len(inputs) == 1 and inputs[0].kind == "text" and inputs[0].map is None
    if plain and filters:
        raise ValueError(f"{inputs[0].path}: --keep, --remove, --extract, --exclude and --chr need the text "
                         "genotype file's --map")
    if plain:
        check_kind(inputs[0])
        if not config.pedigree:
            raise ValueError("no pedigree given: a text genotype file needs a pedigree file")
        with progress.step("load pedigree"):
            pedigree = load_pedigree(config.pedigree)
        with progress.step("read genotypes"):
            read_genotypes(pedigree, inputs[0].path)
        return Inputs(pedigree, config.pedigree, None)

    data = read_genotype_sources(inputs, filters, config.threads, progress)
    genotypes, notes = data.genotypes, data.notes
    temporary_dir = None
    pedigree_path = config.pedigree
    if not pedigree_path:
        if not any(s != NOPARENT for s in genotypes.sires) and not any(d != NOPARENT for d in genotypes.dams):
            raise ValueError("no pedigree given: give --pedigree, or a --bfile whose .fam records the parents")
        temporary_dir = tempfile.mkdtemp(prefix="quillmar-")
        pedigree_path = _fam_pedigree(genotypes, temporary_dir)
        notes.append(f"pedigree taken from the .fam parents of {genotypes.source}")
    try:
        with progress.step("load pedigree"):
            pedigree = load_pedigree(pedigree_path)
        if config.pedigree and genotypes.sires:
            notes.extend(_compare_fam(pedigree, genotypes))
        with progress.step("attach genotypes"):
            unknown = pedigree.attachGenotypes(genotypes, initAll=True)
    except BaseException:
        if temporary_dir is not None:
            shutil.rmtree(temporary_dir, ignore_errors=True)
        raise
    if unknown:
        notes.append(f"{len(unknown)} genotyped sample(s) not in the pedigree, ignored: {_listed(unknown)}")
    return Inputs(pedigree, pedigree_path, genotypes.map, notes, temporary_dir, data.chips)
