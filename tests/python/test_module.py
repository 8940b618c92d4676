"""The herdbook module frame: what importing it sets up, and what it needs of its siblings."""

import ctypes
import subprocess
import sys

import numpy
import pytest

from quillmarpython import allelic, herdbook, phasebank, phased
from quillmarpython.herdbook import PyIndividual, PyPedigree

BLOCKED_IMPORT = """
import importlib.abc, sys
class Block(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name == {blocked!r}:
            raise ModuleNotFoundError(name)
sys.meta_path.insert(0, Block())
try:
    import quillmarpython.herdbook
except ImportError as error:
    print(type(error).__name__, "quillmarpython.herdbook" in sys.modules)
"""


@pytest.mark.parametrize(
    "blocked", ["quillmarpython.allelic", "quillmarpython.phased", "quillmarpython.phasebank", "numpy"]
)
def test_import_fails_without_a_sibling_module_or_numpy(blocked):
    script = BLOCKED_IMPORT.format(blocked=blocked)
    result = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True, check=True)
    assert result.stdout.split() == ["ImportError", "False"]


def test_module_names():
    assert herdbook.np is numpy
    assert {"PyIndividual", "PyPedigree", "getConsensusPython", "np"} <= set(dir(herdbook))
    assert herdbook.__name__ == "quillmarpython.herdbook"
    assert PyPedigree.__module__ == PyIndividual.__module__ == "quillmarpython.herdbook"
    assert PyPedigree.compareToTrueFile.__qualname__ == "PyPedigree.compareToTrueFile"


def test_wrappers_made_by_herdbook_are_the_sibling_types(genotyped_trio):
    individual = genotyped_trio["A"]
    assert type(individual.getGenotype()) is allelic.PyGenotype
    assert type(individual.getHaplotype(0)) is phased.PyHaplotype
    library = phasebank.PyPhasebank([(individual.getHaplotype(0), 1)])
    assert type(library[0]) is phased.PyHaplotype


def test_c_level_methods_are_not_visible_from_python():
    for name in ("setPointer", "setGenotype", "pointer"):
        assert not hasattr(PyIndividual, name)
        assert not hasattr(allelic.PyGenotype, name)


def test_sequence_item_protocol_looks_up_the_integer_as_an_id(write):
    pedigree = PyPedigree(write("n.txt", "12 0 0\n"))
    get_item = ctypes.pythonapi.PySequence_GetItem
    get_item.restype = ctypes.py_object
    get_item.argtypes = [ctypes.py_object, ctypes.c_ssize_t]
    assert get_item(pedigree, 12) is pedigree[12]
