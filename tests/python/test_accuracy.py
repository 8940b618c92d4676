"""compareToTrueFile and compareToTrueFilePhase: yield and accuracy against true files."""

import copy
import sys

import numpy as np
import pytest

from quillmarpython import _herdbook, herdbook
from quillmarpython.allelic import PyGenotype
from quillmarpython.herdbook import PyPedigree
from quillmarpython.phased import PyHaplotype
from conftest import TRIO, codes, hap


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
        ("A 0 1 2 2\r\nC 1 2 0 2 \t\r\n", None, (6 / 8, 1 - 1 / 6)),
        ("B 0 1 2 2\nA 2 1 0 0\n", ["A"], (3 / 4, 1 - 2 / 3)),
        ("\ufeffA 0 1 2 2\nC 1 2 0 2\n", None, (6 / 8, 1 - 1 / 6)),  # a UTF-8 byte-order mark is dropped
    ],
    ids=["all", "ids", "unknown-id", "ids-str", "crlf", "codes-differ", "utf8-mark"],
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
        ("C 1 2 0 2\nA 0 1 2 2\nC 1 2 0 2\n", ValueError, r"true\.txt, line 3: individual 'C' is already on line 1"),
        ("A 0 1  2 2\n", ValueError, r"true\.txt, line 1: "),
        ("A 0 1 2 5\n", ValueError, r"true\.txt, line 1: locus 3: 5 is not a genotype code"),
        ("A 0 1 2\n", ValueError, r"true\.txt, line 1: 3 codes for individual 'A', whose genotype has 4 loci"),
        ("Z 0 1 2 2\n", ZeroDivisionError, r"no locus compared.*true\.txt"),
        ("B 0 1 2 2\n", ZeroDivisionError, r"all 4 loci compared against .*true\.txt are missing"),
        (b"A 0 1 2 2\nC\xff 1 2 0 2\n", ValueError, r"true\.txt, line 2: byte 0xff is not \S+ text"),
        ("A 0 1 2 2\n".encode("utf-16"), ValueError, r"true\.txt, line 1: looks like UTF-16; save the file as UTF-8"),
        ("A 0 1 2 2\n".encode("utf-16-le"), ValueError, r"true\.txt, line 1: looks like UTF-16"),
        (b"A 0 1 2 2\nC 1 2 0\x002\n", ValueError, r"true\.txt, line 2: NUL byte in the line"),
    ],
    ids=["bad-code-elsewhere", "repeated-line", "double-space", "not-a-code", "length", "nothing-compared",
         "all-missing", "not-utf8", "utf16", "utf16-without-mark", "nul-byte"],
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


# --- the native reader of true files against Python's readlines, strip and split ---

class LoggingIds:
    """A user container of ids that records every membership test made on it."""

    def __init__(self, *members):
        self.members = set(members)
        self.asked = []

    def __contains__(self, identifier):
        self.asked.append(identifier)
        return identifier in self.members


def _outcome(pedigree, method, path, ids, native, monkeypatch):
    """What a caller sees: the result or the exception, and the membership tests made on ids."""
    monkeypatch.setattr(_herdbook, "_nativeReading", native)
    ids = copy.deepcopy(ids)
    try:
        seen = ("returned", getattr(pedigree, method)(path, ids))
    except Exception as error:  # noqa: BLE001 - the exception is what is compared
        seen = ("raised", type(error), str(error))
    return seen, getattr(ids, "asked", None)


GENOTYPE_FILES = [
    ("clean", b"A 0 1 2 2\nC 1 2 0 2\n"),
    ("crlf", b"A 0 1 2 2\r\nC 1 2 0 2\r\n"),
    ("cr-line-ends", b"A 0 1 2 2\rC 1 2 0 2\r"),
    ("cr-inside-a-line", b"A 0 1 2 2\rC 1 2 0 2\n"),
    ("cr-cr-lf", b"A 0 1 2 2\r\r\nC 1 2 0 2\n"),
    ("no-final-line-feed", b"A 0 1 2 2\nC 1 2 0 2"),
    ("white-space-around", b"  A 0 1 2 2\t\x0b\x0c\x1c\x1f \nC 1 2 0 2 \n"),
    ("blank-lines", b"\n\nA 0 1 2 2\n   \nC 1 2 0 2\n"),
    ("empty-file", b""),
    ("tab-inside", b"A 0\t1 2 2\n"),
    ("two-digit-code", b"A 00 1 2 2\n"),
    ("signed-code", b"A +0 1 2 2\n"),
    ("bad-code", b"A 0 1 2 2\nC 1 x 0 2\n"),
    ("not-a-code", b"A 0 1 5 2\n"),
    ("phase-code-three", b"A 0 1 3 2\n"),
    ("double-space", b"A 0 1  2 2\n"),
    ("nul-byte", b"A 0 1 2 2\x00\n"),
    ("id-only", b"A\n"),
    ("length", b"A 0 1 2 2 0\n"),
    ("all-missing", b"B 0 1 2 2\n"),
    ("nothing-compared", b"Z 0 1 2 2\n"),
    ("utf8-id", "\u00c4 0 1 2 2\nA 0 1 2 2\n".encode()),
    ("not-utf8", b"A 0 1 2 2\nZ\xff 0 1 2 2\n"),
    ("unicode-space", "A 0 1 2 2\u00a0\n".encode()),
]

IDS = [
    ("none", None),
    ("list", ["C", "A", "Z"]),
    ("str", "AC"),
    ("user-container", LoggingIds("A", "C", "B")),
]


@pytest.mark.parametrize("content", [c for _, c in GENOTYPE_FILES], ids=[n for n, _ in GENOTYPE_FILES])
@pytest.mark.parametrize("ids", [i for _, i in IDS], ids=[n for n, _ in IDS])
def test_native_genotype_reading_matches_python(pedigree, write, monkeypatch, content, ids):
    path = write("true.txt", content)
    python = _outcome(pedigree, "compareToTrueFile", path, ids, False, monkeypatch)
    native = _outcome(pedigree, "compareToTrueFile", path, ids, True, monkeypatch)
    assert native == python


PHASE_FILES = [
    ("clean", PHASE.encode()),
    ("crlf", PHASE.replace("\n", "\r\n").encode()),
    ("cr-line-ends", PHASE.replace("\n", "\r").encode()),
    ("white-space-around", b" A 0 1 1 0\t\nA 0 0 1 1 \x0c\nC 1 0 0 1\nC 0 0 1 1\n"),
    ("genotype-code", b"A 0 1 1 0\nA 0 2 1 1\n"),
    ("bad-code-elsewhere", b"Z 0 x\n" + PHASE.encode()),
    ("double-space", b"A 0 1  1 0\nA 0 0 1 1\n"),
    ("two-digit-code", b"A 0 1 1 00\nA 0 0 1 1\n"),
    ("length", b"A 0 1 1 0\nA 0 1 1\n"),
    ("single-line", b"A 0 1 1 0\n"),
    ("all-missing", b"B 0 1 1 0\nB 0 0 1 1\n"),
    ("not-utf8", PHASE.encode() + b"\xfe 0\n"),
]


@pytest.mark.parametrize("content", [c for _, c in PHASE_FILES], ids=[n for n, _ in PHASE_FILES])
@pytest.mark.parametrize("ids", [i for _, i in IDS], ids=[n for n, _ in IDS])
def test_native_phase_reading_matches_python(pedigree, write, monkeypatch, content, ids):
    path = write("phase.txt", content)
    python = _outcome(pedigree, "compareToTrueFilePhase", path, ids, False, monkeypatch)
    native = _outcome(pedigree, "compareToTrueFilePhase", path, ids, True, monkeypatch)
    assert native == python


@pytest.mark.parametrize("method", ["compareToTrueFile", "compareToTrueFilePhase"])
def test_native_reading_of_an_individual_without_data_matches_python(trio, write, monkeypatch, method):
    path = write("true.txt", "Z 1\nC 1 0\nC 0 1\n")
    python = _outcome(trio, method, path, None, False, monkeypatch)
    assert python[0][0] == "raised"
    assert _outcome(trio, method, path, None, True, monkeypatch) == python


def _random_codes(rng, loci, alphabet):
    return rng.choice(alphabet, size=loci).tolist()


@pytest.fixture
def long_pedigree(write):
    """The trio with 70-locus genotypes and haplotypes, so lines cross the 16-code and 64-locus steps."""
    rng = np.random.default_rng(7)
    lines = "".join(f"{i} {' '.join(map(str, _random_codes(rng, 70, [0, 1, 2, 9])))}\n" for i in "AC")
    pedigree = PyPedigree(write("trio.txt", TRIO))
    pedigree.addGenotypesFromFile(write("genotypes.txt", lines), initAll=True)
    for i in "AC":
        for k in (0, 1):
            pedigree.individuals[i].setHaplotype(k, hap(*_random_codes(rng, 70, [0, 1, 9])))
    return pedigree


def _true_line(identifier, values, edit=None):
    """The line of `values`; `edit` (at, text) replaces character `at` of the codes (code k is at 2k)."""
    text = " ".join(map(str, values))
    if edit is not None:
        at, replacement = edit
        text = text[:at] + replacement + text[at + 1 :]
    return f"{identifier} {text}\n"


@pytest.mark.parametrize(
    "method, alphabet, edit",
    [
        ("compareToTrueFile", [0, 1, 2, 9], None),
        ("compareToTrueFile", [0, 1, 2, 9], (80, "5")),
        ("compareToTrueFile", [0, 1, 2, 9], (35, "  ")),
        ("compareToTrueFile", [0, 1, 2, 9], (41, "\t")),
        ("compareToTrueFile", [0, 1, 2, 9], (126, "02")),
        ("compareToTrueFilePhase", [0, 1, 9], None),
        ("compareToTrueFilePhase", [0, 1, 9], (66, "2")),
        ("compareToTrueFilePhase", [0, 1, 9], (41, "\t")),
        ("compareToTrueFilePhase", [0, 1, 9], (138, "1\t0")),
    ],
    ids=["clean", "bad-code", "double-space", "tab-separator", "two-digits",
         "phase-clean", "phase-bad-code", "phase-tab-separator", "phase-tab-in-last-field"],
)
def test_native_reading_of_long_lines_matches_python(long_pedigree, write, monkeypatch, method, alphabet, edit):
    rng = np.random.default_rng(11)
    lines = [_true_line(i, _random_codes(rng, 70, alphabet)) for i in "ACAC"]
    lines[1] = _true_line("C", _random_codes(rng, 70, alphabet), edit)
    path = write("true.txt", "".join(lines))
    python = _outcome(long_pedigree, method, path, None, False, monkeypatch)
    assert _outcome(long_pedigree, method, path, None, True, monkeypatch) == python


@pytest.mark.parametrize("loci", [1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 129])
@pytest.mark.parametrize("phase, alphabet", [(False, [0, 1, 2, 9]), (True, [0, 1, 9])], ids=["genotype", "phase"])
def test_native_records_hold_the_codes_of_each_line(write, loci, phase, alphabet):
    rng = np.random.default_rng(loci)
    rows = [_random_codes(rng, loci, alphabet) for _ in range(3)]
    path = write("true.txt", "".join(_true_line(f"id{k}", row) for k, row in enumerate(rows)))
    records = list(herdbook._openTrueFile(path.encode(), phase))
    assert [identifier for identifier, _ in records] == ["id0", "id1", "id2"]
    assert [codes(truth) for _, truth in records] == rows
    assert all(type(truth) is (PyHaplotype if phase else PyGenotype) for _, truth in records)


@pytest.mark.parametrize(
    "content, expected",
    [
        (b"A 0 1  9\n", [("A", ["0", "1", "", "9"])]),
        (b"A 0 x 9\n", [("A", ["0", "x", "9"])]),
        (b"A\n\n", [("A", []), ("", [])]),
        (b"A 0\rB 1\r\r\n", [("A", [0]), ("B", [1]), ("", [])]),
    ],
    ids=["double-space", "not-a-code", "no-codes", "carriage-returns"],
)
def test_native_records_leave_unusual_code_fields_to_python(write, content, expected):
    records = list(herdbook._openTrueFile(write("true.txt", content).encode(), False))
    assert [(i, truth if type(truth) is list else codes(truth)) for i, truth in records] == expected


def test_native_reader_declines_what_python_reads_otherwise(write, tmp_path):
    for content in [b"A 0 1\n\xc3\x84 0 1\n", b"A 0 1\n\xff\n"]:
        assert herdbook._openTrueFile(write("true.txt", content).encode(), False) is None
    assert herdbook._openTrueFile(str(tmp_path).encode(), False) is None
    assert herdbook._openTrueFile(str(tmp_path / "missing.txt").encode(), False) is None
    assert herdbook._openTrueFile(write("t.txt", "A 0\n").encode() + b"\0", False) is None


@pytest.mark.parametrize("method, content", [("compareToTrueFile", "A 0 1 2 2\n"), ("compareToTrueFilePhase", PHASE)])
def test_ascii_files_are_read_natively(pedigree, write, monkeypatch, method, content):
    def no_readlines(file):
        raise AssertionError(f"{file} was read with readlines")

    monkeypatch.setattr(_herdbook, "_readLines", no_readlines)
    getattr(pedigree, method)(write("true.txt", content))


def test_files_are_left_to_python_when_open_would_not_read_ascii_as_is(pedigree, write, monkeypatch):
    if sys.flags.utf8_mode:
        pytest.skip("open() reads UTF-8 whatever the locale")
    read = []
    monkeypatch.setattr(_herdbook.locale, "getencoding", lambda: "cp500")
    monkeypatch.setattr(_herdbook, "_readLines", lambda file: read.append(file) or ["A 0 1 2 2\n"])
    assert pedigree.compareToTrueFile(write("true.txt", "A 0 1 2 2\n")) == (0.75, 1.0)
    assert len(read) == 1
