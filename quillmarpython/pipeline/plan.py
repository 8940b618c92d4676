"""The plan of a run split into shards: which columns each shard reads and keeps,
and what every shard does before and after its work (loading its columns, handing its
memory back). Both the shard runner and the shard checks build on it."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass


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


def load_shard(config, shard: Shard, phased: bool = True):
    """The pedigree with the shard's columns. `phased` gives every animal a genotype and
    two haplotypes, as phasing needs; without it only the animals of the genotype input
    get a genotype (a third of the memory: what counting needs)."""
    from quillmarpython.pipeline.shard_inputs import load_columns

    return load_columns(config, shard, phased)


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
