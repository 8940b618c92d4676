"""Shared fixtures: small pedigree, genotype and true files written into tmp_path."""

import gc

import pytest

from quillmarpython.herdbook import PyPedigree
from quillmarpython.phased import PyHaplotype

TRIO = "A 0 0\nB 0 0\nC A B\n"


@pytest.fixture
def write(tmp_path):
    """write(name, text) -> path (str) of a new file in tmp_path; bytes are written as they are."""

    def write(name, content):
        path = tmp_path / name
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content)
        return str(path)

    return write


@pytest.fixture
def trio(write):
    """Pedigree A 0 0, B 0 0, C A B without genotypes."""
    return PyPedigree(write("trio.txt", TRIO))


@pytest.fixture
def genotyped_trio(write):
    """The trio after reading genotypes of A and C with initAll: every individual holds a
    genotype of 4 loci and two all-missing haplotypes."""
    pedigree = PyPedigree(write("trio.txt", TRIO))
    pedigree.addGenotypesFromFile(write("genotypes.txt", "A 0 1 2 9\nC 1 1 9 2\n"), initAll=True)
    return pedigree


def codes(wrapper):
    """The codes a PyGenotype or PyHaplotype holds, as a list."""
    return wrapper.toIntArray().tolist()


def hap(*alleles, **kwargs):
    return PyHaplotype(list(alleles), **kwargs)


def live(kind):
    """Number of live objects of `kind` the garbage collector knows of."""
    gc.collect()
    return sum(1 for obj in gc.get_objects() if type(obj) is kind)
