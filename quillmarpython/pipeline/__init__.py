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
from dataclasses import dataclass, field
from pathlib import Path

from quillmarpython.parentage import ParentageOptions
from quillmarpython.pipeline.outputs import OutputSet, write_text
from quillmarpython.pipeline.parentage import (KEEP_LINKS, drop_bad_markers, verify_parents, write_animal_table,
                                               write_marker_table, write_parentage_table)
from quillmarpython.pipeline.phasing import build_library, fill_from_library, phase_from_relatives
from quillmarpython.pipeline.report import Accuracy, GenerationRow, RunReport
from quillmarpython.pipeline.truth import (Truth, animals, fill_rows, generation_rows, generations,
                                           genotype_accuracy, phase_accuracy)
from quillmarpython.pipeline.validation import header_warning, load_pedigree, read_genotypes
from quillmarpython.progress import Progress
from quillmarpython.qc import QcThresholds

__all__ = ["RunConfig", "run", "Accuracy", "GenerationRow", "RunReport", "Truth", "animals", "generations",
           "genotype_accuracy", "phase_accuracy"]


@dataclass
class RunConfig:
    pedigree: str
    genotypes: str
    out_dir: str
    parentage: ParentageOptions = field(default_factory=ParentageOptions)
    """The pairwise parent test: links are cut only where it excludes the parent."""
    fix_parents: bool = False
    """Replace an excluded parent by a discovered one that passes the trio check."""
    qc: QcThresholds = field(default_factory=QcThresholds)
    drop_bad_markers: bool = False
    """Set the markers failing QC missing before the Mendelian correction and phasing."""
    marker_map: str | None = None
    """PLINK .map file naming the markers in the QC table."""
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
    with progress.step("parentage and QC"):
        pedigree, parentage, qc, checked_pedigree = verify_parents(
            pedigree, config.genotypes, config.parentage, config.fix_parents, config.qc, config.marker_map)
    lap("parentage and QC")
    individuals = animals(pedigree)
    generation_of = generations(pedigree)
    rows = generation_rows(pedigree, generation_of)
    truth = Truth(config.true_genotypes, config.true_phase)
    fill_rows(rows, "genotype_before", truth.genotype_rows(pedigree, generation_of))
    lap("compare before")
    dropped = drop_bad_markers(pedigree, qc) if config.drop_bad_markers else []

    with progress.step("Mendelian check"):
        mendel = pedigree.findMendelianInconsistencies(KEEP_LINKS)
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
               "mendel": str(out / "mendel.txt"), "parentage": str(out / "parentage.tsv"),
               "qc markers": str(out / "qc_markers.tsv"), "qc animals": str(out / "qc_animals.tsv"),
               "pedigree": str(out / "checked_pedigree.txt")}
    with progress.step("write outputs"), output_set as staged:
        pedigree.writeOutPhase(staged.path("phase.txt"), unknownParent=False)
        pedigree.writeOutGenotypes(staged.path("imputed_genotypes.txt"), unknownParent=False)
        write_text(staged.path("mendel.txt"), mendel.format(detail=True) + "\n")
        write_parentage_table(staged.path("parentage.tsv"), parentage)
        write_marker_table(staged.path("qc_markers.tsv"), qc)
        write_animal_table(staged.path("qc_animals.tsv"), qc)
        write_text(staged.path("checked_pedigree.txt"), checked_pedigree)
    lap("write")

    fill_rows(rows, "genotype_after", truth.genotype_rows(pedigree, generation_of))
    fill_rows(rows, "phase_after", truth.phase_rows(pedigree, generation_of))
    lap("compare after")
    loci = max((ind.getGenotypeSize() for ind in individuals), default=0)
    report = RunReport(animals=len(individuals), loci=loci, timings=timings, mendel=mendel,
                       library_size=len(library), outputs=outputs,
                       checks=[parentage.summary(), qc.summary() + (f"; {len(dropped)} markers set missing"
                                                                    if config.drop_bad_markers else "")],
                       generations=rows if (truth.genotypes or truth.phase) else [])
    return report
