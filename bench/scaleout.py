"""Scale-out against the plain run: `--workers 2` and `--shards` against `quillmar run` without
them, whole command against whole command, and the same bytes from every executor.

    python bench/scaleout.py                # the full run (about half an hour on 2 cores)
    python bench/scaleout.py --sizes 1000x2000x4 --repeats 1 --results /tmp/scaleout.json   # a check

Sizes are ANIMALSxMARKERSxCHROMOSOMES, `quillmar simulate` herds with its default rates (default
10,000 x 20,000 on 4 chromosomes and 3,000 x 5,000 on 4). Per size, the contenders alternate
for --repeats rounds (medians kept): the plain run, `--shards`, `--workers 2`; each timed by
/usr/bin/time -v (wall; CPU of the command and the children it waited for). While `--workers 2`
runs, every process under it is watched (/proc, every 0.1 s) for its peak resident memory
(VmHWM): the worker processes' peaks are set against an idle worker (a fresh interpreter that
has imported the package and Dask) and against the allowance of 2x the largest shard's calls
at 2 bits a cell plus the pedigree (a fresh interpreter's growth on loading it). Then one run
on a cluster started here at a scheduler address (`dask scheduler`, `dask worker`, stopped by
their process ids), and every output file of the four runs is compared byte for byte (the
log, summary and report, which carry times, left out). Figures go to --results
(bench/scaleout.json); `python bench/report.py` renders them in RESULTS.md.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import harness
import report_engine

SIZES = "10000x20000x4,3000x5000x4"
CONTENDERS = {"plain": (), "shards": ("--shards",), "workers": ("--workers", "2")}
# Outputs that carry times or dates, so differ between identical runs.
UNCOMPARED = {"quillmar.log", "summary.json", "report.html"}


# ----------------------------------------------------------------------------- processes


def _children() -> dict[int, list[int]]:
    tree: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                parent = int(Path(f"/proc/{entry}/stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            tree.setdefault(parent, []).append(int(entry))
    return tree


def _descendants(root: int) -> list[int]:
    tree, found, stack = _children(), [], [root]
    while stack:
        for child in tree.get(stack.pop(), []):
            found.append(child)
            stack.append(child)
    return found


def _status_kib(pid: int, key: str) -> int | None:
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith(key + ":"):
                return int(line.split()[1])
    except OSError:
        return None
    return None


class Watcher(threading.Thread):
    """Peak resident memory and command line of every process under `root`, while it lives."""

    def __init__(self, root: int):
        super().__init__(daemon=True)
        self.root, self.peaks, self.commands, self.stop = root, {}, {}, threading.Event()

    def run(self) -> None:
        while not self.stop.is_set():
            for pid in _descendants(self.root):
                peak = _status_kib(pid, "VmHWM")
                if peak is None:
                    continue
                self.peaks[pid] = max(peak, self.peaks.get(pid, 0))
                if pid not in self.commands:
                    try:
                        self.commands[pid] = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode()
                    except OSError:
                        self.commands[pid] = ""
            time.sleep(0.1)

    def workers(self) -> list[int]:
        """Peaks (KiB) of the worker processes, largest first: processes started by multiprocessing,
        less its helpers (the resource tracker and the fork server)."""
        return sorted((kib for pid, kib in self.peaks.items() if "multiprocessing" in self.commands.get(pid, "")
                       and "resource_tracker" not in self.commands[pid]
                       and "forkserver import main" not in self.commands[pid]), reverse=True)


def watched(argv: list[str], log: Path) -> dict:
    """`harness.timed` with the processes under the command watched."""
    holder: dict = {}

    def start() -> None:
        holder["result"] = harness.timed(argv, log)

    runner = threading.Thread(target=start)
    runner.start()
    time.sleep(0.05)
    watcher = Watcher(os.getpid())
    watcher.start()
    runner.join()
    watcher.stop.set()
    watcher.join()
    return {**holder["result"], "worker_peaks_kib": watcher.workers()}


def fresh_peak_kib(code: str) -> int:
    """Peak resident memory of a fresh interpreter that runs `code`."""
    probe = code + "\nimport sys\nsys.stdout.write(open('/proc/self/status').read())"
    out = subprocess.run([sys.executable, "-P", "-c", probe], capture_output=True, text=True, check=True).stdout
    return next(int(line.split()[1]) for line in out.splitlines() if line.startswith("VmHWM:"))


# ----------------------------------------------------------------------------- the scheduler run


def scheduler_run(ours: harness.Ours, data: Path, out: Path, work: Path) -> dict:
    """One run at the address of a two-worker cluster started here, then stopped by process id."""
    dask = Path(sys.executable).parent / "dask"
    with tempfile.TemporaryDirectory() as scratch:
        address_file = Path(scratch) / "scheduler.json"
        logs = [open(work / name, "w") for name in ("scheduler.log", "worker.log")]
        scheduler = subprocess.Popen([str(dask), "scheduler", "--scheduler-file", str(address_file), "--host",
                                      "127.0.0.1", "--no-dashboard"], stdout=logs[0], stderr=subprocess.STDOUT)
        processes = [scheduler]
        try:
            for _ in range(300):
                if address_file.exists() and address_file.stat().st_size:
                    break
                time.sleep(0.1)
            address = json.loads(address_file.read_text())["address"]
            processes.append(subprocess.Popen([str(dask), "worker", "--scheduler-file", str(address_file),
                                               "--nworkers", "2", "--nthreads", "1", "--no-dashboard"],
                                              stdout=logs[1], stderr=subprocess.STDOUT))
            time.sleep(3)
            return harness.timed(ours.argv(data, out, "--scheduler", address), work / "scheduler.time.log")
        finally:
            for process in reversed(processes):
                process.terminate()
                try:
                    process.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
            for log in logs:
                log.close()


def differing_files(reference: Path, other: Path) -> list[str]:
    names = {p.name for p in reference.iterdir() if p.is_file()} | {p.name for p in other.iterdir() if p.is_file()}
    return sorted(n for n in names - UNCOMPARED if not (reference / n).exists() or not (other / n).exists()
                  or (reference / n).read_bytes() != (other / n).read_bytes())


# ----------------------------------------------------------------------------- main


def measure_size(ours: harness.Ours, animals: int, markers: int, chromosomes: int, args) -> dict:
    data = harness.herd("simulate", animals, markers, chromosomes, low_density_rate=0.0)
    work = Path(args.work) / f"{animals}x{markers}x{chromosomes}"
    runs: dict[str, list[dict]] = {name: [] for name in CONTENDERS}
    for round_number in range(args.repeats):
        for name, options in CONTENDERS.items():
            argv = ours.argv(data, work / name, *options)
            run = watched(argv, work / f"{name}.time.log") if name == "workers" else harness.timed(
                argv, work / f"{name}.time.log")
            runs[name].append(run)
            print(f"  {animals:,} x {markers:,} {name:<8} round {round_number + 1}: wall {run['wall_s']:.1f} s, "
                  f"CPU {run['cpu_s']:.1f} s", flush=True)
    entry = {"animals": harness.pedigree_animals(data), "markers": harness.map_markers(data),
             "chromosomes": chromosomes, "genotype_bytes": (data / "genotypes.txt").stat().st_size,
             "contenders": {name: {"runs": r, "wall_s": statistics.median(x["wall_s"] for x in r),
                                   "cpu_s": statistics.median(x["cpu_s"] for x in r),
                                   "peak_mib": max(x["peak_mib"] for x in r)} for name, r in runs.items()}}
    peaks = [max(r["worker_peaks_kib"], default=0) for r in runs["workers"]]
    chromosome_markers = max(_chromosome_sizes(data).values())
    entry["workers_memory"] = {"peak_kib": max(peaks), "per_worker_kib": runs["workers"][-1]["worker_peaks_kib"],
                               "largest_shard_markers": chromosome_markers,
                               "shard_bytes": entry["animals"] * chromosome_markers / 4}
    if args.scheduler:
        entry["contenders"]["scheduler"] = scheduler_run(ours, data, work / "scheduler", work)
    names = [n for n in ("shards", "workers", "scheduler") if (work / n).exists()]
    entry["differing"] = {n: differing_files(work / "plain", work / n) for n in names}
    return entry


def _chromosome_sizes(data: Path) -> dict[str, int]:
    sizes: dict[str, int] = {}
    for line in open(data / "markers.map", encoding="utf-8"):
        if line.strip():
            chromosome = line.split()[0]
            sizes[chromosome] = sizes.get(chromosome, 0) + 1
    return sizes


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default=SIZES)
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--ours", default="quillmar run", help="our command before its files (the plain run)")
    parser.add_argument("--no-scheduler", dest="scheduler", action="store_false")
    parser.add_argument("--work", default=str(harness.DATA_DIR / "scaleout"))
    parser.add_argument("--results", type=Path, default=harness.BENCH_DIR / "scaleout.json")
    args = parser.parse_args()
    ours = harness.Ours(args.ours)
    idle = fresh_peak_kib("import quillmarpython.pipeline, distributed")
    results = {"stamp": harness.stamp(), "ours": args.ours, "repeats": args.repeats, "idle_worker_kib": idle,
               "sizes": []}
    for item in args.sizes.split(","):
        animals, markers, chromosomes = (int(x) for x in item.lower().split("x"))
        entry = measure_size(ours, animals, markers, chromosomes, args)
        data = harness.herd("simulate", animals, markers, chromosomes, low_density_rate=0.0)
        entry["pedigree_kib"] = fresh_peak_kib(
            f"import quillmarpython.pipeline, distributed\nfrom quillmarpython.herdbook import PyPedigree\n"
            f"p = PyPedigree({str(data / 'pedigree.txt')!r})") - idle
        results["sizes"].append(entry)
        args.results.write_text(json.dumps(results, indent=1))
    harness.finish(results, args.results, report_engine.scaleout_section)
    return 0


if __name__ == "__main__":
    sys.exit(main())
