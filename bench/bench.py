"""Benchmarks of quillmarpython against the tools a user would otherwise reach for.

Every figure is a ratio against a peer measured in the same run. Runs alternate
(ours, peer, ours, peer, ...) and the median of each contender is kept. Before
every timed run its input files are read once, so all contenders start from a
warm page cache. Started by run.sh; see RESULTS.md for what was measured.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

import numpy as np

import datasets
import report
from datasets import PLINK, PLINK_SPECIES, DataSet

BENCH_DIR = Path(__file__).resolve().parent
WORKER = BENCH_DIR / "worker.py"
MB = 1e6
# pandas.read_csv builds one column per marker: minutes on wide files, so only here.
PANDAS_SIZES = ("small", "medium")
# Sizes whose trio counts are also recomputed with numpy from the genotype file.
NUMPY_TRIO_CHECK_SIZES = ("small", "medium")


class Bench:
    def __init__(self, driver: Path, repeats: int, slow_repeats: int, log=print):
        self.driver = driver
        self.repeats = repeats
        self.slow_repeats = slow_repeats
        self.log = log
        self.has_python_mendel = _has_python_mendel()

    # --------------------------------------------------------------- running contenders

    def worker(self, task: str, *args, numpy_peer: bool = False) -> dict:
        env = dict(os.environ)
        if numpy_peer:
            # Set on some machines for old OpenBLAS builds; they only slow a current numpy.
            env.pop("OPENBLAS_CORETYPE", None)
            env.pop("OPENBLAS_L2_SIZE", None)
        done = subprocess.run([sys.executable, str(WORKER), task, *map(str, args)],
                              capture_output=True, text=True, env=env)
        if done.returncode != 0:
            raise RuntimeError(f"worker {task} failed:\n{done.stderr[-3000:]}")
        return json.loads(done.stdout.strip().splitlines()[-1])

    def command(self, argv: list[str]) -> float:
        """Wall time of a whole external command (start-up included)."""
        start = time.perf_counter()
        done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        seconds = time.perf_counter() - start
        if done.returncode != 0:
            raise RuntimeError(f"{' '.join(argv)} failed:\n{done.stderr[-3000:]}")
        return seconds

    def alternate(self, contenders: dict, warm_files: dict) -> dict:
        """Runs contenders in turn, `repeats` rounds; a contender runs in the first
        rounds only when its own repeat count is lower. Returns run times and medians."""
        runs = {name: [] for name in contenders}
        cpu_runs = {name: [] for name in contenders}
        rounds = max(count for count, _ in contenders.values())
        for round_number in range(rounds):
            for name, (count, call) in contenders.items():
                if round_number >= count:
                    continue
                _warm(*warm_files[name])
                seconds = call()
                if isinstance(seconds, dict):  # a worker result with CPU time
                    cpu_runs[name].append(seconds["cpu_seconds"])
                    seconds = seconds["seconds"]
                runs[name].append(seconds)
                self.log(f"    {name:<10} run {round_number + 1}: {seconds:8.3f} s")
        measured = {name: {"runs": times, "median_s": statistics.median(times)} for name, times in runs.items()}
        for name, times in cpu_runs.items():
            if times:
                measured[name]["cpu_runs"] = times
                measured[name]["cpu_median_s"] = statistics.median(times)
        return measured

    # --------------------------------------------------------------- comparisons

    def ingest(self, data: DataSet) -> dict:
        self.log(f"  ingest ({data.size})")
        cells = data.n_genotyped * data.n_markers
        genotypes_bytes = data.genotypes.stat().st_size
        ped = data.plink_text.with_suffix(".ped")
        scratch = Path(tempfile.mkdtemp(prefix="plink-", dir=data.directory))
        slow = self.slow_repeats if data.size == "large" else self.repeats
        contenders = {
            "ours": (self.repeats, lambda: self.worker("ingest_ours", data.pedigree, data.genotypes)),
            "plink": (slow, lambda: self.command(
                [PLINK, PLINK_SPECIES, "--file", str(data.plink_text), "--make-bed", "--out", str(scratch / "x")])),
            "loadtxt": (slow, lambda: self.worker(
                "ingest_loadtxt", data.genotypes, data.n_markers, numpy_peer=True)["seconds"]),
            "wc": (self.repeats, lambda: self.command(["wc", "-l", str(data.genotypes)])),
        }
        warm = {"ours": [data.pedigree, data.genotypes], "plink": [ped, data.plink_text.with_suffix(".map")],
                "loadtxt": [data.genotypes], "wc": [data.genotypes], "pandas": [data.genotypes]}
        if data.size in PANDAS_SIZES:
            contenders["pandas"] = (1 if data.size != "small" else self.repeats,
                                    lambda: self.worker("ingest_pandas", data.genotypes, numpy_peer=True)["seconds"])
        try:
            measured = self.alternate(contenders, warm)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
        sizes = {"plink": ped.stat().st_size}
        for name, entry in measured.items():
            entry["bytes"] = sizes.get(name, genotypes_bytes)
            entry["cells_per_s"] = cells / entry["median_s"]
            entry["mb_per_s"] = entry["bytes"] / MB / entry["median_s"]
        ours = measured["ours"]
        ratios = {f"cells_per_s_vs_{peer}": ours["cells_per_s"] / measured[peer]["cells_per_s"]
                  for peer in measured if peer not in ("ours", "wc")}
        ratios["bytes_per_s_vs_wc"] = ours["mb_per_s"] / measured["wc"]["mb_per_s"]
        return {"cells": cells, "contenders": measured, "ratios": ratios}

    def mendel(self, data: DataSet) -> dict:
        self.log(f"  Mendelian check ({data.size})")
        scratch = Path(tempfile.mkdtemp(prefix="mendel-", dir=data.directory))
        counts_path = scratch / "ours_counts.txt"
        python_summary = scratch / "ours_summary.json"
        driver_runs = []

        def ours_driver():
            output = subprocess.run([str(self.driver), "mendel", str(data.pedigree), str(data.genotypes),
                                     str(counts_path)], capture_output=True, text=True, check=True)
            result = json.loads(output.stdout)
            driver_runs.append(result)
            return result["mendel_s"]

        def ours_python():
            return self.worker("mendel_ours", data.pedigree, data.genotypes, python_summary)

        def plink():
            return self.command([PLINK, PLINK_SPECIES, "--bfile", str(data.plink_binary), "--mendel",
                                 "--mendel-duos", "--out", str(scratch / "plink")])

        contenders = {}
        if self.has_python_mendel:
            contenders["ours"] = (self.repeats, ours_python)
            contenders["ours_cpp"] = (self.repeats, ours_driver)
        else:
            contenders["ours"] = (self.repeats, ours_driver)
        contenders["plink"] = (self.repeats, plink)
        bed = [data.plink_binary.with_suffix(s) for s in (".bed", ".bim", ".fam")]
        warm = {"ours": [data.pedigree, data.genotypes], "ours_cpp": [data.pedigree, data.genotypes],
                "plink": bed}
        try:
            measured = self.alternate(contenders, warm)
            checks = self._trio_checks(data, counts_path, scratch / "plink.mendel",
                                       python_summary if self.has_python_mendel else None)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
        checks["ours_entry_point"] = "PyPedigree.findMendelianInconsistencies" if self.has_python_mendel \
            else "C++ driver (Pedigree::findMendelianInconsistencies)"
        checks["loci_set_missing"] = driver_runs[-1]["loci_set_missing"]
        return {"cells": data.n_genotyped * data.n_markers, "contenders": measured, "checks": checks,
                "ratios": {"speedup_vs_plink": measured["plink"]["median_s"] / measured["ours"]["median_s"]}}

    def _trio_checks(self, data: DataSet, counts_path: Path, plink_mendel: Path,
                     python_summary: Path | None) -> dict:
        ours = {}
        for line in counts_path.read_text().splitlines():
            animal, sire, dam, paternal, maternal, union = line.split()
            ours[animal] = (sire, dam, int(paternal), int(maternal), int(union))
        plink = Counter()
        with open(plink_mendel) as handle:
            next(handle)  # header
            for line in handle:
                plink[line.split()[1]] += 1
        differing = [(animal, ours[animal][4] if animal in ours else 0, plink[animal])
                     for animal in sorted(set(ours) | set(plink))
                     if (ours[animal][4] if animal in ours else 0) != plink[animal]]
        for animal, mine, theirs in differing[:50]:
            self.log(f"    trio of {animal}: ours {mine}, PLINK {theirs}")
        checks = {
            "trios_compared": len(ours),
            "trios_with_errors": sum(1 for value in ours.values() if value[4] > 0),
            "errors_ours": sum(value[4] for value in ours.values()),
            "errors_plink": sum(plink.values()),
            "trios_differing": len(differing),
            "differing_examples": differing[:20],
        }
        if python_summary is not None:
            checks["python_summary_matches_driver"] = _python_summary_matches(python_summary, ours)
        if data.size in NUMPY_TRIO_CHECK_SIZES:
            numpy_union = _numpy_trio_errors(data)
            checks["numpy_trios_differing"] = sum(
                1 for animal in set(ours) | set(numpy_union)
                if (ours[animal][4] if animal in ours else 0) != numpy_union.get(animal, 0))
        return checks

    def compare_to_truth(self, data: DataSet) -> dict:
        self.log(f"  compareToTrueFile ({data.size})")
        checks = {}

        def ours():
            result = self.worker("compare_ours", data.pedigree, data.genotypes, data.true_genotypes)
            checks["ours"] = [result["yield"], result["accuracy"]]
            return result

        def peer():
            result = self.worker("compare_numpy", data.pedigree, data.genotypes, data.true_genotypes,
                                 data.n_markers, numpy_peer=True)
            checks["numpy"] = [result["yield"], result["accuracy"]]
            return result["seconds"]

        slow = self.slow_repeats if data.size == "large" else self.repeats
        files = [data.pedigree, data.genotypes, data.true_genotypes]
        measured = self.alternate({"ours": (slow, ours), "numpy": (slow, peer)}, {"ours": files, "numpy": files})
        checks["same_result"] = bool(np.allclose(checks["ours"], checks["numpy"], rtol=1e-6, atol=0))
        return {"contenders": measured, "checks": checks,
                "ratios": {"speedup_vs_numpy": measured["numpy"]["median_s"] / measured["ours"]["median_s"]}}

    def memory(self, data: DataSet) -> dict:
        self.log(f"  memory ({data.size})")
        ours = self.worker("memory_ours", data.pedigree, data.genotypes)
        animals = ours["individuals"]  # every animal holds a genotype and two haplotypes
        floor = animals * data.n_markers * 6 / 8
        allowance = 1.5 * floor + 1024 * animals
        result = {
            "animals": animals,
            "floor_bytes": floor,
            "allowance_bytes": allowance,
            "ours_bytes": ours["peak_bytes"] - ours["baseline_bytes"],
            "ours_baseline_bytes": ours["baseline_bytes"],
        }
        result["ratios"] = {"ours_vs_floor": result["ours_bytes"] / floor,
                            "ours_vs_allowance": result["ours_bytes"] / allowance}
        if data.size in PANDAS_SIZES:
            frame = self.worker("memory_pandas", data.genotypes)
            result["pandas_bytes"] = frame["peak_bytes"] - frame["baseline_bytes"]
            result["pandas_frame_bytes"] = frame["frame_bytes"]
            result["ratios"]["pandas_vs_ours"] = result["pandas_bytes"] / result["ours_bytes"]
        self.log(f"    ours {result['ours_bytes'] / MB:.1f} MB, floor {floor / MB:.1f} MB")
        return result


# ----------------------------------------------------------------------------- helpers


def _warm(*paths: Path) -> None:
    """Reads files through once so that the timed run finds them in the page cache."""
    for path in paths:
        with open(path, "rb", buffering=0) as handle:
            buffer = bytearray(1 << 23)
            while handle.readinto(buffer):
                pass


def _has_python_mendel() -> bool:
    from quillmarpython.herdbook import PyPedigree

    return hasattr(PyPedigree, "findMendelianInconsistencies")


def _python_summary_matches(path: Path, ours: dict) -> bool | str:
    """Per-offspring paternal and maternal counts of the Python summary against the driver's."""
    summary = json.loads(path.read_text())
    rows = summary.get("offspring", summary) if isinstance(summary, dict) else summary
    try:
        found = {row["id"]: (row["paternal"], row["maternal"]) for row in rows}
    except (TypeError, KeyError):
        return "summary layout not understood"
    return all(found.get(animal, (0, 0)) == (value[2], value[3])
               for animal, value in ours.items() if value[4] > 0)


def _numpy_trio_errors(data: DataSet) -> dict:
    """Loci per offspring that break Mendel's rule with either recorded parent.

    A parent without a genotype line counts as all missing, as after initAll.
    """
    codes = np.loadtxt(data.genotypes, dtype=np.int8, delimiter=" ",
                       usecols=range(1, data.n_markers + 1))
    with open(data.genotypes, "rb") as handle:
        row = {line.split(b" ", 1)[0].decode(): index for index, line in enumerate(handle)}
    codes = np.vstack([codes, np.full((1, data.n_markers), 9, dtype=np.int8)])
    missing_row = len(codes) - 1
    trios = [line.split() for line in data.pedigree.read_text().splitlines()]
    trios = [(animal, sire, dam) for animal, sire, dam in trios
             if animal in row and not (sire == "0" and dam == "0")]
    errors = {}
    for start in range(0, len(trios), 500):
        block = trios[start:start + 500]
        child = codes[[row[a] for a, _, _ in block]]
        sire = codes[[row.get(s, missing_row) for _, s, _ in block]]
        dam = codes[[row.get(d, missing_row) for _, _, d in block]]
        bad = (((child == 0) & ((sire == 2) | (dam == 2)))
               | ((child == 2) & ((sire == 0) | (dam == 0)))
               | ((child == 1) & (((sire == 0) & (dam == 0)) | ((sire == 2) & (dam == 2)))))
        for (animal, _, _), count in zip(block, np.count_nonzero(bad, axis=1)):
            errors[animal] = int(count)
    return errors


def _scaling(sizes: dict) -> dict:
    """Nanoseconds per locus-animal of our side at each size, wall and CPU time."""
    per_cell = {}
    for size, result in sizes.items():
        genotyped_cells = result["ingest"]["cells"]
        compared_cells = result["memory"]["animals"] * result["dataset"]["n_markers"]
        entry = {}
        for name, section, cells in (("ingest", "ingest", genotyped_cells), ("mendel", "mendel", genotyped_cells),
                                     ("compare", "compare", compared_cells)):
            ours = result[section]["contenders"]["ours"]
            entry[f"{name}_ns"] = 1e9 * ours["median_s"] / cells
            if "cpu_median_s" in ours:
                entry[f"{name}_cpu_ns"] = 1e9 * ours["cpu_median_s"] / cells
        per_cell[size] = entry
    return per_cell


def _machine() -> dict:
    cpu = "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    versions = {"python": platform.python_version(), "numpy": np.__version__}
    for module in ("pandas",):
        versions[module] = __import__(module).__version__
    plink = subprocess.run([PLINK, "--version"], capture_output=True, text=True).stdout.strip()
    commit = subprocess.run(["git", "-C", str(BENCH_DIR), "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip()
    changed = subprocess.run(["git", "-C", str(BENCH_DIR.parent), "status", "--porcelain", "--untracked-files=no",
                              "--", "quillmarpython"], capture_output=True, text=True).stdout.splitlines()
    if changed:
        commit += f" with uncommitted changes to {len(changed)} package files"
    return {"cpu": cpu, "cores": os.cpu_count(), "kernel": platform.release(), "versions": versions,
            "plink": plink, "commit": commit}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="small,medium,large")
    parser.add_argument("--repeats", type=int, default=3, help="runs per contender (median kept)")
    parser.add_argument("--slow-repeats", type=int, default=2,
                        help="runs of the slow contenders (text peers, accuracy) on the large size")
    parser.add_argument("--driver", type=Path, required=True, help="the C++ benchmark driver")
    parser.add_argument("--results", type=Path, default=BENCH_DIR / "results.json")
    parser.add_argument("--markdown", type=Path, default=BENCH_DIR / "RESULTS.md")
    args = parser.parse_args()
    sizes = [s.strip() for s in args.sizes.split(",") if s.strip()]
    unknown = [s for s in sizes if s not in datasets.SIZES]
    if unknown:
        parser.error(f"unknown sizes {unknown}; choose from {list(datasets.SIZES)}")

    results = json.loads(args.results.read_text()) if args.results.exists() else {}
    results.setdefault("sizes", {})
    results["machine"] = _machine()
    bench = Bench(args.driver.resolve(), args.repeats, min(args.slow_repeats, args.repeats))
    for size in sizes:
        data = datasets.prepare(size)
        print(f"[{size}] {data.n_animals} animals, {data.n_genotyped} genotyped, {data.n_markers} markers")
        load_before = os.getloadavg()[0]
        entry = {
            "dataset": {key: data.meta[key] for key in ("n_animals", "n_genotyped", "n_markers", "bytes")},
            "repeats": args.repeats,
            "date": time.strftime("%Y-%m-%d %H:%M:%S"),
            "commit": results["machine"]["commit"],
            "ingest": bench.ingest(data),
            "mendel": bench.mendel(data),
            "compare": bench.compare_to_truth(data),
            "memory": bench.memory(data),
        }
        entry["load_average"] = [load_before, os.getloadavg()[0]]
        results["sizes"][size] = entry
        args.results.write_text(json.dumps(results, indent=1))
    results["sizes"] = {size: results["sizes"][size] for size in datasets.SIZES if size in results["sizes"]}
    results["scaling"] = _scaling(results["sizes"])
    results["targets"] = report.targets(results)
    args.results.write_text(json.dumps(results, indent=1))
    text = report.markdown(results)
    previous = args.markdown.read_text() if args.markdown.exists() else ""
    args.markdown.write_text(report.replace_sections(previous, text))
    print()
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
