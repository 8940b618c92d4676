"""Peak memory per cell of our whole run on a wide file (one animal, 10^8 codes) and a tall one
(10^6 animals x 1,000 markers).

    python bench/memory_cells.py            # the full rows (files of 200 MB and 2 GB, minutes to hours)
    python bench/memory_cells.py --wide 1000000 --tall 10000x1000 --results /tmp/memory_cells.json   # a check

Both files hold random codes 0/1/2 (1% missing, 9) of animals without recorded parents, made
once into bench/data. The wide file has no map (10^8 map lines would be larger than the
genotypes); the tall one has a map of 10 chromosomes and also runs with `--shards`. Each run is
a whole command under /usr/bin/time -v, stopped after --timeout seconds (its peak so far is
kept) and limited to --address-space-gb of virtual memory (16; one that needs more fails alone
instead of taking the shared machine's memory). The allowance is 1 byte a cell + 300 MB. Figures go to --results (bench/memory_cells.json);
`python bench/report.py` renders them in RESULTS.md.
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path

import numpy as np

import harness
import report_engine

BLOCK_CELLS = 20_000_000
TALL_CHROMOSOMES = 10


def _random_rows(handle, ids: list[str], markers: int, rng: np.random.Generator) -> None:
    """Writes "id c c c ..." lines of random codes, a block of cells at a time."""
    width = max(len(i) for i in ids)
    step = max(1, BLOCK_CELLS // markers)
    for first in range(0, len(ids), step):
        block = ids[first:first + step]
        codes = rng.integers(0, 3, size=(len(block), markers), dtype=np.uint8)
        codes[rng.random(codes.shape, dtype=np.float32) < 0.01] = 9
        lines = np.full((len(block), width + 2 * markers + 1), ord(" "), dtype=np.uint8)
        lines[:, :width] = np.frombuffer("".join(i.ljust(width) for i in block).encode(), dtype=np.uint8).reshape(
            len(block), width)
        lines[:, width + 1:-1:2] = codes + ord("0")
        lines[:, -1] = ord("\n")
        handle.write(lines.tobytes())


def _wide_rows(handle, animal: str, markers: int, rng: np.random.Generator) -> None:
    handle.write(animal.encode())
    for first in range(0, markers, BLOCK_CELLS):
        count = min(BLOCK_CELLS, markers - first)
        codes = rng.integers(0, 3, size=count, dtype=np.uint8)
        codes[rng.random(count, dtype=np.float32) < 0.01] = 9
        text = np.full(2 * count, ord(" "), dtype=np.uint8)
        text[1::2] = codes + ord("0")
        handle.write(text.tobytes())
    handle.write(b"\n")


def make_file(kind: str, animals: int, markers: int) -> Path:
    out = harness.DATA_DIR / f"memory_{kind}_{animals}x{markers}"
    if (out / "genotypes.txt").exists():
        return out
    print(f"  writing {animals:,} x {markers:,} -> {out}", flush=True)
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(22)
    width = len(str(animals))
    ids = [f"T{i:0{width}d}" for i in range(1, animals + 1)]
    (out / "pedigree.txt").write_text("".join(f"{i} 0 0\n" for i in ids))
    if kind == "tall":
        per = -(-markers // TALL_CHROMOSOMES)
        with open(out / "markers.map", "w", encoding="utf-8") as handle:
            handle.writelines(f"{1 + j // per} M{j + 1} 0 {1000 * (1 + j % per)}\n" for j in range(markers))
    partial = out / "genotypes.txt.partial"
    with open(partial, "wb") as handle:
        if animals == 1:
            _wide_rows(handle, ids[0], markers, rng)
        else:
            _random_rows(handle, ids, markers, rng)
    partial.rename(out / "genotypes.txt")
    return out


def measure(ours: harness.Ours, data: Path, name: str, work: Path, args, *extra: str) -> dict:
    argv = ours.argv(data, work / name, *extra, use_map=(data / "markers.map").exists())
    run = harness.timed(["timeout", str(args.timeout), *argv], work / f"{name}.time.log", check=False,
                        address_space=int(args.address_space_gb * 2**30))
    if run["returncode"] == 124:
        run["error"] = f"stopped after {args.timeout} s"
    shown = f"peak {run['peak_mib']:,.0f} MiB, wall {run['wall_s']:.1f} s" if "peak_mib" in run else ""
    print(f"  {name}: {shown} {run.get('error', '')}", flush=True)
    return run


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--wide", type=int, default=100_000_000, help="codes of the one animal")
    parser.add_argument("--tall", default="1000000x1000", help="ANIMALSxMARKERS")
    parser.add_argument("--ours", default=harness.OURS)
    parser.add_argument("--timeout", type=int, default=7200, help="seconds a run may take")
    parser.add_argument("--address-space-gb", type=float, default=16.0,
                        help="virtual memory limit of each run (GiB), so a failing run cannot exhaust the machine")
    parser.add_argument("--work", default=str(harness.DATA_DIR / "memory_cells"))
    parser.add_argument("--results", type=Path, default=harness.BENCH_DIR / "memory_cells.json")
    args = parser.parse_args()
    ours = harness.Ours(args.ours)
    work = Path(args.work)
    tall_animals, tall_markers = (int(x) for x in args.tall.lower().split("x"))
    files = {"wide": (make_file("wide", 1, args.wide), 1, args.wide),
             "tall": (make_file("tall", tall_animals, tall_markers), tall_animals, tall_markers)}
    results = {"stamp": harness.stamp(), "ours": args.ours, "timeout_s": args.timeout,
               "address_space_gib": args.address_space_gb, "rows": []}
    runs = [("wide", ()), ("tall", ()), ("tall", ("--shards",))]
    for kind, extra in runs:
        data, animals, markers = files[kind]
        name = kind + "".join(extra).replace("--", "_")
        results["rows"].append({"file": kind, "options": " ".join(extra), "animals": animals, "markers": markers,
                                "genotype_bytes": (data / "genotypes.txt").stat().st_size,
                                **measure(ours, data, name, work, args, *extra)})
        args.results.write_text(json.dumps(results, indent=1))
    harness.finish(results, args.results, report_engine.memory_section)
    return 0


if __name__ == "__main__":
    sys.exit(main())
