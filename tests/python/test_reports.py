"""The reports of an output set: quillmar.log, summary.json (valid against its schema,
holding the figures printed) and report.html, which loads in Debian's chromium without
a console error or a request for anything outside it, with the expected points in
every figure."""

import hashlib
import json
import re
import shutil
import subprocess
import sysconfig
from pathlib import Path
from xml.etree import ElementTree

import numpy as np
import pytest

pytest.importorskip("msprime")

from quillmarpython.reports import SCHEMA_PATH, write_reports  # noqa: E402
from quillmarpython.reports.plots import MAX_POINTS, along_genome, by_rank  # noqa: E402
from quillmarpython.simulate import SimulationConfig, simulate  # noqa: E402
from quillmarpython.simulate_formats import write_formats  # noqa: E402

QUILLMAR = Path(sysconfig.get_path("scripts")) / "quillmar"
SVG = "{http://www.w3.org/2000/svg}"


def quillmar(*args, cwd):
    done = subprocess.run([str(QUILLMAR), *map(str, args)], capture_output=True, text=True, cwd=cwd, timeout=300,
                          stdin=subprocess.DEVNULL)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture(scope="module")
def herd(tmp_path_factory):
    folder = tmp_path_factory.mktemp("herd")
    result = simulate(SimulationConfig(n_animals=300, n_markers=800, n_chromosomes=2, low_density_rate=0.5,
                                       low_density_markers=100, wrong_sire_rate=0.05, seed=5), folder / "data")
    write_formats(result, ["bed"])
    return result


@pytest.fixture(scope="module")
def run_out(herd):
    """A run on the two chips with true files: (folder of the output set, its stdout)."""
    folder = Path(herd.pedigree_path).parent.parent
    stdout = quillmar("run", "--pedigree", "data/pedigree.txt", "--bfile", "data/hd", "--bfile", "data/ld",
                      "--true-genotypes", "data/true_genotypes.txt", "--true-phase", "data/true_phase.txt",
                      "--out", "out", "--quiet", cwd=folder)
    return folder / "out", stdout


def schema_validator():
    jsonschema = pytest.importorskip("jsonschema")
    schema = json.loads(SCHEMA_PATH.read_text())
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema, format_checker=jsonschema.FormatChecker())


def rows(path):
    lines = Path(path).read_text().splitlines()
    header = lines[0].split("\t")
    return [dict(zip(header, line.split("\t"))) for line in lines[1:]]


def test_summary_validates_and_holds_the_figures_printed(run_out):
    out, stdout = run_out
    summary = json.loads((out / "summary.json").read_text())
    schema_validator().validate(summary)
    assert summary["command"] == "run" and summary["argv"][:2] == ["quillmar", "run"]
    assert {"quillmar.log", "summary.json", "report.html", "phase.txt", "qc_markers.tsv"} <= set(summary["outputs"])
    # Every printed line but the last two (timings and outputs, which include the write itself).
    printed = stdout.rstrip("\n").splitlines()
    assert summary["lines"][:-2] == printed[:-2]
    qc = summary["figures"]["qc"]
    markers = rows(out / "qc_markers.tsv")
    assert qc["markers"] == len(markers) and qc["markers_failing"] == sum(m["fails"] != "-" for m in markers)
    assert [c["name"] for c in qc["chips"]] == ["hd", "ld"]
    assert qc["chips"][1]["markers"] == 100
    all_row = next(line.split() for line in printed if line.strip().startswith("all "))
    totals = {key: sum(g[key]["known"] for g in summary["figures"]["generations"]) /
              sum(g[key]["loci"] for g in summary["figures"]["generations"])
              for key in ("genotype_before", "genotype_after")}
    assert (f"{totals['genotype_before']:.4f}", f"{totals['genotype_after']:.4f}") == (all_row[2], all_row[4])
    parentage = summary["figures"]["parentage"]
    assert f"{parentage['sires_excluded']} sires and {parentage['dams_excluded']} dams excluded" in stdout


def test_log_names_the_command_the_inputs_and_every_figure(run_out):
    out, stdout = run_out
    log = (out / "quillmar.log").read_text()
    assert "command: quillmar run --pedigree data/pedigree.txt --bfile data/hd --bfile data/ld" in log
    data = out.parent / "data"
    for name in ("pedigree.txt", "hd.bed", "hd.bim", "hd.fam", "ld.bed", "true_genotypes.txt", "true_phase.txt"):
        content = (data / name).read_bytes()
        assert f"data/{name}  {len(content)} bytes  sha256 {hashlib.sha256(content).hexdigest()}" in log
    for line in stdout.splitlines()[:-2]:
        assert line.strip() in log
    assert re.search(r"^  parentage and QC: \d+\.\d\d s$", log, re.MULTILINE)


def svg_points(page: str) -> dict[str, int]:
    """Series id -> <use> elements, of every inline SVG of a page (parsed as XML, as
    matplotlib writes it)."""
    counts = {}
    for svg in re.findall(r"<svg.*?</svg>", page, re.DOTALL):
        root = ElementTree.fromstring(svg)
        for group in root.iter(f"{SVG}g"):
            uses = list(group.iter(f"{SVG}use"))
            if uses and group.get("id") and not re.search(r"_\d+$", group.get("id")):
                counts[group.get("id")] = len(uses)
    return counts


def expected_points(out: Path) -> dict[str, int]:
    """The points each figure must show, from the tables of the output set."""
    markers, animals = rows(out / "qc_markers.tsv"), rows(out / "qc_animals.tsv")
    genotyped = [a for a in animals if a["genotyped"] == "1"]
    expected = {
        "marker-call-rate-hd": len(markers),
        "marker-call-rate-ld": sum("ld" in m["chips"].split(",") for m in markers),
        "animal-call-rate-hd": sum(a["chip"] == "hd" for a in genotyped),
        "animal-call-rate-ld": sum(a["chip"] == "ld" for a in genotyped),
        "mendel-errors-animals": len(genotyped),
    }
    pairs = [(row[f"{role}_verdict"], int(row[f"{role}_informative"])) for row in rows(out / "parentage.tsv")
             for role in ("sire", "dam")]
    for verdict in ("compatible", "excluded"):
        expected[f"parentage-{verdict}"] = sum(v == verdict and n > 0 for v, n in pairs)
    return expected


def test_page_points_match_the_tables(run_out):
    out, _ = run_out
    counts = svg_points((out / "report.html").read_text())
    expected = expected_points(out)
    assert {key: counts.get(key) for key in expected} == expected
    generations = json.loads((out / "summary.json").read_text())["figures"]["generations"]
    assert counts["generations-genotype_after-accuracy"] == len(generations)
    assert counts["generations-phase_after-yield"] == len(generations)


def browser_load(page_path: Path) -> tuple[list[str], dict[str, int]]:
    """(problems, series id -> points) of a page loaded in the system's chromium."""
    chromium = shutil.which("chromium")
    if chromium is None:
        pytest.skip("Debian's chromium is not installed (scripts/test.sh installs it)")
    playwright = pytest.importorskip("playwright.sync_api")
    problems = []
    with playwright.sync_playwright() as driver:
        browser = driver.chromium.launch(executable_path=chromium, args=["--no-sandbox"])
        try:
            page = browser.new_page()
            page.on("console", lambda message: problems.append(f"console {message.type}: {message.text}"))
            page.on("pageerror", lambda error: problems.append(f"page error: {error}"))
            page.on("requestfailed", lambda request: problems.append(f"failed: {request.url}"))
            page.on("request", lambda request: request.url == page_path.as_uri()
                    or problems.append(f"request: {request.url}"))
            page.goto(page_path.as_uri(), wait_until="load")
            counts = page.evaluate("""() => Object.fromEntries(
                Array.from(document.querySelectorAll('svg g[id]'))
                    .filter(g => !/_\\d+$/.test(g.id) && g.querySelector('use'))
                    .map(g => [g.id, g.querySelectorAll('use').length]))""")
            shown = page.evaluate("Array.from(document.querySelectorAll('svg')).every(s => s.getBBox().width > 0)")
        finally:
            browser.close()
    assert shown, "an SVG did not render"
    return problems, counts


def test_page_loads_in_chromium_without_errors(run_out):
    out, _ = run_out
    problems, counts = browser_load(out / "report.html")
    assert problems == []
    assert counts == svg_points((out / "report.html").read_text())
    expected = expected_points(out)
    assert {key: counts.get(key) for key in expected} == expected


class Staged:
    def __init__(self, folder: Path):
        self.folder = folder

    def path(self, name: str) -> str:
        return str(self.folder / name)


def test_long_series_are_thinned_keeping_the_lowest_values():
    rng = np.random.default_rng(1)
    values = rng.uniform(0.9, 1.0, 3 * MAX_POINTS + 7)
    values[[17, 9000]] = [0.1, 0.2]
    values[100] = np.nan
    x, y = along_genome(values)
    assert x.size == MAX_POINTS and {0.1, 0.2} <= set(y.tolist()) and np.all(np.diff(x) > 0)
    ranks, sorted_values = by_rank(values)
    assert ranks.size == MAX_POINTS and sorted_values[0] == 0.1 and sorted_values[-1] == np.nanmax(values)
    assert ranks[-1] == values.size - 1  # the NaN is not ranked
    small = values[90:140]  # holds the NaN
    assert along_genome(small)[0].size == 50 - 1 and by_rank(small)[0].size == 50 - 1


def test_dr2_along_the_genome_when_probabilities_exist(tmp_path):
    markers = 2 * MAX_POINTS
    chromosomes = ["1"] * (markers // 2) + ["2"] * (markers // 4) + ["X"] * (markers // 4)
    dr2 = np.linspace(0, 1, markers)
    write_reports(Staged(tmp_path), {"command": "run", "lines": ["a line"]},
                  {"quality": {"chromosome": chromosomes, "position": list(range(markers)), "dr2": dr2}})
    counts = svg_points((tmp_path / "report.html").read_text())
    assert counts == {"dr2-chromosome-1": MAX_POINTS // 2, "dr2-chromosome-2": MAX_POINTS // 4,
                      "dr2-chromosome-X": MAX_POINTS // 4}
    summary = json.loads((tmp_path / "summary.json").read_text())
    schema_validator().validate(summary)
    assert summary["figures"]["imputed_quality"]["markers"] == markers


@pytest.mark.parametrize("subcommand, tables", [("qc", ("qc_markers.tsv", "qc_animals.tsv")),
                                                ("parentage", ("parentage.tsv",))])
def test_qc_and_parentage_write_the_reports_in_their_output_set(herd, subcommand, tables):
    folder = Path(herd.pedigree_path).parent
    stdout = quillmar(subcommand, "pedigree.txt", "--bfile", "hd", "--bfile", "ld", "--out", subcommand, "--quiet",
                      cwd=folder)
    out = folder / subcommand
    summary = json.loads((out / "summary.json").read_text())
    schema_validator().validate(summary)
    assert summary["lines"] == stdout.rstrip("\n").splitlines()
    assert set(summary["outputs"]) == {*tables, "quillmar.log", "summary.json", "report.html"}
    assert {p.name for p in out.iterdir() if not p.name.startswith(".")} == set(summary["outputs"])
    assert list(summary["figures"]) == [subcommand]
    assert f"report: {subcommand}/report.html" in stdout
