"""A run split into parts of the genome (shards) that run independently.

Phasing and imputation from relatives are local along the genome, so each
chromosome (or, for long chromosomes, each segment of a fixed number of markers
with an overlap) is a unit of work: a shard reads only its columns of the genotype
file, runs the per-shard steps and writes its part of every output. The parts are
then joined in map order and the joined files replace the outputs as one set.

The Mendelian check is a reduction over the shards: each counts the loci of every
trio inconsistent with each parent without changing anything; the counts are summed,
the links to cut are decided once on the whole genome, and every shard applies that
decision. The links cut and the codes set missing are those of the check on the
whole genome, call for call.

The engines that run the shards are in `cluster.py`; they see only the two
module-level functions `count_shard` and `process_shard`, so the same shards run in
this process, on a local Dask cluster or on a remote one, with identical outputs.
"""

from __future__ import annotations

import os
import shutil
import tempfile
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from quillmarpython.formats import map_chromosomes as read_map_chromosomes  # noqa: F401  (the split's labels)
from quillmarpython.mendel import MendelianSummary, OffspringCheck
from quillmarpython.pipeline.outputs import STAGING_PREFIX, OutputSet, write_sources, write_text
from quillmarpython.pipeline.parentage import KEEP_LINKS
from quillmarpython.progress import Progress

OUTPUT_NAMES = {"phase": "phase.txt", "genotypes": "imputed_genotypes.txt", "mendel": "mendel.txt"}
PART_OUTPUTS = ("phase", "genotypes")
SOURCES_NAME = "sources.txt"  # the engine's source code of every cell


@dataclass(frozen=True)
class Shard:
    """Columns [first, end) of the genotype file, of which [keep_first, keep_end) go to
    the outputs (the rest is overlap with the neighbouring segments)."""

    index: int
    chromosome: str
    first: int
    end: int
    keep_first: int
    keep_end: int

    @property
    def label(self) -> str:
        return f"chromosome {self.chromosome} (markers {self.first + 1}-{self.end})"


class ShardError(RuntimeError):
    """A shard failed; the message names the shard and the cause."""


# ----------------------------------------------------------------------------- the split




def plan_shards(chromosomes: Sequence[str], max_markers: int | None = None, overlap: int = 0) -> list[Shard]:
    """Shards in map order: one per run of equal chromosome labels, and, where a run is
    longer than `max_markers`, segments of `max_markers` that overlap by `overlap`
    markers; each overlap is split in the middle between the two segments' outputs.
    A label that comes back after another chromosome is an error (the map must be
    sorted by chromosome)."""
    if overlap < 0:
        raise ValueError("the shard overlap must not be negative")
    if max_markers is not None and max_markers <= overlap:
        raise ValueError(f"shard size {max_markers} must be more than the overlap {overlap}")
    runs: list[tuple[str, int, int]] = []
    for column, label in enumerate(chromosomes):
        if runs and runs[-1][0] == label:
            runs[-1] = (label, runs[-1][1], column + 1)
        elif any(label == seen for seen, _, _ in runs):
            raise ValueError(f"marker {column + 1} is on chromosome {label}, which came before: "
                             "the markers must be sorted by chromosome")
        else:
            runs.append((label, column, column + 1))
    shards: list[Shard] = []
    for label, first, end in runs:
        for start, stop, keep_start, keep_stop in _segments(first, end, max_markers, overlap):
            shards.append(Shard(len(shards), label, start, stop, keep_start, keep_stop))
    return shards


def _segments(first: int, end: int, size: int | None, overlap: int):
    if size is None or end - first <= size:
        yield first, end, first, end
        return
    step = size - overlap
    starts = list(range(first, end - overlap, step))
    for k, start in enumerate(starts):
        stop = min(start + size, end)
        keep_start = first if k == 0 else start + overlap // 2
        keep_stop = end if k == len(starts) - 1 else starts[k + 1] + overlap // 2
        yield start, stop, keep_start, keep_stop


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


def load_shard(config, shard: Shard):
    from quillmarpython.pipeline.shard_inputs import load_columns

    return load_columns(config, shard)


@dataclass
class ShardCounts:
    """What one shard counts, one entry per offspring in generation order: the loci
    inconsistent with each parent, and for the pairwise parent test the opposing
    homozygotes and informative loci of offspring and sire, offspring and dam, and the
    called loci of offspring, sire and dam (an animal with none is not genotyped)."""

    paternal: np.ndarray
    maternal: np.ndarray
    loci: np.ndarray
    opposing: np.ndarray  # (offspring, 2): with the sire, with the dam
    informative: np.ndarray  # (offspring, 2)
    called: np.ndarray  # (offspring, 3): offspring, sire, dam
    offspring: list[tuple] | None = None
    """(id, sire, dam, sire linked, dam linked) per offspring, from the first shard only."""


def count_shard(config, shard: Shard, with_offspring: bool = False) -> ShardCounts:
    from quillmarpython import parentcheck

    pedigree = load_shard(config, shard)
    rows = pedigree.countMendelianInconsistencies()
    counts = np.array([(r[3], r[4], r[7]) for r in rows], dtype=np.int64).reshape(-1, 3)
    pairs = [(r[0], r[1]) for r in rows] + [(r[0], r[2]) for r in rows]
    opposing, informative = parentcheck.pair_counts(pedigree, pairs)
    # An animal paired with itself is informative wherever it is called.
    _, called = parentcheck.pair_counts(pedigree, [(r[k], r[k]) for k in range(3) for r in rows])
    offspring = [(r[0], r[1], r[2], r[5], r[6]) for r in rows] if with_offspring else None
    return ShardCounts(counts[:, 0], counts[:, 1], counts[:, 2], opposing.reshape(2, -1).T,
                       informative.reshape(2, -1).T, called.reshape(3, -1).T, offspring)


@dataclass
class ShardResult:
    shard: Shard
    parts: dict[str, str]
    loci_set_missing: int
    parents: dict[str, int]
    library_size: int
    seconds: float
    peak_bytes: int = 0


def process_shard(config, shard: Shard, cuts: list[tuple[bool, bool]], staging: str,
                  steps: Callable | None = None) -> ShardResult:
    """Loads the shard, applies the genome-wide Mendelian cuts, runs the per-shard steps
    and writes its parts of the outputs into `staging`."""
    from quillmarpython.pipeline import engine as imputation
    from quillmarpython.pipeline.truth import animals

    start = time.perf_counter()
    pedigree = load_shard(config, shard)
    # As in the unsplit run, the engine takes the calls before the Mendelian correction.
    engine = imputation.create(pedigree, None) if config.engine else None
    summary = pedigree.applyMendelianCuts(cuts, KEEP_LINKS)
    if engine is not None:
        imputation.impute(engine, config.max_rounds, config.confident_only)
        for ind in animals(pedigree):
            ind.updatePointers()
        library_size = 0
    else:
        library_size = (steps or per_shard_steps)(pedigree, config, Progress(False))
    names = PART_OUTPUTS + (("sources",) if engine is not None else ())
    parts = {name: os.path.join(staging, f"part{shard.index:05d}.{name}") for name in names}
    pedigree.writeOutPhase(parts["phase"], unknownParent=False)
    pedigree.writeOutGenotypes(parts["genotypes"], unknownParent=False)
    if engine is not None:
        write_sources(parts["sources"], *engine.sources())
    return ShardResult(shard, parts, summary.lociSetMissing, dict(summary.parents), library_size,
                       time.perf_counter() - start, _peak_resident_bytes())


def _peak_resident_bytes() -> int:
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


# ----------------------------------------------------------------------------- the reduction


def decide_cuts(counts: Sequence[ShardCounts], options) -> tuple[list[tuple[bool, bool]], list, str]:
    """Sums the shards' counts and runs the pairwise parent test of the unsplit run on
    them (the same error rate estimate and exclusion rule, `options` a
    ParentageOptions): a link is cut only where the test excludes that parent. Returns
    the cuts, the OffspringCheck rows of the summary and a line for the report."""
    from quillmarpython.parentage import estimate_rate

    offspring = counts[0].offspring
    if any(len(c.paternal) != len(offspring) for c in counts):
        raise ShardError("the shards disagree on the offspring of the pedigree")
    paternal = sum(c.paternal for c in counts)
    maternal = sum(c.maternal for c in counts)
    opposing = sum(c.opposing for c in counts)
    informative = sum(c.informative for c in counts)
    genotyped = sum(c.called for c in counts) > 0
    linked = np.array([(o[3], o[4]) for o in offspring], dtype=bool).reshape(-1, 2)
    tested = linked & genotyped[:, :1] & genotyped[:, 1:]
    rate = estimate_rate(opposing[tested], informative[tested], options.min_informative, options.max_z,
                         options.error_rate)
    cut = np.zeros_like(tested)
    cut[tested] = rate.excludes(opposing[tested], informative[tested]) & (
        informative[tested] >= options.min_informative)
    cuts, rows = [], []
    for k, (animal, sire, dam, _, _) in enumerate(offspring):
        pair = (bool(cut[k, 0]), bool(cut[k, 1]))
        cuts.append(pair)
        rows.append(OffspringCheck(animal, sire, dam, int(paternal[k]), int(maternal[k]), *pair))
    line = (f"parentage (counts summed over the shards): {int(tested[:, 0].sum())} sires and "
            f"{int(tested[:, 1].sum())} dams tested, {int(cut[:, 0].sum())} sires and {int(cut[:, 1].sum())} dams "
            "excluded and cut")
    return cuts, rows, line


def merge_summary(threshold: float, rows: list, results: Sequence[ShardResult]) -> MendelianSummary:
    parents: dict[str, int] = {}
    for result in results:
        for parent, count in result.parents.items():
            parents[parent] = parents.get(parent, 0) + count
    parents = {parent: count for parent, count in parents.items() if count != 0}
    return MendelianSummary(threshold, rows, parents, sum(r.loci_set_missing for r in results))


# ----------------------------------------------------------------------------- joining


def join_parts(shards: Sequence[Shard], parts: Sequence[str], target: str, lines_per_animal: int) -> None:
    """Joins the shards' part files line by line in map order into `target`: each
    line is the id and the kept codes of every shard. Phase parts
    (lines_per_animal=2) of consecutive segments of one chromosome are stitched: where
    an animal's two haplotypes agree better swapped over the overlap, the later
    segment's pair is swapped."""
    handles = [open(path, encoding="ascii") for path in parts]
    try:
        with open(target, "w", encoding="ascii") as out:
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
                if lines_per_animal == 2:
                    _stitch(shards, codes)
                for row in range(lines_per_animal):
                    out.write(ids[0])
                    for shard, shard_codes in zip(shards, codes):
                        kept = shard_codes[row][2 * (shard.keep_first - shard.first):2 * (shard.keep_end - shard.first)]
                        out.write(kept)
                    out.write("\n")
    finally:
        for handle in handles:
            handle.close()


def _identifier(line: str) -> str:
    blank = line.find(" ")
    return line.rstrip("\n") if blank < 0 else line[:blank]


def _codes(line: str, id_length: int) -> str:
    """' c c c' (a blank before each one-character code), as the writers format them."""
    return line[id_length:].rstrip("\n")


def _stitch(shards: Sequence[Shard], codes: list[list[str]]) -> None:
    for k in range(1, len(shards)):
        before, shard = shards[k - 1], shards[k]
        if before.chromosome != shard.chromosome or shard.first >= before.end:
            continue
        width = before.end - shard.first
        previous = [codes[k - 1][h][2 * (shard.first - before.first):] for h in (0, 1)]
        current = [codes[k][h][:2 * width] for h in (0, 1)]
        straight = _agreements(previous[0], current[0]) + _agreements(previous[1], current[1])
        swapped = _agreements(previous[0], current[1]) + _agreements(previous[1], current[0])
        if swapped > straight:
            codes[k].reverse()


def _agreements(a: str, b: str) -> int:
    x = np.frombuffer(a.encode("ascii"), dtype=np.uint8)[1::2]
    y = np.frombuffer(b.encode("ascii"), dtype=np.uint8)[1::2]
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
    """Report lines of the parent test."""


def run_shards(config, engine, progress: Progress) -> ShardedRun:
    """Runs every shard on `engine` and replaces the outputs in config.out_dir as one
    set. On any failure nothing is replaced and a ShardError names the shard."""
    import functools

    from quillmarpython.pipeline.shard_inputs import shard_chromosomes

    chromosomes = config.chromosomes = shard_chromosomes(config)
    shards = plan_shards(chromosomes, config.max_shard_markers, config.shard_overlap)
    out = Path(config.out_dir)
    out.mkdir(parents=True, exist_ok=True)
    output_set = OutputSet(out).reserve()
    # The parts live beside the staged outputs; a dead run's are cleared with them.
    staging = tempfile.mkdtemp(prefix=f"{STAGING_PREFIX}parts-{os.getpid()}-", dir=out)
    try:
        counts = engine.map(functools.partial(_count, config), [(s, s.index == 0) for s in shards],
                            [s.label for s in shards], "shards counted")
        cuts, rows, parentage = decide_cuts(counts, config.parentage)
        results = engine.map(functools.partial(_process, config, cuts, staging), shards,
                             [s.label for s in shards], "shards done")
        mendel = merge_summary(KEEP_LINKS, rows, results)
        with progress.step("joining outputs"), output_set as staged:
            join_parts(shards, [r.parts["phase"] for r in results], staged.path(OUTPUT_NAMES["phase"]), 2)
            join_parts(shards, [r.parts["genotypes"] for r in results], staged.path(OUTPUT_NAMES["genotypes"]), 1)
            write_text(staged.path(OUTPUT_NAMES["mendel"]), mendel.format(detail=True) + "\n")
            if config.engine:
                join_parts(shards, [r.parts["sources"] for r in results], staged.path(SOURCES_NAME), 1)
        outputs = {name: str(out / OUTPUT_NAMES[name]) for name in OUTPUT_NAMES}
        if config.engine:
            outputs["sources"] = str(out / SOURCES_NAME)
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    return ShardedRun(mendel, outputs, sum(r.library_size for r in results), len(chromosomes), results,
                      [parentage])


def _count(config, item) -> ShardCounts:
    shard, with_offspring = item
    try:
        return count_shard(config, shard, with_offspring)
    finally:
        release_memory()


def _process(config, cuts, staging, shard) -> ShardResult:
    try:
        return process_shard(config, shard, cuts, staging)
    finally:
        release_memory()


def release_memory() -> None:
    """Hands the memory of a finished shard back to the system, so that a worker running
    shard after shard stays at the size of one shard under its memory limit."""
    import ctypes
    import gc

    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):  # not glibc
        pass
