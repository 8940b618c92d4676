"""One numpy scorer for every contender's output against the simulated truth (independent of
the package's accuracy code). Cells are judged on genotypes (the sum of a pair of alleles);
phase on the genotyped animals, each pair oriented to the truth per chromosome."""

from __future__ import annotations

from pathlib import Path

import numpy as np

from imputation_tools import MISSING, read_codes, read_map

OFFSPRING_CLASSES = (("0", 0, 0), ("1", 1, 1), ("2", 2, 2), ("3-4", 3, 4), (">=5", 5, None))
GP_BIN = 0.05
# A calibration bin counts when it holds this many calls (its share's standard error <= 0.016).
MIN_BIN_CALLS = 1000


class Truth:
    """The simulated truth and the input of one herd, rows in the order of the true files."""

    def __init__(self, data: Path):
        self.ids, self.genotypes = read_codes(data / "true_genotypes.txt")
        phase_ids, phase = read_codes(data / "true_phase.txt")
        if phase_ids[::2] != self.ids:
            raise ValueError(f"{data}: true_phase.txt and true_genotypes.txt list different animals")
        self.haplotypes = phase.reshape(len(self.ids), 2, -1)
        self.row = {animal: i for i, animal in enumerate(self.ids)}
        observed_ids, observed = read_codes(data / "genotypes.txt")
        rows = [self.row[a] for a in observed_ids]
        self.observed = np.full_like(self.genotypes, MISSING)
        self.observed[rows] = observed
        self.genotyped = np.zeros(len(self.ids), dtype=bool)
        self.genotyped[rows] = True
        self.low_density = self.genotyped & ((self.observed == MISSING).mean(axis=1) > 0.5)
        self.chromosome = read_map(data / "markers.map")["chromosome"]
        self._pedigree(data / "pedigree.txt")

    def _pedigree(self, path: Path) -> None:
        """From the recorded pedigree (what the tools see; lines in any order): the generation (0 for
        animals without recorded parents, else one more than the older parent's), whether a parent is
        recorded, and each animal's genotyped offspring."""
        n = len(self.ids)
        parents = np.full((n, 2), -1)
        for line in open(path, encoding="utf-8"):
            fields = line.split()
            if len(fields) >= 3 and fields[0] in self.row:
                parents[self.row[fields[0]]] = [self.row.get(p, -1) for p in fields[1:3]]
        self.has_parent = (parents >= 0).any(axis=1)
        generation = np.zeros(n, dtype=np.int64)
        for _ in range(n):
            above = np.where(parents >= 0, generation[np.maximum(parents, 0)] + 1, 0).max(axis=1)
            if (above == generation).all():
                break
            generation = above
        self.generation = generation
        offspring = np.zeros(n, dtype=np.int64)
        for column in (0, 1):
            known = (parents[:, column] >= 0) & self.genotyped
            np.add.at(offspring, parents[known, column], 1)
        self.genotyped_offspring = offspring


def _share(right: int, total: int) -> float | None:
    return right / total if total else None


def _cells(mask: np.ndarray, calls: np.ndarray, truth: np.ndarray) -> dict:
    total = int(mask.sum())
    filled = mask & (calls != MISSING)
    right = int((filled & (calls == truth)).sum())
    return {"cells": total, "yield": _share(int(filled.sum()), total), "correct_share": _share(right, total),
            "concordance": _share(right, int(filled.sum()))}


def score(truth: Truth, ids: list[str], haplotypes: np.ndarray, probabilities: dict | None = None) -> dict:
    """Every row of the benchmark that a contender's haplotypes (animals x 2 x markers, MISSING
    for an unknown allele) and, when given, its probabilities (read_vcf's dict) allow."""
    keep = [i for i, a in enumerate(ids) if a in truth.row]
    rows = np.array([truth.row[ids[i]] for i in keep])
    haplotypes = haplotypes[keep]
    known = (haplotypes != MISSING).all(axis=1)
    calls = np.where(known, haplotypes.sum(axis=1, dtype=np.uint8), MISSING)
    true_g, observed = truth.genotypes[rows], truth.observed[rows]
    genotyped, low = truth.genotyped[rows], truth.low_density[rows]
    missing = observed == MISSING
    right_input = (observed != MISSING) & (observed == true_g)
    every_missing = int((truth.observed == MISSING).sum())
    result = {
        "animals": len(rows),
        "missing_all": {"cells": every_missing,
                        "yield": _share(int((missing & (calls != MISSING)).sum()), every_missing)},
        "missing_genotyped": _cells(missing & genotyped[:, None], calls, true_g),
        "sporadic": _cells(missing & (genotyped & ~low)[:, None], calls, true_g),
        "low_density": _cells(missing & low[:, None], calls, true_g),
        "every_cell": _cells(np.ones_like(missing), calls, true_g),
        "wrong_input": _cells((observed != MISSING) & (observed != true_g), calls, true_g),
        "right_input": {"cells": int(right_input.sum()), "changed": int((right_input & (calls != true_g)).sum())},
        "phase": _phase(truth, rows, haplotypes, known, genotyped),
        "ungenotyped": _ungenotyped(truth, rows, calls, true_g, genotyped),
    }
    if probabilities is not None:
        result["calibration"] = _calibration(truth, ids, probabilities, missing_rows=truth.observed == MISSING)
    return result


def _phase(truth: Truth, rows: np.ndarray, haplotypes: np.ndarray, known: np.ndarray, genotyped: np.ndarray) -> dict:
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
    with_parent = phased & truth.has_parent[rows][:, None]
    return {"heterozygous_phased": _share(int(phased.sum()), int(heterozygous.sum())),
            "switch_error": _share(switches, steps), "switch_steps": steps,
            "sire_first": _share(int(straight[with_parent].sum()), int(with_parent.sum())),
            "sire_first_sites": int(with_parent.sum())}


def _ungenotyped(truth: Truth, rows: np.ndarray, calls: np.ndarray, true_g: np.ndarray, genotyped: np.ndarray) -> dict:
    """Correct share of the cells of ungenotyped animals, by genotyped offspring and by generation."""
    offspring, generation = truth.genotyped_offspring[rows], truth.generation[rows]
    by_offspring, by_generation = {}, {}
    for label, low, high in OFFSPRING_CLASSES:
        animals = ~genotyped & (offspring >= low) & (offspring <= (high if high is not None else offspring.max()))
        if animals.any():
            by_offspring[label] = {"animals": int(animals.sum()), **_cells(np.repeat(animals[:, None], calls.shape[1],
                                                                                  axis=1), calls, true_g)}
    for g in np.unique(generation[~genotyped]):
        animals = ~genotyped & (generation == g)
        by_generation[str(g)] = {"animals": int(animals.sum()), **_cells(np.repeat(animals[:, None], calls.shape[1],
                                                                                 axis=1), calls, true_g)}
    return {"by_offspring": by_offspring, "by_generation": by_generation}


def _calibration(truth: Truth, ids: list[str], probabilities: dict, missing_rows: np.ndarray) -> dict:
    """Calls of the input's missing cells (every animal of the VCF) binned by their largest GP
    (width GP_BIN): per bin the mean largest GP and the share right; and DR2 against the true
    squared correlation of DS and the true genotype over the VCF's animals, per marker."""
    vcf_ids = probabilities["ids"]
    keep = [i for i, a in enumerate(vcf_ids) if a in truth.row]
    rows = np.array([truth.row[vcf_ids[i]] for i in keep])
    haplotypes = probabilities["haplotypes"][keep]
    calls = np.where((haplotypes != MISSING).all(axis=1), haplotypes.sum(axis=1, dtype=np.uint8), MISSING)
    gp = probabilities["max_gp"][keep]
    imputed = missing_rows[rows] & (calls != MISSING) & ~np.isnan(gp)
    right = (calls == truth.genotypes[rows])[imputed]
    gp_imputed = gp[imputed].astype(np.float64)
    bins = np.minimum((gp_imputed / GP_BIN).astype(np.int64), int(round(1 / GP_BIN)) - 1)
    table, worst = [], 0.0
    for b in np.unique(bins):
        inside = bins == b
        count = int(inside.sum())
        mean_gp, share = float(gp_imputed[inside].mean()), float(right[inside].mean())
        table.append({"bin": [b * GP_BIN, (b + 1) * GP_BIN], "calls": count, "mean_gp": mean_gp, "right": share})
        if count >= MIN_BIN_CALLS:
            worst = max(worst, abs(share - mean_gp))
    result = {"calls": int(imputed.sum()), "bins": table, "max_gap": worst, "min_bin_calls": MIN_BIN_CALLS}
    if probabilities["ds"] is not None and probabilities["dr2"] is not None:
        ds = probabilities["ds"][keep].astype(np.float64)
        true_g = truth.genotypes[rows].astype(np.float64)
        r2 = _squared_correlation(ds, true_g)
        usable = ~np.isnan(r2) & ~np.isnan(probabilities["dr2"])
        result.update({"markers": int(usable.sum()), "mean_dr2": float(probabilities["dr2"][usable].mean()),
                       "mean_true_r2": float(r2[usable].mean()),
                       "mean_abs_marker_gap": float(np.abs(probabilities["dr2"][usable] - r2[usable]).mean())})
    return result


def _squared_correlation(x: np.ndarray, y: np.ndarray) -> np.ndarray:
    """Per column: the squared correlation of x and y (NaN where either is constant)."""
    x, y = x - x.mean(axis=0), y - y.mean(axis=0)
    denominator = (x * x).sum(axis=0) * (y * y).sum(axis=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(denominator > 0, (x * y).sum(axis=0) ** 2 / denominator, np.nan)
