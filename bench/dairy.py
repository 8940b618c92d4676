"""A dairy-shaped herd with its truth, in the files `quillmar simulate` writes.

    python bench/dairy.py OUT_DIR [--animals 3000] [--markers 10000] [--chromosomes 5]
                          [--seed 1] [--format text,bed,vcf]

The herd is unlike the package's simulator on purpose, so that accuracy figures are not
tuned to one shape:

- a few AI bulls sire most calves, each 20 to 650 over one to five years of service;
  the young AI bulls are sons of AI bulls; the other calves come from farm bulls with
  few calves each;
- cows calve from two years of age until they are culled: few calves each;
- overlapping generations (bulls and cows of many ages breed in the same year);
- missing parents (mostly sires of farm matings) and wrong sires and dams;
- old animals ungenotyped; genotypes mostly for the animals born in the last years, on
  two chips: a high-density panel (every marker) and a low-density panel (about a tenth of
  the markers, evenly spread, a subset of the first); sporadic missing calls (each animal
  its own rate) and wrong calls;
- pedigree and genotype lines shuffled (parents often after their offspring), random ids.

Founder haplotypes come from a coalescent (msprime, through the package's simulator) on
chromosomes of cattle-like decreasing lengths at 1 cM/Mb; every later animal gets one
recombinant gamete from each true parent (Poisson crossovers along the genetic map).

Files (replaced as a set): pedigree.txt, genotypes.txt, true_genotypes.txt, true_phase.txt
and markers.map as `quillmar simulate` writes them, with --format bed/vcf also
genotypes.bed/.bim/.fam, genotypes.vcf.gz and the hd.* and ld.* parts; and
dairy_animals.tsv: per animal its birth year, sex, role, true and recorded parents and chip.
Genotypes are written in blocks of animals: memory is about a quarter byte a cell.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import time
from dataclasses import asdict, dataclass
from pathlib import Path
from types import SimpleNamespace

import numpy as np

from quillmarpython.simulate import (GENOTYPE_FILE, MAP_FILE, MISSING_CODE, PEDIGREE_FILE, TRUE_GENOTYPE_FILE,
                                     TRUE_PHASE_FILE, SimulationConfig, _founder_haplotypes, _Progress,
                                     _write_code_rows, low_density_panel, marker_ids)

ANIMALS_FILE = "dairy_animals.tsv"
NOPARENT = "0"

# Calves a year once the herd runs: the animals spread over the years, founders included.
YEARS = 12
FOUNDERS_PER_BIRTHS = 1.6
FOUNDER_BIRTH_YEARS = (-7, 0)
FOUNDER_MALE_SHARE = 0.1
# Recorded calves: mostly heifers (bull calves leave the herd unrecorded).
MALE_CALF_SHARE = 0.12
# Cows calve from this age on; after each year a cow stays with this chance.
FIRST_CALVING_AGE = 2
COW_STAYS = 0.65
# Calves from farm bulls (natural service), which serve at these ages.
NATURAL_SERVICE = 0.12
FARM_BULL_AGES = (1, 6)
# AI bulls: calves over their whole service, spread over 1 to 5 years.
AI_CALVES = (20, 650)
AI_CALVES_MEDIAN = 100
AI_CALVES_SIGMA = 1.2
AI_SERVICE_YEARS = (1, 5)
# Unknown and wrong parents.
UNKNOWN_SIRE_NATURAL = 0.25
UNKNOWN_SIRE_AI = 0.02
UNKNOWN_DAM = 0.02
WRONG_SIRE = 0.03
WRONG_DAM = 0.01
# Genotyping: chance of a genotype and of the low-density chip among the genotyped.
GENOMIC_YEARS = 6
GENOTYPED_YOUNG_FEMALE, LOW_DENSITY_YOUNG = 0.85, 0.65
GENOTYPED_OLDER_FEMALE, LOW_DENSITY_OLDER = 0.2, 0.5
OLDER_YEARS = 5
GENOTYPED_AI_BULL, GENOTYPED_FOUNDER_AI_BULL = 0.95, 0.5
GENOTYPED_YOUNG_MALE = 0.3
# Calls: each animal its own missing rate (exponential, this mean, capped), wrong calls.
MISSING_RATE_MEAN, MISSING_RATE_CAP = 0.01, 0.1
ERROR_RATE = 0.002
# Genome: chromosome lengths fall linearly from the first to the last, 1 cM per Mb.
LONGEST_BP, SHORTEST_BP = 1.6e8, 0.6e8
RECOMBINATION_RATE = 1e-8
EFFECTIVE_POPULATION_SIZE = 100.0
MIN_MAF = 0.05
WRITE_BLOCK_CELLS = 4_000_000

ROLES = ("cow", "ai_bull", "farm_bull", "male")


@dataclass(frozen=True)
class DairyConfig:
    n_animals: int = 3000
    n_markers: int = 10000
    n_chromosomes: int = 5
    seed: int = 1
    low_density_markers: int | None = None

    def __post_init__(self) -> None:
        if self.n_animals < 200:
            raise ValueError(f"a dairy herd needs at least 200 animals, got {self.n_animals}")
        if self.n_chromosomes < 1 or self.n_markers < 10 * self.n_chromosomes:
            raise ValueError(f"need at least 10 markers per chromosome, got {self.n_markers} markers on "
                             f"{self.n_chromosomes} chromosomes")

    @property
    def births(self) -> int:
        return math.ceil(self.n_animals / (YEARS + FOUNDERS_PER_BIRTHS))

    @property
    def founders(self) -> int:
        return min(math.ceil(FOUNDERS_PER_BIRTHS * self.births), self.n_animals - 1)

    @property
    def panel_size(self) -> int:
        return self.low_density_markers or max(1, self.n_markers // 10)


# ----------------------------------------------------------------------------- herd


@dataclass
class Herd:
    """Animals in birth order, founders first; parent indexes -1 when unknown."""

    birth_year: np.ndarray
    male: np.ndarray
    role: np.ndarray  # index into ROLES
    sire: np.ndarray
    dam: np.ndarray
    recorded_sire: np.ndarray
    recorded_dam: np.ndarray
    n_founders: int
    last_year: int


class _AiBulls:
    """AI bulls and the calves each still has to sire in every year of its service."""

    def __init__(self, rng: np.random.Generator) -> None:
        self._rng = rng
        self.bulls: list[int] = []
        self._doses: list[dict[int, int]] = []

    def enrol(self, bull: int, year: int) -> None:
        rng = self._rng
        calves = int(np.clip(rng.lognormal(math.log(AI_CALVES_MEDIAN), AI_CALVES_SIGMA), *AI_CALVES))
        years = int(rng.integers(AI_SERVICE_YEARS[0], AI_SERVICE_YEARS[1] + 1))
        split = rng.multinomial(calves, rng.dirichlet(np.full(years, 2.0)))
        self.bulls.append(bull)
        self._doses.append({year + i: int(n) for i, n in enumerate(split)})

    def doses(self, year: int) -> np.ndarray:
        return np.array([d.get(year, 0) for d in self._doses], dtype=np.int64)

    def use(self, year: int, used: np.ndarray) -> None:
        """Calves a bull did not sire this year move to its next year of service, if any."""
        for doses, n in zip(self._doses, used.tolist()):
            left = doses.get(year, 0) - n
            if left > 0 and year + 1 in doses:
                doses[year + 1] += left


def _pick_new_ai_bull(year: int, birth: np.ndarray, male: np.ndarray, role: np.ndarray, sire: np.ndarray,
                      rng: np.random.Generator) -> int:
    """A young son of an AI bull when there is one, else any male of breeding age."""
    age = year - birth
    free = male & (role == ROLES.index("male"))
    sons = np.zeros(len(birth), dtype=bool)
    known = sire >= 0
    sons[known] = role[sire[known]] == ROLES.index("ai_bull")
    for pool in (free & sons & (age >= 1) & (age <= 2), free & (age >= 1) & (age <= 8), free):
        if pool.any():
            return int(rng.choice(np.flatnonzero(pool)))
    raise RuntimeError("no male left to become an AI bull")


def build_herd(config: DairyConfig, rng: np.random.Generator) -> Herd:
    n_founders = config.founders
    birth = rng.integers(FOUNDER_BIRTH_YEARS[0], FOUNDER_BIRTH_YEARS[1] + 1, size=n_founders)
    male = np.zeros(n_founders, dtype=bool)
    male[rng.choice(n_founders, max(2, int(FOUNDER_MALE_SHARE * n_founders)), replace=False)] = True
    # Founders are alive at the start; a cow's last calving age (herd life).
    last_age = np.maximum(FIRST_CALVING_AGE, -birth) + rng.geometric(1 - COW_STAYS, n_founders) - 1
    role = np.where(male, ROLES.index("male"), ROLES.index("cow"))
    sire = np.full(n_founders, -1)
    dam = np.full(n_founders, -1)
    ai = _AiBulls(rng)
    recorded = {"sire": [np.full(n_founders, -1)], "dam": [np.full(n_founders, -1)]}
    year = 0
    while len(birth) < config.n_animals:
        year += 1
        age = year - birth
        cows = np.flatnonzero(~male & (age >= FIRST_CALVING_AGE) & (age <= last_age))
        calves = min(config.births, config.n_animals - len(birth), len(cows))
        if calves == 0:
            raise RuntimeError(f"no cow can calve in year {year}")
        calf_dams = rng.choice(cows, size=calves, replace=False)
        farm_bulls = np.flatnonzero(male & (role != ROLES.index("ai_bull")) & (age >= FARM_BULL_AGES[0])
                                    & (age <= FARM_BULL_AGES[1]))
        natural = (rng.random(calves) < NATURAL_SERVICE) & (len(farm_bulls) > 0)
        calf_sires = np.empty(calves, dtype=np.int64)
        if natural.any():
            calf_sires[natural] = rng.choice(farm_bulls, size=int(natural.sum()))
            role[np.unique(calf_sires[natural])] = ROLES.index("farm_bull")
        wanted = int((~natural).sum())
        while ai.doses(year).sum() < wanted:
            bull = _pick_new_ai_bull(year, birth, male, role, sire, rng)
            role[bull] = ROLES.index("ai_bull")
            ai.enrol(bull, year)
        in_service = np.array(ai.bulls)
        doses = ai.doses(year)
        used = rng.multivariate_hypergeometric(doses, wanted)
        ai.use(year, used)
        calf_sires[~natural] = rng.permutation(np.repeat(in_service, used))
        calf_male = rng.random(calves) < MALE_CALF_SHARE
        recorded_sire, recorded_dam = _record_parents(calf_sires, calf_dams, natural, in_service[doses > 0], rng)
        birth = np.concatenate([birth, np.full(calves, year)])
        male = np.concatenate([male, calf_male])
        role = np.concatenate([role, np.where(calf_male, ROLES.index("male"), ROLES.index("cow"))])
        last_age = np.concatenate([last_age, FIRST_CALVING_AGE + rng.geometric(1 - COW_STAYS, calves) - 1])
        sire = np.concatenate([sire, calf_sires])
        dam = np.concatenate([dam, calf_dams])
        recorded["sire"].append(recorded_sire)
        recorded["dam"].append(recorded_dam)
    return Herd(birth, male, role, sire, dam, np.concatenate(recorded["sire"]), np.concatenate(recorded["dam"]),
                n_founders, year)


def _record_parents(sires: np.ndarray, dams: np.ndarray, natural: np.ndarray, bulls_in_service: np.ndarray,
                    rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray]:
    """The herd book's parents of one year's calves: some unknown, some wrong (another bull in
    service that year, another cow calving that year)."""
    n = len(sires)
    recorded_sire, recorded_dam = sires.copy(), dams.copy()
    for which, recorded, others, rate in (("sire", recorded_sire, bulls_in_service, WRONG_SIRE),
                                          ("dam", recorded_dam, np.unique(dams), WRONG_DAM)):
        for calf in np.flatnonzero(rng.random(n) < rate):
            choices = others[others != recorded[calf]]
            if len(choices):
                recorded[calf] = rng.choice(choices)
    unknown_sire = rng.random(n) < np.where(natural, UNKNOWN_SIRE_NATURAL, UNKNOWN_SIRE_AI)
    recorded_sire[unknown_sire] = -1
    recorded_dam[rng.random(n) < UNKNOWN_DAM] = -1
    return recorded_sire, recorded_dam


def choose_genotyped(herd: Herd, rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray]:
    """(genotyped, low density) per animal: the young mostly, AI bulls on the high-density chip."""
    n = len(herd.birth_year)
    genomic_from = herd.last_year - GENOMIC_YEARS + 1
    young = herd.birth_year >= genomic_from
    older = ~young & (herd.birth_year >= genomic_from - OLDER_YEARS)
    ai_bull = herd.role == ROLES.index("ai_bull")
    founder = np.arange(n) < herd.n_founders
    chance = np.zeros(n)
    low_chance = np.zeros(n)
    female = ~herd.male
    chance[female & young], low_chance[female & young] = GENOTYPED_YOUNG_FEMALE, LOW_DENSITY_YOUNG
    chance[female & older], low_chance[female & older] = GENOTYPED_OLDER_FEMALE, LOW_DENSITY_OLDER
    chance[herd.male & young & ~ai_bull], low_chance[herd.male & young & ~ai_bull] = GENOTYPED_YOUNG_MALE, 1.0
    chance[ai_bull] = np.where(founder[ai_bull], GENOTYPED_FOUNDER_AI_BULL, GENOTYPED_AI_BULL)
    low_chance[ai_bull] = 0.0
    genotyped = rng.random(n) < chance
    return genotyped, genotyped & (rng.random(n) < low_chance)


# ----------------------------------------------------------------------------- genome


@dataclass
class Genome:
    chromosome: np.ndarray  # from 1, per marker
    position: np.ndarray  # base pairs within the chromosome
    morgans: np.ndarray  # within the chromosome
    lengths: np.ndarray  # morgans per chromosome


def chromosome_lengths(n_chromosomes: int) -> np.ndarray:
    lengths = np.linspace(LONGEST_BP, SHORTEST_BP, n_chromosomes) if n_chromosomes > 1 else np.array([LONGEST_BP])
    return np.round(lengths)


def founder_haplotypes(config: DairyConfig, n_founders: int, rng: np.random.Generator) -> tuple[np.ndarray, Genome]:
    """Bit-packed founder haplotypes (founders, 2, bytes) and the marker map."""
    lengths = chromosome_lengths(config.n_chromosomes)
    wanted = np.diff(np.floor(np.concatenate([[0], np.cumsum(lengths)]) / lengths.sum() * config.n_markers + 0.5)
                     ).astype(int)
    parts, chromosome, position = [], [], []
    for number, (length, count) in enumerate(zip(lengths, wanted), start=1):
        settings = SimulationConfig(n_animals=n_founders + 1, n_founders=n_founders, n_markers=int(count),
                                    n_chromosomes=1, chromosome_length=float(length),
                                    recombination_rate=RECOMBINATION_RATE,
                                    effective_population_size=EFFECTIVE_POPULATION_SIZE, min_maf=MIN_MAF)
        alleles, markers = _founder_haplotypes(settings, rng, _Progress(None))
        parts.append(alleles)
        chromosome.append(np.full(count, number))
        position.append(markers.position)
    alleles = np.concatenate(parts, axis=1)
    packed = np.packbits(alleles, axis=1, bitorder="little").reshape(n_founders, 2, -1)
    position = np.concatenate(position).astype(np.int64)
    genome = Genome(np.concatenate(chromosome), position, position * RECOMBINATION_RATE,
                    lengths * RECOMBINATION_RATE)
    return packed, genome


class Meiosis:
    """Recombinant gametes: Poisson crossovers on each chromosome, a random start strand."""

    def __init__(self, genome: Genome, rng: np.random.Generator) -> None:
        offsets = np.concatenate([[0.0], np.cumsum(genome.lengths)[:-1]])
        self._along = offsets[genome.chromosome - 1] + genome.morgans
        self._chromosome = genome.chromosome - 1
        self._total = float(genome.lengths.sum())
        self._n_chromosomes = len(genome.lengths)
        self._rng = rng

    def gamete(self, parent: np.ndarray) -> np.ndarray:
        rng = self._rng
        crossovers = np.sort(rng.random(rng.poisson(self._total)) * self._total)
        start = rng.integers(0, 2, size=self._n_chromosomes)
        second = (np.searchsorted(crossovers, self._along) + start[self._chromosome]) & 1
        mask = np.packbits(second.astype(bool), bitorder="little")
        return (parent[0] & ~mask) | (parent[1] & mask)


def drop_genes(herd: Herd, founders: np.ndarray, genome: Genome, rng: np.random.Generator) -> np.ndarray:
    """Bit-packed true haplotypes of every animal, (animals, 2, bytes); haplotype 0 from the sire."""
    haplotypes = np.empty((len(herd.sire), 2, founders.shape[2]), dtype=np.uint8)
    haplotypes[:herd.n_founders] = founders
    meiosis = Meiosis(genome, rng)
    for calf in range(herd.n_founders, len(herd.sire)):
        haplotypes[calf, 0] = meiosis.gamete(haplotypes[herd.sire[calf]])
        haplotypes[calf, 1] = meiosis.gamete(haplotypes[herd.dam[calf]])
    return haplotypes


# ----------------------------------------------------------------------------- writing


def _row_blocks(rows: np.ndarray, n_markers: int):
    step = max(1, WRITE_BLOCK_CELLS // n_markers)
    for first in range(0, len(rows), step):
        yield rows[first:first + step]


def _observe(truth: np.ndarray, missing_rate: np.ndarray, off_panel: np.ndarray, low: np.ndarray,
             rng: np.random.Generator) -> np.ndarray:
    observed = truth.copy()
    wrong = rng.random(observed.shape, dtype=np.float32) < ERROR_RATE
    observed[wrong] = (observed[wrong] + rng.integers(1, 3, size=int(wrong.sum()), dtype=np.uint8)) % 3
    observed[rng.random(observed.shape, dtype=np.float32) < missing_rate[:, None]] = MISSING_CODE
    observed[np.ix_(low, off_panel)] = MISSING_CODE
    return observed


def write_files(paths: dict[str, Path], ids: np.ndarray, herd: Herd, haplotypes: np.ndarray, genome: Genome,
                genotyped: np.ndarray, low_density: np.ndarray, panel: np.ndarray, rng: np.random.Generator) -> None:
    n_animals, n_markers = len(ids), len(genome.chromosome)
    text_ids = ids.astype(str)
    names = np.append(text_ids, NOPARENT)  # index -1 names the unknown parent
    pedigree_order = rng.permutation(n_animals)
    with open(paths[PEDIGREE_FILE], "w", encoding="utf-8", newline="\n") as handle:
        handle.writelines(f"{text_ids[i]} {names[herd.recorded_sire[i]]} {names[herd.recorded_dam[i]]}\n"
                          for i in pedigree_order)
    chips = np.where(low_density, "ld", np.where(genotyped, "hd", "-"))
    with open(paths[ANIMALS_FILE], "w", encoding="utf-8", newline="\n") as handle:
        handle.write("id\tbirth_year\tsex\trole\tsire\tdam\trecorded_sire\trecorded_dam\tchip\n")
        handle.writelines(
            f"{text_ids[i]}\t{herd.birth_year[i]}\t{'M' if herd.male[i] else 'F'}\t{ROLES[herd.role[i]]}\t"
            f"{names[herd.sire[i]]}\t{names[herd.dam[i]]}\t{names[herd.recorded_sire[i]]}\t"
            f"{names[herd.recorded_dam[i]]}\t{chips[i]}\n" for i in range(n_animals))
    centimorgans = 100 * genome.morgans
    with open(paths[MAP_FILE], "w", encoding="utf-8", newline="\n") as handle:
        handle.writelines(f"{c} {m} {cm:.6f} {bp}\n" for c, m, cm, bp in zip(
            genome.chromosome.tolist(), marker_ids(n_markers), centimorgans.tolist(), genome.position.tolist()))
    with open(paths[TRUE_GENOTYPE_FILE], "wb") as true_genotypes, open(paths[TRUE_PHASE_FILE], "wb") as phase:
        for rows in _row_blocks(pedigree_order, n_markers):
            alleles = np.unpackbits(haplotypes[rows], axis=-1, count=n_markers, bitorder="little")
            _write_code_rows(true_genotypes, ids[rows], alleles.sum(axis=1, dtype=np.uint8))
            _write_code_rows(phase, np.repeat(ids[rows], 2), alleles.reshape(-1, n_markers))
    off_panel = np.ones(n_markers, dtype=bool)
    off_panel[panel] = False
    missing_rate = np.minimum(rng.exponential(MISSING_RATE_MEAN, n_animals), MISSING_RATE_CAP)
    with open(paths[GENOTYPE_FILE], "wb") as observed:
        for rows in _row_blocks(rng.permutation(np.flatnonzero(genotyped)), n_markers):
            truth = np.unpackbits(haplotypes[rows], axis=-1, count=n_markers, bitorder="little").sum(
                axis=1, dtype=np.uint8)
            _write_code_rows(observed, ids[rows], _observe(truth, missing_rate[rows], off_panel, low_density[rows],
                                                           rng))


def animal_ids(n: int, rng: np.random.Generator) -> np.ndarray:
    """Random, unique, equal-width ids that say nothing of birth order."""
    numbers = rng.choice(10 ** 9, size=n, replace=False)
    return np.array([f"DE{x:09d}" for x in numbers.tolist()], dtype="S")


# ----------------------------------------------------------------------------- entry points


def simulate_dairy(config: DairyConfig, out_dir: str | os.PathLike, formats: tuple[str, ...] = ()) -> dict:
    """Writes a dairy herd into `out_dir` (see the module's text); returns a summary."""
    herd_rng, founder_rng, meiosis_rng, genotype_rng, write_rng = (
        np.random.default_rng(s) for s in np.random.SeedSequence([config.seed, 7]).spawn(5))
    herd = build_herd(config, herd_rng)
    founders, genome = founder_haplotypes(config, herd.n_founders, founder_rng)
    haplotypes = drop_genes(herd, founders, genome, meiosis_rng)
    ids = animal_ids(len(herd.sire), herd_rng)
    genotyped, low_density = choose_genotyped(herd, genotype_rng)
    shape = SimpleNamespace(n_markers=config.n_markers, panel_size=config.panel_size)
    panel = low_density_panel(shape)

    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    names = (PEDIGREE_FILE, GENOTYPE_FILE, TRUE_GENOTYPE_FILE, TRUE_PHASE_FILE, MAP_FILE, ANIMALS_FILE)
    staging = {name: out / f".{name}.partial" for name in names}
    try:
        write_files(staging, ids, herd, haplotypes, genome, genotyped, low_density, panel, write_rng)
        for name in names:
            os.replace(staging[name], out / name)
    finally:
        for path in staging.values():
            path.unlink(missing_ok=True)
    if formats:
        from quillmarpython.simulate_formats import write_formats

        write_formats(SimpleNamespace(pedigree_path=out / PEDIGREE_FILE, genotype_path=out / GENOTYPE_FILE,
                                      map_path=out / MAP_FILE, config=shape,
                                      low_density_ids=tuple(ids[low_density].astype(str))), list(formats))
    return summary(config, herd, genotyped, low_density)


def summary(config: DairyConfig, herd: Herd, genotyped: np.ndarray, low_density: np.ndarray) -> dict:
    ai_bulls = np.flatnonzero(herd.role == ROLES.index("ai_bull"))
    calves = np.bincount(herd.sire[herd.sire >= 0], minlength=len(herd.sire))
    return {"config": asdict(config), "animals": len(herd.sire), "founders": herd.n_founders,
            "years": herd.last_year, "genotyped": int(genotyped.sum()), "low_density": int(low_density.sum()),
            "ai_bulls": len(ai_bulls), "ai_bull_calves_max": int(calves[ai_bulls].max()) if len(ai_bulls) else 0,
            "wrong_sires": int(((herd.recorded_sire >= 0) & (herd.recorded_sire != herd.sire)).sum()),
            "unknown_sires": int(((herd.recorded_sire < 0) & (herd.sire >= 0)).sum())}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out_dir")
    parser.add_argument("--animals", type=int, default=DairyConfig.n_animals)
    parser.add_argument("--markers", type=int, default=DairyConfig.n_markers)
    parser.add_argument("--chromosomes", type=int, default=DairyConfig.n_chromosomes)
    parser.add_argument("--low-density-markers", type=int)
    parser.add_argument("--seed", type=int, default=DairyConfig.seed)
    parser.add_argument("--format", default="text", help="comma-separated: text (always), bed, vcf")
    args = parser.parse_args(argv)
    kinds = tuple(k.strip() for k in args.format.split(",") if k.strip() not in ("", "text"))
    wrong = [k for k in kinds if k not in ("bed", "vcf")]
    if wrong:
        parser.error(f"unknown --format {', '.join(wrong)}: choose from text, bed, vcf")
    start = time.perf_counter()
    config = DairyConfig(args.animals, args.markers, args.chromosomes, args.seed, args.low_density_markers)
    result = simulate_dairy(config, args.out_dir, kinds)
    result["seconds"] = round(time.perf_counter() - start, 1)
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
