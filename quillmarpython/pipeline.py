"""The whole job on one pedigree: Mendelian check, phasing and imputation, outputs,
and yield and accuracy against true files.

    from quillmarpython.pipeline import RunConfig, run
    report = run(RunConfig("pedigree.txt", "genotypes.txt", "out"))
    print(report.format())
"""

from __future__ import annotations

import os
import time
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from quillmarpython import herdbook
from quillmarpython.mendel import MendelianSummary
from quillmarpython.phasebank import PyPhasebank
from quillmarpython.phased import PyHaplotype
from quillmarpython.progress import Progress

NOPARENT = "0"
MISSING = 9


@dataclass
class RunConfig:
    pedigree: str
    genotypes: str
    out_dir: str
    threshold: float = 0.05
    """Largest share of an offspring's loci inconsistent with a parent that keeps the link."""
    true_genotypes: str | None = None
    true_phase: str | None = None
    window: int = 100
    """Loci per haplotype-library segment."""
    min_copies: int = 3
    """Copies a fully phased segment needs among the animals to enter the library."""
    segments_per_window: int = 16
    """Most frequent segments kept per window."""
    min_known: float = 0.85
    """Share of known alleles a haplotype needs before the library may fill it: with fewer,
    too many segments agree with it and the fill turns into guessing."""
    progress: bool = False


@dataclass
class Accuracy:
    """Sums over the compared loci; yield and accuracy derive from them."""

    loci: int = 0
    known: int = 0
    wrong: int = 0

    def add(self, other: "Accuracy") -> None:
        self.loci += other.loci
        self.known += other.known
        self.wrong += other.wrong

    @property
    def yield_(self) -> float | None:
        return self.known / self.loci if self.loci else None

    @property
    def accuracy(self) -> float | None:
        return 1 - self.wrong / self.known if self.known else None


@dataclass
class GenerationRow:
    generation: int
    animals: int
    genotype_before: Accuracy | None = None
    genotype_after: Accuracy | None = None
    phase_after: Accuracy | None = None


@dataclass
class RunReport:
    animals: int
    loci: int
    timings: dict[str, float]
    mendel: MendelianSummary
    library_size: int
    outputs: dict[str, str]
    generations: list[GenerationRow] = field(default_factory=list)

    def total(self, attribute: str) -> Accuracy | None:
        rows = [getattr(r, attribute) for r in self.generations if getattr(r, attribute) is not None]
        if not rows:
            return None
        total = Accuracy()
        for row in rows:
            total.add(row)
        return total

    def format(self) -> str:
        lines = [f"animals: {self.animals}   loci: {self.loci}   library segments: {self.library_size}",
                 self.mendel.format(),
                 ""]
        if self.generations:
            lines.append(_accuracy_table(self))
            lines.append("")
        lines.append("step timings: " + ", ".join(f"{k} {v:.2f} s" for k, v in self.timings.items()))
        lines.append("outputs: " + ", ".join(f"{k} {v}" for k, v in self.outputs.items()))
        return "\n".join(lines)


def _cell(value: float | None) -> str:
    return "-" if value is None else f"{value:.4f}"


def _accuracy_table(report: RunReport) -> str:
    header = ("generation", "animals", "geno yield before", "geno acc before", "geno yield after",
              "geno acc after", "phase yield", "phase acc")
    rows = []
    for row in report.generations + [GenerationRow(-1, sum(r.animals for r in report.generations),
                                                   report.total("genotype_before"),
                                                   report.total("genotype_after"),
                                                   report.total("phase_after"))]:
        cells = ["all" if row.generation < 0 else str(row.generation), str(row.animals)]
        for acc in (row.genotype_before, row.genotype_after):
            cells += [_cell(acc and acc.yield_), _cell(acc and acc.accuracy)]
        cells += [_cell(row.phase_after and row.phase_after.yield_),
                  _cell(row.phase_after and row.phase_after.accuracy)]
        rows.append(cells)
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(header)]
    out = ["  ".join(h.rjust(w) for h, w in zip(header, widths))]
    out += ["  ".join(c.rjust(w) for c, w in zip(r, widths)) for r in rows]
    return "\n".join(out)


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


def _rows(pedigree, generation_of: dict[str, int]) -> list[GenerationRow]:
    sizes = Counter(generation_of[ind.getId()] for ind in animals(pedigree))
    return [GenerationRow(g, sizes[g]) for g in sorted(sizes)]


def _fill(rows: list[GenerationRow], attribute: str, values: dict[int, Accuracy] | None) -> None:
    if values is None:
        return
    for row in rows:
        setattr(row, attribute, values.get(row.generation, Accuracy()))


def phase_from_relatives(individuals: list, progress: Progress, label: str) -> None:
    """Homozygous and parent-based fill-in, phase complement and genotype from phase,
    in generation order so that parents are phased before their offspring."""
    for ind in progress.iterate(individuals, label):
        ind.indivHomoFillIn()
        ind.indivParentHomozygoticFillIn()
        ind.makeIndividualPhaseCompliment()
        ind.makeIndividualGenotypeFromPhase()


# The library fill-in only fills a locus when the losing side's votes are at most 10;
# giving every segment a weight of 11 turns that into "every agreeing segment carries
# the same allele", which keeps the fill from guessing between similar segments.
UNANIMOUS_WEIGHT = 11


def build_library(individuals: list, window: int, min_copies: int, per_window: int,
                  progress: Progress) -> PyPhasebank:
    """Segments of `window` loci that are fully phased in at least `min_copies`
    haplotypes, the `per_window` most frequent per window."""
    counts: dict[int, Counter] = {}
    for ind in progress.iterate(individuals, "library: collect segments"):
        for k in (0, 1):
            codes = np.asarray(ind.getHaplotype(k).toIntArray(), dtype=np.int8)
            whole = len(codes) // window
            if whole == 0:
                continue
            segments = codes[: whole * window].reshape(whole, window)
            for w in np.flatnonzero((segments != MISSING).all(axis=1)):
                counts.setdefault(int(w), Counter())[segments[w].tobytes()] += 1
    library = PyPhasebank()
    for w in sorted(counts):
        for segment, copies in counts[w].most_common(per_window):
            if copies < min_copies:
                break
            codes = np.frombuffer(segment, dtype=np.int8).astype(np.int32)
            library.addHaplotype(PyHaplotype(codes), UNANIMOUS_WEIGHT, w * window)
    return library


def fill_from_library(individuals: list, library: PyPhasebank, min_known: float, progress: Progress) -> None:
    for ind in progress.iterate(individuals, "library fill-in"):
        for k in (0, 1):
            haplotype = ind.getHaplotype(k)
            known, length = haplotype.countNotMissing(), len(haplotype)
            if min_known * length <= known < length:
                ind.fillInhaplotypeBasedOnHaplotypeLibraryIndiv(library, k)
        ind.makeIndividualPhaseCompliment()
        ind.makeIndividualGenotypeFromPhase()


def run(config: RunConfig) -> RunReport:
    progress = Progress(config.progress)
    timings: dict[str, float] = {}
    clock = time.perf_counter()

    def lap(step: str) -> None:
        nonlocal clock
        now = time.perf_counter()
        timings[step] = now - clock
        clock = now

    with progress.step("load pedigree"):
        pedigree = herdbook.PyPedigree(config.pedigree)
    with progress.step("read genotypes"):
        pedigree.addGenotypesFromFile(config.genotypes, initAll=True)
    lap("load")
    individuals = animals(pedigree)
    generation_of = generations(pedigree)
    rows = _rows(pedigree, generation_of)
    truth = Truth(config.pedigree, config.true_genotypes, config.true_phase)
    _fill(rows, "genotype_before", truth.genotype_rows(pedigree, generation_of))
    lap("compare before")

    with progress.step("Mendelian check"):
        mendel = pedigree.findMendelianInconsistencies(config.threshold)
    lap("mendel")

    phase_from_relatives(individuals, progress, "phasing from relatives")
    library = build_library(individuals, config.window, config.min_copies, config.segments_per_window, progress)
    fill_from_library(individuals, library, config.min_known, progress)
    phase_from_relatives(individuals, progress, "phasing from relatives, second round")
    for ind in individuals:
        ind.updatePointers()
    lap("phase and impute")

    out = Path(config.out_dir)
    out.mkdir(parents=True, exist_ok=True)
    outputs = {"phase": str(out / "phase.txt"), "genotypes": str(out / "imputed_genotypes.txt"),
               "mendel": str(out / "mendel.txt")}
    with progress.step("write outputs"):
        pedigree.writeOutPhase(outputs["phase"])
        pedigree.writeOutGenotypes(outputs["genotypes"])
        _write_text(outputs["mendel"], mendel.format(detail=True) + "\n")
    lap("write")

    _fill(rows, "genotype_after", truth.genotype_rows(pedigree, generation_of))
    _fill(rows, "phase_after", truth.phase_rows(pedigree, generation_of))
    lap("compare after")
    loci = max((ind.getGenotypeSize() for ind in individuals), default=0)
    report = RunReport(animals=len(individuals), loci=loci, timings=timings, mendel=mendel,
                       library_size=len(library), outputs=outputs,
                       generations=rows if (truth.genotypes or truth.phase) else [])
    return report


def _write_text(path: str, text: str) -> None:
    temporary = f"{path}.tmp{os.getpid()}"
    with open(temporary, "w", encoding="utf-8") as handle:
        handle.write(text)
    os.replace(temporary, path)
