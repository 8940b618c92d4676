"""What the three readers make of the files users actually produce.

One row per case: the reader, the file content (or a path that cannot be read), and
the exact outcome. A rejected file raises exactly the given exception type, whose
message names the file and the line where there is one, and a failed genotype or
phase read leaves every individual's genotype and haplotypes as they were. An
accepted file gives exactly the listed result.
"""

import os
import re
from dataclasses import dataclass

import pytest

from quillmarpython.herdbook import PyPedigree

TRIO = "A 0 0\nB 0 0\nC A B\n"

# Before a genotype or phase file is tried, every individual holds two 4-locus
# haplotypes and A and C hold genotypes, so that a half-applied read would show.
BASE_PHASE = "0 9 9 9 9\n0 9 9 9 9\nA 0 0 1 1\nA 1 1 0 0\nB 0 1 0 1\nB 1 0 1 0\nC 0 0 0 0\nC 1 1 1 1\n"
BASE_GENOTYPES = "A 1 1 1 1\nC 2 2 2 2\n"
BASE_HAPLOTYPES = {"0": ("9999", "9999"), "A": ("0011", "1100"), "B": ("0101", "1010"), "C": ("0000", "1111")}
BASE_GENOTYPE_CODES = {"0": None, "A": "1111", "B": None, "C": "2222"}

# Stand-ins for content: paths that cannot be read as a file.
DIRECTORY = "a directory"
MISSING_FOLDER = "a path in a missing folder"
UNREADABLE = "a file without read permission"


@dataclass(frozen=True)
class Fails:
    error: type  # the exact type raised
    line: int = None  # the line the message must name (None: the file as a whole)
    detail: str = ""  # a further part of the message


@dataclass(frozen=True)
class Reads:
    # pedigree: (id, sire, dam) of every wrapper in dict order;
    # genotypes: id -> genotype codes afterwards (haplotypes stay as they were);
    # phase: id -> the haplotypes appended (genotypes stay as they were).
    result: object


def pedigree(name, content, expected, *marks):
    return pytest.param("pedigree", content, expected, id=f"pedigree-{name}", marks=marks)


def genotypes(name, content, expected, *marks):
    return pytest.param("genotypes", content, expected, id=f"genotypes-{name}", marks=marks)


def phase(name, content, expected, *marks):
    return pytest.param("phase", content, expected, id=f"phase-{name}", marks=marks)


def genotypes_after(zero, a, b, c):
    return Reads({"0": zero, "A": a, "B": b, "C": c})


TRIO_READ = Reads([("0", "0", "0"), ("A", "0", "0"), ("B", "0", "0"), ("C", "A", "B")])
TAB = Fails(ValueError, 2, "not tabs")
A_AND_B_READ = genotypes_after("999", "012", "111", "2222")
NOT_FOUND = Fails(FileNotFoundError)
IS_DIRECTORY = Fails(IsADirectoryError)
NO_PERMISSION = Fails(PermissionError)
UTF16 = Fails(ValueError, 1, "looks like UTF-16; save the file as UTF-8 or ASCII")
CASES = [
    # --- pedigree files -------------------------------------------------------------------
    pedigree("tabs", "A 0 0\nB\t0\t0\n", TAB),
    pedigree("crlf", "A 0 0\r\nB 0 0\r\nC A B\r\n", TRIO_READ),
    pedigree("trailing-blanks", "A 0 0 \nB 0 0   \nC A B \n", TRIO_READ),
    pedigree("blank-lines", "\nA 0 0\n\n   \nB 0 0\n\r\nC A B\n\n", TRIO_READ),
    pedigree("no-final-newline", "A 0 0\nB 0 0\nC A B", TRIO_READ),
    pedigree("unlisted-parents", "C A B\n", TRIO_READ),
    pedigree("extra-fields", "A 0 0 M 2001\nB 0 0 F\nC A B\n", TRIO_READ),
    # No header syntax: column titles are an animal whose parents are placeholders.
    pedigree(
        "header-line",
        "id sire dam\nA 0 0\nB 0 0\nC A B\n",
        Reads(
            [("0", "0", "0"), ("A", "0", "0"), ("B", "0", "0"), ("sire", "0", "0"), ("dam", "0", "0"),
             ("C", "A", "B"), ("id", "sire", "dam")]
        ),
    ),
    pedigree("short-line", "A 0 0\nB 0\nC A B\n", Fails(ValueError, 2, "expected three fields")),
    pedigree("duplicated-id", "A 0 0\nB 0 0\nA 0 0\n", Fails(ValueError, 3, "'A' already listed on line 1")),
    pedigree("same-sire-and-dam", "A 0 0\nC A A\n", Fails(ValueError, 2, "both sire and dam")),
    pedigree("zero-as-id", "A 0 0\n0 A A\n", Fails(ValueError, 2, "unknown parent")),
    pedigree("leading-blank", "A 0 0\n B 0 0\n", Fails(ValueError, 2, "empty identifier")),
    pedigree("own-sire", "B 0 0\nA A B\n", Fails(KeyError, None, "A has parent A")),
    pedigree(
        "loop", "A B 0\nB C 0\nC A 0\nD 0 0\n", Fails(KeyError, None, "A has parent B, B has parent C, C has parent A")
    ),
    pedigree("empty-file", "", Reads([("0", "0", "0")])),
    pedigree("non-utf8-id", b"A 0 0\nB\xff 0 0\n", Fails(UnicodeDecodeError, None, "0xff")),
    pedigree("directory", DIRECTORY, IS_DIRECTORY),
    pedigree("missing-folder", MISSING_FOLDER, NOT_FOUND),
    pedigree("unreadable", UNREADABLE, NO_PERMISSION),
    pedigree("cr-only-line-ends", "A 0 0\rB 0 0\rC A B\r", Fails(ValueError, 1)),
    pedigree("utf8-mark", b"\xef\xbb\xbf" + TRIO.encode(), TRIO_READ),
    pedigree("utf16", TRIO.encode("utf-16"), UTF16),
    pedigree("utf16-without-mark", TRIO.encode("utf-16-le"), UTF16),
    pedigree("nul-byte", b"A 0 0\nB 0\x00 0\n", Fails(ValueError, 2, "NUL byte in the line")),
    # --- genotype files (read with initAll) --------------------------------------------------
    genotypes("tabs", "A 0 1 2\nB\t0 1 2\n", TAB),
    genotypes("crlf", "A 0 1 2\r\nB 1 1 1\r\n", A_AND_B_READ),
    genotypes("trailing-blanks", "A 0 1 2 \nB 1 1 1   \n", A_AND_B_READ),
    genotypes("blank-lines", "\n  \nA 0 1 2\n\r\n\nB 1 1 1\n\n", A_AND_B_READ),
    genotypes("no-final-newline", "A 0 1 2\nB 1 1 1", A_AND_B_READ),
    genotypes("header-line", "id m1 m2 m3\nA 0 1 2\n", Fails(ValueError, 1, r"field 2 \('m1'\): not an integer")),
    # The last line for an id wins; ids the pedigree does not hold are skipped.
    genotypes("duplicated-id", "A 0 1 2\nB 1 1 1\nA 2 2 0\n", genotypes_after("999", "220", "111", "2222")),
    genotypes("unlisted-id", "Z 0 0 0 0 0\nA 0 1 2\n", genotypes_after("99999", "012", "99999", "2222")),
    genotypes("non-numeric-code", "A 0 1 2\nB 0 x 2\n", Fails(ValueError, 2, r"field 3 \('x'\): not an integer")),
    genotypes("huge-code", "A 0 1 99999999999\n", Fails(ValueError, 1, "outside the 32-bit integer range")),
    # Codes outside 0, 1, 2 are missing; a code is read like strtol, trailing characters ignored.
    genotypes("out-of-set-codes", "A 5 -1 3 2147483647\n", genotypes_after("9999", "9999", "9999", "2222")),
    genotypes("code-with-trailing-letters", "A 0 1 2x\n", genotypes_after("999", "012", "999", "2222")),
    # Each line keeps its own length; initAll uses the first line's.
    genotypes("lines-of-different-lengths", "A 0 1 2\nB 1 1\n", genotypes_after("999", "012", "11", "2222")),
    genotypes("empty-file", "", genotypes_after("", "1111", "", "2222")),
    genotypes("leading-blank", "A 0 1 2\n B 0 1 2\n", Fails(ValueError, 2, "empty identifier")),
    genotypes("non-utf8-id", b"A\xff 0 1 2\nB 0 1 2\n", genotypes_after("999", "1111", "012", "2222")),
    genotypes("directory", DIRECTORY, IS_DIRECTORY),
    genotypes("missing-folder", MISSING_FOLDER, NOT_FOUND),
    genotypes("unreadable", UNREADABLE, NO_PERMISSION),
    genotypes("cr-only-line-ends", "A 0 1 2\rB 1 1 1\r", Fails(ValueError, 1)),
    genotypes("utf8-mark", b"\xef\xbb\xbfA 0 1 2\nB 1 1 1\n", A_AND_B_READ),
    genotypes("utf16", "A 0 1 2\nB 1 1 1\n".encode("utf-16"), UTF16),
    genotypes("nul-byte", b"A 0 1 2\nB 1 \x001 1\n", Fails(ValueError, 2, "NUL byte in the line")),
    # Messages quote a bad field with its control bytes escaped, so nothing cuts them short.
    genotypes("control-byte-in-code", b"A 0 1 2\nB 1 \x01 1\n", Fails(ValueError, 2, r"field 3 \('\\x01'\)")),
    # --- phase files ------------------------------------------------------------------------
    phase("tabs", "A 0 1 1\nA\t1 1 0\n", TAB),
    phase("crlf", "A 0 1 1\r\nA 1 1 0\r\n", Reads({"A": ("011", "110")})),
    phase("trailing-blanks", "A 0 1 1 \nA 1 1 0  \n", Reads({"A": ("011", "110")})),
    phase("blank-lines", "\nA 0 1 1\n \n\r\nA 1 1 0\n\n", Reads({"A": ("011", "110")})),
    phase("no-final-newline", "A 0 1 1\nA 1 1 0", Reads({"A": ("011", "110")})),
    phase("header-line", "id m1 m2 m3\nA 0 1 1\n", Fails(ValueError, 1, r"field 2 \('m1'\): not an integer")),
    # Every line for a known id appends a haplotype, however many there are.
    phase("duplicated-id", "A 0 1 1\nA 1 1 0\nA 0 0 0\n", Reads({"A": ("011", "110", "000")})),
    phase("unlisted-id", "Z 0 1 1\nA 0 1 1\n", Reads({"A": ("011",)})),
    phase("non-numeric-code", "A 0 1 1\nA 1 - 0\n", Fails(ValueError, 2, r"field 3 \('-'\): not an integer")),
    phase("huge-code", "A 0 1 -99999999999\n", Fails(ValueError, 1, "outside the 32-bit integer range")),
    phase("out-of-set-codes", "A 2 5 -1 10\n", Reads({"A": ("9999",)})),
    phase("lines-of-different-lengths", "A 0 1 1\nA 1 1\nB 0 1 0\n", Reads({"A": ("011", "11"), "B": ("010",)})),
    phase("empty-file", "", Reads({})),
    phase("leading-blank", " A 0 1 1\n", Fails(ValueError, 1, "empty identifier")),
    phase("non-utf8-id", b"A\xff 0 1 1\nB 0 1 1\n", Reads({"B": ("011",)})),
    phase("directory", DIRECTORY, IS_DIRECTORY),
    phase("missing-folder", MISSING_FOLDER, NOT_FOUND),
    phase("unreadable", UNREADABLE, NO_PERMISSION),
    phase("cr-only-line-ends", "A 0 1 1\rA 1 1 0\r", Fails(ValueError, 1)),
    phase("utf8-mark", b"\xef\xbb\xbfA 0 1 1\nA 1 1 0\n", Reads({"A": ("011", "110")})),
    phase("utf16", "A 0 1 1\nA 1 1 0\n".encode("utf-16"), UTF16),
]


def path_for(tmp_path, content):
    if content == DIRECTORY:
        return str(tmp_path)
    if content == MISSING_FOLDER:
        return str(tmp_path / "missing" / "input.txt")
    path = tmp_path / "input.txt"
    if content == UNREADABLE:
        if os.geteuid() == 0:
            pytest.skip("root reads files whatever their permissions")
        path.write_text(TRIO)
        path.chmod(0)
    elif isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content, newline="")
    return str(path)


def codes(wrapper):
    return "".join(str(code) for code in wrapper.toIntArray())


def snapshot(ped):
    """id -> (genotype codes or None, haplotype codes) as the core holds them now."""
    state = {}
    for key, individual in ped.individuals.items():
        individual.updatePointers()
        genotype = codes(individual.genotype) if individual.genotype else None
        state[key] = (genotype, tuple(codes(h) for h in individual.haplotypes))
    return state


def based_pedigree(tmp_path):
    folder = tmp_path / "base"
    folder.mkdir()
    for name, text in [("trio.txt", TRIO), ("phase.txt", BASE_PHASE), ("genotypes.txt", BASE_GENOTYPES)]:
        (folder / name).write_text(text)
    ped = PyPedigree(str(folder / "trio.txt"))
    ped.addPhaseInfoFromFile(str(folder / "phase.txt"))
    ped.addGenotypesFromFile(str(folder / "genotypes.txt"))
    assert snapshot(ped) == {key: (BASE_GENOTYPE_CODES[key], BASE_HAPLOTYPES[key]) for key in BASE_HAPLOTYPES}
    return ped


def expected_state(reader, result):
    if reader == "genotypes":
        return {key: (result[key], BASE_HAPLOTYPES[key]) for key in BASE_HAPLOTYPES}
    return {
        key: (BASE_GENOTYPE_CODES[key], BASE_HAPLOTYPES[key] + result.get(key, ()))
        for key in BASE_HAPLOTYPES
    }


def read(reader, ped, path):
    if reader == "genotypes":
        ped.addGenotypesFromFile(path, initAll=True)
    else:
        ped.addPhaseInfoFromFile(path)


def assert_names_the_failure(error, expected, path):
    message = str(error.args[0]) if isinstance(error, KeyError) else str(error)
    if isinstance(error, OSError):
        assert error.filename == path
    if expected.line is not None:
        assert message.startswith(f"{path}, line {expected.line}: "), message
    assert re.search(expected.detail, message), message


@pytest.mark.parametrize("reader, content, expected", CASES)
def test_reader_outcome(tmp_path, reader, content, expected):
    ped = None if reader == "pedigree" else based_pedigree(tmp_path)
    before = None if ped is None else snapshot(ped)
    path = path_for(tmp_path, content)

    if isinstance(expected, Fails):
        with pytest.raises(expected.error) as raised:
            PyPedigree(path) if ped is None else read(reader, ped, path)
        assert type(raised.value) is expected.error
        assert_names_the_failure(raised.value, expected, path)
        if ped is not None:
            assert snapshot(ped) == before
        return

    if ped is None:
        ped = PyPedigree(path)
        layout = [(key, i.getSireId(), i.getDamId()) for key, i in ped.individuals.items()]
        assert layout == expected.result
        assert [i.getId() for i in ped.individuals.values()] == list(ped.individuals)
    else:
        read(reader, ped, path)
        assert snapshot(ped) == expected_state(reader, expected.result)


# What a pipeline reads with strict=True on top of the rules above; the lenient
# reading of the same files is in CASES.
STRICT_CASES = [
    ("ragged", "A 0 1 2\nB 0 1\n", 2, r"2 codes, expected 3 \(as on line 1\)"),
    ("repeated-id", "A 0 1 2\nB 0 1 2\nA 1 1 1\n", 3, r"identifier 'A' already has a genotype line \(line 1\)"),
    ("dosage", "A 0 1.5 2\n", 1, r"field 3 \('1.5'\): not a whole integer code"),
    ("trailing-letter", "A 0 1 2x\n", 1, r"field 4 \('2x'\): not a whole integer code"),
    ("exponent", "A 1e5 1 2\n", 1, r"field 2 \('1e5'\): not a whole integer code"),
    ("empty-file", "", None, "no genotype lines"),
    ("ids-only", "A\nB\n", 1, "no genotype codes on the line"),
]


@pytest.mark.parametrize("content, line, detail", [c[1:] for c in STRICT_CASES], ids=[c[0] for c in STRICT_CASES])
def test_strict_genotype_reading(tmp_path, content, line, detail):
    ped = based_pedigree(tmp_path)
    before = snapshot(ped)
    path = path_for(tmp_path, content)
    with pytest.raises(ValueError) as raised:
        ped.addGenotypesFromFile(path, initAll=True, strict=True)
    assert_names_the_failure(raised.value, Fails(ValueError, line, detail), path)
    assert snapshot(ped) == before
