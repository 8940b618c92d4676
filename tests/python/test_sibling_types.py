"""PyGenotype, PyHaplotype and PyPhasebank: construction, counting and their use by herdbook."""

import copy
import pickle

import numpy as np
import pytest

from quillmarpython.allelic import PyGenotype
from quillmarpython.phasebank import PyPhasebank
from quillmarpython.phased import PyHaplotype
from conftest import codes, hap


@pytest.mark.parametrize(
    "source",
    [
        np.array([0, 1, 2, 9]),
        np.array([0, 1, 2, 9], dtype=np.int8),
        np.array([0, 1, 2, 9], dtype=np.uint16),
        np.array([0, 7, 1, 7, 2, 7, 9])[::2],
        [0, 1, 2, 9],
        (0, 1, 2, 9),
        ["0", "1", "2", "9"],
        [np.int64(0), 1, "2", 9],
    ],
    ids=["int64", "int8", "uint16", "strided", "list", "tuple", "tokens", "mixed"],
)
def test_genotype_from_codes(source):
    genotype = PyGenotype(source)
    assert codes(genotype) == [0, 1, 2, 9]
    assert len(genotype) == 4
    assert genotype.toIntArray().dtype.kind == "i"


@pytest.mark.parametrize(
    "kind, source",
    [(PyGenotype, ["0", "1", "2", "9"]), (PyHaplotype, ["0", "1", "9"]), (PyHaplotype, np.array([1, 0, 9]))],
)
def test_both_types_read_tokens_and_arrays(kind, source):
    assert codes(kind(source)) == [int(code) for code in source]


@pytest.mark.parametrize(
    "kind, source, error, message",
    [
        (PyGenotype, np.array([0.0, 1.0]), TypeError, "integer array"),
        (PyGenotype, np.array([True, False]), TypeError, "integer array"),
        (PyGenotype, np.array([[0, 1], [1, 0]]), ValueError, "one-dimensional"),
        (PyGenotype, [0, 3], ValueError, "locus 1: 3 is not a genotype code"),
        (PyGenotype, [0, -1], ValueError, "locus 1"),
        (PyGenotype, [0, 1.0], TypeError, "locus 1: expected an int or a str code, got float"),
        (PyGenotype, "0129", TypeError, "sequence of genotype codes, got str"),
        (PyGenotype, None, TypeError, "got NoneType"),
        (PyGenotype, 5, TypeError, "got int"),
        (PyHaplotype, ["0", "2"], ValueError, "locus 1: '2' is not a haplotype code"),
        (PyHaplotype, ["0", ""], ValueError, "locus 1: '' is not a haplotype code"),
        (PyHaplotype, ["1", " 1"], ValueError, "locus 1"),
        (PyHaplotype, ["1", "x"], ValueError, "locus 1"),
        (PyHaplotype, ["99999999999999999999"], ValueError, "locus 0"),
        (PyHaplotype, [2**80], ValueError, "locus 0"),
        (PyHaplotype, [0, 2], ValueError, r"\(0, 1, 9\)"),
    ],
)
def test_bad_codes_are_rejected(kind, source, error, message):
    with pytest.raises(error, match=message):
        kind(source)


@pytest.mark.parametrize("kind", [PyGenotype, PyHaplotype])
def test_unbound_wrapper_is_false_and_refuses_work(kind):
    wrapper = kind()
    assert not wrapper
    assert repr(wrapper) == f"{kind.__name__}()"
    for call in (len, kind.countNotMissing, kind.toIntArray):
        with pytest.raises(RuntimeError, match="not bound"):
            call(wrapper)


@pytest.mark.parametrize("kind", [PyGenotype, PyHaplotype])
def test_bound_wrapper_is_true_even_when_empty(kind):
    empty = kind([])
    assert empty and len(empty) == 0


@pytest.mark.parametrize(
    "kind, mine, other, not_missing, differing",
    [
        (PyGenotype, [0, 1, 2, 9, 2], [0, 2, 0, 1, 9], 4, 2),
        (PyGenotype, [9, 9], [0, 1], 0, 0),
        (PyHaplotype, [0, 1, 9, 1], [1, 1, 0, 9], 3, 1),
    ],
)
def test_counting(kind, mine, other, not_missing, differing):
    assert kind(mine).countNotMissing() == not_missing
    assert kind(mine).countNotEqualExcludeMissing(kind(other)) == differing


@pytest.mark.parametrize(
    "kind, other, error, message",
    [
        (PyGenotype, PyGenotype([0, 1, 2]), ValueError, "different lengths"),
        (PyGenotype, PyHaplotype([0, 1]), TypeError, r"expected PyGenotype, got quillmarpython\.phased\.PyHaplotype"),
        (PyGenotype, None, TypeError, "got NoneType"),
        (PyGenotype, PyGenotype(), ValueError, "not bound"),
        (PyHaplotype, PyHaplotype([0]), ValueError, "different lengths"),
        (PyHaplotype, PyGenotype([0, 1]), TypeError, "expected PyHaplotype"),
    ],
)
def test_comparison_argument_errors(kind, other, error, message):
    with pytest.raises(error, match=message):
        kind([0, 1]).countNotEqualExcludeMissing(other)


def test_repr_shows_codes_and_abbreviates_long_vectors():
    assert repr(PyGenotype([0, 1, 2, 9])) == "PyGenotype([0, 1, 2, 9])"
    assert repr(hap(1, 0, startPosition=3, weight=2)) == "PyHaplotype([1, 0], startPosition=3, weight=2)"
    long = repr(PyGenotype([0] * 10 + [1] * 20 + [2] * 5))
    assert long == "PyGenotype([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ..., 2, 2, 2, 2, 2], length=35)"


def test_haplotype_position_and_weight():
    haplotype = PyHaplotype(["1", "9"], startPosition=7, weight=-3)
    assert (haplotype.startPosition, haplotype.weight) == (7, -3)
    with pytest.raises(ValueError, match="startPosition"):
        PyHaplotype([1], startPosition=-1)
    with pytest.raises(OverflowError):
        PyHaplotype([1], weight=2**40)


def test_phasebank_keeps_copies_with_their_own_weight_and_position():
    source = hap(0, 1, 9, startPosition=4)
    bank = PyPhasebank()
    bank.addHaplotype(source, 5)
    bank.addHaplotype(source, weight=1, startPosition=0)
    assert len(bank) == 2
    assert [(h.weight, h.startPosition, codes(h)) for h in bank] == [(5, 4, [0, 1, 9]), (1, 0, [0, 1, 9])]
    assert (source.weight, source.startPosition) == (0, 4)
    assert bank[-1].startPosition == 0
    with pytest.raises(IndexError):
        bank[2]


def test_phasebank_from_pairs():
    bank = PyPhasebank([(hap(0, 1), 2), (hap(1, 1), 3)])
    assert [(h.weight, codes(h)) for h in bank] == [(2, [0, 1]), (3, [1, 1])]
    assert repr(bank) == "PyPhasebank(<2 haplotypes>)"
    assert not PyPhasebank()


@pytest.mark.parametrize(
    "entries, error, message",
    [
        ([(hap(0), 1), hap(1)], TypeError, "entry 1 must be a"),
        ([(hap(0), 1), (None, 1)], TypeError, "haplotype"),
        ([(hap(0), 1), (PyHaplotype(), 1)], ValueError, "not bound"),
        ([(hap(0), "1")], TypeError, "weight"),
        (5, TypeError, "sequence"),
    ],
)
def test_phasebank_rejects_bad_entries_whole(entries, error, message):
    with pytest.raises(error, match=message):
        PyPhasebank(entries)


def test_phasebank_add_rejects_bad_arguments_without_adding():
    bank = PyPhasebank()
    for call in (
        lambda: bank.addHaplotype(None, 1),
        lambda: bank.addHaplotype(PyGenotype([0]), 1),
        lambda: bank.addHaplotype(hap(0), 1, startPosition=-2),
        lambda: bank.addHaplotype(hap(0), 1.5),
    ):
        with pytest.raises((TypeError, ValueError)):
            call()
    assert len(bank) == 0


@pytest.mark.parametrize("make", [lambda: PyGenotype([0]), PyGenotype, lambda: hap(1), PyPhasebank])
@pytest.mark.parametrize("attempt", [pickle.dumps, copy.deepcopy])
def test_wrappers_cannot_be_pickled(make, attempt):
    with pytest.raises(TypeError, match="cannot pickle"):
        attempt(make())


@pytest.mark.parametrize("kind", [PyGenotype, PyHaplotype, PyPhasebank])
def test_subclassable_without_instance_dict(kind):
    class Sub(kind):
        pass

    assert isinstance(Sub(), kind)
    with pytest.raises(AttributeError):
        kind().extra = 1
