"""Pedigrees full of parent/offspring reference cycles are freed when dropped."""

import gc
import os
import random

import pytest

from quillmarpython.herdbook import PyIndividual, PyPedigree
from conftest import live

ANIMALS = 3000
LOCI = 20000


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.fixture(scope="module")
def herd_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("herd")
    chooser = random.Random(7)
    lines = [f"F{i} 0 0" for i in range(300)]
    for i in range(300, ANIMALS):
        sire, dam = chooser.sample(range(i), 2)
        lines.append(f"{'F' if i < 300 else 'N'}{i} {lines[sire].split()[0]} {lines[dam].split()[0]}")
    pedigree = folder / "herd.txt"
    pedigree.write_text("\n".join(lines) + "\n")
    genotypes = folder / "genotypes.txt"
    genotypes.write_text("F0 " + " ".join("0" for _ in range(LOCI)) + "\n")
    return str(pedigree), str(genotypes)


def build_and_drop(pedigree_file, genotype_file):
    pedigree = PyPedigree(pedigree_file)
    pedigree.addGenotypesFromFile(genotype_file, initAll=True)
    for individual in pedigree:
        individual.getHaplotype(1)
    assert len(pedigree.individuals) == ANIMALS + 1
    del pedigree, individual
    gc.collect()


def test_dropped_pedigrees_free_wrappers_and_core_objects(herd_files):
    individuals_before = live(PyIndividual)
    pedigrees_before = live(PyPedigree)
    resident = []
    for _ in range(10):
        build_and_drop(*herd_files)
        resident.append(resident_bytes())
    # Each round holds about 45 MB of genotypes and haplotypes, so keeping any of
    # them would add up over seven rounds. The allocator's own swings go both ways
    # from round to round; the lowest readings show what stays.
    growth = min(resident[-3:]) - min(resident[:3])
    assert growth < 20 * 2**20, f"resident memory grew by {growth / 2**20:.1f} MiB over 7 rounds"
    assert live(PyIndividual) == individuals_before
    assert live(PyPedigree) == pedigrees_before


def test_collector_clears_the_python_attributes(trio):
    child = trio["C"]
    ancestors = [child.sire, child.dam]
    del trio
    gc.collect()
    assert [a.getId() for a in ancestors] == ["A", "B"]
    assert ancestors[0].offsprings == [child]
