"""PyPedigree file output and the Mendelian check: phase files in and out, genotype
files out, and findMendelianInconsistencies with its summary."""

import os
import pathlib

import pytest

from quillmarpython.herdbook import PyPedigree
from quillmarpython.mendel import MendelianSummary, OffspringCheck
from conftest import TRIO, codes

# D's sire S is not listed, so the pedigree holds a placeholder parent.
FAMILY = "A 0 0\nB 0 0\nC A B\nD C S\n"
FAMILY_GENOTYPES = "A 0 0 2 2 0 2\nB 2 2 0 0 2 1\nC 1 1 1 1 1 9\nD 1 2 1 9 0 2\n"


def haplotype_codes(pedigree):
    return {ind.getId(): [codes(h) for h in ind.haplotypes] for ind in pedigree}


def genotype_codes(pedigree):
    return {ind.getId(): codes(ind.getGenotype()) for ind in pedigree if ind.getGenotypeSize()}


@pytest.fixture
def phased_family(write):
    """FAMILY with genotypes (initAll) and phase filled in from homozygous loci and parents."""
    pedigree = PyPedigree(write("family.txt", FAMILY))
    pedigree.addGenotypesFromFile(write("genotypes.txt", FAMILY_GENOTYPES), initAll=True)
    for individual in pedigree:
        individual.indivHomoFillIn()
        individual.indivParentHomozygoticFillIn()
        individual.makeIndividualPhaseCompliment()
        individual.updatePointers()
    return pedigree


# --- round trips -------------------------------------------------------------------------


def test_phase_round_trip_restores_haplotypes_zero_and_one(phased_family, write, tmp_path):
    path = str(tmp_path / "phase.txt")
    phased_family.writeOutPhase(path)
    written = haplotype_codes(phased_family)
    # Heuristics left known alleles of both kinds and missing ones: the trip is not trivial.
    assert {code for pair in written.values() for h in pair for code in h} == {0, 1, 9}

    lines = pathlib.Path(path).read_text().splitlines()
    # Key order, two lines each, NOPARENT and the placeholder S included.
    assert [line.split(" ")[0] for line in lines] == [i for i in ["0", "A", "B", "C", "D", "S"] for _ in (0, 1)]
    assert all(line == line.strip() and "  " not in line for line in lines)

    restored = PyPedigree(write("family.txt", FAMILY))
    restored.addPhaseInfoFromFile(path)
    assert haplotype_codes(restored) == written
    assert all([(h.startPosition, h.weight) for h in ind.haplotypes] == [(0, 0)] * 2 for ind in restored)

    # Genotypes read afterwards keep the phase at positions 0 and 1.
    restored.addGenotypesFromFile(write("genotypes.txt", FAMILY_GENOTYPES), initAll=True)
    assert haplotype_codes(restored) == written


def test_phase_read_after_init_all_lands_behind_and_wrappers_follow(phased_family, write, tmp_path):
    path = str(tmp_path / "phase.txt")
    phased_family.writeOutPhase(path)
    before = haplotype_codes(phased_family)
    phased_family.addPhaseInfoFromFile(path)
    for individual in phased_family:
        # updatePointers ran: the wrapper lists all four core haplotypes.
        assert len(individual.haplotypes) == 4
        assert [codes(individual.getHaplotype(k)) for k in range(4)] == [codes(h) for h in individual.haplotypes]
    after = haplotype_codes(phased_family)
    assert {k: v[:2] for k, v in after.items()} == before
    assert {k: v[2:] for k, v in after.items()} == before


def test_genotype_file_is_written_in_key_order_with_plain_codes(write, tmp_path):
    pedigree = PyPedigree(write("p.txt", "B 0 0\nA 0 0\nC A B\n"))
    # Codes 5 and -1 are stored as missing; C has no line and is left out.
    pedigree.addGenotypesFromFile(write("g.txt", "B 0 5 2 -1\nA  1 1   0 2 \n"))
    path = str(tmp_path / "out.txt")
    pedigree.writeOutGenotypes(path)
    assert pathlib.Path(path).read_text() == "A 1 1 0 2\nB 0 9 2 9\n"


def test_genotype_round_trip(phased_family, write, tmp_path):
    for individual in phased_family:
        individual.makeIndividualGenotypeFromPhase()
    path = str(tmp_path / "out.txt")
    phased_family.writeOutGenotypes(path)
    again = PyPedigree(write("family.txt", FAMILY))
    again.addGenotypesFromFile(path)
    assert genotype_codes(again) == genotype_codes(phased_family)
    assert set(genotype_codes(again)) == {"0", "A", "B", "C", "D", "S"}


# --- reading phase files -----------------------------------------------------------------


@pytest.mark.parametrize(
    "content, expected",
    [
        ("A 0 1 9\nA 1 1 0\n", [[0, 1, 9], [1, 1, 0]]),
        ("A 0 1\nA 1 1\nA 0 0\n", [[0, 1], [1, 1], [0, 0]]),
        ("A 2 5 -1 1\n", [[9, 9, 9, 1]]),
        ("A\n", [[]]),
        ("Z 0 1\nA 1 0\n\nB 0 0\n", [[1, 0]]),
        ("A 0 1\r\nA  1   0 \n", [[0, 1], [1, 0]]),
    ],
    ids=["pair", "three-lines", "other-codes-missing", "id-only", "unknown-id-and-blank-line", "crlf-and-blanks"],
)
def test_every_line_for_a_known_id_appends_one_haplotype(trio, write, content, expected):
    trio.addPhaseInfoFromFile(write("phase.txt", content))
    assert [codes(h) for h in trio["A"].haplotypes] == expected


def test_reading_twice_appends_twice(trio, write):
    path = write("phase.txt", "A 0 1\nA 1 0\n")
    trio.addPhaseInfoFromFile(path)
    trio.addPhaseInfoFromFile(file=path)
    assert [codes(h) for h in trio["A"].haplotypes] == [[0, 1], [1, 0], [0, 1], [1, 0]]


def assert_no_haplotypes_in_the_core(pedigree):
    for individual in pedigree:
        # An empty wrapper list is filled with one wrapper per core haplotype.
        individual.updatePointers()
        assert individual.haplotypes == []


@pytest.mark.parametrize(
    "content, line",
    [
        ("A 0 1\nA 0 x\n", 2),
        ("A 0 1\nB 1 1\nA\t0 1\n", 3),
        (" A 0 1\n", 1),
        ("A 0 1\nA 0 99999999999\n", 2),
    ],
    ids=["non-numeric-code", "tab", "leading-blank", "code-out-of-range"],
)
def test_malformed_phase_file_names_file_and_line_and_changes_nothing(trio, write, content, line):
    path = write("bad_phase.txt", content)
    with pytest.raises(ValueError, match=rf"bad_phase\.txt, line {line}\b"):
        trio.addPhaseInfoFromFile(path)
    assert_no_haplotypes_in_the_core(trio)


def test_missing_phase_file_raises_file_not_found_naming_it(trio, tmp_path):
    path = str(tmp_path / "missing.txt")
    with pytest.raises(FileNotFoundError) as raised:
        trio.addPhaseInfoFromFile(path)
    assert raised.value.filename == path
    assert_no_haplotypes_in_the_core(trio)


# --- argument and target errors ----------------------------------------------------------

FILE_METHODS = ["addPhaseInfoFromFile", "writeOutPhase", "writeOutGenotypes"]


class PathText(str):
    pass


@pytest.mark.parametrize("method", FILE_METHODS)
@pytest.mark.parametrize(
    "file, given",
    [(b"f.txt", "bytes"), (None, "NoneType"), (pathlib.Path("f.txt"), "PosixPath"),
     (PathText("f.txt"), "PathText"), (3, "int")],
)
def test_file_argument_must_be_exactly_str(phased_family, method, file, given, tmp_path, monkeypatch):
    folder = tmp_path / "cwd"
    folder.mkdir()
    monkeypatch.chdir(folder)
    with pytest.raises(TypeError, match=rf"expected str, got ([\w.]+\.)?{given}\)"):
        getattr(phased_family, method)(file)
    assert os.listdir(folder) == []


@pytest.mark.parametrize("method", FILE_METHODS)
def test_path_with_a_null_byte_is_a_value_error(phased_family, method, tmp_path):
    with pytest.raises(ValueError, match="null byte"):
        getattr(phased_family, method)(str(tmp_path / "a\0b"))


def unwritable_targets(base):
    plain_file = base / "plain"
    plain_file.write_text("x")
    (base / "folder").mkdir()
    return {
        "missing-folder": base / "nowhere" / "out.txt",
        "parent-is-a-file": plain_file / "out.txt",
        "target-is-a-folder": base / "folder",
    }


@pytest.mark.parametrize("method", ["writeOutPhase", "writeOutGenotypes"])
@pytest.mark.parametrize("target", ["missing-folder", "parent-is-a-file", "target-is-a-folder"])
def test_unwritable_target_raises_os_error_and_leaves_no_temporary_file(phased_family, method, target, tmp_path):
    base = tmp_path / "targets"
    base.mkdir()
    path = unwritable_targets(base)[target]
    with pytest.raises(OSError) as raised:
        getattr(phased_family, method)(str(path))
    assert raised.value.filename == str(path)
    assert sorted(os.listdir(base)) == ["folder", "plain"]
    assert os.listdir(base / "folder") == []


def test_write_phase_with_too_few_haplotypes_fails_before_writing(write, tmp_path):
    pedigree = PyPedigree(write("trio.txt", TRIO))
    pedigree.addPhaseInfoFromFile(write("phase.txt", "A 0 1\nA 1 0\nC 1 1\n"))
    target = tmp_path / "out.txt"
    target.write_text("earlier content\n")
    # "0" and B hold none, C holds one: the first one met in key order is named.
    with pytest.raises(ValueError, match=r"individual '0' holds fewer than two haplotypes"):
        pedigree.writeOutPhase(str(target))
    assert target.read_text() == "earlier content\n"
    assert sorted(os.listdir(tmp_path)) == ["out.txt", "phase.txt", "trio.txt"]


def test_writing_replaces_an_existing_file(phased_family, tmp_path):
    target = tmp_path / "out.txt"
    target.write_text("old line that is longer than anything written here " * 20 + "\n")
    phased_family.writeOutGenotypes(str(target))
    assert target.read_text().splitlines()[0].startswith("0 9 9")
    assert "old line" not in target.read_text()


# --- Mendelian check ---------------------------------------------------------------------

# Ten loci. S is 0 at loci 0-4 and 2 at 5-7, D the opposite, both 1 at 8-9, so a true
# offspring reads 1 at loci 0-7. O1 is consistent; O2 reads 0 against D's 2 at locus 0;
# O3 reads 0 against S's 2 at locus 5; O4 reads 2 against S's 0 at loci 0-3 (four loci,
# 0.4 of its genotype: a wrong sire).
MENDEL_PEDIGREE = "S 0 0\nD 0 0\nO1 S D\nO2 S D\nO3 S D\nO4 S D\n"
MENDEL_GENOTYPES = (
    "S 0 0 0 0 0 2 2 2 1 1\n"
    "D 2 2 2 2 2 0 0 0 1 1\n"
    "O1 1 1 1 1 1 1 1 1 0 2\n"
    "O2 0 1 1 1 1 1 1 1 1 1\n"
    "O3 1 1 1 1 1 0 1 1 1 1\n"
    "O4 2 2 2 2 1 1 1 1 1 1\n"
)


@pytest.fixture
def mendel_files(write):
    return write("mendel_pedigree.txt", MENDEL_PEDIGREE), write("mendel_genotypes.txt", MENDEL_GENOTYPES)


@pytest.fixture
def family_with_errors(mendel_files):
    pedigree = PyPedigree(mendel_files[0])
    pedigree.addGenotypesFromFile(mendel_files[1], initAll=True)
    return pedigree


def test_known_errors_are_counted_cut_and_set_missing(family_with_errors):
    p = family_with_errors
    summary = p.findMendelianInconsistencies(0.25)
    assert isinstance(summary, MendelianSummary)
    assert summary.threshold == 0.25
    assert summary.offspring == [
        OffspringCheck("O1", "S", "D", 0, 0, False, False),
        OffspringCheck("O2", "S", "D", 0, 1, False, False),
        OffspringCheck("O3", "S", "D", 1, 0, False, False),
        OffspringCheck("O4", "S", "D", 4, 0, True, False),
    ]
    assert summary.parents == {"S": 5, "D": 1}
    assert [o.id for o in summary.unlinked] == ["O4"]

    # O2 locus 0: D is blamed (its other offspring agree with S there); O3 locus 5: S.
    # O4 keeps only its dam, with whom it agrees: nothing of it is set missing.
    assert summary.lociSetMissing == 4
    assert genotype_codes(p) == {
        "0": [9] * 10,
        "S": [0, 0, 0, 0, 0, 9, 2, 2, 1, 1],
        "D": [9, 2, 2, 2, 2, 0, 0, 0, 1, 1],
        "O1": [1, 1, 1, 1, 1, 1, 1, 1, 0, 2],
        "O2": [9, 1, 1, 1, 1, 1, 1, 1, 1, 1],
        "O3": [1, 1, 1, 1, 1, 9, 1, 1, 1, 1],
        "O4": [2, 2, 2, 2, 1, 1, 1, 1, 1, 1],
    }


def test_cut_link_shows_in_the_python_attributes(family_with_errors):
    p = family_with_errors
    p.findMendelianInconsistencies(0.25)
    assert p["O4"].sire is None
    assert p["O4"].dam is p["D"]
    assert p["S"].offsprings == [p["O1"], p["O2"], p["O3"]]
    assert p["O4"] in p["D"].offsprings
    assert all(p[o].sire is p["S"] for o in ("O1", "O2", "O3"))


@pytest.mark.parametrize(
    "threshold, cut",
    [
        (1.0, set()),
        (0.4, set()),  # O4's share equals the threshold: not strictly above it
        (0.39, {("O4", "sire")}),
        (0.05, {("O4", "sire"), ("O3", "sire"), ("O2", "dam")}),
        (-0.1, {(o, parent) for o in ("O1", "O2", "O3", "O4") for parent in ("sire", "dam")}),
    ],
)
def test_links_are_cut_above_the_threshold(family_with_errors, threshold, cut):
    p = family_with_errors
    summary = p.findMendelianInconsistencies(threshold)
    reported = {(o.id, "sire") for o in summary.offspring if o.sireUnlinked}
    reported |= {(o.id, "dam") for o in summary.offspring if o.damUnlinked}
    assert reported == cut
    for offspring in ("O1", "O2", "O3", "O4"):
        for parent in ("sire", "dam"):
            linked = getattr(p[offspring], parent)
            assert (linked is None) == ((offspring, parent) in cut)
            parent_id = "S" if parent == "sire" else "D"
            assert (p[offspring] in p[parent_id].offsprings) == ((offspring, parent) not in cut)
    # Counts are added whether or not the link is then cut.
    assert summary.parents == {"S": 5, "D": 1}


def test_offspring_cut_from_both_parents_keeps_its_codes(family_with_errors):
    # The wrong parentage explains the errors: no code is set missing anywhere.
    summary = family_with_errors.findMendelianInconsistencies(-1.0)
    assert summary.lociSetMissing == 0
    written = {line.split(" ")[0]: [int(c) for c in line.split(" ")[1:]] for line in MENDEL_GENOTYPES.splitlines()}
    assert genotype_codes(family_with_errors) == {"0": [9] * 10, **written}


def test_counts_add_up_over_calls(family_with_errors, mendel_files):
    p = family_with_errors
    p.findMendelianInconsistencies(1.0)
    # Every inconsistency found was resolved: a second check finds none and adds nothing.
    again = p.findMendelianInconsistencies(1.0)
    assert not any(o.inconsistent for o in again.offspring) and again.lociSetMissing == 0
    assert again.parents == {"S": 5, "D": 1}
    # With the original codes back, the same counts are added a second time.
    p.addGenotypesFromFile(mendel_files[1])
    third = p.findMendelianInconsistencies(1.0)
    assert third.parents == {"S": 10, "D": 2}


def test_unknown_parent_is_never_inconsistent(write):
    p = PyPedigree(write("p.txt", "S 0 0\nO S 0\n"))
    p.addGenotypesFromFile(write("g.txt", "S 0 0 2\nO 2 1 0\n"), initAll=True)
    summary = p.findMendelianInconsistencies(0.5)
    assert summary.offspring == [OffspringCheck("O", "S", "0", 2, 0, True, False)]
    assert p["O"].sire is None and p["O"].dam is p["0"]
    assert summary.parents == {"S": 2}


def test_heterozygote_of_like_homozygotes_counts_against_both(write):
    p = PyPedigree(write("p.txt", TRIO))
    p.addGenotypesFromFile(write("g.txt", "A 0 2 1\nB 0 2 1\nC 1 1 1\n"), initAll=True)
    summary = p.findMendelianInconsistencies(1.0)
    assert summary.offspring == [OffspringCheck("C", "A", "B", 2, 2, False, False)]
    # Equal tallies: offspring, dam and sire all lose the code.
    assert summary.lociSetMissing == 6
    assert genotype_codes(p)["A"] == [9, 9, 1] and genotype_codes(p)["C"] == [9, 9, 1]


def test_trio_of_different_lengths_fails_before_changing_anything(write):
    p = PyPedigree(write("p.txt", "S 0 0\nD 0 0\nO1 S D\nO2 S D\n"))
    p.addGenotypesFromFile(write("g.txt", "S 0 0\nD 2 2\nO1 0 0\nO2 0 0 0\n"))
    with pytest.raises(ValueError, match=r"genotype lengths differ.*'O2'"):
        p.findMendelianInconsistencies(0.0)
    # O1 comes first and is inconsistent with D everywhere, yet kept its link and codes.
    assert p["O1"].dam is p["D"] and p["O1"] in p["D"].offsprings
    assert codes(p["O1"].getGenotype()) == [0, 0]


def test_threshold_must_be_a_number(family_with_errors):
    with pytest.raises(TypeError):
        family_with_errors.findMendelianInconsistencies("0.1")
    summary = family_with_errors.findMendelianInconsistencies(threshold=1)
    assert summary.threshold == 1.0


def test_summary_text_mentions_the_counts(family_with_errors):
    summary = family_with_errors.findMendelianInconsistencies(0.25)
    assert summary.format() == (
        "Mendelian check (threshold 0.25): 4 offspring checked, 3 with inconsistencies, "
        "1 sire and 0 dam links cut, 4 codes set missing"
    )
    detail = summary.format(detail=True).splitlines()
    assert detail[0] == summary.format()
    assert detail[1:] == [
        "# offspring sire dam paternal_inconsistent maternal_inconsistent sire_cut dam_cut",
        "O2 S D 0 1 0 0",
        "O3 S D 1 0 0 0",
        "O4 S D 4 0 1 0",
        "# parent inconsistency_count",
        "S 5",
        "D 1",
    ]
