"""A run split by chromosome on Dask: whole commands with 1 and 2 workers, and each
worker's memory against its shard's six-bit floor.

    python bench/shards.py [--animals 20000] [--markers 10000] [--chromosomes 10] [--repeats 2]

The data set is simulated once into bench/data (or $QUILLMAR_BENCH_DATA). Contenders,
each a whole `quillmar run` command (start-up, cluster start and join included),
alternate and the median is kept: one process without shards, shards in one
process, shards on 1 worker and on 2 workers. Then the shards run once more on two
workers to read every worker's peak resident memory (VmHWM) after each shard, less
the peak of an idle worker that has imported the package. Results go to
bench/shards.json, which report.py renders in RESULTS.md.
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

BENCH_DIR = Path(__file__).resolve().parent
DATA_DIR = Path(os.environ.get("QUILLMAR_BENCH_DATA", BENCH_DIR / "data"))
RESULTS = BENCH_DIR / "shards.json"


def dataset(animals: int, markers: int, chromosomes: int) -> Path:
    directory = DATA_DIR / f"shards_{animals}x{markers}x{chromosomes}"
    if not (directory / "markers.map").exists():
        print(f"  simulating {animals:,} animals x {markers:,} markers -> {directory}", flush=True)
        subprocess.run([sys.executable, "-P", "-m", "quillmarpython", "simulate", str(directory), "--n-animals",
                        str(animals), "--n-markers", str(markers), "--n-chromosomes", str(chromosomes),
                        "--seed", "14"], check=True)
    return directory


def command(data: Path, out: Path, *extra: str) -> list[str]:
    return [sys.executable, "-P", "-m", "quillmarpython", "run", str(data / "pedigree.txt"),
            str(data / "genotypes.txt"), "--out", str(out), "--quiet", *extra]


def timed(argv: list[str]) -> dict:
    start = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", *argv], capture_output=True, text=True)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed:\n{done.stderr[-3000:]}")
    user, system, peak = done.stderr.strip().splitlines()[-1].split()
    return {"seconds": seconds, "cpu_s": float(user) + float(system), "peak_kib": int(peak)}


def worker_memory(data: Path, out: Path) -> dict:
    from quillmarpython.pipeline import RunConfig
    from quillmarpython.pipeline.cluster import Dask
    from quillmarpython.pipeline.shards import _peak_resident_bytes, read_map_chromosomes, run_shards
    from quillmarpython.progress import Progress

    chromosomes = read_map_chromosomes(str(data / "markers.map"))
    config = RunConfig(str(data / "pedigree.txt"), str(data / "genotypes.txt"), str(out), chromosomes=chromosomes)
    engine = Dask(workers=2, dashboard=None)
    try:
        engine.client.run(lambda: __import__("quillmarpython.herdbook"))
        idle = max(engine.client.run(_peak_resident_bytes).values())
        result = run_shards(config, engine, Progress(False))
    finally:
        engine.close()
    from quillmarpython.herdbook import PyPedigree

    animals = len(PyPedigree(config.pedigree).individuals)
    rows = []
    for r in result.results:
        floor = animals * (r.shard.end - r.shard.first) * 6 / 8
        rows.append({"shard": r.shard.label, "markers": r.shard.end - r.shard.first, "floor_bytes": floor,
                     "peak_bytes": r.peak_bytes, "above_idle_bytes": r.peak_bytes - idle, "seconds": r.seconds})
    return {"idle_worker_bytes": idle, "animals": animals, "shards": rows}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--animals", type=int, default=20000)
    parser.add_argument("--markers", type=int, default=10000)
    parser.add_argument("--chromosomes", type=int, default=10)
    parser.add_argument("--repeats", type=int, default=2)
    args = parser.parse_args()
    data = dataset(args.animals, args.markers, args.chromosomes)
    out = DATA_DIR / "shards_out"
    contenders = {
        "one process, no shards": command(data, out / "plain"),
        "shards in one process": command(data, out / "inprocess", "--map", str(data / "markers.map"), "--shards"),
        "shards, 1 worker": command(data, out / "w1", "--map", str(data / "markers.map"), "--workers", "1"),
        "shards, 2 workers": command(data, out / "w2", "--map", str(data / "markers.map"), "--workers", "2"),
    }
    runs: dict[str, list[dict]] = {name: [] for name in contenders}
    for round_number in range(args.repeats):
        for name, argv in contenders.items():
            runs[name].append(timed(argv))
            print(f"  {name:<24} run {round_number + 1}: {runs[name][-1]['seconds']:.1f} s", flush=True)
    identical = all(
        (out / "inprocess" / f).read_bytes() == (out / w / f).read_bytes()
        for w in ("w1", "w2") for f in ("phase.txt", "imputed_genotypes.txt", "mendel.txt"))
    results = {
        "date": time.strftime("%Y-%m-%d %H:%M:%S"),
        "commit": subprocess.run(["git", "-C", str(BENCH_DIR), "rev-parse", "--short", "HEAD"], capture_output=True,
                                 text=True).stdout.strip(),
        "load_average": os.getloadavg()[0],
        "dataset": {"animals": args.animals, "markers": args.markers, "chromosomes": args.chromosomes,
                    "genotype_bytes": (data / "genotypes.txt").stat().st_size},
        "contenders": {name: {"runs": r, "median_s": statistics.median(x["seconds"] for x in r),
                              "median_cpu_s": statistics.median(x["cpu_s"] for x in r)} for name, r in runs.items()},
        "outputs_identical": identical,
        "memory": worker_memory(data, out / "memory"),
    }
    RESULTS.write_text(json.dumps(results, indent=1))
    print(json.dumps({k: v for k, v in results.items() if k != "memory"}, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
