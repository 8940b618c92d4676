"""Scaling series of our whole run on dairy-shaped herds: time and memory per cell as the herd grows.

    python bench/scaling.py                 # the full series (about an hour; 100,000 animals need ~10 GB of disk)
    python bench/scaling.py --sizes 1000x2000,3000x2000 --threads-sizes 1000x2000 --results /tmp/scaling.json

Sizes are ANIMALSxMARKERS (default 3,000, 10,000, 30,000 and 100,000 animals at 10,000 markers,
and 3,000 at 50,000), herds of bench/dairy.py on --chromosomes chromosomes, made once into
bench/data. Each size runs our whole command once with --threads 2 under /usr/bin/time -v:
CPU, wall and peak memory, per cell (animals of the pedigree x markers) and as growth against
the smallest herd of the same markers. At --threads-sizes the whole run is also timed with
--threads 1 (alternating, --repeats rounds) when our command has the option. The figures go to
--results (bench/scaling.json); `python bench/report.py` renders them in RESULTS.md.
"""

from __future__ import annotations

import argparse
import json
import shutil
import statistics
import sys
from pathlib import Path

import harness
import report_engine

SIZES = "3000x10000,10000x10000,30000x10000,100000x10000,3000x50000"


def parse_sizes(text: str) -> list[tuple[int, int]]:
    sizes = []
    for item in filter(None, (part.strip() for part in text.split(","))):
        animals, markers = item.lower().split("x")
        sizes.append((int(animals), int(markers)))
    return sizes


def measure(ours: harness.Ours, data: Path, work: Path, threads: int, label: str) -> dict:
    """One whole run; its outputs are removed after it (gigabytes at 100,000 animals)."""
    out = work / f"out_t{threads}"
    run = harness.timed(ours.argv(data, out, threads=threads), work / f"{label}.time.log", check=False)
    shutil.rmtree(out, ignore_errors=True)
    print(f"    threads {threads}: " + (f"wall {run['wall_s']:.1f} s, CPU {run['cpu_s']:.1f} s, "
                                        f"peak {run['peak_mib']:,.0f} MiB" if "wall_s" in run else run["error"]),
          flush=True)
    return run


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default=SIZES)
    parser.add_argument("--threads-sizes", default="10000x10000", help="sizes also run with --threads 1")
    parser.add_argument("--chromosomes", type=int, default=5)
    parser.add_argument("--repeats", type=int, default=1, help="rounds of --threads 2 / --threads 1 (medians)")
    parser.add_argument("--ours", default=harness.OURS)
    parser.add_argument("--shape", default="dairy", choices=harness.SHAPES)
    parser.add_argument("--work", default=str(harness.DATA_DIR / "scaling"))
    parser.add_argument("--results", type=Path, default=harness.BENCH_DIR / "scaling.json")
    args = parser.parse_args()
    ours = harness.Ours(args.ours)
    threads_sizes = set(parse_sizes(args.threads_sizes))
    has_threads = ours.supports("--threads")
    results = {"stamp": harness.stamp(), "ours": args.ours, "shape": args.shape, "chromosomes": args.chromosomes,
               "threads_option": has_threads, "sizes": []}
    for animals, markers in parse_sizes(args.sizes):
        data = harness.herd(args.shape, animals, markers, args.chromosomes)
        work = Path(args.work) / f"{animals}x{markers}"
        print(f"  {animals:,} x {markers:,}", flush=True)
        entry = {"animals": harness.pedigree_animals(data), "markers": harness.map_markers(data),
                 "genotype_bytes": (data / "genotypes.txt").stat().st_size}
        compare_threads = (animals, markers) in threads_sizes and has_threads
        runs = {2: [], 1: []}
        for _ in range(args.repeats if compare_threads else 1):
            for threads in ((2, 1) if compare_threads else (2,)):
                runs[threads].append(measure(ours, data, work, threads, f"threads{threads}"))
        for threads, done in runs.items():
            ok = [r for r in done if "error" not in r]
            if ok:
                entry[f"threads{threads}"] = {key: statistics.median(r[key] for r in ok)
                                              for key in ("wall_s", "cpu_s", "peak_mib")} | {"runs": len(ok)}
            elif done:
                entry[f"threads{threads}"] = {"error": done[-1]["error"]}
        results["sizes"].append(entry)
        args.results.write_text(json.dumps(results, indent=1))
    harness.finish(results, args.results, report_engine.scaling_section)
    return 0


if __name__ == "__main__":
    sys.exit(main())
