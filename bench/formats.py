"""Benchmarks of the file formats: .bed ingest against bed-reader and PLINK 2, VCF.gz and
BCF ingest against PLINK 2, and the .bed and VCF writers against PLINK 2.

    python bench/formats.py [--samples N] [--markers M] [--vcf-samples N] [--vcf-markers M] [--repeats R]

Run through `bash bench/run.sh --formats ...`, which builds this tree first. Every
contender is a whole command in a fresh process (interpreter start and imports
included), single-threaded (PLINK 2 --threads 1, bed-reader num_threads=1), run
alternately, the median kept. The inside-the-process time of our read is reported
beside it, labelled. Memory is our peak resident set growth during the read against
the two-bit floor of the matrix (samples x markers / 4 bytes). Writes the section
between the "formats" markers of bench/RESULTS.md and bench/formats.json.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timezone
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
BEGIN, END = "<!-- formats: begin -->", "<!-- formats: end -->"

READ_OURS = """
import resource, sys, time
def rss():
    for line in open('/proc/self/status'):
        if line.startswith(('VmRSS', 'VmHWM')):
            yield int(line.split()[1]) * 1024
from quillmarpython import herdbook
before = dict(zip(('rss', 'hwm'), rss()))
start = time.perf_counter()
kind, path = sys.argv[1], sys.argv[2]
data = herdbook.GenotypeSet.readBed(path) if kind == 'bed' else herdbook.GenotypeSet.readVcf(path)
seconds = time.perf_counter() - start
after = dict(zip(('rss', 'hwm'), rss()))
print(seconds, max(after.values()) - before['rss'], len(data), len(data.map))
"""

WRITE_OURS = """
import sys
from quillmarpython import herdbook
data = herdbook.GenotypeSet.readBed(sys.argv[2])
data.writeBed(sys.argv[3]) if sys.argv[1] == 'bed' else data.writeVcf(sys.argv[3])
"""

READ_BED_READER = """
import sys
from bed_reader import open_bed
with open_bed(sys.argv[1], num_threads=1) as bed:
    matrix = bed.read(dtype='int8', num_threads=1)
print(matrix.shape)
"""


def run(argv: list[str]) -> tuple[float, str]:
    start = time.perf_counter()
    done = subprocess.run(argv, capture_output=True, text=True)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed:\n{done.stdout}\n{done.stderr}")
    return seconds, done.stdout


def warm(*paths: Path) -> None:
    for path in paths:
        with open(path, "rb") as handle:
            while handle.read(1 << 24):
                pass


def alternate(contenders: dict, repeats: int, files: list[Path]) -> dict:
    """{name: (median seconds, stdout of the last run)}; contenders run in turn, repeats times."""
    times: dict[str, list[float]] = {name: [] for name in contenders}
    outputs: dict[str, str] = {}
    for _ in range(repeats):
        for name, argv in contenders.items():
            warm(*files)
            seconds, outputs[name] = run(argv)
            times[name].append(seconds)
    return {name: (statistics.median(values), outputs[name]) for name, values in times.items()}


def make_data(folder: Path, samples: int, markers: int, name: str, seed: int) -> Path:
    """A .bed/.bim/.fam of random calls (5% missing) written by our writer; returns the prefix."""
    from quillmarpython import herdbook

    prefix = folder / name
    if Path(f"{prefix}.bed").exists():
        return prefix
    rng = np.random.default_rng(seed)
    frequency = rng.uniform(0.05, 0.95, markers)
    matrix = np.empty((samples, markers), dtype=np.int8)
    for start in range(0, samples, 1000):
        rows = slice(start, min(start + 1000, samples))
        count = rows.stop - rows.start
        matrix[rows] = (rng.random((count, markers)) < frequency).astype(np.int8) + \
            (rng.random((count, markers)) < frequency).astype(np.int8)
        matrix[rows][rng.random((count, markers)) < 0.05] = 9
    chromosomes = [str(1 + i * 10 // markers) for i in range(markers)]
    positions = [1000 * (1 + i) for i in range(markers)]
    markers_map = herdbook.MarkerMap([f"snp{i}" for i in range(markers)], chromosomes, positions,
                                     ["A"] * markers, ["G"] * markers)
    data = herdbook.GenotypeSet.fromMatrix([f"id{i}" for i in range(samples)], matrix, markers_map)
    data.writeBed(str(prefix))
    return prefix


def bench(args) -> dict:
    folder = Path(args.data)
    folder.mkdir(parents=True, exist_ok=True)
    python = sys.executable
    plink2 = shutil.which("plink2")
    bcftools = shutil.which("bcftools")
    results: dict = {"date": datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
                     "commit": subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True,
                                              text=True, cwd=HERE).stdout.strip(),
                     "load": os.getloadavg()[0]}
    with tempfile.TemporaryDirectory() as scratch:
        out = Path(scratch)
        bed = make_data(folder, args.samples, args.markers, f"bed_{args.samples}x{args.markers}", 1)
        bed_files = [Path(f"{bed}.{s}") for s in ("bed", "bim", "fam")]
        cells = args.samples * args.markers
        results["bed"] = {"samples": args.samples, "markers": args.markers, "floor_bytes": cells // 4,
                          "file_mb": Path(f"{bed}.bed").stat().st_size / 1e6}
        contenders = {"ours": [python, "-P", "-c", READ_OURS, "bed", str(bed)],
                      "bed-reader": [python, "-P", "-c", READ_BED_READER, f"{bed}.bed"]}
        if plink2:
            contenders["plink2 --make-bed"] = [plink2, "--threads", "1", "--bfile", str(bed), "--make-bed",
                                               "--out", str(out / "p2")]
        timed = alternate(contenders, args.repeats, bed_files)
        inside, growth, *_ = timed["ours"][1].split()
        results["bed"].update({name: seconds for name, (seconds, _) in timed.items()})
        results["bed"]["ours_inside"] = float(inside)
        results["bed"]["ours_rss_growth"] = int(growth)

        writers = {"ours write .bed": [python, "-P", "-c", WRITE_OURS, "bed", str(bed), str(out / "ours")],
                   "ours write VCF.gz": [python, "-P", "-c", WRITE_OURS, "vcf", str(bed), str(out / "ours.vcf.gz")]}
        if plink2:
            writers["plink2 --make-bed"] = contenders["plink2 --make-bed"]
            writers["plink2 --export vcf bgz"] = [plink2, "--threads", "1", "--bfile", str(bed), "--export", "vcf",
                                                  "bgz", "--out", str(out / "p2vcf")]
        results["writers"] = {name: seconds for name, (seconds, _) in alternate(writers, args.repeats,
                                                                                  bed_files).items()}

        small = make_data(folder, args.vcf_samples, args.vcf_markers,
                          f"vcf_{args.vcf_samples}x{args.vcf_markers}", 2)
        vcf = folder / f"{small.name}.vcf.gz"
        bcf = folder / f"{small.name}.bcf"
        if not vcf.exists():
            run([python, "-P", "-c", WRITE_OURS, "vcf", str(small), str(vcf)])
        if bcftools and not bcf.exists():
            run([bcftools, "view", "--threads", "0", "-Ob", "-o", str(bcf), str(vcf)])
        results["vcf"] = {"samples": args.vcf_samples, "markers": args.vcf_markers,
                          "vcf_mb": vcf.stat().st_size / 1e6}
        readers = {"ours VCF.gz": [python, "-P", "-c", READ_OURS, "vcf", str(vcf)]}
        if bcf.exists():
            readers["ours BCF"] = [python, "-P", "-c", READ_OURS, "vcf", str(bcf)]
            results["vcf"]["bcf_mb"] = bcf.stat().st_size / 1e6
        if plink2:
            readers["plink2 --vcf --make-bed"] = [plink2, "--threads", "1", "--vcf", str(vcf), "--make-bed",
                                                  "--out", str(out / "p2v")]
        timed = alternate(readers, args.repeats, [vcf] + ([bcf] if bcf.exists() else []))
        results["vcf"].update({name: seconds for name, (seconds, _) in timed.items()})
    return results


def verdict(ratio: float | None, target: float) -> str:
    if ratio is None:
        return "not measured"
    return f"{ratio:.2f} {'met' if ratio >= target else 'MISSED'}"


def report(results: dict) -> str:
    bed, writers, vcf = results["bed"], results["writers"], results["vcf"]

    def speed(ours: str, peer: str, table: dict) -> float | None:
        return table[peer] / table[ours] if peer in table and ours in table else None

    memory = bed["ours_rss_growth"] / bed["floor_bytes"]
    rows = [
        ("`.bed` ingest >= 2x bed-reader (whole commands, 1 thread)", verdict(speed("ours", "bed-reader", bed), 2)),
        ("`.bed` ingest >= PLINK 2 --bfile --make-bed (1 thread)", verdict(speed("ours", "plink2 --make-bed", bed), 1)),
        ("`.bed` ingest memory <= 1.2x the two-bit floor (ours / floor)",
         f"{memory:.2f} {'met' if memory <= 1.2 else 'MISSED'}"),
        ("VCF.gz ingest >= PLINK 2 --vcf --make-bed (1 thread)",
         verdict(speed("ours VCF.gz", "plink2 --vcf --make-bed", vcf), 1)),
        ("BCF ingest faster than VCF.gz (VCF.gz time / BCF time)", verdict(speed("ours BCF", "ours VCF.gz", vcf), 1)),
        ("`.bed` writer >= PLINK 2 --make-bed (read + write, whole commands)",
         verdict(speed("ours write .bed", "plink2 --make-bed", writers), 1)),
        ("VCF.gz writer >= PLINK 2 --export vcf bgz (read .bed + write)",
         verdict(speed("ours write VCF.gz", "plink2 --export vcf bgz", writers), 1)),
    ]
    lines = [BEGIN, "## Formats", "",
             f"Made by `bash bench/run.sh --formats` ({results['date']}, commit {results['commit']}, load average "
             f"{results['load']:.1f} at the start; 2 shared cores). Whole commands in fresh processes, one thread "
             "each, run alternately, medians. Ratios are peer time / our time (above 1: we are faster).", "",
             "| Target | Ratio |", "|---|---|"]
    lines += [f"| {name} | {value} |" for name, value in rows]
    lines += ["", f"`.bed`: {bed['samples']:,} samples x {bed['markers']:,} markers of random calls, "
                  f"{bed['file_mb']:.0f} MB; VCF.gz: {vcf['samples']:,} x {vcf['markers']:,}, {vcf['vcf_mb']:.0f} MB"
                  + (f", BCF {vcf['bcf_mb']:.0f} MB" if "bcf_mb" in vcf else "") + ".", "",
              "| Command | Median s |", "|---|---|"]
    for table in (bed, writers, vcf):
        for name, value in table.items():
            if isinstance(value, float) and name not in ("file_mb", "vcf_mb", "bcf_mb"):
                label = "ours, inside the process (readBed call only)" if name == "ours_inside" else name
                lines.append(f"| {label} | {value:.3f} |")
    lines += ["", f"Peak resident growth of our `.bed` read: {bed['ours_rss_growth'] / 1e6:.1f} MB against a "
                  f"two-bit floor of {bed['floor_bytes'] / 1e6:.1f} MB.", "",
              "PLINK 2 `--bfile ... --make-bed` keeps the variant-major layout of its input and writes it out again "
              "without transposing a call; our ingest ends in per-animal bitsets (sample-major, the layout the "
              "pedigree works on), and our `.bed` writer transposes them back, so both comparisons with "
              "`--make-bed` set a transpose against a copy. Our whole commands also include starting Python and "
              "importing the package with numpy (about 0.3 s here).", END]
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--samples", type=int, default=10_000)
    parser.add_argument("--markers", type=int, default=50_000)
    parser.add_argument("--vcf-samples", type=int, default=2_000)
    parser.add_argument("--vcf-markers", type=int, default=20_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--data", default=os.environ.get("QUILLMAR_BENCH_DATA", str(HERE / "data")))
    parser.add_argument("--report-only", action="store_true", help="rewrite the section from bench/formats.json")
    args = parser.parse_args()
    if args.report_only:
        results = json.loads((HERE / "formats.json").read_text())
    else:
        results = bench(args)
        (HERE / "formats.json").write_text(json.dumps(results, indent=2) + "\n")
    section = report(results)
    path = HERE / "RESULTS.md"
    text = path.read_text()
    if BEGIN in text:
        text = text[: text.index(BEGIN)] + section + text[text.index(END) + len(END):]
    else:
        text = text.rstrip("\n") + "\n\n" + section + "\n"
    path.write_text(text)
    print(section)
    return 0


if __name__ == "__main__":
    sys.exit(main())
