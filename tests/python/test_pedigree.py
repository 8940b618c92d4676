"""PyPedigree: loading, generation order, lookup, iteration and reading genotypes."""

import copy
import gc
import inspect
import pickle

import pytest

from quillmarpython.herdbook import PyIndividual, PyPedigree
from conftest import TRIO, codes


def ids(wrappers):
    return [w.getId() for w in wrappers]


def test_trio_layout(trio):
    assert list(trio.individuals) == ["0", "A", "B", "C"]
    assert ids(trio.founders) == ["0", "A", "B"]
    assert trio.getFounders() is trio.founders
    a, b, c, unknown = trio["A"], trio["B"], trio["C"], trio["0"]
    assert (c.sire, c.dam) == (a, b)
    assert a.offsprings == [c] and b.offsprings == [c] and c.offsprings == []
    assert a.sire is unknown and a.dam is unknown
    assert unknown.sire is unknown and unknown.dam is unknown


def test_placeholder_parents_come_after_the_file_founders(write):
    pedigree = PyPedigree(write("p.txt", "X 0 0\nC S D\nE C X\n"))
    assert list(pedigree.individuals) == ["0", "X", "S", "D", "C", "E"]
    assert ids(pedigree.founders) == ["0", "X", "S", "D"]
    assert pedigree["S"].offsprings == [pedigree["C"]]


def test_iteration_is_a_generator_in_generation_order(trio):
    assert inspect.isgenerator(iter(trio))
    assert ids(trio) == ["0", "A", "B", "C"]
    assert PyPedigree.__iter__.__doc__ == "Iterates through individuals and yields individual items "
    assert "A" not in trio and trio["A"] in trio
    trio.individuals = None
    with pytest.raises(AttributeError):
        list(trio)


@pytest.fixture
def numbered(write):
    return PyPedigree(write("n.txt", "12 0 0\n13 0 0\n14 12 13\n"))


class Spelled:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class BadStr:
    def __init__(self, error):
        self.error = error

    def __str__(self):
        raise self.error


def test_lookup_by_str_and_by_list(trio):
    assert trio["C"].getId() == "C"
    assert ids(trio[["A", "C"]]) == ["A", "C"]
    nested = trio[["A", ["B", "C"]]]
    assert nested[0].getId() == "A" and ids(nested[1]) == ["B", "C"]
    assert trio[[]] == []


@pytest.mark.parametrize(
    "key, expected",
    [(12, "12"), (Spelled("13"), "13"), (True, None), (12.0, None), (None, None), ((12,), None)],
)
def test_other_keys_are_looked_up_by_their_str(numbered, key, expected):
    if expected is None:
        with pytest.raises(KeyError) as raised:
            numbered[key]
        assert raised.value.args == (str(key),)
    else:
        assert numbered[key].getId() == expected


def test_lookup_errors(trio):
    with pytest.raises(KeyError) as raised:
        trio["Z"]
    assert raised.value.args == ("Z",)
    with pytest.raises(KeyError):
        trio[["A", "Z"]]
    with pytest.raises(TypeError, match=r"^Wrong type given for getter:<class '.*BadStr'>$"):
        trio[BadStr(ValueError("no"))]
    with pytest.raises(ZeroDivisionError):
        trio[BadStr(ZeroDivisionError())]
    with pytest.raises(TypeError, match="slices"):
        trio[0:2]
    with pytest.raises(TypeError):
        len(trio)


def test_lookup_without_individuals_raises_type_error(trio):
    trio.individuals = None
    for key in ("A", 1):
        with pytest.raises(TypeError):
            trio[key]


@pytest.mark.parametrize(
    "name, good, bad",
    [
        ("individuals", {}, [[], {}.items(), type("D", (dict,), {})()]),
        ("founders", [], [(), {}, type("L", (list,), {})()]),
    ],
)
def test_typed_attributes(trio, name, good, bad):
    kept = getattr(trio, name)
    for value in bad:
        with pytest.raises(TypeError, match=rf"^{name} must be (dict|list) or None, not "):
            setattr(trio, name, value)
        assert getattr(trio, name) is kept
    setattr(trio, name, good)
    assert getattr(trio, name) is good
    delattr(trio, name)
    assert getattr(trio, name) is None


class EncodesTo:
    def __init__(self, value):
        self.value = value

    def encode(self, encoding):
        assert encoding == "utf-8"
        return self.value


def test_path_is_anything_that_encodes_to_bytes(write):
    path = write("p.txt", TRIO)
    assert list(PyPedigree(path=EncodesTo(bytearray(path.encode())))) != []
    with pytest.raises(AttributeError):
        PyPedigree(path.encode())
    with pytest.raises(TypeError, match="bytes or bytearray, not str"):
        PyPedigree(EncodesTo(path))
    with pytest.raises(ValueError, match="null"):
        PyPedigree(path + "\0x")


@pytest.mark.parametrize(
    "content, message",
    [
        ("A 0 0\nB 0\n", r"p\.txt.*line 2"),
        ("A 0 0\nA 0 0\n", r"p\.txt.*line 2"),
        ("A 0 0\n0 A A\n", r"p\.txt.*line 2"),
        ("A 0 0\nB\t0 0\n", r"p\.txt.*line 2"),
    ],
    ids=["short-line", "duplicate-id", "zero-id", "tab"],
)
def test_malformed_pedigree_file_raises_value_error_naming_file_and_line(write, content, message):
    with pytest.raises(ValueError, match=message):
        PyPedigree(write("p.txt", content))


def test_unreadable_pedigree_files_raise_os_errors(tmp_path):
    missing = str(tmp_path / "missing.txt")
    with pytest.raises(FileNotFoundError) as raised:
        PyPedigree(missing)
    assert raised.value.filename == missing and missing in str(raised.value)
    with pytest.raises(IsADirectoryError):
        PyPedigree(str(tmp_path))


def test_ancestry_loop_fails_naming_the_loop(write):
    content = "Z 0 0\nX Y Z\nY W 0\nW X 0\nK X Z\n"
    with pytest.raises(KeyError) as raised:
        PyPedigree(write("p.txt", content))
    message = raised.value.args[0]
    assert "loops back on itself" in message
    assert all(f"{child} has parent {parent}" in message for child, parent in [("X", "Y"), ("Y", "W"), ("W", "X")])
    assert message.endswith("4 individual(s) cannot be placed in the generation order: K W X Y")


def test_fix_relationship_pointers_again_is_harmless(trio):
    trio._fixRelationshipPointers()
    assert trio["C"].sire is trio["A"] and trio["A"].offsprings == [trio["C"]]


@pytest.mark.parametrize(
    "change, error, message",
    [
        (lambda d: d.__setitem__("B", "not a wrapper"), TypeError, r"individuals\['B'\] must be a PyIndividual"),
        (lambda d: d.__setitem__("B", PyIndividual()), TypeError, "unbound PyIndividual"),
        (lambda d: d.pop("A"), KeyError, "A"),
    ],
    ids=["not-a-wrapper", "unbound", "missing-parent"],
)
def test_fix_relationship_pointers_fails_without_changing_links(trio, change, error, message):
    child = trio["C"]
    child.sire = child.dam = child.offsprings = None
    change(trio.individuals)
    with pytest.raises(error, match=message):
        trio._fixRelationshipPointers()
    assert (child.sire, child.dam, child.offsprings) == (None, None, None)
    trio.individuals = None
    with pytest.raises(TypeError):
        trio._fixRelationshipPointers()


def test_add_genotypes_refreshes_every_wrapper(trio, write):
    result = trio.addGenotypesFromFile(write("g.txt", "A 0 1 2\nC 2 2 9\n"))
    assert result is None
    assert codes(trio["A"].genotype) == [0, 1, 2] and codes(trio["C"].genotype) == [2, 2, 9]
    assert not trio["B"].genotype and trio["B"].haplotypes == []
    assert (trio["C"].id, trio["C"].sireId, trio["C"].damId) == ("C", "A", "B")


class Truth:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


@pytest.mark.parametrize("initAll", [True, Truth(True), 1])
def test_init_all_gives_everyone_a_genotype_and_two_haplotypes(trio, write, initAll):
    trio.addGenotypesFromFile(file=write("g.txt", "A 0 1 2\n"), initAll=initAll)
    for individual in trio:
        assert individual.getGenotypeSize() == 3
        assert [codes(h) for h in individual.haplotypes] == [[9, 9, 9], [9, 9, 9]]


@pytest.mark.parametrize("file, given", [(b"g.txt", "bytes"), (None, "NoneType")])
def test_genotype_file_must_be_a_str(trio, file, given):
    with pytest.raises(TypeError, match=rf"expected str, got {given}"):
        trio.addGenotypesFromFile(file)


def test_path_like_genotype_file_is_rejected(trio, tmp_path):
    with pytest.raises(TypeError, match=r"expected str, got .*PosixPath"):
        trio.addGenotypesFromFile(tmp_path / "g.txt")


def assert_untouched(pedigree):
    for individual in pedigree:
        assert individual.getGenotypeSize() == 0
        assert individual.id is None


@pytest.mark.parametrize(
    "content, error, message",
    [
        (None, FileNotFoundError, "missing.txt"),
        ("A 0 1\nC 0 x\n", ValueError, r"g\.txt.*line 2"),
        ("A 0 1\nC\t0 1\n", ValueError, r"g\.txt.*line 2"),
    ],
    ids=["missing-file", "bad-code", "tab"],
)
def test_failed_genotype_read_leaves_the_pedigree_unchanged(trio, write, tmp_path, content, error, message):
    path = str(tmp_path / "missing.txt") if content is None else write("g.txt", content)
    with pytest.raises(error, match=message):
        trio.addGenotypesFromFile(path, True)
    assert_untouched(trio)


def test_bad_individuals_values_are_named_before_reading(trio, write):
    path = write("g.txt", "A 0 1\n")
    a = trio["A"]
    trio.individuals["B"] = 7
    with pytest.raises(TypeError, match=r"individuals\['B'\]"):
        trio.addGenotypesFromFile(path)
    trio.individuals["B"] = PyIndividual()
    with pytest.raises(TypeError, match=r"individuals\['B'\].*unbound"):
        trio.addGenotypesFromFile(path)
    del trio.individuals["B"]
    trio["A"].haplotypes = None
    with pytest.raises(TypeError, match=r"individuals\['A'\]\.haplotypes"):
        trio.addGenotypesFromFile(path)
    trio.individuals = None
    with pytest.raises(AttributeError):
        trio.addGenotypesFromFile(path)
    assert a.getGenotypeSize() == 0


def test_wrappers_outlive_the_pedigree(write):
    pedigree = PyPedigree(write("p.txt", TRIO))
    pedigree.addGenotypesFromFile(write("g.txt", "C 0 1\n"))
    child = pedigree["C"]
    genotype = child.getGenotype()
    del pedigree
    gc.collect()
    assert str(child) == "C A  B\n"
    assert child.sire.getId() == "A" and child.dam.offsprings[0] is child
    assert codes(genotype) == [0, 1]


@pytest.mark.parametrize("attempt", [pickle.dumps, copy.copy])
def test_pedigree_cannot_be_pickled(trio, attempt):
    with pytest.raises(TypeError, match="cannot pickle"):
        attempt(trio)


def test_non_utf8_identifier_names_the_file_and_animal_line(write):
    path = write("ped.txt", b"A 0 0\n\nB\xff 0 0\n")
    with pytest.raises(UnicodeDecodeError) as caught:
        PyPedigree(path)
    assert caught.value.__notes__ == [f"in pedigree file {path}: the identifier on animal line 2 is not valid UTF-8"]
