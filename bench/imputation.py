"""Imputation benchmark: `quillmar run` against Beagle 5.4 on the same simulated herds.

    python bench/imputation.py [--work bench/data/imputation] [--threads 2] [--reuse]

Scenarios (one run of each command, no repeats: Beagle takes minutes):
  a  3,000 animals x 10,000 markers on 5 chromosomes, sporadic missing calls and errors;
  b  the same herd with 40% of the genotyped animals on a 10% low-density panel;
  c  the ungenotyped animals of (a) and (b), which only we impute.
Beagle reads a VCF written here from the simulated genotype file (GT only, unphased).
On (b) it runs twice, jointly and as "phase the high-density animals, then impute the
low-density ones with ref="; the better of the two is kept.

One scorer of its own (numpy, not the package's accuracy code) compares each tool's
genotypes and phase with the simulated truth. Writes <work>/imputation.json and prints
the Markdown section of bench/RESULTS.md.
"""

from __future__ import annotations

import argparse
import gzip
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np

MISSING = 9
SCENARIOS = {
    "a": ["--n-animals", "3000", "--n-markers", "10000", "--n-chromosomes", "5"],
    "b": ["--n-animals", "3000", "--n-markers", "10000", "--n-chromosomes", "5", "--low-density-rate", "0.4"],
}
BEAGLE_JAR = "/usr/share/beagle/beagle.jar"


# ----------------------------------------------------------------------------- files

def read_codes(path: Path) -> tuple[list[str], np.ndarray]:
    """An "id c1 c2 ..." file as ids and a uint8 matrix."""
    ids, rows = [], []
    with open(path, "rb") as handle:
        for line in handle:
            fields = line.split(None, 1)
            if len(fields) < 2:
                continue
            ids.append(fields[0].decode())
            rows.append(np.frombuffer(fields[1].replace(b" ", b"").strip(), dtype=np.uint8) - ord("0"))
    return ids, np.array(rows, dtype=np.uint8)


def read_map(path: Path) -> tuple[np.ndarray, np.ndarray, list[str]]:
    chromosome, position, ids = [], [], []
    for line in open(path, encoding="utf-8"):
        c, marker, _cm, bp = line.split()
        chromosome.append(c)
        ids.append(marker)
        position.append(int(bp))
    return np.array(chromosome), np.array(position), ids


def write_vcf(path: Path, ids: list[str], codes: np.ndarray, chromosome, position, markers) -> None:
    """Unphased GT-only VCF of the rows `codes` (animals x markers)."""
    text = {0: "0/0", 1: "0/1", 2: "1/1", MISSING: "./."}
    lookup = np.array([text.get(i, "./.") for i in range(256)], dtype=object)
    with gzip.open(path, "wt", compresslevel=1) as out:
        out.write("##fileformat=VCFv4.2\n")
        for c in dict.fromkeys(chromosome.tolist()):
            out.write(f"##contig=<ID={c}>\n")
        out.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        out.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + "\t".join(ids) + "\n")
        for j in range(codes.shape[1]):
            out.write(f"{chromosome[j]}\t{position[j]}\t{markers[j]}\tA\tC\t.\tPASS\t.\tGT\t")
            out.write("\t".join(lookup[codes[:, j]]) + "\n")


def read_beagle_vcf(path: Path, markers: list[str]) -> tuple[list[str], np.ndarray]:
    """Phased GT of a Beagle output as (ids, haplotypes animals x 2 x markers)."""
    where = {m: j for j, m in enumerate(markers)}
    with gzip.open(path, "rt") as handle:
        for line in handle:
            if line.startswith("#CHROM"):
                ids = line.rstrip("\n").split("\t")[9:]
                haplotypes = np.full((len(ids), 2, len(markers)), MISSING, dtype=np.uint8)
                continue
            if line.startswith("#"):
                continue
            fields = line.rstrip("\n").split("\t")
            j = where[fields[2]]
            calls = np.frombuffer("".join(f[:3] for f in fields[9:]).encode(), dtype=np.uint8).reshape(-1, 3)
            haplotypes[:, 0, j] = calls[:, 0] - ord("0")
            haplotypes[:, 1, j] = calls[:, 2] - ord("0")
    return ids, haplotypes


# ----------------------------------------------------------------------------- running

def timed(command: list[str], log: Path, env=None) -> dict:
    """Runs `command` under /usr/bin/time: wall seconds and peak resident memory (MiB)."""
    with open(log, "w") as handle:
        done = subprocess.run(["/usr/bin/time", "-v"] + command, stdout=handle, stderr=subprocess.STDOUT, env=env)
    text = log.read_text(errors="replace")
    if done.returncode != 0:
        raise RuntimeError(f"{command[0]} failed ({done.returncode}), see {log}")
    wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", text).group(1)
    seconds = sum(float(part) * 60 ** i for i, part in enumerate(reversed(wall.split(":"))))
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1)) / 1024
    return {"seconds": seconds, "peak_mib": peak}


def beagle(args: list[str], work: Path, name: str, threads: int) -> dict:
    command = ["java", "-Xmx8g", "-jar", BEAGLE_JAR] + args + [f"nthreads={threads}", f"out={work / name}"]
    return timed(command, work / f"{name}.time.log")


def run_beagle(data: Path, work: Path, threads: int, reuse: bool) -> dict:
    """Beagle's runs on one herd: joint, and (with low-density animals) two-step."""
    stamp = work / "beagle.json"
    if reuse and stamp.exists():
        return json.loads(stamp.read_text())
    chromosome, position, markers = read_map(data / "markers.map")
    ids, codes = read_codes(data / "genotypes.txt")
    write_vcf(work / "in_all.vcf.gz", ids, codes, chromosome, position, markers)
    runs = {"joint": {"files": ["joint.vcf.gz"], **beagle([f"gt={work / 'in_all.vcf.gz'}"], work, "joint", threads)}}
    low = (codes == MISSING).mean(axis=1) > 0.5
    if low.any():
        write_vcf(work / "in_high.vcf.gz", [i for i, l in zip(ids, low) if not l], codes[~low], chromosome, position,
                  markers)
        write_vcf(work / "in_low.vcf.gz", [i for i, l in zip(ids, low) if l], codes[low], chromosome, position,
                  markers)
        phase = beagle([f"gt={work / 'in_high.vcf.gz'}"], work, "high", threads)
        impute = beagle([f"gt={work / 'in_low.vcf.gz'}", f"ref={work / 'high.vcf.gz'}"], work, "low", threads)
        runs["two-step"] = {"files": ["high.vcf.gz", "low.vcf.gz"], "seconds": phase["seconds"] + impute["seconds"],
                            "peak_mib": max(phase["peak_mib"], impute["peak_mib"])}
    stamp.write_text(json.dumps(runs))
    return runs


def run_ours(data: Path, work: Path, threads: int) -> dict:
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    command = ["quillmar", "run", str(data / "pedigree.txt"), str(data / "genotypes.txt"), "--out",
               str(work / "ours"), "--map", str(data / "markers.map"), "--engine", "--quiet"]
    return timed(command, work / "ours.time.log", env=env)


# ----------------------------------------------------------------------------- scoring

class Truth:
    """The simulated truth and input of one herd, rows in one order of ids."""

    def __init__(self, data: Path):
        self.ids, self.genotypes = read_codes(data / "true_genotypes.txt")
        phase_ids, phase = read_codes(data / "true_phase.txt")
        self.haplotypes = phase.reshape(len(self.ids), 2, -1)
        assert phase_ids[::2] == self.ids
        self.row = {animal: i for i, animal in enumerate(self.ids)}
        observed_ids, observed = read_codes(data / "genotypes.txt")
        self.observed = np.full_like(self.genotypes, MISSING)
        self.observed[[self.row[a] for a in observed_ids]] = observed
        self.genotyped = np.zeros(len(self.ids), dtype=bool)
        self.genotyped[[self.row[a] for a in observed_ids]] = True
        self.low_density = self.genotyped & ((self.observed == MISSING).mean(axis=1) > 0.5)
        self.chromosome = read_map(data / "markers.map")[0]
        generation = {}
        for line in open(data / "pedigree.txt", encoding="utf-8"):
            animal, sire, dam = line.split()
            generation[animal] = 1 + max((generation.get(p, 0) for p in (sire, dam) if p != "0"), default=-1)
        self.generation = np.array([generation[a] for a in self.ids])
        self.founder = self.generation == 0


def score(truth: Truth, ids: list[str], haplotypes: np.ndarray) -> dict:
    """Yield and concordance on the input's missing and wrong cells of genotyped animals,
    phase completeness, switch errors and the sire-first share, from a tool's haplotypes."""
    rows = np.array([truth.row[a] for a in ids])
    true_g, observed = truth.genotypes[rows], truth.observed[rows]
    known = (haplotypes != MISSING).all(axis=1)
    calls = np.where(known, haplotypes.sum(axis=1, dtype=np.uint8), MISSING)
    genotyped, low = truth.genotyped[rows], truth.low_density[rows]

    def cells(mask):
        total = int(mask.sum())
        filled = mask & (calls != MISSING)
        right = int((filled & (calls == true_g)).sum())
        return {"cells": total, "yield": filled.sum() / total if total else None,
                "concordance": right / filled.sum() if filled.sum() else None,
                "correct_share": right / total if total else None}

    missing = observed == MISSING
    result = {
        "sporadic_missing": cells(missing & (genotyped & ~low)[:, None]),
        "low_density_missing": cells(missing & low[:, None]),
        "wrong_input": cells((observed != MISSING) & (observed != true_g) & genotyped[:, None]),
        "correct_input_changed": int(((observed != MISSING) & (observed == true_g) & (calls != true_g)).sum()),
    }
    # Phase, genotyped animals only, each animal's pair oriented to the truth per chromosome.
    true_h = truth.haplotypes[rows]
    heterozygous = (true_h[:, 0] != true_h[:, 1]) & genotyped[:, None]
    phased = heterozygous & known & (haplotypes[:, 0] != haplotypes[:, 1])
    straight = haplotypes[:, 0] == true_h[:, 0]
    switches = steps = 0
    for c in np.unique(truth.chromosome):
        on = truth.chromosome == c
        for i in np.flatnonzero(genotyped):
            orientation = straight[i, on][phased[i, on]]
            switches += int((orientation[1:] != orientation[:-1]).sum())
            steps += max(len(orientation) - 1, 0)
    non_founders = phased & ~truth.founder[rows][:, None]
    result["phase"] = {"heterozygous_phased": phased.sum() / heterozygous.sum(),
                       "switch_error": switches / steps if steps else None,
                       "sire_first": straight[non_founders].mean() if non_founders.any() else None}
    # Per generation, every animal (ours only reaches the ungenotyped ones).
    result["generations"] = {}
    for g in np.unique(truth.generation[rows]):
        for kind, mask in (("ungenotyped", ~genotyped), ("genotyped", genotyped)):
            animals = (truth.generation[rows] == g) & mask
            if animals.any():
                result["generations"][f"{g} {kind}"] = cells(missing & animals[:, None])
    return result


def our_haplotypes(work: Path, truth: Truth) -> tuple[list[str], np.ndarray]:
    ids, phase = read_codes(work / "ours" / "phase.txt")
    keep = [i for i in range(0, len(ids), 2) if ids[i] in truth.row]
    rows = np.array([[i, i + 1] for i in keep]).ravel()
    return [ids[i] for i in keep], phase[rows].reshape(len(keep), 2, -1)


def beagle_haplotypes(work: Path, runs: dict, name: str, markers: list[str]) -> tuple[list[str], np.ndarray]:
    ids, parts = [], []
    for file in runs[name]["files"]:
        part_ids, part = read_beagle_vcf(work / file, markers)
        ids += part_ids
        parts.append(part)
    return ids, np.concatenate(parts)


# ----------------------------------------------------------------------------- main

def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--work", default=str(Path(__file__).resolve().parent / "data" / "imputation"))
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--reuse", action="store_true", help="reuse Beagle's outputs of an earlier run")
    parser.add_argument("--skip-beagle", action="store_true")
    args = parser.parse_args()
    results = {}
    for scenario, options in SCENARIOS.items():
        data = Path(args.work) / scenario
        work = Path(args.work) / f"work_{scenario}"
        work.mkdir(parents=True, exist_ok=True)
        if not (data / "markers.map").exists():
            subprocess.run(["quillmar", "simulate", str(data), *options], check=True, stdout=subprocess.DEVNULL)
        truth = Truth(data)
        markers = read_map(data / "markers.map")[2]
        ours = run_ours(data, work, args.threads)
        results[scenario] = {"ours": {**ours, **score(truth, *our_haplotypes(work, truth))}}
        if args.skip_beagle or not shutil.which("java"):
            continue
        runs = run_beagle(data, work, args.threads, args.reuse)
        for name, run in runs.items():
            if all((work / f).exists() for f in run["files"]):
                results[scenario][f"beagle {name}"] = {
                    "seconds": run["seconds"], "peak_mib": run["peak_mib"],
                    **score(truth, *beagle_haplotypes(work, runs, name, markers))}
    Path(args.work, "imputation.json").write_text(json.dumps(results, indent=1, default=float))
    print(json.dumps(results, indent=1, default=float))
    return 0


if __name__ == "__main__":
    sys.exit(main())
