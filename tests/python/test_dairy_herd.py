"""The dairy-shaped herd of bench/dairy.py: the shape it claims, its truth, and files the
package reads like those of `quillmar simulate`."""

from __future__ import annotations

import importlib.util
import sys
from collections import Counter
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("msprime")

ROOT = Path(__file__).resolve().parents[2]
MISSING = 9


def _load_dairy():
    found = importlib.util.spec_from_file_location("bench_dairy", ROOT / "bench" / "dairy.py")
    module = importlib.util.module_from_spec(found)
    sys.modules[found.name] = module  # dataclasses look their module up by name
    found.loader.exec_module(module)
    return module


dairy = _load_dairy()


def _codes(path: Path) -> tuple[list[str], np.ndarray]:
    ids, rows = [], []
    for line in path.read_bytes().splitlines():
        animal, calls = line.split(None, 1)
        ids.append(animal.decode())
        rows.append(np.frombuffer(calls.replace(b" ", b""), dtype=np.uint8) - ord("0"))
    return ids, np.array(rows)


class Herd:
    def __init__(self, out: Path):
        self.out = out
        lines = (out / dairy.ANIMALS_FILE).read_text().splitlines()
        header = lines[0].split("\t")
        self.animals = {r[0]: dict(zip(header, r)) for r in (line.split("\t") for line in lines[1:])}
        self.pedigree = [line.split() for line in (out / "pedigree.txt").read_text().splitlines()]
        self.genotype_ids, self.observed = _codes(out / "genotypes.txt")
        self.true_ids, self.truth = _codes(out / "true_genotypes.txt")
        phase_ids, phase = _codes(out / "true_phase.txt")
        assert phase_ids[::2] == phase_ids[1::2] == self.true_ids
        self.phase = phase.reshape(len(self.true_ids), 2, -1)
        self.row = {a: i for i, a in enumerate(self.true_ids)}
        self.chromosome = np.array([int(line.split()[0]) for line in (out / "markers.map").read_text().splitlines()])
        self.last_year = max(int(a["birth_year"]) for a in self.animals.values())

    def calves(self, parent: str) -> Counter:
        return Counter(a[parent] for a in self.animals.values() if a[parent] != "0")


@pytest.fixture(scope="module")
def herd(tmp_path_factory) -> Herd:
    out = tmp_path_factory.mktemp("dairy")
    dairy.simulate_dairy(dairy.DairyConfig(n_animals=2000, n_markers=900, n_chromosomes=3, seed=3), out)
    return Herd(out)


def test_a_few_ai_bulls_sire_most_calves_and_cows_have_few(herd):
    sires, dams = herd.calves("sire"), herd.calves("dam")
    ai_bulls = [a for a, row in herd.animals.items() if row["role"] == "ai_bull"]
    ai_calves = sorted(sires[a] for a in ai_bulls)
    assert len(ai_bulls) <= 0.02 * len(herd.animals)
    assert sum(ai_calves) >= 0.8 * sum(sires.values())
    assert ai_calves[-1] >= 200 and ai_calves[-1] <= 650
    assert max(n for a, n in sires.items() if herd.animals[a]["role"] != "ai_bull") <= 15
    assert np.median(list(dams.values())) <= 2 and max(dams.values()) <= 10
    # Young AI bulls are sons of AI bulls.
    sons = [a for a in ai_bulls if herd.animals[a]["sire"] != "0"]
    assert sons and all(herd.animals[herd.animals[a]["sire"]]["role"] == "ai_bull" for a in sons)


def test_generations_overlap(herd):
    """In one year, calves of sires and of dams born in many different years."""
    year = herd.last_year - 2
    calves = [a for a in herd.animals.values() if int(a["birth_year"]) == year]
    for parent in ("sire", "dam"):
        born = {herd.animals[c[parent]]["birth_year"] for c in calves}
        assert len(born) >= 3


def test_parents_are_missing_or_wrong_in_places_and_lines_are_shuffled(herd):
    calves = [a for a in herd.animals.values() if a["sire"] != "0"]
    wrong_sire = sum(a["recorded_sire"] not in ("0", a["sire"]) for a in calves) / len(calves)
    unknown_sire = sum(a["recorded_sire"] == "0" for a in calves) / len(calves)
    assert 0.01 <= wrong_sire <= 0.06 and 0.01 <= unknown_sire <= 0.1
    assert any(a["recorded_dam"] not in ("0", a["dam"]) for a in calves)
    assert [(a, s, d) for a, s, d in herd.pedigree] == [
        (a, herd.animals[a]["recorded_sire"], herd.animals[a]["recorded_dam"]) for a, _, _ in herd.pedigree]
    line = {a: i for i, (a, _, _) in enumerate(herd.pedigree)}
    assert sum(line[s] > line[a] for a, s, _ in herd.pedigree if s != "0") > 0.2 * len(calves)
    births = [int(herd.animals[a]["birth_year"]) for a in herd.genotype_ids]
    assert births != sorted(births) and births != sorted(births, reverse=True)


def test_old_animals_are_ungenotyped_and_the_young_on_two_chips(herd):
    chip = {a: row["chip"] for a, row in herd.animals.items()}
    assert set(herd.genotype_ids) == {a for a, c in chip.items() if c != "-"}
    founders = [a for a, row in herd.animals.items() if row["sire"] == "0"]
    assert sum(chip[a] != "-" for a in founders) <= 0.05 * len(founders)
    young = {a for a, row in herd.animals.items() if int(row["birth_year"]) > herd.last_year - dairy.GENOMIC_YEARS}
    assert sum(a in young for a in herd.genotype_ids) >= 0.7 * len(herd.genotype_ids)
    low = np.array([chip[a] == "ld" for a in herd.genotype_ids])
    assert 0.3 < low.mean() < 0.8
    called = herd.observed != MISSING
    panel = called[low].any(axis=0)
    assert 0.08 < panel.mean() < 0.12
    assert (called[low] <= panel).all()  # the low-density chip is a subset of the high-density one
    assert called[~low].mean(axis=0).min() > 0.9
    rows = [herd.row[a] for a in herd.genotype_ids]
    wrong = called & (herd.observed != herd.truth[rows])
    assert 0.001 < wrong.sum() / called.sum() < 0.004
    missing_on_chip = ~called[:, panel]
    assert 0.003 < missing_on_chip.mean() < 0.03


def test_true_haplotypes_come_from_the_true_parents_with_crossovers_along_the_map(herd):
    """Each non-founder's haplotype 0 is a mosaic of its true sire's two haplotypes and
    haplotype 1 of its dam's, switching about once a Morgan; nearby markers are in LD."""
    assert (herd.phase.sum(axis=1) == herd.truth).all()
    morgans = dairy.chromosome_lengths(3).sum() * dairy.RECOMBINATION_RATE
    switches = []
    for animal, row in herd.animals.items():
        for strand, parent in enumerate(("sire", "dam")):
            if row[parent] == "0":
                continue
            mine, theirs = herd.phase[herd.row[animal], strand], herd.phase[herd.row[row[parent]]]
            assert ((mine == theirs[0]) | (mine == theirs[1])).all()
            informative = theirs[0] != theirs[1]
            origin, chromosome = (mine == theirs[1])[informative], herd.chromosome[informative]
            switches.append(int(((origin[1:] != origin[:-1]) & (chromosome[1:] == chromosome[:-1])).sum()))
    assert 0.85 * morgans < np.mean(switches) < 1.1 * morgans
    founders = herd.phase[[herd.row[a] for a, r in herd.animals.items() if r["sire"] == "0"]].reshape(-1, 900)
    r2 = np.nan_to_num(np.corrcoef(founders.T.astype(float)) ** 2)
    near = np.mean([r2[j, j + 1] for j in range(0, 250)])
    far = np.mean([r2[j, j + 250] for j in range(0, 250)])
    assert near > 3 * far


def test_same_seed_same_files_and_the_package_reads_them(tmp_path):
    config = dairy.DairyConfig(n_animals=300, n_markers=140, n_chromosomes=7, seed=5)
    dairy.simulate_dairy(config, tmp_path / "a", formats=("bed",))
    dairy.simulate_dairy(config, tmp_path / "b")
    dairy.simulate_dairy(dairy.DairyConfig(n_animals=300, n_markers=140, n_chromosomes=7, seed=6), tmp_path / "c")
    for name in ("pedigree.txt", "genotypes.txt", "true_phase.txt", "markers.map", dairy.ANIMALS_FILE):
        assert (tmp_path / "a" / name).read_bytes() == (tmp_path / "b" / name).read_bytes()
    assert (tmp_path / "a" / "pedigree.txt").read_bytes() != (tmp_path / "c" / "pedigree.txt").read_bytes()
    assert not list((tmp_path / "b").glob(".*partial"))

    from quillmarpython import herdbook

    text = herdbook.GenotypeSet.readText(str(tmp_path / "a" / "genotypes.txt"), str(tmp_path / "a" / "markers.map"))
    bed = herdbook.GenotypeSet.readBed(str(tmp_path / "a" / "genotypes"))
    rows = {a: i for i, a in enumerate(bed.ids)}
    assert len(bed.ids) == 300 and len(text.map) == 140
    assert (bed.matrix()[[rows[a] for a in text.ids]] == text.matrix()).all()
    pedigree = herdbook.PyPedigree(str(tmp_path / "a" / "pedigree.txt"))
    animals = {line.split()[0] for line in (tmp_path / "a" / "pedigree.txt").read_text().splitlines()}
    assert set(pedigree.individuals) - {"0"} == animals and len(animals) == 300
