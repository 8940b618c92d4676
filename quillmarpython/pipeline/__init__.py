"""The whole job on one pedigree: Mendelian check, phasing and imputation, outputs,
and yield and accuracy against true files. This module only orders the steps; each
step lives in a module of its own in this package.

    from quillmarpython.pipeline import RunConfig, run
    report = run(RunConfig("pedigree.txt", "genotypes.txt", "out"))
    print(report.format())
"""

from __future__ import annotations

import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

from quillmarpython.pipeline.outputs import OutputSet, write_text
from quillmarpython.pipeline.phasing import build_library, fill_from_library, phase_from_relatives
from quillmarpython.pipeline.report import Accuracy, GenerationRow, RunReport
from quillmarpython.pipeline.truth import (Truth, animals, fill_rows, generation_rows, generations,
                                           genotype_accuracy, phase_accuracy)
from quillmarpython.pipeline.validation import header_warning, load_pedigree, read_genotypes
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
    """Loci per haplotype-library segment."""
    min_copies: int = 3
    """Copies a fully phased segment needs among the animals to enter the library."""
    segments_per_window: int = 16
    """Most frequent segments kept per window."""
    min_known: float = 0.85
    """Share of known alleles a haplotype needs before the library may fill it: with fewer,
    too many segments agree with it and the fill turns into guessing."""
    progress: bool = False
    on_warning: Callable[[str], None] | None = None
    """Called with each warning about the input (a pedigree line that looks like a header)."""


def run(config: RunConfig) -> RunReport:
    progress = Progress(config.progress)
    timings: dict[str, float] = {}
    clock = time.perf_counter()

    def lap(step: str) -> None:
        nonlocal clock
        now = time.perf_counter()
        timings[step] = now - clock
        clock = now

    # Locked before any work: a second run into the same folder fails at once.
    output_set = OutputSet(config.out_dir).reserve()
    with progress.step("load pedigree"):
        pedigree = load_pedigree(config.pedigree)
    with progress.step("read genotypes"):
        read_genotypes(pedigree, config.genotypes)
    warning = header_warning(pedigree, config.pedigree)
    if warning and config.on_warning:
        config.on_warning(warning)
    lap("load")
    individuals = animals(pedigree)
    generation_of = generations(pedigree)
    rows = generation_rows(pedigree, generation_of)
    truth = Truth(config.true_genotypes, config.true_phase)
    fill_rows(rows, "genotype_before", truth.genotype_rows(pedigree, generation_of))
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
    outputs = {"phase": str(out / "phase.txt"), "genotypes": str(out / "imputed_genotypes.txt"),
               "mendel": str(out / "mendel.txt")}
    with progress.step("write outputs"), output_set as staged:
        pedigree.writeOutPhase(staged.path("phase.txt"), unknownParent=False)
        pedigree.writeOutGenotypes(staged.path("imputed_genotypes.txt"), unknownParent=False)
        write_text(staged.path("mendel.txt"), mendel.format(detail=True) + "\n")
    lap("write")

    fill_rows(rows, "genotype_after", truth.genotype_rows(pedigree, generation_of))
    fill_rows(rows, "phase_after", truth.phase_rows(pedigree, generation_of))
    lap("compare after")
    loci = max((ind.getGenotypeSize() for ind in individuals), default=0)
    report = RunReport(animals=len(individuals), loci=loci, timings=timings, mendel=mendel,
                       library_size=len(library), outputs=outputs,
                       generations=rows if (truth.genotypes or truth.phase) else [])
    return report
