"""Wrappers stay valid after their pedigree is dropped, and load/drop cycles that read
phase files and run every heuristic keep memory flat."""

import gc
import os
import random

import pytest

from quillmarpython.allelic import PyGenotype
from quillmarpython.herdbook import PyIndividual, PyPedigree, getConsensusPython
from quillmarpython.phasebank import PyPhasebank
from quillmarpython.phased import PyHaplotype
from conftest import TRIO, codes, live

# The parents are homozygous at most loci, so the child learns from them.
GENOTYPES = "A 0 0 2 2 1 0 2\nB 0 2 0 2 1 2 2\nC 0 1 1 2 9 9 9\n"


def churn_the_heap():
    """Reuses freed memory, so that reading a freed core object gives garbage."""
    return [bytearray(size) for size in range(100, 400) for _ in range(40)]


def wrappers_then_heuristics(pedigree, drop, keep_parent_links):
    """Takes wrappers out of a phased trio, optionally drops the pedigree, then runs
    every heuristic on the child and returns what all the wrappers read."""
    pedigree["A"].indivHomoFillIn()
    pedigree["B"].indivHomoFillIn()
    child = pedigree["C"]
    genotype = child.getGenotype()
    haplotypes = [child.getHaplotype(0), child.getHaplotype(1)]
    sire_haplotype = pedigree["A"].getHaplotype(0)
    bank = PyPhasebank([(pedigree["A"].getHaplotype(0), 3), (pedigree["B"].getHaplotype(1), 3)])
    entry = bank[1]
    consensus = getConsensusPython(child, [pedigree["A"].getHaplotype(1), pedigree["B"].getHaplotype(0)], 7, threshold=1)
    if not keep_parent_links:
        child.sire = child.dam = child.offsprings = None
    if drop:
        del pedigree
        gc.collect()
        churn_the_heap()

    child.indivParentHomozygoticFillIn()
    child.makeIndividualPhaseCompliment()
    child.fillInhaplotypeBasedOnHaplotypeLibraryIndiv(bank, 1)
    child.randomlyPhasedMidPoint()
    child.indivHomoFillIn()
    child.makeIndividualGenotypeFromPhase()
    del bank
    gc.collect()
    return {
        "child": (child.getId(), str(child), child.getGenotypeSize()),
        "genotype": codes(genotype),
        "haplotypes": [codes(h) for h in haplotypes],
        "sire haplotype": codes(sire_haplotype),
        "bank entry": codes(entry),
        "consensus": codes(consensus),
    }


@pytest.mark.parametrize("keep_parent_links", [True, False], ids=["parent-links-kept", "parent-links-cleared"])
def test_wrappers_outlive_their_pedigree(write, keep_parent_links):
    def fresh():
        pedigree = PyPedigree(write("trio.txt", TRIO))
        pedigree.addGenotypesFromFile(write("g.txt", GENOTYPES), initAll=True)
        return pedigree

    kept = fresh()
    expected = wrappers_then_heuristics(kept, drop=False, keep_parent_links=keep_parent_links)
    dropped = wrappers_then_heuristics(fresh(), drop=True, keep_parent_links=keep_parent_links)

    assert dropped == expected
    # The parents' phase reached the child (A's 0 0 1 1 9 0 1, B's 0 1 0 1 9 1 1) before
    # the mid-point anchor rewrote locus 2 as 0 and 1.
    assert expected["haplotypes"] == [[0, 0, 0, 1, 9, 0, 1], [0, 1, 1, 1, 9, 1, 1]]
    assert expected["genotype"] == [0, 1, 1, 2, 9, 1, 2]
    assert expected["bank entry"] == [0, 1, 0, 1, 9, 1, 1]
    assert expected["consensus"] == [0, 0, 0, 1, 9, 0, 1]


def test_individual_outlives_pedigree_and_collector(write):
    pedigree = PyPedigree(write("trio.txt", TRIO))
    pedigree.addGenotypesFromFile(write("g.txt", GENOTYPES), initAll=True)
    founder = pedigree["A"]
    founder.sire = founder.dam = founder.offsprings = None
    del pedigree
    gc.collect()
    churn_the_heap()
    founder.indivHomoFillIn()
    founder.randomlyPhasedMidPoint()
    founder.updatePointers()
    assert [codes(h) for h in founder.haplotypes] == [[0, 0, 1, 1, 0, 0, 1], [0, 0, 1, 1, 1, 0, 1]]
    assert (founder.id, founder.sireId, founder.damId) == ("A", "0", "0")


# --- load/drop cycles ------------------------------------------------------------------

ANIMALS = 1500
LOCI = 8000
GENOTYPED = 400
PHASED = 100


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.fixture(scope="module")
def herd(tmp_path_factory):
    folder = tmp_path_factory.mktemp("herd")
    chooser = random.Random(11)
    ids = [f"F{i}" for i in range(200)] + [f"N{i}" for i in range(200, ANIMALS)]
    lines = [f"{ids[i]} 0 0" for i in range(200)]
    lines += [f"{ids[i]} {' '.join(ids[j] for j in chooser.sample(range(i), 2))}" for i in range(200, ANIMALS)]
    (folder / "pedigree.txt").write_text("\n".join(lines) + "\n")
    genotypes = [f"{ids[i]} " + " ".join(chooser.choice("00122229") for _ in range(LOCI)) for i in range(GENOTYPED)]
    (folder / "genotypes.txt").write_text("\n".join(genotypes) + "\n")
    phase = [f"{ids[i]} " + " ".join(chooser.choice("0119") for _ in range(LOCI)) for i in range(PHASED) for _ in (0, 1)]
    (folder / "phase.txt").write_text("\n".join(phase) + "\n")
    return {name: str(folder / f"{name}.txt") for name in ("pedigree", "genotypes", "phase")}


def load_work_and_drop(files):
    pedigree = PyPedigree(files["pedigree"])
    pedigree.addPhaseInfoFromFile(files["phase"])
    pedigree.addGenotypesFromFile(files["genotypes"], initAll=True)
    bank = PyPhasebank([(pedigree[f"F{i}"].getHaplotype(0), 1) for i in range(20)])
    for individual in pedigree:
        individual.indivHomoFillIn()
        individual.randomlyPhasedMidPoint()
        individual.indivParentHomozygoticFillIn()
        individual.makeIndividualPhaseCompliment()
        individual.makeIndividualGenotypeFromPhase()
    for i in range(200, 260):
        pedigree[f"N{i}"].fillInhaplotypeBasedOnHaplotypeLibraryIndiv(bank, 0)
    consensus = getConsensusPython(None, [bank[k] for k in range(len(bank))], LOCI)
    assert len(consensus) == LOCI and pedigree["N1499"].getGenotypeSize() == LOCI
    del pedigree, individual, bank, consensus
    gc.collect()


def test_load_work_drop_cycles_keep_memory_flat(herd):
    kinds = (PyIndividual, PyPedigree, PyGenotype, PyHaplotype, PyPhasebank)
    before = {kind: live(kind) for kind in kinds}
    resident = []
    for _ in range(10):
        load_work_and_drop(herd)
        resident.append(resident_bytes())
    # A round holds about 4.5 MB of genotypes and haplotypes and makes as much again in
    # temporaries; keeping any of it would add up over seven rounds, while the
    # allocator's own swings go both ways. The lowest readings show what stays.
    growth = min(resident[-3:]) - min(resident[:3])
    assert growth < 12 * 2**20, f"resident memory grew by {growth / 2**20:.1f} MiB over 7 rounds"
    assert {kind: live(kind) for kind in kinds} == before
