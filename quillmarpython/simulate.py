"""Simulated livestock data: a pedigree, observed genotypes and the truth behind them.

The herd is built in yearly birth cohorts with overlapping generations: a few
selected bulls sire most calves (artificial insemination), every cow has at most
one calf a year, some parent records are missing and a few calves are recorded
under the wrong sire. Founder haplotypes come from a coalescent simulation
(msprime), so markers carry realistic linkage disequilibrium; every later animal
receives one recombinant gamete from each true parent.

Four files are written, in the formats the pedigree and genotype readers use:

- ``pedigree.txt``: "id sire dam" per animal, "0" for an unknown parent, parents
  listed before their offspring; wrongly recorded sires appear here.
- ``genotypes.txt``: genotyped animals only, codes 0/1/2 (copies of the second
  allele) and 9 for missing, with genotyping errors and missing codes.
- ``true_genotypes.txt``: error-free genotypes of every animal.
- ``true_phase.txt``: two lines per animal, the haplotype received from the sire
  first, then the one received from the dam.

msprime is imported only when a simulation runs.
"""

from __future__ import annotations

import math
import os
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Iterator

import numpy as np

from quillmarpython.progress import Progress

NOPARENT = "0"
MISSING_CODE = 9

PEDIGREE_FILE = "pedigree.txt"
GENOTYPE_FILE = "genotypes.txt"
TRUE_GENOTYPE_FILE = "true_genotypes.txt"
TRUE_PHASE_FILE = "true_phase.txt"
# PLINK's .map layout (chromosome, marker id, centimorgans, base-pair position), which
# every tool of the field reads; its lines follow the genotype file's columns.
MAP_FILE = "markers.map"

# Breeding ages in years: semen of AI bulls stays in use long after the bull is gone.
SIRE_AGES = (2, 12)
DAM_AGES = (2, 10)
# Founders are cows and bulls alive at the start, aged 2 to 9 in the first year.
FOUNDER_BIRTH_YEARS = (-8, 0)
# Spread of bull popularity (log scale): a few bulls sire most of the calves.
BULL_POPULARITY_SIGMA = 1.0
# Candidate SNPs simulated per marker wanted, so that markers can be spread evenly.
CANDIDATES_PER_MARKER = 2.0
MUTATION_ATTEMPTS = 6
# Cells per block when writing, to bound memory on large data sets.
WRITE_BLOCK_CELLS = 4_000_000

ProgressCallback = Callable[[str, int, int], None]


def _option(default, help, type=None):
    return field(default=default, metadata={"help": help, "type": type})


@dataclass(frozen=True)
class SimulationConfig:
    """What to simulate. Rates are per animal or per genotype call as stated."""

    n_animals: int = _option(1000, "animals in the pedigree, founders included")
    n_markers: int = _option(1500, "SNP markers")
    n_founders: int | None = _option(
        None, "animals with unknown parents at the start (default: a tenth of the "
        "animals, between 2 and 500)", int)
    births_per_year: int | None = _option(
        None, "calves per year once the herd has grown (default: the non-founders "
        "spread over 10 years)", int)
    sire_fraction: float = _option(0.04, "share of the males of a cohort selected as bulls")
    unknown_parent_rate: float = _option(
        0.03, "chance that a non-founder's sire, and independently its dam, is recorded as 0")
    wrong_sire_rate: float = _option(
        0.02, "chance that a recorded sire is not the true sire")
    ungenotyped_rate: float = _option(0.1, "share of animals without a genotype line")
    low_density_rate: float = _option(
        0.0, "share of genotyped animals typed on the low-density panel only")
    low_density_markers: int | None = _option(
        None, "markers on the low-density panel (default: a tenth of the markers)", int)
    error_rate: float = _option(0.002, "chance that an observed genotype call is wrong")
    missing_rate: float = _option(0.01, "chance that an observed genotype call is missing")
    n_chromosomes: int = _option(1, "chromosomes the markers are spread over")
    chromosome_length: float = _option(1e8, "length of each chromosome in base pairs")
    recombination_rate: float = _option(1e-8, "crossovers per base pair and meiosis")
    effective_population_size: float = _option(
        200.0, "effective population size of the coalescent behind the founders")
    min_maf: float = _option(0.05, "smallest minor allele frequency of a marker among founders")
    seed: int = _option(1, "random seed; the same seed gives the same files")

    def __post_init__(self) -> None:
        _check_int("n_animals", self.n_animals, 3)
        _check_int("n_markers", self.n_markers, 1)
        _check_int("n_chromosomes", self.n_chromosomes, 1)
        _check_int("seed", self.seed, 0)
        if self.n_founders is not None:
            _check_int("n_founders", self.n_founders, 2)
            if self.n_founders >= self.n_animals:
                raise ValueError(
                    f"n_founders must be below n_animals ({self.n_animals}), got {self.n_founders}")
        if self.births_per_year is not None:
            _check_int("births_per_year", self.births_per_year, 1)
        if self.low_density_markers is not None:
            _check_int("low_density_markers", self.low_density_markers, 1)
            if self.low_density_markers > self.n_markers:
                raise ValueError(
                    f"low_density_markers must not exceed n_markers ({self.n_markers}), "
                    f"got {self.low_density_markers}")
        if self.n_markers < self.n_chromosomes:
            raise ValueError("every chromosome needs at least one marker: "
                             f"n_markers {self.n_markers} < n_chromosomes {self.n_chromosomes}")
        for name in ("unknown_parent_rate", "wrong_sire_rate", "ungenotyped_rate",
                     "low_density_rate", "error_rate", "missing_rate"):
            _check_real(name, getattr(self, name), 0.0, 1.0, high_open=True)
        _check_real("sire_fraction", self.sire_fraction, 0.0, 1.0, low_open=True)
        _check_real("min_maf", self.min_maf, 0.0, 0.5, high_open=True)
        for name in ("chromosome_length", "recombination_rate", "effective_population_size"):
            _check_real(name, getattr(self, name), 0.0, math.inf, low_open=True, high_open=True)

    @property
    def founders(self) -> int:
        if self.n_founders is not None:
            return self.n_founders
        return min(max(2, self.n_animals // 10), 500, self.n_animals - 1)

    @property
    def births(self) -> int:
        if self.births_per_year is not None:
            return self.births_per_year
        return math.ceil((self.n_animals - self.founders) / 10)

    @property
    def panel_size(self) -> int:
        if self.low_density_markers is not None:
            return self.low_density_markers
        return max(1, self.n_markers // 10)

    @property
    def morgans_per_chromosome(self) -> float:
        return self.chromosome_length * self.recombination_rate


def _check_int(name: str, value, low: int) -> None:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < low:
        raise ValueError(f"{name} must be an integer of at least {low}, got {value!r}")


def _check_real(name: str, value, low: float, high: float,
                low_open: bool = False, high_open: bool = False) -> None:
    ok = isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, bool)
    if ok:
        above = value > low if low_open else value >= low
        below = value < high if high_open else value <= high
        ok = above and below
    if not ok:
        interval = f"{'(' if low_open else '['}{low}, {high}{')' if high_open else ']'}"
        raise ValueError(f"{name} must be a number in {interval}, got {value!r}")


@dataclass(frozen=True)
class SimulationResult:
    """Where the files went and what the simulation holds that the files do not say."""

    config: SimulationConfig
    pedigree_path: Path
    genotype_path: Path
    true_genotype_path: Path
    true_phase_path: Path
    map_path: Path
    n_animals: int
    n_founders: int
    n_genotyped: int
    n_markers: int
    n_years: int
    # Calf id -> (recorded sire, true sire).
    wrong_sires: dict[str, tuple[str, str]]
    # Non-founders with at least one parent recorded as unknown.
    missing_parent_ids: tuple[str, ...]
    low_density_ids: tuple[str, ...]
    # Birth year per animal; the calves of the herd are born from year 1 on.
    birth_years: dict[str, int]
    # Marker map: chromosome (from 1) and base-pair position within it.
    marker_chromosomes: np.ndarray
    marker_positions: np.ndarray
    marker_ids: tuple[str, ...]

    @property
    def paths(self) -> tuple[Path, Path, Path, Path]:
        return (self.pedigree_path, self.genotype_path, self.true_genotype_path,
                self.true_phase_path)


# ----------------------------------------------------------------------------- progress


class _Progress:
    """Stage-wise progress to a callback, to the package's progress bars (on a
    terminal only), or nowhere."""

    def __init__(self, progress: bool | ProgressCallback | None) -> None:
        self._progress = progress

    @contextmanager
    def stage(self, name: str, total: int) -> Iterator[Callable[[int], None]]:
        if callable(self._progress):
            callback, done = self._progress, 0

            def advance(step: int) -> None:
                nonlocal done
                done += step
                callback(name, done, total)

            callback(name, 0, total)
            yield advance
        else:
            with Progress(bool(self._progress)).bar(name, total) as advance:
                yield advance


# ----------------------------------------------------------------------------- herd


@dataclass
class _Herd:
    """Animals in birth order, founders first; parent indexes are -1 when unknown."""

    birth_year: np.ndarray
    is_male: np.ndarray
    sire: np.ndarray
    dam: np.ndarray
    recorded_sire: np.ndarray
    recorded_dam: np.ndarray
    n_founders: int
    n_years: int


def _build_herd(config: SimulationConfig, rng: np.random.Generator) -> _Herd:
    n_founders = config.founders
    birth = rng.integers(*FOUNDER_BIRTH_YEARS, size=n_founders)
    # Alternating sexes guarantee both a bull and a cow among the founders.
    male = rng.permutation(np.arange(n_founders) % 2 == 0)
    popularity = _select_bulls(male, config.sire_fraction, rng)
    sire = np.full(n_founders, -1)
    dam = np.full(n_founders, -1)
    active_bulls: dict[int, np.ndarray] = {}
    year = 0
    while len(birth) < config.n_animals:
        year += 1
        bulls, weights = _bulls_in_service(year, birth, male, popularity)
        cows = _cows_in_calf(year, birth, male)
        calves = min(config.births, config.n_animals - len(birth), len(cows))
        calf_dams = rng.choice(cows, size=calves, replace=False)
        calf_sires = rng.choice(bulls, size=calves, p=weights)
        calf_male = rng.random(calves) < 0.5
        active_bulls[year] = bulls
        birth = np.concatenate([birth, np.full(calves, year)])
        male = np.concatenate([male, calf_male])
        new_bulls = _select_bulls(calf_male, config.sire_fraction, rng)
        popularity = np.concatenate([popularity, new_bulls])
        sire = np.concatenate([sire, calf_sires])
        dam = np.concatenate([dam, calf_dams])
    recorded_sire, recorded_dam = _record_parents(config, rng, birth, male, sire, dam, active_bulls)
    return _Herd(birth, male, sire, dam, recorded_sire, recorded_dam, n_founders, year)


def _select_bulls(male: np.ndarray, fraction: float, rng: np.random.Generator) -> np.ndarray:
    """Popularity weight per animal: positive for the selected bulls, 0 otherwise."""
    males = np.flatnonzero(male)
    count = min(len(males), math.ceil(fraction * len(males)))
    chosen = rng.choice(males, size=count, replace=False)
    popularity = np.zeros(len(male))
    popularity[chosen] = rng.lognormal(0.0, BULL_POPULARITY_SIGMA, size=len(chosen))
    return popularity


def _bulls_in_service(year: int, birth: np.ndarray, male: np.ndarray,
                      popularity: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    age = year - birth
    bulls = np.flatnonzero((popularity > 0) & (age >= SIRE_AGES[0]) & (age <= SIRE_AGES[1]))
    if len(bulls) == 0:
        # No selected bull of age: any older male serves naturally.
        bulls = np.flatnonzero(male & (age >= 1))
        return bulls, np.full(len(bulls), 1.0 / len(bulls))
    return bulls, popularity[bulls] / popularity[bulls].sum()


def _cows_in_calf(year: int, birth: np.ndarray, male: np.ndarray) -> np.ndarray:
    age = year - birth
    cows = np.flatnonzero(~male & (age >= DAM_AGES[0]) & (age <= DAM_AGES[1]))
    if len(cows) == 0:
        cows = np.flatnonzero(~male & (age >= 1))
    return cows


def _record_parents(config: SimulationConfig, rng: np.random.Generator, birth: np.ndarray,
                    male: np.ndarray, sire: np.ndarray, dam: np.ndarray,
                    active_bulls: dict[int, np.ndarray]) -> tuple[np.ndarray, np.ndarray]:
    n = len(birth)
    born_in_herd = np.arange(n) >= config.founders
    recorded_sire = np.where(born_in_herd & (rng.random(n) < config.unknown_parent_rate), -1, sire)
    recorded_dam = np.where(born_in_herd & (rng.random(n) < config.unknown_parent_rate), -1, dam)
    mistaken = np.flatnonzero((recorded_sire >= 0) & (rng.random(n) < config.wrong_sire_rate))
    for calf in mistaken:
        recorded_sire[calf] = _other_sire(calf, birth, male, sire, active_bulls, rng)
    return recorded_sire, recorded_dam


def _other_sire(calf: int, birth: np.ndarray, male: np.ndarray, sire: np.ndarray,
                active_bulls: dict[int, np.ndarray], rng: np.random.Generator) -> int:
    """A mix-up with another bull in service that year, else with any older male."""
    true_sire = sire[calf]
    candidates = active_bulls[birth[calf]]
    candidates = candidates[candidates != true_sire]
    if len(candidates) == 0:
        candidates = np.flatnonzero(male & (birth < birth[calf]))
        candidates = candidates[candidates != true_sire]
    if len(candidates) == 0:
        return true_sire
    return int(rng.choice(candidates))


# ----------------------------------------------------------------------------- founders


@dataclass
class _MarkerMap:
    chromosome: np.ndarray  # from 1
    position: np.ndarray  # base pairs within the chromosome
    morgans: np.ndarray  # along the concatenated genome


def _import_msprime():
    try:
        import msprime
    except ImportError as error:
        raise ImportError(
            "simulating data needs msprime; install it with `pip install msprime` "
            "(or `pip install quillmarpython[simulate]`)") from error
    return msprime


def _founder_haplotypes(config: SimulationConfig, rng: np.random.Generator,
                        progress: _Progress) -> tuple[np.ndarray, _MarkerMap]:
    """Haplotypes (2 per founder, founder-major) and the map of the chosen markers."""
    msprime = _import_msprime()
    per_chromosome = [len(part) for part in np.array_split(np.arange(config.n_markers),
                                                           config.n_chromosomes)]
    haplotypes, chromosomes, positions = [], [], []
    with progress.stage("founder haplotypes", config.n_chromosomes) as advance:
        for number, wanted in enumerate(per_chromosome, start=1):
            seeds = rng.integers(1, 2**31 - 1, size=1 + MUTATION_ATTEMPTS)
            ancestry = msprime.sim_ancestry(
                samples=config.founders, population_size=config.effective_population_size,
                sequence_length=config.chromosome_length,
                recombination_rate=config.recombination_rate, random_seed=int(seeds[0]))
            site_positions, genotypes = _pick_markers(msprime, ancestry, wanted, config, seeds[1:])
            haplotypes.append(genotypes)
            chromosomes.append(np.full(wanted, number))
            positions.append(site_positions)
            advance(1)
    chromosome = np.concatenate(chromosomes)
    position = np.concatenate(positions).astype(np.int64)
    morgans = ((chromosome - 1) * config.morgans_per_chromosome
               + position * config.recombination_rate)
    return np.concatenate(haplotypes, axis=1), _MarkerMap(chromosome, position, morgans)


def _pick_markers(msprime, ancestry, wanted: int, config: SimulationConfig,
                  seeds: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Evenly spread common SNPs; retries with more mutations when too few are common."""
    rate = _mutation_rate(wanted, config, ancestry.num_samples)
    for seed in seeds:
        mutated = msprime.sim_mutations(ancestry, rate=rate, random_seed=int(seed),
                                        model=msprime.BinaryMutationModel())
        common = np.flatnonzero(_minor_allele_frequency(mutated) >= config.min_maf)
        if len(common) >= wanted:
            chosen = common[np.floor(np.linspace(0, len(common) - 1, wanted) + 0.5).astype(int)]
            kept = mutated.delete_sites(np.setdiff1d(np.arange(mutated.num_sites), chosen))
            genotypes = kept.genotype_matrix().T.astype(np.uint8)
            return kept.tables.sites.position, genotypes
        rate *= 2
    raise RuntimeError(
        f"could not find {wanted} markers with minor allele frequency >= {config.min_maf} "
        "on one chromosome; lower min_maf or n_markers, or raise chromosome_length")


def _mutation_rate(wanted: int, config: SimulationConfig, samples: int) -> float:
    """Rate expected to give CANDIDATES_PER_MARKER common SNPs per wanted marker.

    Under the neutral coalescent a site with i derived copies among n samples is
    expected theta / i times, theta = 4 Ne mu L.
    """
    counts = np.arange(1, samples)
    common = np.minimum(counts, samples - counts) / samples >= config.min_maf
    sites_per_theta = np.sum(1.0 / counts[common])
    theta = CANDIDATES_PER_MARKER * wanted / sites_per_theta
    return theta / (4 * config.effective_population_size * config.chromosome_length)


def _minor_allele_frequency(mutated) -> np.ndarray:
    samples = mutated.num_samples
    derived = np.fromiter((v.genotypes.sum() for v in mutated.variants(copy=False)),
                          dtype=np.int64, count=mutated.num_sites)
    # Monomorphic sites (back mutations) get 0 and are never picked.
    return np.minimum(derived, samples - derived) / samples


# ----------------------------------------------------------------------------- gene dropping


def _drop_genes(herd: _Herd, founders: np.ndarray, markers: _MarkerMap,
                config: SimulationConfig, rng: np.random.Generator,
                progress: _Progress) -> np.ndarray:
    """Bit-packed true haplotypes, shape (animals, 2, bytes); haplotype 0 from the sire."""
    n_animals = len(herd.sire)
    packed = np.packbits(founders, axis=1, bitorder="little")
    haplotypes = np.empty((n_animals, 2, packed.shape[1]), dtype=np.uint8)
    haplotypes[:herd.n_founders] = packed.reshape(herd.n_founders, 2, -1)
    meiosis = _Meiosis(markers, config, rng)
    with progress.stage("gene dropping", n_animals - herd.n_founders) as advance:
        for first in range(herd.n_founders, n_animals, 1000):
            last = min(first + 1000, n_animals)
            for calf in range(first, last):
                haplotypes[calf, 0] = meiosis.gamete(haplotypes[herd.sire[calf]])
                haplotypes[calf, 1] = meiosis.gamete(haplotypes[herd.dam[calf]])
            advance(last - first)
    return haplotypes


class _Meiosis:
    """Recombinant gametes with Poisson crossovers along the genetic map."""

    def __init__(self, markers: _MarkerMap, config: SimulationConfig,
                 rng: np.random.Generator) -> None:
        self._morgans = markers.morgans
        self._chromosome_index = markers.chromosome - 1
        self._n_chromosomes = config.n_chromosomes
        self._genome_morgans = config.n_chromosomes * config.morgans_per_chromosome
        self._rng = rng

    def gamete(self, parent: np.ndarray) -> np.ndarray:
        """One gamete of a parent whose two packed haplotypes are `parent`."""
        rng = self._rng
        crossovers = np.sort(rng.random(rng.poisson(self._genome_morgans)) * self._genome_morgans)
        # Each chromosome starts on a random parental haplotype, independent of the others.
        start = rng.integers(0, 2, size=self._n_chromosomes)
        second = (np.searchsorted(crossovers, self._morgans) + start[self._chromosome_index]) & 1
        mask = np.packbits(second.astype(bool), bitorder="little")
        return (parent[0] & ~mask) | (parent[1] & mask)


# ----------------------------------------------------------------------------- writing


def _unpack(haplotypes: np.ndarray, n_markers: int) -> np.ndarray:
    return np.unpackbits(haplotypes, axis=-1, count=n_markers, bitorder="little")


def _write_code_rows(handle, ids: np.ndarray, codes: np.ndarray) -> None:
    """Writes "id c1 ... cn" lines; ids are equal-width bytes, codes single digits."""
    rows, n_markers = codes.shape
    width = ids.dtype.itemsize
    lines = np.empty((rows, width + 2 * n_markers + 1), dtype=np.uint8)
    lines[:, :width] = ids.view(np.uint8).reshape(rows, width)
    lines[:, width:-1:2] = ord(" ")
    lines[:, width + 1:-1:2] = codes + ord("0")
    lines[:, -1] = ord("\n")
    handle.write(lines.tobytes())


def _blocks(count: int, n_markers: int) -> Iterator[slice]:
    step = max(1, WRITE_BLOCK_CELLS // n_markers)
    for first in range(0, count, step):
        yield slice(first, min(first + step, count))


def low_density_panel(config: SimulationConfig) -> np.ndarray:
    """Column indexes of the low-density panel: evenly spread over the markers."""
    return np.unique(np.floor(np.linspace(0, config.n_markers - 1, config.panel_size) + 0.5)).astype(int)


class _Observation:
    """Turns true genotypes into observed calls: panel masking, errors and missing codes."""

    def __init__(self, config: SimulationConfig, rng: np.random.Generator) -> None:
        self._config = config
        self._rng = rng
        self._off_panel = np.ones(config.n_markers, dtype=bool)
        self._off_panel[low_density_panel(config)] = False

    def observe(self, true_genotypes: np.ndarray, low_density: np.ndarray) -> np.ndarray:
        rng, config = self._rng, self._config
        observed = true_genotypes.copy()
        wrong = rng.random(observed.shape, dtype=np.float32) < config.error_rate
        # A wrong call is one of the two other codes, equally likely.
        shift = rng.integers(1, 3, size=int(wrong.sum()), dtype=np.uint8)
        observed[wrong] = (observed[wrong] + shift) % 3
        observed[rng.random(observed.shape, dtype=np.float32) < config.missing_rate] = MISSING_CODE
        observed[np.ix_(low_density, self._off_panel)] = MISSING_CODE
        return observed


def marker_ids(n_markers: int) -> list[str]:
    width = len(str(n_markers))
    return [f"M{i:0{width}d}" for i in range(1, n_markers + 1)]


def _write_map(path: Path, markers: _MarkerMap, config: SimulationConfig) -> None:
    ids = marker_ids(len(markers.chromosome))
    centimorgans = 100 * (markers.morgans - (markers.chromosome - 1) * config.morgans_per_chromosome)
    with open(path, "w", encoding="utf-8", newline="\n") as handle:
        handle.writelines(f"{c} {m} {cm:.6f} {bp}\n" for c, m, cm, bp in zip(
            markers.chromosome.tolist(), ids, centimorgans.tolist(), markers.position.tolist()))


def _write_files(paths: dict[str, Path], ids: np.ndarray, herd: _Herd, haplotypes: np.ndarray,
                 markers: _MarkerMap, genotyped: np.ndarray, low_density: np.ndarray, config: SimulationConfig,
                 rng: np.random.Generator, progress: _Progress) -> None:
    text_ids = ids.astype(str)
    names = np.append(text_ids, NOPARENT)  # index -1 names the unknown parent
    with open(paths[PEDIGREE_FILE], "w", encoding="utf-8", newline="\n") as handle:
        handle.writelines(f"{a} {s} {d}\n" for a, s, d in zip(
            text_ids, names[herd.recorded_sire], names[herd.recorded_dam]))

    n_animals, n_markers = len(ids), config.n_markers
    _write_map(paths[MAP_FILE], markers, config)
    observation = _Observation(config, rng)
    genotyped_rows = np.flatnonzero(genotyped)
    with progress.stage("writing", n_animals + len(genotyped_rows)) as advance, \
            open(paths[TRUE_GENOTYPE_FILE], "wb") as true_genotypes, \
            open(paths[TRUE_PHASE_FILE], "wb") as true_phase:
        for block in _blocks(n_animals, n_markers):
            alleles = _unpack(haplotypes[block], n_markers)
            _write_code_rows(true_genotypes, ids[block], alleles.sum(axis=1, dtype=np.uint8))
            _write_code_rows(true_phase, np.repeat(ids[block], 2), alleles.reshape(-1, n_markers))
            advance(block.stop - block.start)
        with open(paths[GENOTYPE_FILE], "wb") as observed:
            for block in _blocks(len(genotyped_rows), n_markers):
                rows = genotyped_rows[block]
                truth = _unpack(haplotypes[rows], n_markers).sum(axis=1, dtype=np.uint8)
                _write_code_rows(observed, ids[rows], observation.observe(truth, low_density[rows]))
                advance(len(rows))


# ----------------------------------------------------------------------------- entry points


def simulate(config: SimulationConfig, out_dir: str | os.PathLike,
             progress: bool | ProgressCallback | None = None) -> SimulationResult:
    """Simulates a herd and writes its five files (pedigree, genotypes, true genotypes,
    true phase and the marker map) into `out_dir` (created if needed).

    `progress` may be True for progress bars on standard error (shown only on a
    terminal), or a callable
    ``progress(stage, done, total)``. Existing files of the same names are replaced
    only once all five have been written.
    """
    if not isinstance(config, SimulationConfig):
        raise TypeError(f"config must be a SimulationConfig, got {type(config).__name__}")
    reporter = _Progress(progress)
    streams = [np.random.default_rng(s) for s in np.random.SeedSequence(config.seed).spawn(4)]
    herd_rng, founder_rng, meiosis_rng, observation_rng = streams

    founders, markers = _founder_haplotypes(config, founder_rng, reporter)
    herd = _build_herd(config, herd_rng)
    haplotypes = _drop_genes(herd, founders, markers, config, meiosis_rng, reporter)

    n_animals = len(herd.sire)
    width = len(str(n_animals))
    ids = np.array([f"A{i:0{width}d}" for i in range(1, n_animals + 1)], dtype="S")
    genotyped = herd_rng.random(n_animals) >= config.ungenotyped_rate
    low_density = genotyped & (herd_rng.random(n_animals) < config.low_density_rate)

    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    names = (PEDIGREE_FILE, GENOTYPE_FILE, TRUE_GENOTYPE_FILE, TRUE_PHASE_FILE, MAP_FILE)
    staging = {name: out / f".{name}.partial" for name in names}
    try:
        _write_files(staging, ids, herd, haplotypes, markers, genotyped, low_density, config,
                     observation_rng, reporter)
        for name in names:
            os.replace(staging[name], out / name)
    finally:
        for path in staging.values():
            path.unlink(missing_ok=True)

    return _result(config, out, herd, ids, genotyped, low_density, markers)


def _result(config: SimulationConfig, out: Path, herd: _Herd, ids: np.ndarray,
            genotyped: np.ndarray, low_density: np.ndarray,
            markers: _MarkerMap) -> SimulationResult:
    text_ids = ids.astype(str)
    wrong = np.flatnonzero((herd.recorded_sire >= 0) & (herd.recorded_sire != herd.sire))
    missing_parent = np.flatnonzero((np.arange(len(ids)) >= herd.n_founders)
                                    & ((herd.recorded_sire < 0) | (herd.recorded_dam < 0)))
    return SimulationResult(
        config=config,
        pedigree_path=out / PEDIGREE_FILE,
        genotype_path=out / GENOTYPE_FILE,
        true_genotype_path=out / TRUE_GENOTYPE_FILE,
        true_phase_path=out / TRUE_PHASE_FILE,
        map_path=out / MAP_FILE,
        n_animals=len(ids),
        n_founders=herd.n_founders,
        n_genotyped=int(genotyped.sum()),
        n_markers=config.n_markers,
        n_years=herd.n_years,
        wrong_sires={text_ids[i]: (text_ids[herd.recorded_sire[i]], text_ids[herd.sire[i]])
                     for i in wrong},
        missing_parent_ids=tuple(text_ids[missing_parent]),
        low_density_ids=tuple(text_ids[low_density]),
        birth_years=dict(zip(text_ids, herd.birth_year.tolist())),
        marker_chromosomes=markers.chromosome,
        marker_positions=markers.position,
        marker_ids=tuple(marker_ids(len(markers.chromosome))),
    )
