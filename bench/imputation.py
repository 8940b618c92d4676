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
