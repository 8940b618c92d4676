"""The whole job on one pedigree: Mendelian check, phasing and imputation, outputs,
and yield and accuracy against true files. This module only orders the steps; each
step lives in a module of its own in this package. The imputation engine phases and
imputes unless RunConfig.method is "steps" (the per-animal steps).

    from quillmarpython.pipeline import RunConfig, run
    report = run(RunConfig("pedigree.txt", "genotypes.txt", "out"))
    print(report.format())
"""

from __future__ import annotations

import time
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path

from quillmarpython.formats import GenotypeInput, default_map
from quillmarpython.genotype_sources import Filters
from quillmarpython.parentage import ParentageOptions
from quillmarpython.pipeline import engine as imputation
from quillmarpython.pipeline import inputs as run_inputs
from quillmarpython.pipeline import interrupts
from quillmarpython.pipeline.outputs import (OUT_FORMATS, OutputSet, write_formats, write_map, write_sources,
                                          write_text)
from quillmarpython.pipeline.parentage import (KEEP_LINKS, drop_bad_markers, verify_parents, write_animal_table,
                                               write_marker_table, write_parentage_table)
from quillmarpython.pipeline.phasing import build_library, fill_from_library, phase_from_relatives
from quillmarpython.pipeline.report import Accuracy, GenerationRow, RunReport
from quillmarpython.pipeline.truth import (Truth, animals, fill_rows, generation_rows, generations,
                                           genotype_accuracy, phase_accuracy)
from quillmarpython.pipeline.validation import header_warning
from quillmarpython.progress import Progress
from quillmarpython.qc import QcThresholds
from quillmarpython.reports import write_reports

METHODS = ("engine", "steps")
"""How a run phases and imputes: the imputation engine (every cell filled, a source per
cell in sources.txt) or the per-animal steps (phasing from relatives, a library of
phased segments, a second round from relatives)."""

__all__ = ["METHODS", "RunConfig", "run", "Accuracy", "GenerationRow", "RunReport", "Truth", "animals", "generations",
           "genotype_accuracy", "phase_accuracy"]


@dataclass
class RunConfig:
    pedigree: str | None
    """Pedigree file; None takes the parents recorded in the .fam of a --bfile input."""
    genotypes: str | None
    """Text genotype file (the positional form); None when only genotype_inputs are given."""
    out_dir: str
    parentage: ParentageOptions = field(default_factory=ParentageOptions)
    """The pairwise parent test: links are cut only where it excludes the parent."""
    fix_parents: bool = False
    """Replace an excluded parent by a discovered one that passes the trio check."""
    qc: QcThresholds = field(default_factory=QcThresholds)
    drop_bad_markers: bool = False
    """Set the markers failing QC missing before the Mendelian correction and phasing."""
    true_genotypes: str | None = None
    true_phase: str | None = None
    window: int = 100
    """Loci per haplotype-library segment of the per-animal steps (method "steps"). The
    engine builds its library natively and uses neither this nor the next three fields."""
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
    map: str | None = None
    """Marker map of the `genotypes` text file."""
    genotype_inputs: list[GenotypeInput] = field(default_factory=list)
    """Further genotype sources (PLINK binary, VCF/BCF, text with a map), merged by marker id."""
    filters: Filters | None = None
    """PLINK's --keep, --remove, --extract, --exclude and --chr, applied after the merge."""
    threads: int = 0
    """Threads of the native work (0: every core)."""
    out_formats: tuple[str, ...] = ("text",)
    """Any of "text" (phase.txt, imputed_genotypes.txt, and markers.map when a map is known),
    "vcf" (imputed.vcf.gz) and "bed" (imputed.bed/.bim/.fam)."""
    chromosomes: list[str] | None = None
    """Chromosome of each marker in map order, filled from the marker map; None = one chromosome."""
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
    method: str = "engine"
    """One of METHODS: "engine" (the default) or "steps"."""
    confident_only: bool = False
    """Engine: leave best-guess cells missing in the outputs instead of filling them."""
    max_rounds: int = 4
    """Engine: most family rounds before it stops short of a fixed point."""


def run(config: RunConfig) -> RunReport:
    """Runs every step; Ctrl-C stops the run at its next step with
    interrupts.Interrupted (a KeyboardInterrupt), the earlier outputs left in place."""
    unknown = [f for f in config.out_formats if f not in OUT_FORMATS]
    if unknown or not config.out_formats:
        raise ValueError(f"unknown output format(s) {', '.join(unknown)}: choose from {', '.join(OUT_FORMATS)}")
    if config.method not in METHODS:
        raise ValueError(f"unknown method {config.method!r}: choose from {', '.join(METHODS)}")
    with interrupts.watched():
        return _run(config)


def _run(config: RunConfig) -> RunReport:
    if config.chromosomes is not None or config.workers is not None or config.scheduler:
        from quillmarpython.pipeline.sharded import run_sharded

        return run_sharded(config)
    progress = Progress(config.progress)
    timings: dict[str, float] = {}
    clock = time.perf_counter()

    def lap(step: str, last: bool = False) -> None:
        nonlocal clock
        now = time.perf_counter()
        timings[step] = now - clock
        clock = now
        if not last:  # after the last step the outputs are in place: nothing left to stop
            interrupts.checkpoint(step)

    # Locked before any work: a second run into the same folder fails at once.
    output_set = OutputSet(config.out_dir).reserve()
    loaded = run_inputs.load(config, progress)
    try:
        return _run_loaded(config, loaded, output_set, progress, timings, lap)
    finally:
        loaded.close()


def _run_loaded(config: RunConfig, loaded, output_set: OutputSet, progress, timings, lap) -> RunReport:
    pedigree = loaded.pedigree
    config.chromosomes = loaded.chromosomes
    if config.pedigree:
        warning = header_warning(pedigree, config.pedigree)
        if warning and config.on_warning:
            config.on_warning(warning)
    lap("load")
    with progress.step("parentage and QC"):
        pedigree, parentage, qc, checked_pedigree = verify_parents(
            pedigree, config.parentage, config.fix_parents, config.qc,
            None if loaded.markers is None else list(loaded.markers.ids), loaded.chips)
    lap("parentage and QC")
    individuals = animals(pedigree)
    generation_of = generations(pedigree)
    rows = generation_rows(pedigree, generation_of)
    truth = Truth(config.true_genotypes, config.true_phase)
    fill_rows(rows, "genotype_before", truth.genotype_rows(pedigree, generation_of))
    lap("compare before")
    dropped = drop_bad_markers(pedigree, qc) if config.drop_bad_markers else []

    engine = summary = None
    if config.method == "engine":
        # The engine keeps the calls as read: the Mendelian correction below does not
        # reach it; which calls are wrong is decided by the inheritance pattern.
        engine = imputation.create(pedigree, config.chromosomes)
    with progress.step("Mendelian check"):
        mendel = pedigree.findMendelianInconsistencies(KEEP_LINKS)
    lap("mendel")

    if engine is not None:
        with progress.step("phasing and imputation"):
            summary = imputation.impute(engine, config.max_rounds, config.confident_only)
        library_size = 0
    else:
        phase_from_relatives(individuals, progress, "phasing from relatives")
        library = build_library(individuals, config.window, config.min_copies, config.segments_per_window, progress)
        fill_from_library(individuals, library, config.min_known, progress)
        phase_from_relatives(individuals, progress, "phasing from relatives, second round")
        library_size = len(library)
    for ind in individuals:
        ind.updatePointers()
    lap("phase and impute")

    # Measured before the outputs are written, so that the reports in the set hold them.
    fill_rows(rows, "genotype_after", truth.genotype_rows(pedigree, generation_of))
    fill_rows(rows, "phase_after", truth.phase_rows(pedigree, generation_of))
    lap("compare after")

    out = Path(config.out_dir)
    loci = max((ind.getGenotypeSize() for ind in individuals), default=0)
    markers = loaded.markers if loaded.markers is not None else default_map(loci)
    outputs = {}
    report = RunReport(animals=len(individuals), loci=loci, timings=timings, mendel=mendel,
                       library_size=library_size, outputs=outputs, imputation=summary,
                       checks=[parentage.summary(), qc.summary() + (f"; {len(dropped)} markers set missing"
                                                                    if config.drop_bad_markers else "")],
                       generations=rows if (truth.genotypes or truth.phase) else [], notes=loaded.notes)
    with progress.step("write outputs"), output_set as staged:
        def put(key: str, name: str) -> str:
            outputs[key] = str(out / name)
            return staged.path(name)

        if "text" in config.out_formats:
            pedigree.writeOutPhase(put("phase", "phase.txt"), unknownParent=False)
            pedigree.writeOutGenotypes(put("genotypes", "imputed_genotypes.txt"), unknownParent=False)
            if loaded.markers is not None:  # the columns' marker ids, in map order
                write_map(put("map", "markers.map"), markers)
        write_formats(pedigree, markers, config.out_formats, staged, out, outputs)
        if engine is not None:
            write_sources(put("sources", "sources.txt"), *engine.sources())
        write_text(put("mendel", "mendel.txt"), mendel.format(detail=True) + "\n")
        write_parentage_table(put("parentage", "parentage.tsv"), parentage)
        write_marker_table(put("qc markers", "qc_markers.tsv"), qc)
        write_animal_table(put("qc animals", "qc_animals.tsv"), qc)
        write_text(put("pedigree", "checked_pedigree.txt"), checked_pedigree)
        outputs["report"] = str(out / "report.html")
        write_reports(staged, {"command": "run", "lines": report.format().splitlines(), "timings": timings,
                               "outputs": list(outputs.values()), "counts": {"animals": len(individuals), "loci": loci},
                               "inputs": [config.pedigree, *run_inputs.sources(config), config.true_genotypes,
                                          config.true_phase]},
                      {"qc": qc, "parentage": parentage, "mendel": mendel, "generations": report.generations,
                       "imputation": summary})
    lap("write", last=True)
    return report
