"""A run split into parts of the genome (shards) that run independently.

Phasing and imputation from relatives are local along the genome, so each
chromosome (or, for long chromosomes, each segment of a fixed number of markers
with an overlap) is a unit of work: a shard reads only its columns of the genotype
file, runs the per-shard steps and writes its part of every output. The parts are
then joined in map order and the joined files replace the outputs as one set.

The parent test, parent discovery and the marker and animal QC are reductions over
the shards (`shard_checks.py`): each shard counts on its columns, the counts are
summed, the parents are decided once on the whole genome, and every shard applies that
decision (the checked pedigree, failing markers set missing, the Mendelian
correction). The parentage and QC tables, the checked pedigree and the codes set
missing are those of the unsplit run, call for call.

The engines that run the shards are in `cluster.py`; they see only module-level
functions (`process_shard` and the counting functions of `shard_checks.py`), so the
same shards run in this process, on a local Dask cluster or on a remote one, with
identical outputs.
"""

from __future__ import annotations

import os
import shutil
import tempfile
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Any

import numpy as np

from quillmarpython.formats import map_chromosomes as read_map_chromosomes  # noqa: F401  (the split's labels)
from quillmarpython.mendel import MendelianSummary
from quillmarpython.pipeline import interrupts
from quillmarpython.pipeline.engine import EngineSummary
from quillmarpython.pipeline.outputs import (SOURCES_HEADER, STAGING_PREFIX, OutputSet, write_formats, write_map,
                                             write_sources, write_text)
from quillmarpython.pipeline.plan import Shard, ShardError, load_shard, plan_shards, release_memory  # noqa: F401
from quillmarpython.progress import Progress

OUTPUT_NAMES = {"phase": "phase.txt", "genotypes": "imputed_genotypes.txt", "mendel": "mendel.txt",
                "parentage": "parentage.tsv", "qc markers": "qc_markers.tsv", "qc animals": "qc_animals.tsv",
                "pedigree": "checked_pedigree.txt"}
PART_OUTPUTS = ("phase", "genotypes")
SOURCES_NAME = "sources.txt"  # the engine's source code of every cell


# ----------------------------------------------------------------------------- one shard


def per_shard_steps(pedigree, config, progress: Progress) -> int:
    """Phasing and imputation of one shard, in generation order; returns the number of
    haplotype-library segments. The steps run on a pedigree that holds only the
    shard's markers."""
    from quillmarpython.pipeline.phasing import build_library, fill_from_library, phase_from_relatives
    from quillmarpython.pipeline.truth import animals

    individuals = animals(pedigree)
    phase_from_relatives(individuals, progress, "phasing from relatives")
    library = build_library(individuals, config.window, config.min_copies, config.segments_per_window, progress)
    fill_from_library(individuals, library, config.min_known, progress)
    phase_from_relatives(individuals, progress, "phasing from relatives, second round")
    for ind in individuals:
        ind.updatePointers()
    return len(library)


@dataclass
class ShardResult:
    shard: Shard
    parts: dict[str, str]
    checks: Any
    """The shard's QC and Mendelian counts on its kept columns (shard_checks.ShardChecks)."""
    library_size: int
    seconds: float
    peak_bytes: int = 0
    imputation: Any = None
    """The engine's summary of the shard (pipeline.engine.EngineSummary), when it ran."""


def process_shard(config, shard: Shard, decision, staging: str, steps: Callable | None = None) -> ShardResult:
    """Loads the shard with the decided pedigree, applies the decision of the whole
    genome (shard_checks.Decision: QC, failing markers set missing, Mendelian
    correction), runs the imputation engine (or, with method "steps", the per-shard
    steps) and writes its parts of the outputs into `staging`. A shard overlapping its
    neighbours counts its QC and Mendelian figures on a load of its kept columns, so
    that no column counts twice."""
    from quillmarpython.pipeline import engine as imputation
    from quillmarpython.pipeline.shard_checks import (check_shard, correct_shard, has_overlap, kept_part,
                                                      quality_control_shard)
    from quillmarpython.pipeline.truth import animals

    start = time.perf_counter()
    config = replace(config, pedigree=decision.pedigree)
    kept = check_shard(load_shard(config, kept_part(shard)), decision) if has_overlap(shard) else None
    pedigree = load_shard(config, shard)
    # As in the unsplit run, the engine takes the calls after the failing markers are
    # dropped and before the Mendelian correction.
    raw, dropped = quality_control_shard(pedigree, decision)
    engine = imputation.create(pedigree, None) if config.method == "engine" else None
    checks = correct_shard(pedigree, raw, dropped)
    summary = None
    if engine is not None:
        summary = imputation.impute(engine, config.max_rounds, config.confident_only)
        for ind in animals(pedigree):
            ind.updatePointers()
        library_size = 0
    else:
        library_size = (steps or per_shard_steps)(pedigree, config, Progress(False))
    names = PART_OUTPUTS + (("sources",) if engine is not None else ())
    parts = {name: os.path.join(staging, f"part{shard.index:05d}.{name}") for name in names}
    pedigree.writeOutPhase(parts["phase"], unknownParent=False)
    pedigree.writeOutGenotypes(parts["genotypes"], unknownParent=False)
    if engine is not None:  # the joined file gets the header
        write_sources(parts["sources"], *engine.sources(), header=False)
    return ShardResult(shard, parts, checks if kept is None else kept, library_size, time.perf_counter() - start,
                       _peak_resident_bytes(), summary)


def _peak_resident_bytes() -> int:
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


# ----------------------------------------------------------------------------- joining


def join_parts(shards: Sequence[Shard], parts: Sequence[str], target: str, lines_per_animal: int,
               header: str = "") -> None:
    """Joins the shards' part files line by line in map order into `target`, after the
    `header` line if one is given: each line is the id and the kept codes of every
    shard. Phase parts (lines_per_animal=2) of consecutive segments of one chromosome
    are stitched: where an animal's two haplotypes agree better swapped over the
    overlap, the later segment's pair is swapped."""
    # Bytes and memoryviews: the parts are the size of the outputs, so every copy counts.
    stitched = lines_per_animal == 2 and any(_overlaps(a, b) for a, b in zip(shards, shards[1:]))
    slices = [slice(2 * (shard.keep_first - shard.first), 2 * (shard.keep_end - shard.first)) for shard in shards]
    handles = [open(path, "rb", buffering=1 << 20) for path in parts]
    try:
        with open(target, "wb", buffering=1 << 22) as out:
            if header:
                out.write(header.encode() + b"\n")
            while True:
                group = [[handle.readline() for _ in range(lines_per_animal)] for handle in handles]
                if not group[0][0]:
                    if any(lines[0] for lines in group):
                        raise ShardError(f"the parts of {os.path.basename(target)} hold different numbers of lines")
                    return
                ids = [_identifier(lines[0]) for lines in group]
                if any(other != ids[0] for other in ids) or not all(line for lines in group for line in lines):
                    raise ShardError(f"the parts of {os.path.basename(target)} do not list the same animals")
                codes = [[_codes(line, len(ids[0])) for line in lines] for lines in group]
                if stitched:
                    _stitch(shards, codes)
                for row in range(lines_per_animal):
                    out.write(b"".join([ids[0], *(shard_codes[row][kept] for shard_codes, kept in zip(codes, slices)),
                                        b"\n"]))
    finally:
        for handle in handles:
            handle.close()


def _identifier(line: bytes) -> bytes:
    blank = line.find(b" ")
    return line.rstrip(b"\n") if blank < 0 else line[:blank]


def _codes(line: bytes, id_length: int) -> memoryview:
    """' c c c' (a blank before each one-character code), as the writers format them."""
    end = len(line) - 1 if line.endswith(b"\n") else len(line)
    return memoryview(line)[id_length:end]


def _overlaps(before: Shard, shard: Shard) -> bool:
    return before.chromosome == shard.chromosome and shard.first < before.end


def _stitch(shards: Sequence[Shard], codes: list[list[memoryview]]) -> None:
    for k in range(1, len(shards)):
        before, shard = shards[k - 1], shards[k]
        if not _overlaps(before, shard):
            continue
        width = before.end - shard.first
        previous = [codes[k - 1][h][2 * (shard.first - before.first):] for h in (0, 1)]
        current = [codes[k][h][:2 * width] for h in (0, 1)]
        straight = _agreements(previous[0], current[0]) + _agreements(previous[1], current[1])
        swapped = _agreements(previous[0], current[1]) + _agreements(previous[1], current[0])
        if swapped > straight:
            codes[k].reverse()


def _agreements(a: memoryview, b: memoryview) -> int:
    x = np.frombuffer(a, dtype=np.uint8)[1::2]
    y = np.frombuffer(b, dtype=np.uint8)[1::2]
    known = (x != ord("9")) & (y != ord("9"))
    return int(np.count_nonzero(known & (x == y)))


# ----------------------------------------------------------------------------- the whole run


@dataclass
class ShardedRun:
    """What run_sharded gives the report: the merged check, outputs and figures."""

    mendel: MendelianSummary
    outputs: dict[str, str]
    library_size: int
    loci: int
    results: list[ShardResult] = field(default_factory=list)
    checks: list[str] = field(default_factory=list)
    """Report lines of the parentage test and the QC, as the unsplit run gives them."""
    imputation: Any = None
    """The engine's summary over the shards, when it ran."""


def run_shards(config, engine, progress: Progress) -> ShardedRun:
    """Runs every shard on `engine` and replaces the outputs in config.out_dir as one
    set. On any failure nothing is replaced and a ShardError names the shard."""
    import functools

    from quillmarpython.pipeline import shard_checks
    from quillmarpython.pipeline.inputs import sources
    from quillmarpython.pipeline.parentage import write_animal_table, write_marker_table, write_parentage_table
    from quillmarpython.reports import write_reports
    from quillmarpython.pipeline.shard_inputs import shard_chromosomes, shard_source, source_map

    chromosomes = config.chromosomes = shard_chromosomes(config)
    markers = len(chromosomes)
    shards = plan_shards(chromosomes, config.max_shard_markers, config.shard_overlap)
    ids = shard_checks.marker_ids(config, markers)
    out = Path(config.out_dir)
    out.mkdir(parents=True, exist_ok=True)
    output_set = OutputSet(out).reserve()
    # The parts live beside the staged outputs; a dead run's are cleared with them.
    staging = tempfile.mkdtemp(prefix=f"{STAGING_PREFIX}parts-{os.getpid()}-", dir=out)
    try:
        parents = shard_checks.check_parents(config, engine, shards)
        interrupts.checkpoint("parents decided")
        decision = shard_checks.write_decided_pedigree(config, parents, staging)
        results = engine.map(functools.partial(_process, config, decision, staging), shards,
                             [s.label for s in shards], "shards done")
        joined = shard_checks.join_checks([r.checks for r in results], config.qc, ids)
        outputs: dict[str, str] = {}
        with progress.step("joining outputs"), output_set as staged:
            def put(key: str, name: str) -> str:
                outputs[key] = str(out / name)
                return staged.path(name)

            text = "text" in config.out_formats
            joined_phase = put("phase", OUTPUT_NAMES["phase"]) if text else os.path.join(staging, "phase.txt")
            joined_genotypes = (put("genotypes", OUTPUT_NAMES["genotypes"]) if text
                                else os.path.join(staging, "genotypes.txt"))
            interrupts.checkpoint("join")
            join_parts(shards, [r.parts["phase"] for r in results], joined_phase, 2)
            interrupts.checkpoint("join")
            join_parts(shards, [r.parts["genotypes"] for r in results], joined_genotypes, 1)
            markers = source_map(shard_source(config))
            if text and markers is not None:
                write_map(put("map", "markers.map"), markers)
            if set(config.out_formats) - {"text"}:
                _write_joined_formats(config, decision.pedigree, joined_phase, joined_genotypes, markers, staged,
                                      outputs)
            if config.method == "engine":
                join_parts(shards, [r.parts["sources"] for r in results], put("sources", SOURCES_NAME), 1,
                           SOURCES_HEADER)
            write_text(put("mendel", OUTPUT_NAMES["mendel"]), joined.mendel.format(detail=True) + "\n")
            write_parentage_table(put("parentage", OUTPUT_NAMES["parentage"]), parents.result)
            write_marker_table(put("qc markers", OUTPUT_NAMES["qc markers"]), joined.qc)
            write_animal_table(put("qc animals", OUTPUT_NAMES["qc animals"]), joined.qc)
            write_text(put("pedigree", OUTPUT_NAMES["pedigree"]), parents.text)
            outputs["report"] = str(out / "report.html")
            write_reports(staged, {"command": "run", "outputs": list(outputs.values()),
                                   "lines": [*shard_checks.report_lines(parents, joined, config.drop_bad_markers),
                                             joined.mendel.format()],
                                   "inputs": [config.pedigree, *sources(config), config.true_genotypes,
                                              config.true_phase]},
                          {"qc": joined.qc, "parentage": parents.result, "mendel": joined.mendel})
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    summaries = [r.imputation for r in results if r.imputation is not None]
    return ShardedRun(joined.mendel, outputs, sum(r.library_size for r in results), len(chromosomes), results,
                      shard_checks.report_lines(parents, joined, config.drop_bad_markers),
                      EngineSummary.combine(summaries) if summaries else None)


def _write_joined_formats(config, pedigree_path: str, phase: str, genotypes: str, markers, staged, outputs) -> None:
    """The VCF/BCF/PLINK outputs of the joined text outputs, as the unsplit run writes them."""
    from quillmarpython.formats import default_map
    from quillmarpython.herdbook import PyPedigree
    from quillmarpython.pipeline.truth import animals

    out = Path(config.out_dir)
    pedigree = PyPedigree(pedigree_path)
    pedigree.addGenotypesFromFile(genotypes, initAll=True)
    pedigree.addPhaseInfoFromFile(phase)
    if markers is None:
        markers = default_map(max((ind.getGenotypeSize() for ind in animals(pedigree)), default=0))
    write_formats(pedigree, markers, config.out_formats, staged, out, outputs)


def _process(config, decision, staging, shard) -> ShardResult:
    try:
        return process_shard(config, shard, decision, staging)
    finally:
        release_memory()
