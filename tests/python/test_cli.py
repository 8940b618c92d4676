"""The quillmar command: every subcommand run as its own process on small simulated herds
and on hand-made bad input."""

import re
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

pytest.importorskip("msprime")

from quillmarpython.simulate import SimulationConfig, simulate  # noqa: E402

QUILLMAR = Path(sysconfig.get_path("scripts")) / "quillmar"
METHODS = ("engine", "steps")
HERD = dict(n_animals=200, n_markers=300, seed=7)
SUMMARY = re.compile(
    r"Mendelian check \(threshold (?P<threshold>[\d.]+)\): (?P<checked>\d+) offspring checked, "
    r"(?P<inconsistent>\d+) with inconsistencies, (?P<sires>\d+) sire and (?P<dams>\d+) dam links cut, "
    r"(?P<missing>\d+) codes set missing$",
    re.MULTILINE,
)


def quillmar(*args, cwd=None, module=False):
    launcher = [sys.executable, "-m", "quillmarpython"] if module else [str(QUILLMAR)]
    return subprocess.run([*launcher, *map(str, args)], capture_output=True, text=True, cwd=cwd, timeout=120,
                          stdin=subprocess.DEVNULL)


def succeed(*args, **kwargs):
    done = quillmar(*args, **kwargs)
    assert done.returncode == 0, done.stderr
    return done.stdout


def summary_counts(stdout):
    found = SUMMARY.search(stdout)
    assert found, stdout
    return {k: float(v) if k == "threshold" else int(v) for k, v in found.groupdict().items()}


def number(cell):
    return None if cell == "-" else float(cell)


def accuracy_table(stdout):
    """Rows of the per-generation table by their first cell ("0", "1", ..., "all")."""
    lines = stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if line.lstrip().startswith("generation"))
    header = re.split(r"\s{2,}", lines[start].strip())
    rows = {}
    for line in lines[start + 1:]:
        if not line.strip():
            break
        cells = line.split()
        rows[cells[0]] = {name: number(cell) for name, cell in zip(header[1:], cells[1:])}
    return rows


def read_codes(path):
    """{id: [code lists in file order]} of a genotype or phase file."""
    rows = {}
    for line in Path(path).read_text().splitlines():
        fields = line.split(" ")
        rows.setdefault(fields[0], []).append([int(code) for code in fields[1:]])
    return rows


def pedigree_ids(path):
    return [line.split()[0] for line in Path(path).read_text().splitlines()]


@pytest.fixture(scope="module")
def herd(tmp_path_factory):
    return simulate(SimulationConfig(**HERD), tmp_path_factory.mktemp("herd"))


def truth_options(herd):
    return ["--true-genotypes", herd.true_genotype_path, "--true-phase", herd.true_phase_path]


@pytest.fixture(scope="module")
def runs(herd, tmp_path_factory):
    """`run` on the herd with and without the true files, by the default engine and by
    the per-animal steps: {(name, method): (stdout, out folder)}."""
    results = {}
    for method in METHODS:
        for name, extra in [("truth", truth_options(herd)), ("plain", [])]:
            out = tmp_path_factory.mktemp(f"{name}-{method}") / "out"
            chosen = [] if method == "engine" else ["--method", method]
            stdout = succeed("run", herd.pedigree_path, herd.genotype_path, "--out", out, "--quiet", *chosen, *extra)
            results[name, method] = (stdout, out)
    return results


# --- run -----------------------------------------------------------------------------------


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("name", ["truth", "plain"])
def test_run_writes_outputs_that_parse(runs, herd, name, method):
    stdout, out = runs[name, method]
    assert stdout.startswith(f"animals: {HERD['n_animals']}   loci: {HERD['n_markers']}")
    counts = summary_counts(stdout)
    # Links are cut by the pairwise parentage test; the Mendelian correction keeps them all.
    assert counts["threshold"] == 1 and counts["sires"] == counts["dams"] == 0
    assert counts["checked"] == HERD["n_animals"] - herd.n_founders

    # Animals only: the unknown-parent entry "0" is no animal.
    everyone = sorted(pedigree_ids(herd.pedigree_path))
    phase, genotypes = read_codes(out / "phase.txt"), read_codes(out / "imputed_genotypes.txt")
    assert list(phase) == everyone and list(genotypes) == everyone
    for animal in everyone:
        assert len(phase[animal]) == 2 and len(genotypes[animal]) == 1
        (h0, h1), (g,) = phase[animal], genotypes[animal]
        assert len(h0) == len(h1) == len(g) == HERD["n_markers"]
        assert set(h0 + h1) <= {0, 1, 9} and set(g) <= {0, 1, 2, 9}
        # Genotypes were rebuilt from the phase last: both alleles known means a known code.
        assert all(code != 9 for a, b, code in zip(h0, h1, g) if a != 9 and b != 9)

    both = [(a + b, code) for animal in everyone
            for a, b, code in zip(*phase[animal], genotypes[animal][0]) if 9 not in (a, b, code)]
    assert sum(s == code for s, code in both) > 0.99 * len(both)

    mendel = (out / "mendel.txt").read_text().splitlines()
    assert mendel[0] == SUMMARY.search(stdout).group(0)
    offspring_lines = mendel[2:mendel.index("# parent inconsistency_count")]
    assert len(offspring_lines) == counts["inconsistent"]

    if name == "truth":
        table = accuracy_table(stdout)
        assert table["all"]["animals"] == HERD["n_animals"]
        assert sum(row["animals"] for g, row in table.items() if g != "all") == HERD["n_animals"]
        assert all(0 <= value <= 1 for row in table.values() for key, value in row.items()
                   if key != "animals" and value is not None)
    else:
        assert "generation" not in stdout


@pytest.mark.parametrize("method", METHODS)
def test_compare_agrees_with_the_run_table(runs, herd, method):
    stdout, out = runs["truth", method]
    total = accuracy_table(stdout)["all"]

    def rows(compare_output):
        return {line.split()[0]: [float(x) for x in line.split()[1:]]
                for line in compare_output.splitlines()[1:]}

    after = rows(succeed("compare", herd.pedigree_path, out / "imputed_genotypes.txt",
                         "--phase", out / "phase.txt", *truth_options(herd)))
    loci = HERD["n_animals"] * HERD["n_markers"]
    assert after["genotypes"] == [loci, total["geno yield after"], total["geno acc after"]]
    assert after["phase"] == [2 * loci, total["phase yield"], total["phase acc"]]

    before = rows(succeed("compare", herd.pedigree_path, herd.genotype_path,
                          "--true-genotypes", herd.true_genotype_path))
    assert before == {"genotypes": [loci, total["geno yield before"], total["geno acc before"]]}


def test_clean_data_is_phased_without_mistakes(tmp_path):
    # No genotyping errors and no wrong sires: nothing is Mendelian-inconsistent and
    # the observed codes are all right. The per-animal steps fill only what the family
    # tells, so they keep the accuracy of the calls (the engine's best guesses do not).
    data = tmp_path / "clean"
    succeed("simulate", data, "--n-animals", HERD["n_animals"], "--n-markers", HERD["n_markers"],
            "--seed", 3, "--error-rate", 0, "--wrong-sire-rate", 0)
    stdout = succeed("run", data / "pedigree.txt", data / "genotypes.txt", "--out", tmp_path / "out", "--quiet",
                     "--method", "steps", "--true-genotypes", data / "true_genotypes.txt", "--true-phase",
                     data / "true_phase.txt")
    counts = summary_counts(stdout)
    assert (counts["inconsistent"], counts["sires"], counts["dams"], counts["missing"]) == (0, 0, 0, 0)
    total = accuracy_table(stdout)["all"]
    assert total["geno acc before"] == 1.0
    assert total["phase acc"] > 0.95
    assert total["geno acc after"] > 0.99
    assert total["geno yield after"] > total["geno yield before"]


# --- check ---------------------------------------------------------------------------------


def findings(stdout):
    """{title: (count, shown)} of a check report."""
    rows = {}
    for line in stdout.splitlines():
        found = re.fullmatch(r"(\S.*?)\s{2,}(\d+)(?:  (.*))?", line)
        if found:
            rows[found.group(1)] = (int(found.group(2)), found.group(3) or "")
    return rows


BAD_PEDIGREE = (
    "A 0 0\n"
    "B 0 0\n"
    "A 0 0\n"  # listed twice
    "C A B\n"
    "D C B\n"
    "E D A\n"  # A is a dam here and a sire of C
    "L1 L2 B\n"
    "L2 L1 B\n"  # loop
    "F U1 A\n"  # U1 is not listed
    "H 0\n"  # two fields
    "0 A B\n"
    "M 0 0\n"
    "K M M\n"  # M as sire and dam of the same animal
)
BAD_GENOTYPES = "A 1 1\nZZ 1 1\nC 1 0\n"

EXPECTED_FINDINGS = {
    "malformed lines": (1, "line 10: 2 field(s), need id sire dam"),
    "identifiers listed more than once": (1, "A (lines 1 and 3)"),
    "lines with 0 as the animal's identifier": (1, "line 11"),
    "animals with the same sire and dam": (1, "K"),
    "animals used both as sire and as dam": (2, "A, M"),
    "parents named but not listed": (1, "U1"),
    "animals on an ancestry loop": (2, "L1, L2"),
    "animals without genotypes": (8, "B, D, E (+5 more)"),
    "genotype lines for animals not in the pedigree": (1, "ZZ"),
    "pedigree without animals": (0, ""),
    "genotype file without codes": (0, ""),
    "animals with more than one genotype line": (0, ""),
    "genotype lines with another number of codes than the first": (0, ""),
}


def test_check_lists_every_finding_with_its_count(tmp_path):
    (tmp_path / "pedigree.txt").write_text(BAD_PEDIGREE)
    (tmp_path / "genotypes.txt").write_text(BAD_GENOTYPES)
    done = quillmar("check", tmp_path / "pedigree.txt", "--genotypes", tmp_path / "genotypes.txt", "--first", 3)
    assert done.returncode == 1, done.stderr  # it found errors
    stdout = done.stdout
    assert stdout.splitlines()[:2] == ["animals in pedigree: 10", "animals with a genotype line: 2"]
    assert findings(stdout) == EXPECTED_FINDINGS
    assert stdout.splitlines()[-1] == "6 error(s): quillmar run would refuse this input"


def test_check_of_the_simulated_herd_finds_only_ungenotyped_animals(herd):
    stdout = succeed("check", herd.pedigree_path, "--genotypes", herd.genotype_path)
    assert f"animals with a genotype line: {herd.n_genotyped}" in stdout
    counts = {title: count for title, (count, _) in findings(stdout).items()}
    assert counts.pop("animals without genotypes") == herd.n_animals - herd.n_genotyped
    assert len(counts) == len(EXPECTED_FINDINGS) - 1 and set(counts.values()) == {0}


def test_both_launchers_give_the_same_report(herd, tmp_path):
    by_script = succeed("check", herd.pedigree_path)
    # From an empty folder, so the source tree cannot stand in for the installed package.
    assert succeed("check", herd.pedigree_path, module=True, cwd=tmp_path) == by_script
    version = succeed("--version", module=True, cwd=tmp_path)
    assert re.fullmatch(r"quillmar \S+\n", version)


# --- simulate ------------------------------------------------------------------------------


def test_simulate_is_reproducible_from_its_seed(herd, tmp_path):
    options = ["--n-animals", HERD["n_animals"], "--n-markers", HERD["n_markers"]]
    stdout = succeed("simulate", tmp_path / "same", *options, "--seed", HERD["seed"])
    assert stdout.startswith(f"{HERD['n_animals']} animals ({herd.n_genotyped} genotyped")
    for path in herd.paths:
        assert (tmp_path / "same" / path.name).read_bytes() == path.read_bytes()
    succeed("simulate", tmp_path / "other", *options, "--seed", HERD["seed"] + 1)
    assert (tmp_path / "other" / "genotypes.txt").read_bytes() != herd.genotype_path.read_bytes()


# --- mendel --------------------------------------------------------------------------------


def test_mendel_writes_corrected_genotypes(herd, tmp_path):
    corrected = tmp_path / "corrected.txt"
    stdout = succeed("mendel", herd.pedigree_path, herd.genotype_path, "--threshold", 0.1, "--detail",
                     "--corrected", corrected)
    counts = summary_counts(stdout)
    assert counts["threshold"] == 0.1 and counts["inconsistent"] > 0 and counts["missing"] > 0
    lines = stdout.splitlines()
    offspring_lines = lines[2:lines.index("# parent inconsistency_count")]
    assert len(offspring_lines) == counts["inconsistent"]
    assert lines[-1] == f"corrected genotypes written to {corrected}"

    observed = {k: v[0] for k, v in read_codes(herd.genotype_path).items()}
    written = {k: v[0] for k, v in read_codes(corrected).items()}
    assert list(written) == sorted(pedigree_ids(herd.pedigree_path))
    changed = 0
    for animal, codes in written.items():
        before = observed.get(animal, [9] * HERD["n_markers"])
        # The only correction is setting codes missing.
        assert all(new == old or new == 9 for new, old in zip(codes, before))
        changed += sum(new != old for new, old in zip(codes, before))
    assert changed == counts["missing"]


# --- demo ----------------------------------------------------------------------------------


@pytest.mark.parametrize("method", METHODS)
def test_demo_reports_yield_and_accuracy(tmp_path, method):
    keep = tmp_path / "demo"
    chosen = [] if method == "engine" else ["--method", method]
    stdout = succeed("demo", "--n-animals", HERD["n_animals"], "--n-markers", HERD["n_markers"], "--seed", 2,
                     "--quiet", "--keep", keep, *chosen)
    assert stdout.startswith(f"simulated {HERD['n_animals']} animals")
    summary_counts(stdout)
    total = accuracy_table(stdout)["all"]
    assert total["phase acc"] > 0.9
    assert total["geno yield after"] > total["geno yield before"]
    assert (keep / "data" / "pedigree.txt").is_file() and (keep / "out" / "phase.txt").is_file()
    if method == "engine":  # every cell filled, each with its source
        assert total["geno yield after"] == 1.0 and (keep / "out" / "sources.txt").is_file()
    else:  # only what relatives and the library tell, so the calls' accuracy holds
        assert total["geno acc after"] >= total["geno acc before"]
        assert not (keep / "out" / "sources.txt").exists()


# --- bad input -----------------------------------------------------------------------------

GOOD_PEDIGREE = "A 0 0\nB 0 0\nC A B\n"
GOOD_GENOTYPES = "A 0 1 2\nB 0 1 2\nC 1 1 1\n"
GOOD_PHASE = "A 0 0 1\nA 0 1 1\nB 0 0 1\nB 0 1 1\nC 0 0 1\nC 0 1 1\n"
BAD_FILES = {
    "pedigree.txt": GOOD_PEDIGREE,
    "genotypes.txt": GOOD_GENOTYPES,
    "phase.txt": GOOD_PHASE,
    "two_fields.txt": "A 0 0\nB 0\nC A B\n",
    "listed_twice.txt": "A 0 0\nB 0 0\nA 0 0\n",
    "loop.txt": "A 0 0\nD E A\nE D A\n",
    "letter_code.txt": "A 0 1 2\nB 0 x 2\n",
    "tab.txt": "A 0 1 2\nB\t0 1 2\n",
    "one_line_phase.txt": "A 0 0 1\nA 0 1 1\nB 0 0 1\n",
    "taken": "a file where the output folder should go\n",
}

P, G, PH = "pedigree.txt", "genotypes.txt", "phase.txt"

# (command line, what the one error line must name)
BAD_INPUT = {
    "run-missing-pedigree": (["run", "nope.txt", G, "--out", "out"], ["nope.txt"]),
    "run-missing-genotypes": (["run", P, "nope.txt", "--out", "out"], ["nope.txt"]),
    "run-two-field-pedigree-line": (["run", "two_fields.txt", G, "--out", "out"], ["two_fields.txt, line 2"]),
    "run-non-numeric-code": (["run", P, "letter_code.txt", "--out", "out"], ["letter_code.txt, line 2", "'x'"]),
    "run-tab-in-genotypes": (["run", P, "tab.txt", "--out", "out"], ["tab.txt, line 2"]),
    "run-bad-true-genotypes": (["run", P, G, "--out", "out", "--true-genotypes", "letter_code.txt"],
                               ["letter_code.txt, line 2"]),
    "run-missing-true-phase": (["run", P, G, "--out", "out", "--true-phase", "nope.txt"], ["nope.txt"]),
    "run-id-listed-twice": (["run", "listed_twice.txt", G, "--out", "out"], ["listed_twice.txt, line 3", "'A'"]),
    "run-ancestry-loop": (["run", "loop.txt", G, "--out", "out"], ["D has parent E", "E has parent D"]),
    "run-out-is-a-file": (["run", P, G, "--out", "taken"], ["taken"]),
    "run-bad-window": (["run", P, G, "--out", "out", "--window", "0"], ["--window"]),
    "check-missing-pedigree": (["check", "nope.txt"], ["nope.txt"]),
    "check-missing-genotypes": (["check", P, "--genotypes", "nope.txt"], ["nope.txt"]),
    "mendel-missing-pedigree": (["mendel", "nope.txt", G], ["nope.txt"]),
    "mendel-two-field-pedigree-line": (["mendel", "two_fields.txt", G], ["two_fields.txt, line 2"]),
    "mendel-non-numeric-code": (["mendel", P, "letter_code.txt"], ["letter_code.txt, line 2"]),
    "mendel-corrected-in-missing-folder": (["mendel", P, G, "--corrected", "nowhere/c.txt"], ["nowhere/c.txt"]),
    "compare-without-true-files": (["compare", P, G], ["--true-genotypes", "--true-phase"]),
    "compare-missing-genotypes": (["compare", P, "nope.txt", "--true-genotypes", G], ["nope.txt"]),
    "compare-bad-true-genotypes": (["compare", P, G, "--true-genotypes", "letter_code.txt"],
                                   ["letter_code.txt, line 2"]),
    "compare-bad-phase": (["compare", P, G, "--phase", "tab.txt", "--true-phase", PH], ["tab.txt, line 2"]),
    "compare-one-haplotype-line": (["compare", P, G, "--phase", "one_line_phase.txt", "--true-phase", PH],
                                   ["one_line_phase.txt", "B"]),
    "compare-true-phase-without-phase": (["compare", P, G, "--true-phase", PH], ["--phase"]),
    "simulate-bad-error-rate": (["simulate", "sim", "--error-rate", "2"], ["error_rate"]),
}


@pytest.fixture(scope="module")
def bad_input_folder(tmp_path_factory):
    folder = tmp_path_factory.mktemp("bad_input")
    for name, content in BAD_FILES.items():
        (folder / name).write_text(content)
    return folder


@pytest.mark.parametrize("case", BAD_INPUT)
def test_bad_input_gives_one_error_line(bad_input_folder, case):
    args, named = BAD_INPUT[case]
    quiet = ["--quiet"] if args[0] == "run" else []
    done = quillmar(*args, *quiet, cwd=bad_input_folder)
    assert done.returncode == 1
    assert "Traceback" not in done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 1, done.stderr
    assert lines[0].startswith(f"quillmar {args[0]}: error: ")
    for fragment in named:
        assert fragment in lines[0]
    # Nothing was left behind: no output folder, no simulated files.
    assert sorted(p.name for p in bad_input_folder.iterdir()) == sorted(BAD_FILES)
