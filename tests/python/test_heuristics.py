"""The heuristic methods of PyIndividual and getConsensusPython, with their exception conversion."""

import gc

import pytest

from quillmarpython.allelic import PyGenotype
from quillmarpython.herdbook import PyIndividual, PyPedigree, getConsensusPython
from quillmarpython.phasebank import PyPhasebank
from quillmarpython.phased import PyHaplotype
from conftest import TRIO, codes, hap


@pytest.fixture
def phased_parents(write):
    """Trio whose homozygous parents are phased; C's genotype is all missing."""
    pedigree = PyPedigree(write("trio.txt", TRIO))
    pedigree.addGenotypesFromFile(write("g.txt", "A 0 2 0 2\nB 2 2 0 0\nC 9 9 9 9\n"), initAll=True)
    pedigree["A"].indivHomoFillIn()
    pedigree["B"].indivHomoFillIn()
    return pedigree


def expect_core_failure(call, note):
    with pytest.raises(RuntimeError) as raised:
        call()
    assert raised.value.args == ("Unknown exception",)
    assert raised.value.__notes__ == [note]


NO_GENOTYPE = "No Genotype given"
NO_HAPLOTYPE = "No Haplotype given!"


@pytest.mark.parametrize(
    "method, note",
    [
        ("indivHomoFillIn", NO_GENOTYPE),
        ("randomlyPhasedMidPoint", NO_GENOTYPE),
        ("makeIndividualPhaseCompliment", NO_GENOTYPE),
        ("indivParentHomozygoticFillIn", NO_HAPLOTYPE),
        ("makeIndividualGenotypeFromPhase", NO_HAPLOTYPE),
    ],
)
def test_core_exceptions_become_unknown_exception_with_the_core_text_as_note(trio, method, note):
    child = trio["C"]
    expect_core_failure(getattr(child, method), note)
    assert child.getGenotypeSize() == 0


def test_library_fill_in_with_a_bad_index(genotyped_trio):
    bank = PyPhasebank([(hap(0, 1, 1, 0), 1)])
    expect_core_failure(
        lambda: genotyped_trio["C"].fillInhaplotypeBasedOnHaplotypeLibraryIndiv(bank, 5), "index given is out of range"
    )


def test_homozygous_fill_in_shows_new_haplotypes_after_update_pointers(write):
    pedigree = PyPedigree(write("p.txt", "A 0 0\n"))
    pedigree.addGenotypesFromFile(write("g.txt", "A 0 1 2 9\n"))
    individual = pedigree["A"]
    assert individual.indivHomoFillIn() is None
    assert len(individual.haplotypes) == 0
    individual.updatePointers()
    assert [codes(h) for h in individual.haplotypes] == [[0, 9, 1, 9], [0, 9, 1, 9]]


def test_existing_wrappers_see_changes_made_in_place(genotyped_trio):
    child = genotyped_trio["C"]
    first, second = child.getHaplotype(0), child.getHaplotype(1)
    child.indivHomoFillIn()
    assert codes(first) == codes(second) == [9, 9, 9, 1]


def test_mid_point_phase_anchor(write):
    pedigree = PyPedigree(write("p.txt", "A 0 0\n"))
    pedigree.addGenotypesFromFile(write("g.txt", "A 1 0 1 2 1\n"), initAll=True)
    individual = pedigree["A"]
    individual.randomlyPhasedMidPoint()
    assert [codes(h) for h in individual.haplotypes] == [[9, 9, 0, 9, 9], [9, 9, 1, 9, 9]]


def test_parent_fill_in_then_genotype_from_phase(phased_parents):
    child = phased_parents["C"]
    child.indivParentHomozygoticFillIn()
    assert [codes(h) for h in child.haplotypes] == [[0, 1, 0, 1], [1, 1, 0, 0]]
    assert codes(child.genotype) == [1, 2, 0, 1]


def test_phase_complement_and_genotype_from_phase(genotyped_trio):
    child = genotyped_trio["C"]  # genotype 1 1 9 2
    child.setHaplotype(0, hap(0, 1, 9, 9))
    child.makeIndividualPhaseCompliment()
    assert codes(child.haplotypes[1]) == [1, 0, 9, 9]
    child.setHaplotype(1, hap(1, 0, 1, 1))
    child.setHaplotype(0, hap(0, 1, 1, 1))
    child.makeIndividualGenotypeFromPhase()
    assert codes(child.genotype) == [1, 1, 2, 2]


def test_library_fill_in(genotyped_trio):
    child = genotyped_trio["C"]
    child.setHaplotype(0, hap(0, 1, 9, 9))

    class Bank(PyPhasebank):
        pass

    bank = Bank([(hap(0, 1, 1, 0), 3), (hap(1, 1, 0, 0), 5)])
    assert child.fillInhaplotypeBasedOnHaplotypeLibraryIndiv(index=0, phasebank=bank) is None
    assert codes(child.haplotypes[0]) == [0, 1, 1, 0]
    assert codes(child.haplotypes[1]) == [9, 9, 9, 9]


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((None, 0), {}, TypeError, "Argument 'phasebank' has incorrect type \\(expected PyPhasebank, got NoneType\\)"),
        ((hap(1), 0), {}, TypeError, "phasebank.*PyHaplotype"),
        ((PyPhasebank(), "0"), {}, TypeError, "index"),
        ((PyPhasebank(), 2.0), {}, TypeError, "index"),
        ((PyPhasebank(), 2**31), {}, OverflowError, "index"),
        ((PyPhasebank(), 0, 1), {}, TypeError, "incompatible function arguments"),
        ((PyPhasebank(),), {}, TypeError, "incompatible function arguments"),
    ],
)
def test_library_fill_in_argument_errors(genotyped_trio, args, kwargs, error, message):
    child = genotyped_trio["C"]
    before = codes(child.getHaplotype(0))
    with pytest.raises(error, match=message):
        child.fillInhaplotypeBasedOnHaplotypeLibraryIndiv(*args, **kwargs)
    assert codes(child.getHaplotype(0)) == before


CONSENSUS_VOTES = [[1, 1, 0], [1, 0, 0], [1, 9, 0]]


@pytest.mark.parametrize(
    "votes, nLoci, extra, expected",
    [
        (CONSENSUS_VOTES, 3, {}, [1, 9, 0]),
        (CONSENSUS_VOTES, 3, {"override": [9, 0, 9]}, [1, 0, 0]),
        (CONSENSUS_VOTES, 3, {"threshold": 1, "tolerance": 1}, [1, 0, 0]),  # 0 wins when both qualify
        (CONSENSUS_VOTES, 3, {"threshold": 1, "tolerance": 0}, [1, 9, 0]),
        (CONSENSUS_VOTES, 3, {"threshold": 4}, [9, 9, 9]),
        ([], 4, {}, [9, 9, 9, 9]),
        ([], 4, {"threshold": 0}, [0, 0, 0, 0]),
        (CONSENSUS_VOTES, 0, {}, []),
    ],
)
def test_consensus(votes, nLoci, extra, expected):
    if "override" in extra:
        extra = dict(extra, override=PyHaplotype(extra["override"]))
    result = getConsensusPython(None, [PyHaplotype(v) for v in votes], nLoci, **extra)
    assert type(result) is PyHaplotype
    assert codes(result) == expected
    assert (result.startPosition, result.weight) == (0, 0)


def test_consensus_counts_votes_where_each_haplotype_lies():
    votes = [hap(1, 1, 1, 1, 1), hap(0, 0, 0, 0, 0, startPosition=3)]
    result = getConsensusPython(None, votes, 8, threshold=1, tolerance=0)
    assert codes(result) == [1, 1, 1, 9, 9, 0, 0, 0]


def test_consensus_arguments_by_keyword_in_any_order(trio):
    result = getConsensusPython(tolerance=2, nLoci=3, haplotypes=[hap(1, 1, 0)] * 2, ind=trio["A"])
    assert codes(result) == [1, 1, 0]
    unbound = getConsensusPython(PyIndividual(), [hap(1, 1, 0)] * 2, 3)
    assert codes(unbound) == [1, 1, 0]


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((None, (hap(1),), 1), {}, TypeError, "haplotypes.*expected list, got tuple"),
        ((None, None, 1), {}, TypeError, "haplotypes.*expected list, got NoneType"),
        ((None, [hap(1), 3], 1), {}, TypeError, r"haplotypes\[1\].*expected PyHaplotype, got int"),
        ((None, [hap(1), None], 1), {}, TypeError, r"haplotypes\[1\]"),
        ((None, [PyHaplotype()], 1), {}, ValueError, r"haplotypes\[0\]' is not bound"),
        (("A", [], 1), {}, TypeError, "ind.*expected PyIndividual, got str"),
        ((None, [], 1), {"override": PyGenotype([1])}, TypeError, "override"),
        ((None, [], 1), {"override": PyHaplotype()}, ValueError, "override"),
        ((None, [], -1), {}, ValueError, "nLoci.*negative"),
        ((None, [], 2**31), {}, OverflowError, "nLoci"),
        ((None, [], 1.0), {}, TypeError, "nLoci"),
        ((None, [], 1), {"threshold": "2"}, TypeError, "threshold"),
        ((None, [], 1, None, 2, 2, 0), {}, TypeError, "incompatible function arguments"),
    ],
)
def test_consensus_argument_errors(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        getConsensusPython(*args, **kwargs)


def test_consensus_with_a_short_override_converts_the_core_exception():
    expect_core_failure(
        lambda: getConsensusPython(None, [hap(1, 1, 1)] * 2, 3, override=hap(9, 9)), "index given is out of range"
    )


def test_consensus_outlives_its_inputs(write):
    pedigree = PyPedigree(write("p.txt", TRIO))
    votes = [hap(0, 1), hap(0, 1)]
    result = getConsensusPython(pedigree["C"], votes, 2)
    del pedigree, votes
    gc.collect()
    assert codes(result) == [0, 1]


# Haplotypes shorter than the genotype (an id-only phase line gives none at all) are
# filled as long as no homozygous locus lies at or past their end; otherwise none is.
@pytest.mark.parametrize(
    "phase, genotype, after",
    [
        ("A 9 9\nA 9 9 9 9\n", "A 2 1 1 9\n", [[1, 9], [1, 9, 9, 9]]),
        ("A\nA 9 9 9\n", "A 1 9 1\n", [[], [9, 9, 9]]),
        ("A 9 9\nA 9 9 9\n", "A 0 1 2\n", None),
        ("A\nA 9 9 9\n", "A 1 0 1\n", None),
    ],
    ids=["within-both", "id-only-line-nothing-homozygous", "past-the-shorter", "past-the-empty"],
)
def test_homozygous_fill_in_of_short_haplotypes(write, phase, genotype, after):
    pedigree = PyPedigree(write("p.txt", "A 0 0\n"))
    pedigree.addPhaseInfoFromFile(write("phase.txt", phase))
    pedigree.addGenotypesFromFile(write("g.txt", genotype))
    individual = pedigree["A"]
    before = [codes(h) for h in individual.haplotypes]
    if after is None:
        expect_core_failure(individual.indivHomoFillIn, "index given is out of range")
        after = before
    else:
        individual.indivHomoFillIn()
    assert [codes(h) for h in individual.haplotypes] == after
