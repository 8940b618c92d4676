"""Yield and accuracy against true genotype and phase files, per generation."""

from __future__ import annotations

from collections import Counter

from quillmarpython import herdbook  # noqa: F401  (attaches the true-file reader)
from quillmarpython._herdbook import _trueGenotype, _trueRecords
from quillmarpython.phased import PyHaplotype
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


def genotype_accuracy(individual, true_genotype) -> Accuracy:
    mine = individual.getGenotype()
    return Accuracy(len(mine), mine.countNotMissing(), mine.countNotEqualExcludeMissing(true_genotype))


def phase_accuracy(individual, true_pair) -> Accuracy:
    h0, h1 = individual.getHaplotype(0), individual.getHaplotype(1)
    t0, t1 = true_pair
    straight = h0.countNotEqualExcludeMissing(t0) + h1.countNotEqualExcludeMissing(t1)
    crossed = h0.countNotEqualExcludeMissing(t1) + h1.countNotEqualExcludeMissing(t0)
    return Accuracy(len(h0) + len(h1), h0.countNotMissing() + h1.countNotMissing(), min(straight, crossed))


class Truth:
    """True genotypes (id -> genotype) and phase (id -> two haplotypes), each file
    read once, by the reader of compareToTrueFile. ValueError names the file and
    line of an animal listed twice in the true genotypes, and the animal of the
    true phase that has other than two lines."""

    def __init__(self, genotypes: str | None = None, phase: str | None = None):
        self.genotypes = self.phase = None
        if genotypes:
            self.genotypes = _true_genotypes(genotypes)
        if phase:
            self.phase = _true_phase(phase)

    def genotype_rows(self, pedigree, generation_of: dict[str, int]) -> dict[int, Accuracy] | None:
        if self.genotypes is None:
            return None
        rows: dict[int, Accuracy] = {}
        for ind in animals(pedigree):
            true = self.genotypes.get(ind.getId())
            if true is None or len(true) == 0 or ind.getGenotypeSize() != len(true):
                continue
            rows.setdefault(generation_of[ind.getId()], Accuracy()).add(genotype_accuracy(ind, true))
        return rows

    def phase_rows(self, pedigree, generation_of: dict[str, int]) -> dict[int, Accuracy] | None:
        if self.phase is None:
            return None
        rows: dict[int, Accuracy] = {}
        for ind in animals(pedigree):
            true = self.phase.get(ind.getId())
            if true is None:
                continue
            rows.setdefault(generation_of[ind.getId()], Accuracy()).add(phase_accuracy(ind, true))
        return rows


def _true_genotypes(path: str) -> dict:
    found: dict = {}
    lines: dict[str, str] = {}
    for where, identifier, truth in _trueRecords(path, _trueGenotype, phase=False):
        if not identifier:
            continue
        if identifier in lines:
            raise ValueError(f"{where}: animal {identifier!r} is already on line {lines[identifier]}")
        lines[identifier] = where.rsplit(" ", 1)[1]
        found[identifier] = truth
    return found


def _true_phase(path: str) -> dict:
    found: dict[str, list] = {}
    for where, identifier, truth in _trueRecords(path, PyHaplotype, phase=True):
        if not identifier:
            continue
        haplotypes = found.setdefault(identifier, [])
        if len(haplotypes) == 2:
            raise ValueError(f"{where}: a third line for animal {identifier!r}, need two")
        haplotypes.append(truth)
    single = [identifier for identifier, haplotypes in found.items() if len(haplotypes) != 2]
    if single:
        more = f" (and {len(single) - 1} more)" if len(single) > 1 else ""
        raise ValueError(f"{path}: animal {single[0]!r} has one line, need two{more}")
    return {identifier: tuple(pair) for identifier, pair in found.items()}


def generation_rows(pedigree, generation_of: dict[str, int]) -> list[GenerationRow]:
    sizes = Counter(generation_of[ind.getId()] for ind in animals(pedigree))
    return [GenerationRow(g, sizes[g]) for g in sorted(sizes)]


def fill_rows(rows: list[GenerationRow], attribute: str, values: dict[int, Accuracy] | None) -> None:
    if values is None:
        return
    for row in rows:
        setattr(row, attribute, values.get(row.generation, Accuracy()))
