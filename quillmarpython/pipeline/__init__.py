"""The whole job on one pedigree: Mendelian check, phasing and imputation, outputs,
and yield and accuracy against true files. This module only orders the steps; each
step lives in a module of its own in this package.

    from quillmarpython.pipeline import RunConfig, run
    report = run(RunConfig("pedigree.txt", "genotypes.txt", "out"))
    print(report.format())
"""

from __future__ import annotations

import time
from dataclasses import dataclass
from pathlib import Path

from quillmarpython import herdbook
from quillmarpython.pipeline import engine as imputation
from quillmarpython.pipeline.outputs import write_sources, write_text
from quillmarpython.pipeline.report import Accuracy, GenerationRow, RunReport
from quillmarpython.pipeline.truth import (Truth, animals, fill_rows, generation_rows, generations,
                                           genotype_accuracy, phase_accuracy)
from quillmarpython.progress import Progress

__all__ = ["RunConfig", "run", "Accuracy", "GenerationRow", "RunReport", "Truth", "animals", "generations",
           "genotype_accuracy", "phase_accuracy"]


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
    """Loci per haplotype-library segment of the earlier library fill-in. The engine builds
    its library natively; this and the next three fields are accepted (and checked by the
    command line) for compatibility and not used."""
    min_copies: int = 3
    """Copies a fully phased segment needs among the animals to enter the library."""
    segments_per_window: int = 16
    """Most frequent segments kept per window."""
    min_known: float = 0.85
    """Share of known alleles a haplotype needs before the library may fill it: with fewer,
    too many segments agree with it and the fill turns into guessing."""
    progress: bool = False
    chromosomes: list[str] | None = None
    """Chromosome label of every marker, in genotype-column order; None: one chromosome.
    Inheritance is tracked per chromosome."""
    confident_only: bool = False
    """Leave best-guess cells missing in the outputs instead of filling them."""
    max_rounds: int = 12
    """Most family rounds of the imputation engine before it stops short of a fixed point."""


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
    rows = generation_rows(pedigree, generation_of)
    truth = Truth(config.pedigree, config.true_genotypes, config.true_phase)
    fill_rows(rows, "genotype_before", truth.genotype_rows(pedigree, generation_of))
    lap("compare before")

    # The engine keeps the calls as read: the Mendelian check below only decides which
    # parent links hold; which calls are wrong is decided by the inheritance pattern.
    engine = imputation.create(pedigree, config.chromosomes)
    with progress.step("Mendelian check"):
        mendel = pedigree.findMendelianInconsistencies(config.threshold)
    lap("mendel")

    with progress.step("phasing and imputation"):
        summary = imputation.impute(engine, config.max_rounds, config.confident_only)
    for ind in individuals:
        ind.updatePointers()
    lap("phase and impute")

    out = Path(config.out_dir)
    out.mkdir(parents=True, exist_ok=True)
    outputs = {"phase": str(out / "phase.txt"), "genotypes": str(out / "imputed_genotypes.txt"),
               "sources": str(out / "sources.txt"), "mendel": str(out / "mendel.txt")}
    with progress.step("write outputs"):
        pedigree.writeOutPhase(outputs["phase"])
        pedigree.writeOutGenotypes(outputs["genotypes"])
        write_sources(outputs["sources"], *engine.sources())
        write_text(outputs["mendel"], mendel.format(detail=True) + "\n")
    lap("write")

    fill_rows(rows, "genotype_after", truth.genotype_rows(pedigree, generation_of))
    fill_rows(rows, "phase_after", truth.phase_rows(pedigree, generation_of))
    lap("compare after")
    loci = max((ind.getGenotypeSize() for ind in individuals), default=0)
    report = RunReport(animals=len(individuals), loci=loci, timings=timings, mendel=mendel,
                       library_size=0, outputs=outputs, imputation=summary,
                       generations=rows if (truth.genotypes or truth.phase) else [])
    return report
