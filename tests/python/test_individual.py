"""PyIndividual: attributes, the methods that read the core individual, and binding."""

import copy
import pickle

import pytest

from quillmarpython.allelic import PyGenotype
from quillmarpython.herdbook import PyIndividual, PyPedigree
from quillmarpython.phasebank import PyPhasebank
from quillmarpython.phased import PyHaplotype
from conftest import codes, hap

OBJECT_ATTRIBUTES = ["genotype", "offsprings", "sire", "dam", "id", "sireId", "damId"]


class ListSub(list):
    pass


class StrSub(str):
    pass


class GenotypeSub(PyGenotype):
    pass


class IndividualSub(PyIndividual):
    pass


@pytest.mark.parametrize("arguments", [(), (1, "x"), ((), {"a": 1})])
def test_new_individual_is_unbound_with_an_empty_haplotype_list(arguments):
    individual = PyIndividual(*arguments)
    assert [getattr(individual, name) for name in OBJECT_ATTRIBUTES] == [None] * 7
    assert individual.haplotypes == []
    assert PyIndividual().haplotypes is not individual.haplotypes


ATTRIBUTE_CASES = [
    ("genotype", [PyGenotype(), GenotypeSub()], [PyHaplotype(), 1, "A"]),
    ("offsprings", [[], [PyIndividual()]], [ListSub(), (), {}]),
    ("sire", [PyIndividual(), IndividualSub()], ["A", PyGenotype()]),
    ("dam", [PyIndividual(), IndividualSub()], ["A", 0]),
    ("id", ["A", ""], [StrSub("A"), b"A", 1]),
    ("sireId", ["A"], [StrSub("A"), b"A"]),
    ("damId", ["A"], [StrSub("A"), b"A"]),
    ("haplotypes", [[], [hap(1)]], [ListSub(), (hap(1),)]),
]


@pytest.mark.parametrize("name, accepted, rejected", ATTRIBUTE_CASES, ids=[case[0] for case in ATTRIBUTE_CASES])
def test_typed_attributes(name, accepted, rejected):
    individual = PyIndividual()
    for value in accepted:
        setattr(individual, name, value)
        assert getattr(individual, name) is value
    kept = getattr(individual, name)
    for value in rejected:
        with pytest.raises(TypeError, match=rf"^{name} must be .* or None, not "):
            setattr(individual, name, value)
        assert getattr(individual, name) is kept
    delattr(individual, name)
    assert getattr(individual, name) is None
    setattr(individual, name, accepted[0])
    setattr(individual, name, None)
    assert getattr(individual, name) is None


def test_attribute_error_names_expected_and_given_type():
    with pytest.raises(TypeError, match=r"^offsprings must be list or None, not .*ListSub$"):
        PyIndividual().offsprings = ListSub()


def test_no_instance_dict_but_subclassable():
    with pytest.raises(AttributeError):
        PyIndividual().weight = 3
    sub = IndividualSub()
    sub.weight = 3
    assert sub.haplotypes == [] and sub.weight == 3


UNBOUND_CALLS = {
    "getGenotype": lambda i: i.getGenotype(),
    "getGenotypeSize": lambda i: i.getGenotypeSize(),
    "getHaplotype": lambda i: i.getHaplotype(0),
    "updatePointers": lambda i: i.updatePointers(),
    "isFounder": lambda i: i.isFounder(),
    "getId": lambda i: i.getId(),
    "getSireId": lambda i: i.getSireId(),
    "getDamId": lambda i: i.getDamId(),
    "indivHomoFillIn": lambda i: i.indivHomoFillIn(),
    "indivParentHomozygoticFillIn": lambda i: i.indivParentHomozygoticFillIn(),
    "makeIndividualGenotypeFromPhase": lambda i: i.makeIndividualGenotypeFromPhase(),
    "makeIndividualPhaseCompliment": lambda i: i.makeIndividualPhaseCompliment(),
    "fillInhaplotypeBasedOnHaplotypeLibraryIndiv": lambda i: i.fillInhaplotypeBasedOnHaplotypeLibraryIndiv(
        PyPhasebank(), 0
    ),
}


@pytest.mark.parametrize("call", UNBOUND_CALLS.values(), ids=UNBOUND_CALLS.keys())
def test_unbound_individual_raises_instead_of_reaching_the_core(call):
    individual = PyIndividual()
    with pytest.raises(RuntimeError, match="not bound to an individual"):
        call(individual)
    assert individual.genotype is None and individual.haplotypes == []


def test_unbound_individual_special_cases():
    individual = PyIndividual()
    with pytest.raises(NotImplementedError) as raised:
        individual.randomlyPhasedMidPoint()
    assert raised.value.args == ()
    with pytest.raises(TypeError):
        str(individual)
    individual.setHaplotype(0, hap(1))  # empty list: nothing to do, nothing needed of the core
    assert individual.haplotypes == []
    individual.haplotypes = [hap(0)]
    with pytest.raises(RuntimeError, match="not bound to an individual"):
        individual.setHaplotype(0, hap(1))
    genotype = PyGenotype([1])
    individual.genotype = genotype
    assert individual.getGenotype() is genotype


def test_identifiers_and_string_form(trio):
    child = trio["C"]
    assert (child.getId(), child.getSireId(), child.getDamId()) == ("C", "A", "B")
    assert (child.isFounder(), trio["A"].isFounder()) == (False, True)
    assert str(child) == "C A  B\n"
    assert (child.id, child.sireId, child.damId) == (None, None, None)


def test_get_genotype_is_lazy_and_kept(genotyped_trio, trio):
    individual = genotyped_trio["A"]
    individual.genotype = None
    first = individual.getGenotype()
    assert codes(first) == [0, 1, 2, 9]
    assert individual.getGenotype() is first
    individual.genotype = None
    assert individual.getGenotype() is not first
    without = trio["A"].getGenotype()
    assert type(without) is PyGenotype and not without


def test_genotype_size(genotyped_trio, trio):
    assert genotyped_trio["A"].getGenotypeSize() == 4
    assert trio["A"].getGenotypeSize() == 0


def test_get_haplotype_fills_an_empty_list_once(genotyped_trio):
    individual = genotyped_trio["C"]
    individual.haplotypes = []
    second = individual.getHaplotype(1)
    assert len(individual.haplotypes) == 2 and type(second) is PyHaplotype
    assert individual.getHaplotype(-1) is second
    with pytest.raises(IndexError):
        individual.getHaplotype(2)
    with pytest.raises(OverflowError):
        individual.getHaplotype(2**40)
    with pytest.raises(TypeError):
        individual.getHaplotype("0")
    individual.haplotypes = None
    with pytest.raises(TypeError, match="haplotypes is None"):
        individual.getHaplotype(0)


def test_no_core_haplotypes_leave_the_list_empty(trio):
    with pytest.raises(IndexError):
        trio["A"].getHaplotype(0)
    assert trio["A"].haplotypes == []


def test_set_haplotype_shares_with_the_core(genotyped_trio):
    individual = genotyped_trio["C"]
    replacement = hap(1, 0, 1, 0)
    individual.setHaplotype(pos=1, haplotype=replacement)
    assert individual.haplotypes[1] is replacement
    individual.haplotypes = []
    assert codes(individual.getHaplotype(1)) == [1, 0, 1, 0]
    individual.indivHomoFillIn()  # changes the core haplotype in place
    assert codes(replacement) == [1, 0, 1, 1]


def test_set_haplotype_beyond_the_list_changes_nothing(genotyped_trio):
    individual = genotyped_trio["C"]
    individual.haplotypes = []
    individual.setHaplotype(0, hap(1, 1, 1, 1))
    assert individual.haplotypes == []
    assert codes(individual.getHaplotype(0)) == [9, 9, 9, 9]


@pytest.mark.parametrize(
    "position, haplotype, error, message",
    [
        (-1, hap(1, 1, 1, 1), IndexError, "position -1"),
        (2, hap(1, 1, 1, 1), IndexError, "position 2 is outside the individual's 2 haplotypes"),
        (0, None, TypeError, "haplotype"),
        (0, PyGenotype([1]), TypeError, "expected PyHaplotype"),
        (0, PyHaplotype(), ValueError, "not bound"),
        ("0", hap(1), TypeError, "pos"),
    ],
)
def test_set_haplotype_errors_change_nothing(genotyped_trio, position, haplotype, error, message):
    individual = genotyped_trio["C"]
    spare = hap(0, 0, 0, 0)
    individual.haplotypes.append(spare)  # a third list element without a core haplotype
    before = list(individual.haplotypes)
    with pytest.raises(error, match=message):
        individual.setHaplotype(position, haplotype)
    assert individual.haplotypes == before
    assert [codes(h) for h in before[:2]] == [[9, 9, 9, 9]] * 2


def test_set_haplotype_needs_a_list(genotyped_trio):
    individual = genotyped_trio["C"]
    individual.haplotypes = None
    with pytest.raises(TypeError):
        individual.setHaplotype(0, hap(1))


def test_update_pointers_rebinds_to_the_current_core_objects(write):
    pedigree = PyPedigree(write("p.txt", "A 0 0\n"))
    individual = pedigree["A"]
    individual.updatePointers()
    assert type(individual.genotype) is PyGenotype and not individual.genotype
    assert individual.haplotypes == []
    assert (individual.id, individual.sireId, individual.damId) == ("A", "0", "0")
    pedigree.addGenotypesFromFile(write("g.txt", "A 2 0\n"))
    genotype = individual.genotype
    assert codes(genotype) == [2, 0]
    pedigree.addGenotypesFromFile(write("g2.txt", "A 0 1\n"))  # the reader makes a new core genotype
    assert individual.genotype is genotype and codes(genotype) == [0, 1]
    individual.indivHomoFillIn()
    assert individual.haplotypes == []
    individual.updatePointers()
    assert [codes(h) for h in individual.haplotypes] == [[0, 9], [0, 9]]


def test_update_pointers_keeps_existing_wrappers_and_extra_elements(genotyped_trio):
    individual = genotyped_trio["C"]
    first, second, extra = PyHaplotype(), PyHaplotype(), "extra"
    individual.haplotypes = [first, second, extra]
    individual.updatePointers()
    assert individual.haplotypes == [first, second, extra]
    assert codes(first) == [9, 9, 9, 9]


@pytest.mark.parametrize(
    "haplotypes, error, message",
    [
        ([PyHaplotype()], IndexError, "holds 1 wrappers, fewer than the individual's 2"),
        ([PyHaplotype(), None], TypeError, r"haplotypes\[1\]"),
        ([3, PyHaplotype()], TypeError, r"haplotypes\[0\]"),
        (None, TypeError, "haplotypes is None"),
    ],
)
def test_update_pointers_checks_the_list_before_changing_anything(genotyped_trio, haplotypes, error, message):
    individual = genotyped_trio["C"]
    individual.genotype = None
    individual.id = None
    individual.haplotypes = haplotypes
    with pytest.raises(error, match=message):
        individual.updatePointers()
    assert individual.genotype is None and individual.id is None
    assert not any(isinstance(h, PyHaplotype) and h for h in haplotypes or [])


def test_identifiers_are_utf8(write):
    pedigree = PyPedigree(write("p.txt", "Kälbchen 0 0\nÖchsle Kälbchen 0\n".encode()))
    calf = pedigree["Öchsle"]
    assert calf.getSireId() == "Kälbchen"
    assert str(calf) == "Öchsle Kälbchen  0\n"


def test_identifier_that_is_not_utf8_raises_unicode_error(write):
    with pytest.raises(UnicodeDecodeError):
        PyPedigree(write("p.txt", b"\xff\xfd 0 0\n"))


@pytest.mark.parametrize("attempt", [pickle.dumps, copy.copy, copy.deepcopy])
def test_individual_cannot_be_pickled(trio, attempt):
    for individual in (trio["C"], PyIndividual()):
        with pytest.raises(TypeError, match="cannot pickle"):
            attempt(individual)
