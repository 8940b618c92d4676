"""Parentage test, parent discovery and their use by `run`, on small hand-made families."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from quillmarpython import herdbook
from quillmarpython.parentage import (COMPATIBLE, DAM, EXCLUDED, NO_VERDICT, SIRE, ParentageOptions,
                                      check_parentage, estimate_rate, read_candidates)
from quillmarpython.pipeline import RunConfig, run

LOCI = 600


class Herd:
    """Animals built from haplotypes: founders at random, offspring by recombination."""

    def __init__(self, seed=1):
        self.rng = np.random.default_rng(seed)
        self.haplotypes: dict[str, tuple[np.ndarray, np.ndarray]] = {}
        self.pedigree: dict[str, tuple[str, str]] = {}
        self.masked: dict[str, np.ndarray] = {}

    def founder(self, animal, sire="0", dam="0"):
        self.haplotypes[animal] = tuple(self.rng.integers(0, 2, LOCI) for _ in range(2))
        self.pedigree[animal] = (sire, dam)

    def gamete(self, parent):
        h0, h1 = self.haplotypes[parent]
        switch = np.cumsum(self.rng.random(LOCI) < 0.01) % 2 == 1
        return np.where(switch, h1, h0) if self.rng.random() < 0.5 else np.where(switch, h0, h1)

    def child(self, animal, sire, dam, recorded_sire=None, recorded_dam=None):
        self.haplotypes[animal] = (self.gamete(sire), self.gamete(dam))
        self.pedigree[animal] = (recorded_sire or sire, recorded_dam or dam)

    def write(self, folder, ungenotyped=()):
        pedigree = folder / "pedigree.txt"
        genotypes = folder / "genotypes.txt"
        pedigree.write_text("".join(f"{a} {s} {d}\n" for a, (s, d) in self.pedigree.items()))
        lines = []
        for animal, (h0, h1) in self.haplotypes.items():
            if animal in ungenotyped:
                continue
            codes = h0 + h1
            if animal in self.masked:
                codes = np.where(self.masked[animal], 9, codes)
            lines.append(animal + " " + " ".join(map(str, codes)) + "\n")
        genotypes.write_text("".join(lines))
        return str(pedigree), str(genotypes)


def family(kind: str) -> Herd:
    """Sires S1..S3 and dams D1..D3 with a few offspring each, then the calf C of S1 x D1
    recorded as `kind` says."""
    herd = Herd()
    for animal in ("S1", "S2", "S3", "D1", "D2", "D3"):
        herd.founder(animal)
    for k, (sire, dam) in enumerate([("S1", "D2"), ("S2", "D1"), ("S3", "D3"), ("S2", "D3"), ("S3", "D2")]):
        herd.child(f"K{k}", sire, dam)
    recorded = {"wrong sire": ("S2", "D1"), "wrong dam": ("S1", "D3"), "both wrong": ("S3", "D2"),
                "correct": ("S1", "D1"), "few informative": ("S1", "D1")}[kind]
    herd.child("C", "S1", "D1", *recorded)
    if kind == "few informative":
        herd.masked["S1"] = np.arange(LOCI) >= 100
    return herd


def load(paths):
    pedigree = herdbook.PyPedigree(paths[0])
    pedigree.addGenotypesFromFile(paths[1], initAll=True)
    return pedigree


def checked(tmp_path, herd, ungenotyped=(), **options):
    paths = herd.write(tmp_path, ungenotyped)
    genotyped = set(herd.haplotypes) - set(ungenotyped)
    return check_parentage(load(paths), genotyped, ParentageOptions(**options))


@pytest.mark.parametrize("kind, sire, dam, found", [
    ("wrong sire", EXCLUDED, COMPATIBLE, {SIRE: "S1"}),
    ("wrong dam", COMPATIBLE, EXCLUDED, {DAM: "D1"}),
    ("both wrong", EXCLUDED, EXCLUDED, {SIRE: "S1", DAM: "D1"}),
    ("correct", COMPATIBLE, COMPATIBLE, {}),
    ("few informative", NO_VERDICT, COMPATIBLE, {}),
])
def test_each_parent_judged_on_its_own_pair(tmp_path, kind, sire, dam, found):
    result = checked(tmp_path, family(kind))
    calf = next(row for row in result.offspring if row.id == "C")
    assert (calf.sire.verdict, calf.dam.verdict) == (sire, dam)
    assert {role: d.best for role, d in calf.found.items()} == found
    for role, discovery in calf.found.items():
        assert discovery.status == "found" and discovery.opposing == 0
        # With the other recorded parent compatible the trio confirms the candidate.
        other = calf.test(DAM if role == SIRE else SIRE)
        assert discovery.trio == ("confirmed" if other.verdict == COMPATIBLE else "")
    # Every other recorded pair is true, so nothing else is excluded.
    others = [row for row in result.offspring if row.id != "C"]
    assert all(t.verdict != EXCLUDED for row in others for t in (row.sire, row.dam))
    if kind == "few informative":
        assert calf.sire.informative < 200
    assert calf.trio == ("consistent" if kind == "correct" else "")


def test_trio_flags_a_wrong_parent_the_pairs_cannot_see(tmp_path):
    """A recorded sire that is the true sire's identical twin at the loci where the calf
    is homozygous: no opposing homozygote, but the trio shows the wrong sire."""
    herd = family("correct")
    true_sire = herd.haplotypes["S1"][0] + herd.haplotypes["S1"][1]
    calf = herd.haplotypes["C"][0] + herd.haplotypes["C"][1]
    dam = herd.haplotypes["D1"][0] + herd.haplotypes["D1"][1]
    # Where the calf is heterozygous and the dam homozygous, the impostor is homozygous
    # like the dam; elsewhere it is the true sire.
    impostor = np.where((calf == 1) & (dam != 1), dam, true_sire)
    herd.haplotypes["W"] = (impostor // 2, impostor - impostor // 2)
    herd.pedigree["W"] = ("0", "0")
    herd.pedigree["C"] = ("W", "D1")
    herd.pedigree["K9"] = ("W", "D2")
    herd.haplotypes["K9"] = herd.haplotypes["K0"]
    result = checked(tmp_path, herd)
    row = next(r for r in result.offspring if r.id == "C")
    assert (row.sire.verdict, row.dam.verdict) == (COMPATIBLE, COMPATIBLE)
    assert row.trio == "inconsistent" and row.trio_errors > 20
    assert "1 inconsistent though both parents pass" in result.summary()


def test_discovery_picks_true_sire_among_half_brothers(tmp_path):
    herd = Herd(seed=5)
    herd.founder("G")
    for animal in ("M1", "M2", "D1", "D2", "D3", "D4", "X"):
        herd.founder(animal)
    for son, dam in (("B1", "M1"), ("B2", "M2"), ("B3", "M1")):
        herd.child(son, "G", dam)
    for k, (sire, dam) in enumerate([("B1", "D2"), ("B2", "D3"), ("B3", "D4"), ("X", "D4")]):
        herd.child(f"K{k}", sire, dam)
    herd.child("C", "B2", "D1", recorded_sire="0")
    result = checked(tmp_path, herd, ungenotyped=("G", "K0", "K1", "K2", "K3"))
    # (the grandsire and the half-sibs would come second)
    calf = next(row for row in result.offspring if row.id == "C")
    found = calf.found[SIRE]
    assert found.best == "B2" and found.status == "found"
    assert found.second in ("B1", "B3")  # a half-brother, closer than the unrelated X
    assert found.margin > 0.02
    assert found.trio == "confirmed"


def test_candidates_file_limits_and_sexes_the_search(tmp_path):
    listed = tmp_path / "candidates.txt"
    listed.write_text("S2 M\nS3\n\nD1 f\n")
    assert read_candidates(str(listed)) == {"S2": "M", "S3": None, "D1": "F"}
    result = checked(tmp_path, family("wrong sire"), candidates=read_candidates(str(listed)))
    calf = next(row for row in result.offspring if row.id == "C")
    # The true sire is not listed: the best listed male does not qualify.
    assert calf.found[SIRE].best in ("S2", "S3") and calf.found[SIRE].status == "none_qualifies"
    bad = tmp_path / "bad.txt"
    bad.write_text("S1 M\nS2 X\n")
    with pytest.raises(ValueError, match=r"bad.txt, line 2"):
        read_candidates(str(bad))


@pytest.mark.parametrize("opposing, informative, median, excluded", [
    # Equal pairs at 0.1% and one wrong pair: the wrong one does not move the rate.
    ([10] * 9 + [1000], [10_000] * 10, 0.001, [False] * 9 + [True]),
    # Clean data: the floor rate keeps the test defined; a few errors are tolerated.
    ([0] * 9 + [3], [10_000] * 10, 0.0005, [False] * 10),
    # 1% opposing over 300 loci is chance, 0.4% over 10,000 is not.
    ([10] * 8 + [3, 40], [10_000] * 8 + [300, 10_000], 0.001, [False] * 8 + [False, True]),
    ([], [], 0.0005, []),
])
def test_exclusion_from_the_recorded_pairs(opposing, informative, median, excluded):
    rate = estimate_rate(opposing, informative, 200)
    assert rate.median == pytest.approx(median)
    assert rate.excludes(opposing, informative).tolist() == excluded


def test_run_cuts_only_the_excluded_parent_and_fixes_it(tmp_path):
    herd = family("wrong sire")
    paths = herd.write(tmp_path)
    for fix, new_sire in ((False, "0"), (True, "S1")):
        out = tmp_path / f"out{fix}"
        report = run(RunConfig(*paths, str(out), fix_parents=fix))
        lines = {line.split()[0]: line.split()[1:] for line in (out / "checked_pedigree.txt").read_text().splitlines()}
        assert lines["C"] == [new_sire, "D1"]  # the correct dam stays
        assert all(lines[a] == list(herd.pedigree[a]) for a in herd.pedigree if a != "C")
        assert f"C sire: S2 -> {new_sire}" in report.format()
        table = (out / "parentage.tsv").read_text().splitlines()
        assert table[0].startswith("offspring\tsire\tsire_opposing")
        assert sum(line.split("\t")[5] == EXCLUDED for line in table[1:]) == 1
        assert (out / "qc_markers.tsv").exists() and (out / "qc_animals.tsv").exists()
        # The Mendelian correction cut no link.
        assert "0 sire and 0 dam links cut" in report.format()


def quillmar(*args):
    launcher = Path(sys.executable).with_name("quillmar")
    return subprocess.run([str(launcher), *map(str, args)], capture_output=True, text=True, timeout=120,
                          stdin=subprocess.DEVNULL)


def test_cli_parentage_and_qc(tmp_path):
    herd = family("wrong dam")
    herd.masked["K1"] = np.arange(LOCI) < 2  # two markers lose a call
    pedigree, genotypes = herd.write(tmp_path, ungenotyped=())
    done = quillmar("parentage", pedigree, genotypes, "--out", tmp_path / "p", "--quiet")
    assert done.returncode == 0, done.stderr
    assert "0 sires and 1 dams excluded" in done.stdout
    rows = [line.split("\t") for line in (tmp_path / "p" / "parentage.tsv").read_text().splitlines()]
    calf = dict(zip(rows[0], next(r for r in rows if r[0] == "C")))
    assert calf["dam_verdict"] == EXCLUDED and calf["dam_found"] == "D1" and calf["dam_trio"] == "confirmed"

    done = quillmar("qc", pedigree, genotypes, "--out", tmp_path / "q", "--quiet", "--min-call-rate", "0.95")
    assert done.returncode == 0, done.stderr
    markers = [line.split("\t") for line in (tmp_path / "q" / "qc_markers.tsv").read_text().splitlines()]
    assert markers[0][:3] == ["marker", "called", "call_rate"] and len(markers) == LOCI + 1
    assert [m[0] for m in markers[1:] if "call_rate" in m[-1]] == ["1", "2"]
    animals = (tmp_path / "q" / "qc_animals.tsv").read_text().splitlines()
    assert animals[0].startswith("animal\tgenotyped") and len(animals) == len(herd.pedigree) + 1


@pytest.mark.parametrize("args, message", [
    (["--candidates", "{tmp}/missing.txt"], "missing.txt"),
    (["--min-informative", "0"], "--min-informative"),
    (["--error-rate", "2"], "--error-rate"),
    (["--max-z", "0"], "--max-z"),
])
def test_cli_bad_options_fail_in_one_line(tmp_path, args, message):
    """Bad options end in one line and status 1."""
    pedigree, genotypes = family("correct").write(tmp_path)
    done = quillmar("parentage", pedigree, genotypes, "--out", tmp_path / "p", "--quiet",
                    *[a.format(tmp=tmp_path) for a in args])
    assert done.returncode == 1 and message in done.stderr and len(done.stderr.splitlines()) == 1


def test_cli_parentage_with_nothing_to_test_fails(tmp_path):
    (tmp_path / "p.txt").write_text("A 0 0\nB 0 0\nC A B\n")
    (tmp_path / "g.txt").write_text("A 0 1 2\nB 0 1 2\n")  # the only offspring has no genotype
    done = quillmar("parentage", tmp_path / "p.txt", tmp_path / "g.txt", "--out", tmp_path / "p", "--quiet")
    assert done.returncode == 1 and "no genotyped animal has a genotyped parent" in done.stderr
    assert not (tmp_path / "p").exists()


def test_run_drops_markers_failing_qc(tmp_path):
    herd = family("correct")
    for animal in ("S1", "S2", "S3", "D1", "D2"):
        herd.masked[animal] = np.arange(LOCI) == 0  # marker 1 called in 7 of 12 animals
    paths = herd.write(tmp_path)
    for drop, dropped in ((False, ""), (True, "; 1 markers set missing")):
        out = tmp_path / f"out{drop}"
        report = run(RunConfig(*paths, str(out), drop_bad_markers=drop)).format()
        assert "1 failing (call rate 1, MAF 0, Mendelian errors 0, HWE 0)" in report
        assert report.count("markers set missing") == bool(dropped) and dropped in report
        markers = (out / "qc_markers.tsv").read_text().splitlines()
        assert markers[1].startswith("1\t7\t") and markers[1].endswith("\tcall_rate")


def test_fixes_never_make_a_loop_or_one_animal_both_parents(tmp_path):
    """Two calves whose wrong sires are excluded and whose best candidates are each other
    (the test cannot tell parent from offspring): fixing both would make a loop, so the
    second is cut. A calf whose two best candidates are one animal keeps only one."""
    from quillmarpython.parentage import Discovery, OffspringParentage, ParentageResult, ParentTest, Rate, \
        corrected_links

    def calf(animal, sire_found, dam_found=None):
        row = OffspringParentage(animal, True, ParentTest("W", 50, 500, EXCLUDED),
                                 ParentTest("Z" if dam_found else "D", 50 if dam_found else 0, 500,
                                            EXCLUDED if dam_found else COMPATIBLE))
        row.found[SIRE] = Discovery(sire_found, 0, 500, qualifies=True, trio="confirmed")
        if dam_found:
            row.found[DAM] = Discovery(dam_found, 0, 500, qualifies=True)
        return row

    rows = [calf("A", "B"), calf("B", "A"), calf("C", "X", dam_found="X")]
    result = ParentageResult(Rate(0.001, 1.0, 10), Rate(0.002, 1.0, 10), ParentageOptions(), rows)
    links = corrected_links(result, fix=True)
    assert links == {"A": {SIRE: "B"}, "B": {SIRE: "0"}, "C": {SIRE: "X", DAM: "0"}}
    assert ("B", SIRE, "W", "0") in result.changes
