"""The whole job on one pedigree: Mendelian check, phasing and imputation, outputs,
and yield and accuracy against true files. This module only orders the steps; each
step lives in a module of its own in this package.

    from quillmarpython.pipeline import RunConfig, run
    report = run(RunConfig("pedigree.txt", "genotypes.txt", "out"))
    print(report.format())
"""

from __future__ import annotations

import time
from dataclasses import dataclass, field
from pathlib import Path

from quillmarpython.formats import GenotypeInput, default_map
from quillmarpython.pipeline import inputs as run_inputs
from quillmarpython.pipeline.outputs import OUT_FORMATS, write_bed, write_map, write_text, write_vcf
from quillmarpython.pipeline.phasing import build_library, fill_from_library, phase_from_relatives
from quillmarpython.pipeline.report import Accuracy, GenerationRow, RunReport
from quillmarpython.pipeline.truth import (Truth, animals, fill_rows, generation_rows, generations,
                                           genotype_accuracy, phase_accuracy)
from quillmarpython.progress import Progress

__all__ = ["RunConfig", "run", "Accuracy", "GenerationRow", "RunReport", "Truth", "animals", "generations",
           "genotype_accuracy", "phase_accuracy"]


@dataclass
class RunConfig:
    pedigree: str | None
    """Pedigree file; None takes the parents recorded in the .fam of a --bfile input."""
    genotypes: str | None
    """Text genotype file (the positional form); None when only genotype_inputs are given."""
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
    map: str | None = None
    """Marker map of the `genotypes` text file."""
    genotype_inputs: list[GenotypeInput] = field(default_factory=list)
    """Further genotype sources (PLINK binary, VCF/BCF, text with a map), merged by marker id."""
    out_formats: tuple[str, ...] = ("text",)
    """Any of "text" (phase.txt, imputed_genotypes.txt, and markers.map when a map is known),
    "vcf" (imputed.vcf.gz) and "bed" (imputed.bed/.bim/.fam)."""
    chromosomes: list[str] | None = None
    """Chromosome of each marker in map order, filled from the marker map; None = one chromosome."""


def run(config: RunConfig) -> RunReport:
    progress = Progress(config.progress)
    timings: dict[str, float] = {}
    clock = time.perf_counter()

    def lap(step: str) -> None:
        nonlocal clock
        now = time.perf_counter()
        timings[step] = now - clock
        clock = now

    unknown = [f for f in config.out_formats if f not in OUT_FORMATS]
    if unknown or not config.out_formats:
        raise ValueError(f"unknown output format(s) {', '.join(unknown)}: choose from {', '.join(OUT_FORMATS)}")
    loaded = run_inputs.load(config, progress)
    try:
        return _run_loaded(config, loaded, progress, timings, lap)
    finally:
        loaded.close()


def _run_loaded(config: RunConfig, loaded, progress, timings, lap) -> RunReport:
    pedigree = loaded.pedigree
    config.chromosomes = loaded.chromosomes
    lap("load")
    individuals = animals(pedigree)
    generation_of = generations(pedigree)
    rows = generation_rows(pedigree, generation_of)
    truth = Truth(loaded.pedigree_path, config.true_genotypes, config.true_phase)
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
    loci = max((ind.getGenotypeSize() for ind in individuals), default=0)
    markers = loaded.markers if loaded.markers is not None else default_map(loci)
    outputs = {}
    with progress.step("write outputs"):
        if "text" in config.out_formats:
            outputs.update(phase=str(out / "phase.txt"), genotypes=str(out / "imputed_genotypes.txt"))
            pedigree.writeOutPhase(outputs["phase"])
            pedigree.writeOutGenotypes(outputs["genotypes"])
            if loaded.markers is not None:  # the columns' marker ids, in map order
                outputs["map"] = str(out / "markers.map")
                write_map(outputs["map"], markers)
        if "vcf" in config.out_formats:
            outputs["vcf"] = str(out / "imputed.vcf.gz")
            write_vcf(pedigree, outputs["vcf"], markers)
        if "bed" in config.out_formats:
            outputs["bed"] = str(out / "imputed.bed")
            write_bed(pedigree, str(out / "imputed"), markers)
        outputs["mendel"] = str(out / "mendel.txt")
        write_text(outputs["mendel"], mendel.format(detail=True) + "\n")
    lap("write")

    fill_rows(rows, "genotype_after", truth.genotype_rows(pedigree, generation_of))
    fill_rows(rows, "phase_after", truth.phase_rows(pedigree, generation_of))
    lap("compare after")
    report = RunReport(animals=len(individuals), loci=loci, timings=timings, mendel=mendel,
                       library_size=len(library), outputs=outputs,
                       generations=rows if (truth.genotypes or truth.phase) else [], notes=loaded.notes)
    return report
