"""Yield and accuracy against true genotype and phase files, per generation."""

from __future__ import annotations

from collections import Counter

from quillmarpython import herdbook
from quillmarpython.pipeline.report import Accuracy, GenerationRow

NOPARENT = "0"


def animals(pedigree) -> list:
    """The pedigree's individuals in generation order, without the unknown-parent entry."""
    return [ind for ind in pedigree if ind.getId() != NOPARENT]


def generations(pedigree) -> dict[str, int]:
    """Generation number of every animal: 0 for founders, else one below the later parent."""
    number: dict[str, int] = {}
    for ind in pedigree:
        if ind.isFounder():
            number[ind.getId()] = 0
        else:
            parents = [number.get(p, 0) for p in (ind.getSireId(), ind.getDamId()) if p != NOPARENT]
            number[ind.getId()] = 1 + max(parents, default=-1)
    return number


def genotype_accuracy(individual, truth) -> Accuracy:
    mine, true = individual.getGenotype(), truth.getGenotype()
    return Accuracy(len(mine), mine.countNotMissing(), mine.countNotEqualExcludeMissing(true))


def phase_accuracy(individual, truth) -> Accuracy:
    h0, h1 = individual.getHaplotype(0), individual.getHaplotype(1)
    t0, t1 = truth.getHaplotype(0), truth.getHaplotype(1)
    straight = h0.countNotEqualExcludeMissing(t0) + h1.countNotEqualExcludeMissing(t1)
    crossed = h0.countNotEqualExcludeMissing(t1) + h1.countNotEqualExcludeMissing(t0)
    return Accuracy(len(h0) + len(h1), h0.countNotMissing() + h1.countNotMissing(), min(straight, crossed))


class Truth:
    """True genotypes and phase, loaded through the core readers into pedigrees of their own."""

    def __init__(self, pedigree_path: str, genotypes: str | None, phase: str | None):
        self.genotypes = self.phase = None
        if genotypes:
            self.genotypes = herdbook.PyPedigree(pedigree_path)
            self.genotypes.addGenotypesFromFile(genotypes)
        if phase:
            self.phase = herdbook.PyPedigree(pedigree_path)
            self.phase.addPhaseInfoFromFile(phase)

    def genotype_rows(self, pedigree, generation_of: dict[str, int]) -> dict[int, Accuracy] | None:
        if self.genotypes is None:
            return None
        rows: dict[int, Accuracy] = {}
        for ind in animals(pedigree):
            true = self.genotypes.individuals.get(ind.getId())
            if true is None or true.getGenotypeSize() == 0 or ind.getGenotypeSize() != true.getGenotypeSize():
                continue
            rows.setdefault(generation_of[ind.getId()], Accuracy()).add(genotype_accuracy(ind, true))
        return rows

    def phase_rows(self, pedigree, generation_of: dict[str, int]) -> dict[int, Accuracy] | None:
        if self.phase is None:
            return None
        rows: dict[int, Accuracy] = {}
        for ind in animals(pedigree):
            true = self.phase.individuals.get(ind.getId())
            if true is None or len(true.haplotypes) < 2:
                continue
            rows.setdefault(generation_of[ind.getId()], Accuracy()).add(phase_accuracy(ind, true))
        return rows


def generation_rows(pedigree, generation_of: dict[str, int]) -> list[GenerationRow]:
    sizes = Counter(generation_of[ind.getId()] for ind in animals(pedigree))
    return [GenerationRow(g, sizes[g]) for g in sorted(sizes)]


def fill_rows(rows: list[GenerationRow], attribute: str, values: dict[int, Accuracy] | None) -> None:
    if values is None:
        return
    for row in rows:
        setattr(row, attribute, values.get(row.generation, Accuracy()))
