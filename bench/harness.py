"""What the engine, scaling, scale-out and memory benchmarks share: herds of both shapes,
our command as a parameter, and whole commands timed by /usr/bin/time -v.

Times are of whole commands: wall seconds, CPU seconds (user + system of the command and
of every child it waited for) and peak resident memory (the largest process's).
"""

from __future__ import annotations

import json
import os
import re
import resource
import shlex
import subprocess
import sys
import time
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
DATA_DIR = Path(os.environ.get("QUILLMAR_BENCH_DATA", BENCH_DIR / "data"))
MIB = 1024 * 1024
OURS = "quillmar run"  # the imputation engine, its default
SHAPES = ("simulate", "dairy")


# ----------------------------------------------------------------------------- herds


def herd(shape: str, animals: int, markers: int, chromosomes: int, seed: int = 1, low_density_rate: float = 0.4,
         formats: str = "text") -> Path:
    """A herd of `shape`, made once into DATA_DIR and reused: `quillmar simulate` with its default
    rates (and `low_density_rate` of the genotyped animals on its low-density panel), or the
    dairy shape of bench/dairy.py (its own chips)."""
    name = f"{shape}_{animals}x{markers}x{chromosomes}_s{seed}"
    if shape == "simulate":
        name += f"_ld{low_density_rate:g}"
    out = DATA_DIR / name
    wanted = [out / "markers.map"] + ([out / "genotypes.bed"] if "bed" in formats else []) + (
        [out / "genotypes.vcf.gz"] if "vcf" in formats else [])
    if all(path.exists() for path in wanted):
        return out
    print(f"  making the {shape} herd {animals:,} x {markers:,} -> {out}", flush=True)
    if shape == "simulate":
        command = [sys.executable, "-P", "-m", "quillmarpython", "simulate", str(out), "--n-animals", str(animals),
                   "--n-markers", str(markers), "--n-chromosomes", str(chromosomes), "--seed", str(seed),
                   "--low-density-rate", str(low_density_rate), "--format", formats]
    elif shape == "dairy":
        command = [sys.executable, str(BENCH_DIR / "dairy.py"), str(out), "--animals", str(animals), "--markers",
                   str(markers), "--chromosomes", str(chromosomes), "--seed", str(seed), "--format", formats]
    else:
        raise ValueError(f"unknown herd shape {shape!r}: choose from {', '.join(SHAPES)}")
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return out


def pedigree_animals(data: Path) -> int:
    with open(data / "pedigree.txt", "rb") as handle:
        return sum(1 for line in handle if line.strip())


def map_markers(data: Path) -> int:
    with open(data / "markers.map", "rb") as handle:
        return sum(1 for line in handle if line.strip())


# ----------------------------------------------------------------------------- our command


class Ours:
    """Our whole command, `command` (e.g. "quillmar run") with the files appended."""

    def __init__(self, command: str = OURS):
        self.command = shlex.split(command)
        self._help = None

    def supports(self, option: str) -> bool:
        """Whether our command's --help names `option` (options that arrive with later work)."""
        if self._help is None:
            done = subprocess.run(self.command[:2] + ["--help"], capture_output=True, text=True)
            self._help = done.stdout
        return re.search(rf"(^|\s){re.escape(option)}([\s,=]|$)", self._help, re.MULTILINE) is not None

    def argv(self, data: Path, out: Path, *extra: str, threads: int | None = None, use_map: bool = True) -> list[str]:
        argv = self.command + [str(data / "pedigree.txt"), str(data / "genotypes.txt"), "--out", str(out), "--quiet"]
        if use_map:
            argv += ["--map", str(data / "markers.map")]
        if threads is not None and self.supports("--threads"):
            argv += ["--threads", str(threads)]
        return argv + list(extra)


# ----------------------------------------------------------------------------- timing


def timed(argv: list[str], log: Path, env: dict | None = None, check: bool = True,
          address_space: int | None = None) -> dict:
    """Runs `argv` under /usr/bin/time -v, its output into `log`: wall and CPU seconds, peak MiB.
    `address_space` (bytes) limits the command's virtual memory, so that a run that would take
    the shared machine's memory fails alone."""

    def limit() -> None:
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

    log.parent.mkdir(parents=True, exist_ok=True)
    with open(log, "w") as handle:
        done = subprocess.run(["/usr/bin/time", "-v", *argv], stdout=handle, stderr=subprocess.STDOUT, env=env,
                              preexec_fn=limit if address_space else None)
    text = log.read_text(errors="replace")
    result = {"returncode": done.returncode}
    wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", text)
    if wall:
        result["wall_s"] = sum(float(part) * 60 ** i for i, part in enumerate(reversed(wall.group(1).split(":"))))
        user = float(re.search(r"User time \(seconds\): (\S+)", text).group(1))
        system = float(re.search(r"System time \(seconds\): (\S+)", text).group(1))
        result["cpu_s"] = user + system
        result["peak_mib"] = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1)) / 1024
    if done.returncode != 0:
        lines = [line for line in text.splitlines() if line.strip() and not line.startswith(("\t", "Command"))]
        result["error"] = lines[-1].strip() if lines else f"exit {done.returncode}"
        if check:
            raise RuntimeError(f"{' '.join(argv)} failed ({done.returncode}), see {log}: {result['error']}")
    return result


def stamp() -> dict:
    """When, on which commit and how busy the machine was."""
    commit = subprocess.run(["git", "-C", str(BENCH_DIR), "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    changed = subprocess.run(["git", "-C", str(BENCH_DIR.parent), "status", "--porcelain", "--untracked-files=no",
                              "--", "quillmarpython"], capture_output=True, text=True).stdout.splitlines()
    if changed:
        commit += f" with uncommitted changes to {len(changed)} package files"
    return {"date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), "commit": commit,
            "load_average": round(os.getloadavg()[0], 1), "cores": os.cpu_count()}


def finish(results: dict, path: Path, section) -> None:
    """Saves a benchmark's results with the load at its end, and prints its RESULTS.md section
    (`section`, a renderer of report_engine, given the results)."""
    results["stamp"]["load_average_after"] = stamp()["load_average"]
    path.write_text(json.dumps(results, indent=1, default=float))
    print("\n".join(section(results)))

