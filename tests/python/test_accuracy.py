"""compareToTrueFile and compareToTrueFilePhase: yield and accuracy against true files."""

import pytest

from quillmarpython.herdbook import PyPedigree
from conftest import TRIO, hap


@pytest.fixture
def pedigree(genotyped_trio):
    """Genotypes A 0 1 2 9, C 1 1 9 2 (B all missing); haplotypes set for A and C."""
    genotyped_trio["A"].setHaplotype(0, hap(0, 1, 1, 9))
    genotyped_trio["A"].setHaplotype(1, hap(0, 0, 1, 9))
    genotyped_trio["C"].setHaplotype(0, hap(1, 9, 9, 1))
    genotyped_trio["C"].setHaplotype(1, hap(0, 1, 9, 1))
    return genotyped_trio


@pytest.mark.parametrize(
    "true, ids, expected",
    [
        # A: 3 known, none wrong; C: 3 known, locus 1 wrong.
        ("A 0 1 2 2\nC 1 2 0 2\n", None, (6 / 8, 1 - 1 / 6)),
        ("A 0 1 2 2\nC 1 2 0 2\n", ["C"], (3 / 4, 1 - 1 / 3)),
        ("A 0 1 2 2\nC 1 2 0 2\nZ 0 0 0 0\n", ["A", "C", "Z"], (6 / 8, 1 - 1 / 6)),
        ("A 0 1 2 2\nC 1 2 0 2\n", "AC", (6 / 8, 1 - 1 / 6)),  # a str: membership by substring
        ("C 1 2 0 2\nC 1 2 0 2\n", None, (3 / 4, 1 - 2 / 6)),  # a repeated line counts twice
        ("A 0 1 2 2\r\nC 1 2 0 2 \t\r\n", None, (6 / 8, 1 - 1 / 6)),
        ("B 0 1 2 2\nA 2 1 0 0\n", ["A"], (3 / 4, 1 - 2 / 3)),
    ],
    ids=["all", "ids", "unknown-id", "ids-str", "repeated", "crlf", "codes-differ"],
)
def test_genotype_yield_and_accuracy(pedigree, write, true, ids, expected):
    result = pedigree.compareToTrueFile(write("true.txt", true), ids)
    assert type(result) is tuple and all(type(value) is float for value in result)
    assert result == pytest.approx(expected)


def test_genotype_comparison_docstring():
    assert PyPedigree.compareToTrueFile.__doc__ == (
        "Returns yield and accuracy of genotype information for pedigree compared to a specified true file"
    )


@pytest.mark.parametrize(
    "true, error, message",
    [
        ("A 0 1 2 2\nZ 0 x 0 0\n", ValueError, r"true\.txt, line 2: "),
        ("A 0 1  2 2\n", ValueError, r"true\.txt, line 1: "),
        ("A 0 1 2 5\n", ValueError, r"true\.txt, line 1: locus 3: 5 is not a genotype code"),
        ("A 0 1 2\n", ValueError, r"true\.txt, line 1: 3 codes for individual 'A', whose genotype has 4 loci"),
        ("Z 0 1 2 2\n", ZeroDivisionError, r"no locus compared.*true\.txt"),
        ("B 0 1 2 2\n", ZeroDivisionError, r"all 4 loci compared against .*true\.txt are missing"),
    ],
    ids=["bad-code-elsewhere", "double-space", "not-a-code", "length", "nothing-compared", "all-missing"],
)
def test_genotype_comparison_errors(pedigree, write, true, error, message):
    with pytest.raises(error, match=message):
        pedigree.compareToTrueFile(write("true.txt", true))


def test_individual_without_genotype_is_named(trio, write):
    with pytest.raises(ValueError, match=r"true\.txt, line 2: individual 'C' has no genotype"):
        trio.compareToTrueFile(write("true.txt", "Z 1\nC 1 2\n"))


@pytest.mark.parametrize("method", ["compareToTrueFile", "compareToTrueFilePhase"])
def test_file_argument(pedigree, tmp_path, method):
    compare = getattr(pedigree, method)
    for file, given in [(tmp_path / "t.txt", "PosixPath"), (b"t.txt", "bytes"), (None, "NoneType")]:
        with pytest.raises(TypeError, match=rf"expected str, got {given}"):
            compare(file)
    with pytest.raises(FileNotFoundError):
        compare(file=str(tmp_path / "missing.txt"), ids=None)


PHASE = "A 0 1 1 0\nA 0 0 1 1\nC 1 0 0 1\nC 0 0 1 1\n"


@pytest.mark.parametrize(
    "true, ids, expected",
    [
        # A: 6 known, 0 wrong; C: 5 known; straight pairing 1 wrong, crossed 3 wrong.
        (PHASE, None, (11 / 16, 1 - 1 / 11)),
        # The two true lines of C swapped: the crossed pairing now disagrees less.
        ("A 0 1 1 0\nA 0 0 1 1\nC 0 0 1 1\nC 1 0 0 1\n", None, (11 / 16, 1 - 1 / 11)),
        # Lines of one individual need not follow each other.
        ("A 0 1 1 0\nC 1 0 0 1\nA 0 0 1 1\nC 0 0 1 1\n", None, (11 / 16, 1 - 1 / 11)),
        # A single line for A: A is not compared.
        ("A 0 1 1 0\nC 1 0 0 1\nC 0 0 1 1\n", None, (5 / 8, 1 - 1 / 5)),
        # A third line for C waits for a fourth.
        (PHASE + "C 1 1 1 1\n", None, (11 / 16, 1 - 1 / 11)),
        (PHASE, ["A"], (6 / 8, 1.0)),
    ],
    ids=["pairs", "swapped", "interleaved", "single-line", "third-line", "ids"],
)
def test_phase_yield_and_accuracy(pedigree, write, true, ids, expected):
    result = pedigree.compareToTrueFilePhase(write("phase.txt", true), ids)
    assert result == pytest.approx(expected)


def test_phase_all_missing_gives_accuracy_minus_one(pedigree, write):
    assert pedigree.compareToTrueFilePhase(write("phase.txt", "B 0 1 1 0\nB 0 0 1 1\n")) == (0.0, -1)


@pytest.mark.parametrize(
    "true, error, message",
    [
        ("A 0 1 1 0\nA 0 2 1 1\n", ValueError, r"phase\.txt, line 2: locus 1: '2' is not a haplotype code"),
        ("Z 0 x\n", ValueError, r"phase\.txt, line 1"),
        ("A 0 1 1 0\nA 0 1 1\n", ValueError, r"phase\.txt, line 2: 3 codes for individual 'A', whose haplotype has 4"),
        ("A 0 1 1 0\n", ZeroDivisionError, "no locus compared"),
    ],
    ids=["bad-code", "bad-code-elsewhere", "length", "nothing-compared"],
)
def test_phase_comparison_errors(pedigree, write, true, error, message):
    with pytest.raises(error, match=message):
        pedigree.compareToTrueFilePhase(write("phase.txt", true))


def test_phase_comparison_of_an_individual_without_haplotypes(trio, write):
    with pytest.raises(IndexError, match=r"phase\.txt, line 2: individual 'C' holds fewer than two haplotypes"):
        trio.compareToTrueFilePhase(write("phase.txt", "C 0 1\nC 1 0\n"))


def test_comparisons_change_nothing(pedigree, write):
    before = {key: [h.toIntArray().tolist() for h in w.haplotypes] for key, w in pedigree.individuals.items()}
    pedigree.compareToTrueFilePhase(write("phase.txt", PHASE))
    pedigree.compareToTrueFile(write("true.txt", "A 0 1 2 2\n"))
    after = {key: [h.toIntArray().tolist() for h in w.haplotypes] for key, w in pedigree.individuals.items()}
    assert before == after
    assert list(pedigree.individuals) == ["0", "A", "B", "C"]


def test_ids_default_to_the_keys_of_individuals(write):
    pedigree = PyPedigree(write("p.txt", TRIO))
    pedigree.addGenotypesFromFile(write("g.txt", "A 0 1\nC 1 1\n"))
    del pedigree.individuals["C"]
    assert pedigree.compareToTrueFile(write("true.txt", "A 0 2\nC 1 1\n")) == (1.0, 0.5)
