"""Checks a pipeline adds to the core readers, whose rules stay lenient for the API.

A run must not report success on input it could not use: a pedigree without
animals, a genotype file without codes, ragged or repeated genotype lines, codes
that are not whole integers (read strictly), phase files with other than two lines
per animal. Each check raises ValueError naming the file and the line or animal.
"""

from __future__ import annotations

from quillmarpython import herdbook

NOPARENT = "0"


def load_pedigree(path: str):
    """The pedigree of `path`; ValueError when it lists no animal."""
    pedigree = herdbook.PyPedigree(path)
    if len(pedigree.individuals) <= 1:
        raise ValueError(f"{path}: no animals (empty file?)")
    return pedigree


def read_genotypes(pedigree, path: str) -> None:
    """Reads `path` strictly (whole-integer codes, one code count, one line per id,
    at least one code), giving every other animal an all-missing genotype."""
    pedigree.addGenotypesFromFile(path, initAll=True, strict=True)


def read_phase(pedigree, path: str) -> None:
    """Reads a phase file; ValueError unless every animal in it has exactly two lines."""
    pedigree.addPhaseInfoFromFile(path)
    wrong = [(ind.getId(), len(ind.haplotypes)) for ind in pedigree
             if ind.getId() != NOPARENT and len(ind.haplotypes) not in (0, 2)]
    if wrong:
        animal, lines = wrong[0]
        more = f" (and {len(wrong) - 1} more)" if len(wrong) > 1 else ""
        raise ValueError(f"{path}: animal {animal!r} has {lines} line(s), need two{more}")


def header_warning(pedigree, path: str) -> str | None:
    """A warning when the first line looks like a header ("id sire dam"): its sire
    and dam are named nowhere else and hold no genotype."""
    first = next((ind for ind in pedigree if ind.getRecordIndex() == 1), None)
    if first is None:
        return None
    parents = [pedigree.individuals.get(p) for p in (first.getSireId(), first.getDamId())]
    if any(p is None or p.getId() == NOPARENT for p in parents):
        return None
    for parent in parents:
        alone = parent.isFounder() and [o.getId() for o in parent.offsprings] == [first.getId()]
        genotype = parent.getGenotype()
        if not alone or (genotype and genotype.countNotMissing()):
            return None
    return (f"{path}, line 1: looks like a header ({first.getId()} {first.getSireId()} {first.getDamId()}): "
            "its sire and dam appear nowhere else; remove the line if it is one")
