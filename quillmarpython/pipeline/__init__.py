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
from quillmarpython.pipeline.outputs import write_text
from quillmarpython.pipeline.phasing import build_library, fill_from_library, phase_from_relatives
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
    """Loci per haplotype-library segment."""
    min_copies: int = 3
    """Copies a fully phased segment needs among the animals to enter the library."""
    segments_per_window: int = 16
    """Most frequent segments kept per window."""
    min_known: float = 0.85
    """Share of known alleles a haplotype needs before the library may fill it: with fewer,
    too many segments agree with it and the fill turns into guessing."""
    progress: bool = False
    chromosomes: list[str] | None = None
    """Chromosome of every marker, in column order (None: one chromosome). With it, or
    with workers or scheduler, the run is split into shards (pipeline/shards.py)."""
    workers: int | None = None
    """Worker processes of a local Dask cluster that runs the shards."""
    scheduler: str | None = None
    """Address of an existing Dask scheduler that runs the shards."""
    worker_memory: str | None = None
    """Memory limit of each local Dask worker (e.g. "2GB"; default: Dask's share of the machine)."""
    max_shard_markers: int | None = None
    """Longest shard: longer chromosomes are split into overlapping segments."""
    shard_overlap: int = 0
    """Markers shared by consecutive segments of a chromosome, for stitching their phase."""


def run(config: RunConfig) -> RunReport:
    if config.chromosomes is not None or config.workers is not None or config.scheduler:
        from quillmarpython.pipeline.sharded import run_sharded

        return run_sharded(config)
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
        write_text(outputs["mendel"], mendel.format(detail=True) + "\n")
    lap("write")

    fill_rows(rows, "genotype_after", truth.genotype_rows(pedigree, generation_of))
    fill_rows(rows, "phase_after", truth.phase_rows(pedigree, generation_of))
    lap("compare after")
    loci = max((ind.getGenotypeSize() for ind in individuals), default=0)
    report = RunReport(animals=len(individuals), loci=loci, timings=timings, mendel=mendel,
                       library_size=len(library), outputs=outputs,
                       generations=rows if (truth.genotypes or truth.phase) else [])
    return report
