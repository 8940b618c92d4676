"""National-scale pedigree: load, generation order and checks for 1 to 10 million animals.

    python bench/national_pedigree.py --driver DRIVER [--sizes 1000000,3000000,10000000]

Generates herd-book-like pedigree files (cached in bench/data or $QUILLMAR_BENCH_DATA),
then measures per size, each as a fresh process:
  core     the C++ driver: Pedigree(path), sortPedigree, the ancestry-loop check
  python   PyPedigree(path) in a fresh interpreter (the core's work plus the wrappers)
  check    the whole `quillmar check PED` command
Time and peak resident memory per animal; the wrappers' share is python - core.
Results go to bench/national_pedigree.json, which report.py renders in RESULTS.md.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

BENCH_DIR = Path(__file__).resolve().parent
DATA_DIR = Path(os.environ.get("QUILLMAR_BENCH_DATA", BENCH_DIR / "data"))
RESULTS = BENCH_DIR / "national_pedigree.json"
YEARS = 30
UNKNOWN_PARENT_RATE = 0.03
BULL_SHARE = 0.01  # of the males born, used as sires (artificial insemination)


def generate(path: Path, animals: int, seed: int = 14) -> None:
    """Animals born over YEARS years; sires are the few bulls of the 2 to 8 cohorts
    before, dams any cow of those cohorts; a share of parents unknown; lines shuffled,
    so parents often come after their offspring."""
    rng = np.random.default_rng(seed)
    cohort = np.sort(rng.integers(0, YEARS, animals))
    male = rng.random(animals) < 0.5
    bull = male & (rng.random(animals) < BULL_SHARE)
    bulls, cows = np.flatnonzero(bull), np.flatnonzero(~male)
    sire = np.full(animals, -1)
    dam = np.full(animals, -1)
    starts = np.searchsorted(cohort, np.arange(YEARS + 1))
    for year in range(2, YEARS):
        calves = slice(starts[year], starts[year + 1])
        window = (starts[max(0, year - 8)], starts[year - 1])
        for parent, pool in ((sire, bulls), (dam, cows)):
            low, high = np.searchsorted(pool, window)
            if high > low:
                parent[calves] = pool[rng.integers(low, high, calves.stop - calves.start)]
    for parent in (sire, dam):
        parent[rng.random(animals) < UNKNOWN_PARENT_RATE] = -1
    names = np.char.add("DE", np.char.zfill(np.arange(1, animals + 1).astype(str), 12)).astype(object)
    names = np.append(names, "0")  # index -1: unknown
    order = rng.permutation(animals)
    tmp = path.with_suffix(".partial")
    with open(tmp, "w") as handle:
        for start in range(0, animals, 1_000_000):
            rows = order[start:start + 1_000_000]
            handle.write("\n".join(f"{a} {s} {d}" for a, s, d in zip(names[rows], names[sire[rows]],
                                                                      names[dam[rows]])))
            handle.write("\n")
    tmp.replace(path)


def dataset(animals: int) -> Path:
    path = DATA_DIR / f"national_{animals}.txt"
    if not path.exists():
        DATA_DIR.mkdir(parents=True, exist_ok=True)
        print(f"  generating {animals:,} animals -> {path}", flush=True)
        generate(path, animals)
    return path


def warm(path: Path) -> None:
    with open(path, "rb", buffering=0) as handle:
        buffer = bytearray(1 << 23)
        while handle.readinto(buffer):
            pass


PYTHON_LOAD = """
import json, resource, sys, time
def hwm():
    for line in open('/proc/self/status'):
        if line.startswith('VmHWM:'):
            return int(line.split()[1])
from quillmarpython.herdbook import PyPedigree
base = hwm()
start, cpu = time.perf_counter(), time.process_time()
ped = PyPedigree(sys.argv[1])
seconds, cpu = time.perf_counter() - start, time.process_time() - cpu
print(json.dumps({"seconds": seconds, "cpu_s": cpu, "individuals": len(ped.individuals), "baseline_kib": base,
                  "peak_kib": hwm()}))
"""


def measure(path: Path, driver: Path, repeats: int) -> dict:
    core, python, check = [], [], []
    for _ in range(repeats):
        warm(path)
        done = subprocess.run([str(driver), "pedigree", str(path)], capture_output=True, text=True, check=True)
        core.append(json.loads(done.stdout))
        warm(path)
        done = subprocess.run([sys.executable, "-P", "-c", PYTHON_LOAD, str(path)], capture_output=True, text=True,
                              check=True)
        python.append(json.loads(done.stdout))
        warm(path)
        start = time.perf_counter()
        done = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", sys.executable, "-P", "-m", "quillmarpython", "check",
                               str(path)], capture_output=True, text=True, check=True)
        user, system, peak = done.stderr.strip().splitlines()[-1].split()
        check.append({"seconds": time.perf_counter() - start, "cpu_s": float(user) + float(system), "peak_kib": int(peak)})
    core_s = statistics.median(r["read_s"] + r["sort_s"] + r["check_s"] for r in core)
    python_s = statistics.median(r["seconds"] for r in python)
    return {
        "animals": core[0]["individuals"] - 1,  # less the placeholder "0"
        "generations": core[0]["generations"],
        "unplaced": core[0]["unplaced"],
        "file_bytes": path.stat().st_size,
        "repeats": repeats,
        "core": {"seconds": core_s, "cpu_s": statistics.median(r["cpu_s"] for r in core), "read_s": statistics.median(r["read_s"] for r in core),
                 "sort_s": statistics.median(r["sort_s"] for r in core),
                 "check_s": statistics.median(r["check_s"] for r in core),
                 "bytes": 1024 * (core[0]["peak_kib"] - core[0]["baseline_kib"])},
        "python": {"seconds": python_s, "cpu_s": statistics.median(r["cpu_s"] for r in python), "bytes": 1024 * (python[0]["peak_kib"] - python[0]["baseline_kib"])},
        "check_command": {"seconds": statistics.median(r["seconds"] for r in check),
                          "cpu_s": statistics.median(r["cpu_s"] for r in check),
                          "bytes": 1024 * check[0]["peak_kib"]},
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--driver", type=Path, required=True)
    parser.add_argument("--sizes", default="1000000,3000000,10000000")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    results = {"date": time.strftime("%Y-%m-%d %H:%M:%S"), "sizes": {}}
    commit = subprocess.run(["git", "-C", str(BENCH_DIR), "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    results["commit"] = commit
    for size in (int(s) for s in args.sizes.split(",")):
        path = dataset(size)
        print(f"  measuring {size:,} animals", flush=True)
        results["sizes"][str(size)] = measure(path, args.driver, args.repeats)
        print(json.dumps(results["sizes"][str(size)]), flush=True)
    RESULTS.write_text(json.dumps(results, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
