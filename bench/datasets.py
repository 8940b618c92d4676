"""Benchmark data sets: simulated herds at three sizes and their PLINK copies.

Each size lives in its own directory under the data root (bench/data, or
$QUILLMAR_BENCH_DATA). A directory is reused while its meta.json records the same
simulation settings; otherwise it is simulated again. The PLINK text and binary
copies are made once per data set and never timed.
"""

from __future__ import annotations

import dataclasses
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np

from quillmarpython.simulate import SimulationConfig, simulate

BENCH_DIR = Path(__file__).resolve().parent
FORMAT_VERSION = 1  # bump when the layout of a data directory changes

# Observed genotype text is about 2 bytes per cell: large is ~1.8 GB.
SIZES = {
    "small": dict(n_animals=2_000, n_markers=5_000, seed=11),
    "medium": dict(n_animals=10_000, n_markers=20_000, seed=12),
    "large": dict(n_animals=20_000, n_markers=50_000, seed=13),
}
CHROMOSOMES = 10
PLINK = "plink1.9"
# Cattle chromosome set: 29 autosomes, so the simulated chromosomes 1..10 are autosomal.
PLINK_SPECIES = "--cow"


def data_root() -> Path:
    return Path(os.environ.get("QUILLMAR_BENCH_DATA", BENCH_DIR / "data"))


@dataclasses.dataclass
class DataSet:
    size: str
    directory: Path
    meta: dict

    @property
    def pedigree(self) -> Path:
        return self.directory / "pedigree.txt"

    @property
    def genotypes(self) -> Path:
        return self.directory / "genotypes.txt"

    @property
    def true_genotypes(self) -> Path:
        return self.directory / "true_genotypes.txt"

    @property
    def plink_text(self) -> Path:
        """Prefix of the .ped/.map pair."""
        return self.directory / "plink" / "geno"

    @property
    def plink_binary(self) -> Path:
        """Prefix of the .bed/.bim/.fam set used by the Mendel run."""
        return self.directory / "plink" / "bin"

    @property
    def n_animals(self) -> int:
        return self.meta["n_animals"]

    @property
    def n_genotyped(self) -> int:
        return self.meta["n_genotyped"]

    @property
    def n_markers(self) -> int:
        return self.meta["n_markers"]


def config_for(size: str) -> SimulationConfig:
    return SimulationConfig(n_chromosomes=CHROMOSOMES, **SIZES[size])


def _settings(config: SimulationConfig) -> dict:
    return {"format": FORMAT_VERSION, **dataclasses.asdict(config)}


def prepare(size: str, log=print) -> DataSet:
    """The data set of `size`, simulated and converted if not already on disk."""
    config = config_for(size)
    directory = data_root() / size
    meta_path = directory / "meta.json"
    if meta_path.exists():
        meta = json.loads(meta_path.read_text())
        if meta.get("settings") == _settings(config):
            return DataSet(size, directory, meta)
    if directory.exists():
        shutil.rmtree(directory)
    log(f"[data] simulating {size}: {config.n_animals} animals x {config.n_markers} markers")
    result = simulate(config, directory)
    meta = {
        "settings": _settings(config),
        "n_animals": result.n_animals,
        "n_genotyped": result.n_genotyped,
        "n_markers": result.n_markers,
        "n_wrong_sires": len(result.wrong_sires),
    }
    data = DataSet(size, directory, meta)
    log(f"[data] converting {size} to PLINK .ped/.map and .bed/.bim/.fam (not timed)")
    _write_plink_text(data, result.marker_chromosomes, result.marker_positions)
    _plink_make_bed(data.plink_text, data.plink_binary, data.directory / "plink" / "convert")
    meta["bytes"] = {
        "genotypes": data.genotypes.stat().st_size,
        "ped": data.plink_text.with_suffix(".ped").stat().st_size,
        "true_genotypes": data.true_genotypes.stat().st_size,
    }
    meta_path.write_text(json.dumps(meta, indent=1))
    return data


# ----------------------------------------------------------------------------- PLINK copies


def _read_pedigree(path: Path) -> list[tuple[str, str, str]]:
    with open(path) as handle:
        return [tuple(line.split()[:3]) for line in handle]


def _write_plink_text(data: DataSet, chromosomes: np.ndarray, positions: np.ndarray) -> None:
    """Genotyped animals in one family; parents without genotypes become 0.

    Code c (copies of the second allele) becomes the allele pair A A, A B, B B;
    missing is 0 0. Sires are male (1), dams female (2), other animals unknown (0).
    """
    out = data.plink_text.parent
    out.mkdir(parents=True, exist_ok=True)
    with open(data.plink_text.with_suffix(".map"), "w") as handle:
        for index, (chromosome, position) in enumerate(zip(chromosomes, positions)):
            handle.write(f"{chromosome} m{index + 1} 0 {position}\n")

    pedigree = _read_pedigree(data.pedigree)
    sires = {sire for _, sire, _ in pedigree}
    dams = {dam for _, _, dam in pedigree}
    genotyped = set()
    with open(data.genotypes, "rb") as handle:
        for line in handle:
            genotyped.add(line[:line.index(b" ")].decode())
    parents = {animal: (sire, dam) for animal, sire, dam in pedigree}

    def header(animal: str) -> bytes:
        sire, dam = parents[animal]
        sire = sire if sire in genotyped else "0"
        dam = dam if dam in genotyped else "0"
        sex = 1 if animal in sires else 2 if animal in dams else 0
        return f"H {animal} {sire} {dam} {sex} -9".encode()

    # Four bytes per code: " A A", " A B", " B B", " 0 0" (index 9 for missing).
    table = np.frombuffer(b" 0 0" * 10, dtype=np.uint8).reshape(10, 4).copy()
    for code, pair in enumerate((b" A A", b" A B", b" B B")):
        table[code] = np.frombuffer(pair, dtype=np.uint8)
    with open(data.genotypes, "rb") as source, open(data.plink_text.with_suffix(".ped"), "wb") as ped:
        for line in source:
            identifier, _, rest = line.rstrip(b"\n").partition(b" ")
            codes = np.frombuffer(rest, dtype=np.uint8)[::2] - ord("0")
            ped.write(header(identifier.decode()))
            ped.write(table[codes].tobytes())
            ped.write(b"\n")


def _plink_make_bed(text: Path, binary: Path, log_prefix: Path) -> None:
    command = [PLINK, PLINK_SPECIES, "--file", str(text), "--make-bed", "--out", str(binary)]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stdout + done.stderr)
        raise RuntimeError(f"PLINK conversion failed: {' '.join(command)}")


if __name__ == "__main__":
    for name in sys.argv[1:] or SIZES:
        found = prepare(name)
        print(name, found.meta)
