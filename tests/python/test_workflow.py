"""A whole session on a small three-generation pedigree: load, genotypes, heuristics, accuracy."""

import pytest

from quillmarpython.herdbook import PyPedigree
from conftest import codes

# True haplotypes: A and B homozygous; C got A's and B's; D got C's paternal one and one of B's.
PEDIGREE = "A 0 0\nB 0 0\nC A B\nD C B\n"
OBSERVED = "A 0 0 2 2 0 2\nB 2 2 0 0 2 2\nC 9 9 9 9 9 2\nD 1 1 1 9 9 9\n"
TRUE_GENOTYPES = "A 0 0 2 2 0 2\nB 2 2 0 0 2 2\nC 1 1 1 1 1 2\nD 1 1 1 1 1 2\n"
TRUE_PHASE = (
    "A 0 0 1 1 0 1\nA 0 0 1 1 0 1\n"
    "B 1 1 0 0 1 1\nB 1 1 0 0 1 1\n"
    "C 0 0 1 1 0 1\nC 1 1 0 0 1 1\n"
    "D 0 0 1 1 0 1\nD 1 1 0 0 1 1\n"
)


def test_full_cycle(write):
    pedigree = PyPedigree(write("pedigree.txt", PEDIGREE))
    pedigree.addGenotypesFromFile(write("genotypes.txt", OBSERVED), initAll=True)
    for individual in pedigree:
        individual.indivHomoFillIn()
        individual.indivParentHomozygoticFillIn()
        individual.makeIndividualPhaseCompliment()
        individual.makeIndividualGenotypeFromPhase()
        individual.updatePointers()

    phases = {key: [codes(h) for h in pedigree[key].haplotypes] for key in "CD"}
    assert phases == {
        "C": [[0, 0, 1, 1, 0, 1], [1, 1, 0, 0, 1, 1]],
        "D": [[0, 0, 1, 9, 9, 1], [1, 1, 0, 0, 1, 1]],
    }
    assert codes(pedigree["D"].genotype) == [1, 1, 1, 9, 9, 2]

    # 24 loci compared, D's loci 3 and 4 still unknown; nothing wrong.
    genotype_yield, genotype_accuracy = pedigree.compareToTrueFile(write("true.txt", TRUE_GENOTYPES))
    assert (genotype_yield, genotype_accuracy) == pytest.approx((22 / 24, 1.0))
    phase_yield, phase_accuracy = pedigree.compareToTrueFilePhase(write("phase.txt", TRUE_PHASE))
    assert (phase_yield, phase_accuracy) == pytest.approx((46 / 48, 1.0))
    assert pedigree.compareToTrueFilePhase(write("phase.txt", TRUE_PHASE), ids=["D"]) == pytest.approx((10 / 12, 1.0))
