"""What a shard's input costs: each shard of a chromosome-split run reading its markers
from a text genotype file, a .bed and an indexed BCF, and whole sharded `quillmar run`
commands on each input.

    python -P bench/shard_inputs.py [--animals 20000] [--markers 10000] [--chromosomes 10] [--repeats 3]

The data set is simulated once into bench/data (or $QUILLMAR_BENCH_DATA) with its .bed,
and converted to BCF with a CSI index by bcftools. Reads (per call, in this process,
summed over the shards; contenders alternate and the median is kept):

- text, whole lines: every shard converts every code of the file (how a shard read its
  columns before the fields outside them were passed over), `addGenotypesFromFile`;
- text, columns: `addGenotypeColumnsFromFile`, fields outside the range unread;
- .bed rows: `GenotypeSet.readBedColumns`, a seek to the shard's rows, attached;
- BCF chromosome: `GenotypeSet.readVcfChromosome` through the index, attached;
- peer: `bcftools view -r CHR -Ou` of the same BCF per chromosome, output discarded.

Then the whole commands (`quillmar run ... --shards`) from text, .bed and BCF, once each,
with their outputs compared. Results go to bench/shard_inputs.json.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
from datetime import datetime, timezone
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
DATA_DIR = Path(os.environ.get("QUILLMAR_BENCH_DATA", BENCH_DIR / "data"))
RESULTS = BENCH_DIR / "shard_inputs.json"
OUTPUTS = ("phase.txt", "imputed_genotypes.txt", "mendel.txt")


def dataset(animals: int, markers: int, chromosomes: int) -> Path:
    directory = DATA_DIR / f"shard_inputs_{animals}x{markers}x{chromosomes}"
    if not (directory / "genotypes.bed").exists():
        print(f"  simulating {animals:,} animals x {markers:,} markers -> {directory}", flush=True)
        subprocess.run([sys.executable, "-P", "-m", "quillmarpython", "simulate", str(directory), "--n-animals",
                        str(animals), "--n-markers", str(markers), "--n-chromosomes", str(chromosomes),
                        "--seed", "14", "--format", "text,bed"], check=True)
    if not (directory / "genotypes.bcf.csi").exists():
        print("  converting to BCF", flush=True)
        subprocess.run([sys.executable, "-P", "-m", "quillmarpython", "convert", str(directory / "genotypes.bed"),
                        str(directory / "genotypes.vcf.gz")], check=True)
        subprocess.run(["bcftools", "view", "-Ob", "-o", str(directory / "genotypes.bcf"),
                        str(directory / "genotypes.vcf.gz")], check=True)
        subprocess.run(["bcftools", "index", "-f", str(directory / "genotypes.bcf")], check=True)
    return directory


def shard_ranges(data: Path) -> list[tuple[str, int, int]]:
    from quillmarpython.formats import map_chromosomes

    ranges: list[list] = []
    for column, label in enumerate(map_chromosomes(str(data / "genotypes.bim"))):
        if ranges and ranges[-1][0] == label:
            ranges[-1][2] = column + 1
        else:
            ranges.append([label, column, column + 1])
    return [tuple(r) for r in ranges]


def contenders(data: Path):
    from quillmarpython.herdbook import GenotypeSet, PyPedigree

    text, prefix, bcf = str(data / "genotypes.txt"), str(data / "genotypes"), str(data / "genotypes.bcf")

    def pedigree():
        return PyPedigree(str(data / "pedigree.txt"))

    def whole_lines(ped, chromosome, first, end):
        ped.addGenotypesFromFile(text, initAll=True)

    def columns(ped, chromosome, first, end):
        ped.addGenotypeColumnsFromFile(text, first, end, initAll=True)

    def bed_rows(ped, chromosome, first, end):
        ped.attachGenotypes(GenotypeSet.readBedColumns(prefix, first, end), initAll=True)

    def bcf_chromosome(ped, chromosome, first, end):
        ped.attachGenotypes(GenotypeSet.readVcfChromosome(bcf, chromosome), initAll=True)

    def bcftools_region(ped, chromosome, first, end):
        subprocess.run(["bcftools", "view", "-r", chromosome, "-Ou", "-o", "/dev/null", bcf], check=True)

    return pedigree, {"text, whole lines (before)": whole_lines, "text, columns": columns, ".bed rows": bed_rows,
                      "BCF chromosome": bcf_chromosome, "peer: bcftools view -r": bcftools_region}


def time_reads(data: Path, repeats: int) -> dict[str, list[float]]:
    pedigree, readers = contenders(data)
    ranges = shard_ranges(data)
    seconds: dict[str, list[float]] = {name: [] for name in readers}
    for _ in range(repeats):
        for name, read in readers.items():
            total = 0.0
            for chromosome, first, end in ranges:
                ped = pedigree()
                start = time.perf_counter()
                read(ped, chromosome, first, end)
                total += time.perf_counter() - start
                del ped
            seconds[name].append(total)
    return seconds


def time_commands(data: Path, scratch: Path) -> dict[str, dict]:
    inputs = {"text + map": [str(data / "genotypes.txt"), "--map", str(data / "markers.map")],
              ".bed": ["--bfile", str(data / "genotypes")],
              "BCF": ["--vcf", str(data / "genotypes.bcf")]}
    results = {}
    for name, genotypes in inputs.items():
        out = scratch / name.split()[0].strip(".")
        argv = [sys.executable, "-P", "-m", "quillmarpython", "run", str(data / "pedigree.txt"), *genotypes,
                "--out", str(out), "--shards", "--quiet"]
        start = time.perf_counter()
        done = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", *argv], capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"{' '.join(argv)} failed:\n{done.stderr[-3000:]}")
        user, system, peak = done.stderr.strip().splitlines()[-1].split()
        results[name] = {"seconds": time.perf_counter() - start, "cpu_s": float(user) + float(system),
                         "peak_kib": int(peak), "out": str(out)}
    first = Path(results["text + map"]["out"])
    for result in results.values():
        other = Path(result.pop("out"))
        result["same_outputs"] = all((first / n).read_bytes() == (other / n).read_bytes() for n in OUTPUTS)
    return results


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--animals", type=int, default=20000)
    parser.add_argument("--markers", type=int, default=10000)
    parser.add_argument("--chromosomes", type=int, default=10)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    if shutil.which("bcftools") is None:
        sys.exit("bench/shard_inputs.py needs bcftools")
    data = dataset(args.animals, args.markers, args.chromosomes)
    scratch = DATA_DIR / "shard_inputs_out"
    reads = time_reads(data, args.repeats)
    commands = time_commands(data, scratch)
    shutil.rmtree(scratch, ignore_errors=True)
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                            cwd=BENCH_DIR).stdout.strip()
    result = {"date": datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M UTC"), "commit": commit,
              "load_average": os.getloadavg()[0], "animals": args.animals, "markers": args.markers,
              "chromosomes": args.chromosomes, "genotype_file_mb": (data / "genotypes.txt").stat().st_size / 1e6,
              "reads_median_s": {name: statistics.median(s) for name, s in reads.items()}, "commands": commands}
    RESULTS.write_text(json.dumps(result, indent=2) + "\n")
    peer = result["reads_median_s"]["peer: bcftools view -r"]
    print(f"{args.animals:,} animals x {args.markers:,} markers, {args.chromosomes} shards, "
          f"load average {result['load_average']:.1f}")
    for name, seconds in result["reads_median_s"].items():
        print(f"  {name:<28} {seconds:6.2f} s  ({seconds / peer:.2f}x bcftools)")
    for name, c in commands.items():
        print(f"  run --shards from {name:<10} {c['seconds']:6.1f} s wall, {c['cpu_s']:.1f} s CPU, "
              f"{c['peak_kib'] / 1024:.0f} MB peak, outputs same as text: {c['same_outputs']}")


if __name__ == "__main__":
    main()
