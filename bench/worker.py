"""One timed task in a fresh interpreter; prints its result as one JSON line.

Run by bench.py, one process per measurement, so that no run inherits the heap or
the caches of another. Times are taken around the measured call only (imports and
set-up excluded) with time.perf_counter.

    python worker.py TASK ARG...
"""

from __future__ import annotations

import json
import resource
import sys
import time

import numpy as np


def _max_rss_bytes() -> int:
    """Peak resident memory of this process.

    VmHWM belongs to this process image alone; ru_maxrss would do, except that Linux
    carries it over from the parent through fork and exec, so a child of a large
    parent starts with the parent's peak.
    """
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # KiB on Linux


def _timed(call):
    start = time.perf_counter()
    value = call()
    return time.perf_counter() - start, value


def _timed_with_cpu(call):
    """Wall and CPU seconds of `call`. CPU time is the calling thread's, where all of
    our work runs: it leaves out the waits that other processes on a shared machine
    cause, and the spinning of numpy's BLAS threads, which process time would count."""
    cpu = time.thread_time()
    seconds, value = _timed(call)
    return seconds, time.thread_time() - cpu, value


# ----------------------------------------------------------------------------- ingest


def ingest_ours(pedigree: str, genotypes: str) -> dict:
    from quillmarpython.herdbook import PyPedigree

    herd = PyPedigree(pedigree)
    seconds, cpu, _ = _timed_with_cpu(lambda: herd.addGenotypesFromFile(genotypes, initAll=True))
    return {"seconds": seconds, "cpu_seconds": cpu}


def _loadtxt_codes(path: str, markers: int) -> np.ndarray:
    return np.loadtxt(path, dtype=np.int8, delimiter=" ", usecols=range(1, markers + 1))


def ingest_loadtxt(genotypes: str, markers: str) -> dict:
    seconds, codes = _timed(lambda: _loadtxt_codes(genotypes, int(markers)))
    return {"seconds": seconds, "shape": list(codes.shape)}


def _read_csv(path: str):
    import pandas as pd  # imported already by the callers, before timing

    return pd.read_csv(path, sep=" ", header=None, index_col=0, engine="c")


def ingest_pandas(genotypes: str) -> dict:
    import pandas  # noqa: F401  (imported before timing)

    seconds, frame = _timed(lambda: _read_csv(genotypes))
    return {"seconds": seconds, "shape": list(frame.shape)}


# ----------------------------------------------------------------------------- Mendel


def mendel_ours(pedigree: str, genotypes: str, counts_out: str) -> dict:
    """Python entry point of the Mendelian check; per-offspring counts to `counts_out`."""
    from quillmarpython.herdbook import PyPedigree

    herd = PyPedigree(pedigree)
    herd.addGenotypesFromFile(genotypes, initAll=True)
    seconds, cpu, summary = _timed_with_cpu(lambda: herd.findMendelianInconsistencies(1.0))
    with open(counts_out, "w") as out:
        json.dump(_plain(summary), out)
    return {"seconds": seconds, "cpu_seconds": cpu}


def _plain(value):
    """The summary as JSON-able data, whatever mix of dicts, lists and objects it is."""
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, (str, int, float, bool)) or value is None:
        return value
    return {k: _plain(v) for k, v in vars(value).items() if not k.startswith("_")}


# ----------------------------------------------------------------------------- accuracy


def compare_ours(pedigree: str, genotypes: str, truth: str) -> dict:
    from quillmarpython.herdbook import PyPedigree

    herd = PyPedigree(pedigree)
    herd.addGenotypesFromFile(genotypes, initAll=True)
    seconds, cpu, (yield_, accuracy) = _timed_with_cpu(lambda: herd.compareToTrueFile(truth))
    return {"seconds": seconds, "cpu_seconds": cpu, "yield": yield_, "accuracy": accuracy}


def _first_fields(path: str) -> list[str]:
    with open(path, "rb") as handle:
        return [line.split(b" ", 1)[0].decode() for line in handle]


def _numpy_accuracy(pedigree: str, genotypes: str, truth: str, markers: int):
    """Yield and accuracy of the observed calls of every pedigree animal named in `truth`."""
    observed = _loadtxt_codes(genotypes, markers)
    true = _loadtxt_codes(truth, markers)
    observed_ids = _first_fields(genotypes)
    true_ids = _first_fields(truth)
    animals = set(_first_fields(pedigree))
    compared = np.array([i in animals for i in true_ids])
    true_row = {identifier: row for row, identifier in enumerate(true_ids)}
    rows = np.array([true_row.get(i, -1) for i in observed_ids])
    keep = (rows >= 0)
    keep[keep] = compared[rows[keep]]
    selected = np.flatnonzero(keep)
    # Animals without observed genotypes count as all missing, as after initAll.
    loci = int(compared.sum()) * markers
    non_missing = differing = 0
    for start in range(0, len(selected), 1000):  # blocks bound the temporaries on large files
        chosen = selected[start:start + 1000]
        block = observed[chosen]
        aligned = true[rows[chosen]]
        known = block != 9
        non_missing += int(np.count_nonzero(known))
        differing += int(np.count_nonzero(known & (aligned != 9) & (block != aligned)))
    return non_missing / loci, 1 - differing / non_missing


def compare_numpy(pedigree: str, genotypes: str, truth: str, markers: str) -> dict:
    seconds, (yield_, accuracy) = _timed(
        lambda: _numpy_accuracy(pedigree, genotypes, truth, int(markers)))
    return {"seconds": seconds, "yield": yield_, "accuracy": accuracy}


# ----------------------------------------------------------------------------- memory


def memory_ours(pedigree: str, genotypes: str) -> dict:
    from quillmarpython.herdbook import PyPedigree

    baseline = _max_rss_bytes()
    herd = PyPedigree(pedigree)
    herd.addGenotypesFromFile(genotypes, initAll=True)
    return {"baseline_bytes": baseline, "peak_bytes": _max_rss_bytes(),
            "individuals": len(herd.individuals)}


def memory_pandas(genotypes: str) -> dict:
    import pandas  # noqa: F401  (in the baseline, like the package for ours)

    baseline = _max_rss_bytes()
    frame = _read_csv(genotypes)
    return {"baseline_bytes": baseline, "peak_bytes": _max_rss_bytes(),
            "frame_bytes": int(frame.memory_usage(deep=True).sum())}


TASKS = {task.__name__: task for task in (
    ingest_ours, ingest_loadtxt, ingest_pandas, mendel_ours,
    compare_ours, compare_numpy, memory_ours, memory_pandas)}

if __name__ == "__main__":
    result = TASKS[sys.argv[1]](*sys.argv[2:])
    print(json.dumps(result))
