"""The scale-out parts of RESULTS.md: the national pedigree (bench/national_pedigree.json)
and chromosome shards on Dask (bench/shards.json), their targets, and the scaling
of a national evaluation on paper."""

from __future__ import annotations

import json
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
MB = 1e6
LINEAR_LIMIT = 1.3


def load(name: str) -> dict | None:
    path = BENCH_DIR / name
    return json.loads(path.read_text()) if path.exists() else None


def _per_animal(entry: dict, part: str, key: str) -> float:
    return entry[part][key] / entry["animals"]


def targets() -> list[dict]:
    found = []
    national = load("national_pedigree.json")
    if national and len(national["sizes"]) >= 2:
        sizes = sorted(national["sizes"].values(), key=lambda e: e["animals"])
        small, big = sizes[0], sizes[-1]
        for part, label in (("core", "core"), ("python", "PyPedigree")):
            for key, what in (("cpu_s", "CPU time"), ("bytes", "memory")):
                growth = _per_animal(big, part, key) / _per_animal(small, part, key)
                found.append(_target(f"national_{part}_{key}",
                                     f"National pedigree, {label}: {what} per animal at {big['animals']:,} within "
                                     f"{LINEAR_LIMIT}x of {small['animals']:,}", growth, growth <= LINEAR_LIMIT))
    return found


def _target(key: str, text: str, ratio: float, met: bool) -> dict:
    return {"key": key, "target": text, "per_size": {"large": {"ratio": ratio, "met": met}}, "met": met}


def national_section() -> list[str]:
    national = load("national_pedigree.json")
    if not national:
        return []
    rows = []
    for entry in sorted(national["sizes"].values(), key=lambda e: e["animals"]):
        core_cpu = _per_animal(entry, "core", "cpu_s") * 1e6
        python_cpu = _per_animal(entry, "python", "cpu_s") * 1e6
        core_bytes = _per_animal(entry, "core", "bytes")
        python_bytes = _per_animal(entry, "python", "bytes")
        rows.append([f"{entry['animals']:,}", f"{entry['generations']}",
                     f"{entry['core']['seconds']:.1f} / {entry['core']['cpu_s']:.1f}",
                     f"{entry['python']['seconds']:.1f} / {entry['python']['cpu_s']:.1f}",
                     f"{core_cpu:.2f}",
                     f"{_per_animal(entry, 'core', 'read_s') * 1e6:.2f} / {_per_animal(entry, 'core', 'sort_s') * 1e6:.2f}",
                     f"{python_cpu - core_cpu:.2f}", f"{core_bytes:.0f}",
                     f"{python_bytes - core_bytes:.0f}",
                     f"{entry['check_command']['cpu_s']:.1f} / {entry['check_command']['bytes'] / MB:,.0f}"])
    return ["## 2. National pedigree: load, generation order, checks", "",
            "Herd-book-like pedigrees (`bench/national_pedigree.py`: 30 birth cohorts, sires from the 1% of",
            "bulls of the cohorts 2 to 8 years before, dams from the cows, 3% of parents unknown, lines",
            "shuffled so that parents often come after their offspring), each size run as fresh processes.",
            "Core: the C++ driver (`driver pedigree`: read and link, generation order, ancestry-loop check).",
            "PyPedigree: `PyPedigree(path)`, the core's work plus a Python wrapper per animal. The",
            "wrappers' share is PyPedigree less the core. Check: the whole `quillmar check PED` command",
            "(pure Python). Times wall / CPU in seconds; the machine is shared, so CPU time (user + system)",
            "is the figure to compare across sizes; the core's read (parse and link of parent ids) and",
            "generation order are its wall parts. Memory: peak resident (VmHWM) less the process's",
            f"peak before loading. Measured {national['date']}, commit {national['commit']}.", ""] + _table(
        ["Animals", "Generations", "Core s", "PyPedigree s", "Core CPU µs/animal",
         "Core read / order µs/animal", "Wrappers CPU µs/animal",
         "Core bytes/animal", "Wrappers bytes/animal", "check CPU s / peak MB"], rows)


def shards_section(with_shards: bool = True) -> list[str]:
    """Section 9 from the former shard benchmark (until bench/scaleout.py's replaces it) and the
    paper extrapolation of section 10, both from bench/shards.json."""
    shards = load("shards.json")
    if not shards:
        return []
    if not with_shards:
        return paper_section(shards)
    data = shards["dataset"]
    rows = [[name, f"{c['median_s']:.1f} ({len(c['runs'])} runs, {min(r['seconds'] for r in c['runs']):.1f}-"
                   f"{max(r['seconds'] for r in c['runs']):.1f})", f"{c['median_cpu_s']:.1f}"]
            for name, c in shards["contenders"].items()]
    memory = shards["memory"]
    memory_rows = [[r["shard"], f"{r['markers']:,}", f"{r['floor_bytes'] / MB:.1f}",
                    f"{r['peak_bytes'] / MB:.1f}", f"{r['above_idle_bytes'] / MB:.1f}",
                    f"{r['above_idle_bytes'] / r['floor_bytes']:.2f}", f"{r['seconds']:.1f}"]
                   for r in memory["shards"]]
    return ["## 9. Chromosome shards on Dask", "",
            "The former `bench/shards.py` (replaced by `bench/scaleout.py`, which compares with the plain run; these",
            f"figures stay until it has run): {data['animals']:,} animals x {data['markers']:,} markers on {data['chromosomes']}",
            f"chromosomes (genotype file {data['genotype_bytes'] / MB:,.0f} MB), measured {shards['date']}, commit",
            f"{shards['commit']}, load average {shards['load_average']:.1f} on 2 cores. Whole `quillmar run` commands",
            "(interpreter and cluster start-up and the join included), wall s median and CPU s of the",
            "command's own process (the workers' CPU time is not in it). Outputs of 1 and 2 workers",
            f"identical to the in-process shards: {'yes' if shards['outputs_identical'] else 'NO'}.", ""] + _table(
        ["Command", "Wall s", "CPU s (main process)"], rows) + shards.get("notes", []) + [
            "Worker memory per shard (2 workers): peak resident of the worker after the shard, and that",
            f"less an idle worker that has imported the package ({memory['idle_worker_bytes'] / MB:.0f} MB). The",
            "peak is the worker's highest so far, so a later shard on the same worker shows at least the",
            "peak of the earlier ones. Floor: six bits per call of every animal of the pedigree",
            f"({memory['animals']:,}) for the shard's markers. Shard s: the shard's phasing and imputation",
            "pass alone. The peak is set before it, in the counting passes, mostly by the parent search's",
            "pair counts (12 bytes a pair of offspring and candidate), so at this size a shard's own",
            "genotypes are a small part of it.", ""] + _table(
        ["Shard", "Markers", "Floor MB", "Worker peak MB", "Above idle MB", "Above idle / floor", "Shard s"],
        memory_rows) + paper_section(shards)


def paper_section(shards: dict) -> list[str]:
    """10 million animals x 60k markers, from the measured per-shard figures."""
    memory = shards["memory"]
    rows = memory["shards"]
    cells = memory["animals"] * shards["dataset"]["markers"]
    seconds_per_cell = shards["contenders"]["shards in one process"]["median_s"] / cells
    bytes_ratio = max(r["above_idle_bytes"] / r["floor_bytes"] for r in rows)
    idle = memory["idle_worker_bytes"]
    national = load("national_pedigree.json")
    largest = max(national["sizes"].values(), key=lambda e: e["animals"]) if national else None
    pedigree = largest["python"]["bytes"] / largest["animals"] * 10_000_000 if largest else 0.0
    animals, markers, chromosomes, segments = 10_000_000, 60_000, 29, 4
    floor = animals * markers / chromosomes * 6 / 8
    shard_seconds = seconds_per_cell * animals * markers / chromosomes
    table = _table(["Figure", "Value"], [
        ["Six-bit floor of one chromosome", f"{floor / 1e9:,.1f} GB"],
        ["Worker memory for one chromosome", f"{(floor * bytes_ratio + idle + pedigree) / 1e9:,.1f} GB"],
        ["Time for one chromosome on one core", f"{shard_seconds / 3600:,.1f} h"],
        [f"Whole run on {chromosomes} nodes, one worker each", f"{shard_seconds / 3600:,.1f} h"],
        [f"{segments} segments per chromosome on {chromosomes * segments} nodes",
         f"{shard_seconds / segments / 3600:,.1f} h, "
         f"{(floor / segments * bytes_ratio + idle + pedigree) / 1e9:,.1f} GB per worker"],
    ])
    return ["## 10. Scaling on paper: 10 million animals x 60,000 markers", "",
            f"Extrapolated from the chromosome shards measured on {shards['date']} (commit {shards['commit']}, the former",
            "`bench/shards.py`, before the one-pipeline rewrite), with these assumptions:", "",
            f"- a shard's time grows with its cells (animals x markers): {seconds_per_cell * 1e9:.1f} ns per cell, the",
            "  whole sharded command in one process over its cells (start-up, the counting passes of the",
            "  Mendelian, parentage and QC reductions, each shard's phasing and imputation, writing and the",
            f"  join). Measured at load average {shards['load_average']:.1f} on 2 cores;",
            f"- a worker's memory is {bytes_ratio:.2f}x its shard's six-bit floor (the worst shard measured),",
            f"  plus an idle worker ({idle / MB:.0f} MB), plus the PyPedigree of 10 million animals",
            f"  ({pedigree / 1e9:.1f} GB, section 2). Most of the {bytes_ratio:.1f}x is the parent search's pair",
            "  counts of the counting passes (12 bytes a pair of offspring and candidate), which grow with",
            "  the pairs searched, not with the shard's markers, so this overstates a shard's need when",
            "  few parents are searched;",
            f"- {chromosomes} autosomes of equal size, one shard each, each on its own node and core;",
            "- the genotype text (about 1.2 TB at two bytes a call) on a shared file system that gives every",
            "  worker the whole file at the reading speed measured here: each shard scans every line for its",
            "  columns (from a .bed or an indexed BCF a shard reads only its own, section 12).",
            ""] + table


def _table(header: list[str], rows: list[list[str]]) -> list[str]:
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return lines + [""]
