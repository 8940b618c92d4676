"""`quillmar run` with the imputation engine, its default: chromosomes from the map,
complete output with a source code per cell, --confident-only, determinism, bad maps,
and the per-animal steps kept under --method steps."""

import subprocess
import sysconfig
from pathlib import Path

import pytest

pytest.importorskip("msprime")

from quillmarpython import herdbook  # noqa: E402
from quillmarpython.pipeline import RunConfig, run  # noqa: E402
from quillmarpython.pipeline.engine import read_chromosomes  # noqa: E402
from quillmarpython.pipeline.outputs import SOURCES_HEADER  # noqa: E402
from quillmarpython.simulate import SimulationConfig, simulate  # noqa: E402

QUILLMAR = Path(sysconfig.get_path("scripts")) / "quillmar"
HERD = dict(n_animals=150, n_markers=400, n_chromosomes=2, low_density_rate=0.3, seed=11)
GUESS = 3


def quillmar(*args, cwd=None):
    return subprocess.run([str(QUILLMAR), *map(str, args)], capture_output=True, text=True, cwd=cwd, timeout=120,
                          stdin=subprocess.DEVNULL)


def read_rows(path):
    """{id: [code lists]} of a genotype, phase or sources file (past the sources header)."""
    rows = {}
    for line in Path(path).read_text().splitlines():
        if line.startswith("#"):
            continue
        fields = line.split(" ")
        rows.setdefault(fields[0], []).append([int(code) for code in fields[1:]])
    return rows


@pytest.fixture(scope="module")
def herd(tmp_path_factory):
    return simulate(SimulationConfig(**HERD), tmp_path_factory.mktemp("herd"))


@pytest.fixture(scope="module")
def outputs(herd, tmp_path_factory):
    """Five runs: plain, with the --engine of older scripts (the same bytes: the engine is
    deterministic and the default), on one thread, --confident-only, and --method steps."""
    runs = {}
    for name, extra in [("first", []), ("second", ["--engine"]), ("one_thread", ["--threads", "1"]),
                        ("confident", ["--confident-only"]), ("steps", ["--method", "steps"])]:
        out = tmp_path_factory.mktemp(name) / "out"
        done = quillmar("run", herd.pedigree_path, herd.genotype_path, "--out", out, "--map", herd.map_path,
                        "--quiet", *extra)
        assert done.returncode == 0, done.stderr
        runs[name] = (done.stdout, out)
    return runs


def test_every_cell_has_a_call_and_a_source(outputs, herd):
    stdout, out = outputs["first"]
    assert "imputation: " in stdout
    assert (out / "sources.txt").read_text().splitlines()[0] == SOURCES_HEADER
    genotypes, phase, sources = (read_rows(out / name) for name in ("imputed_genotypes.txt", "phase.txt",
                                                                    "sources.txt"))
    animals = [line.split()[0] for line in herd.pedigree_path.read_text().splitlines()]
    assert sorted(sources) == sorted(animals)
    observed = read_rows(herd.genotype_path)
    for animal in animals:
        (g,), (s,), (h0, h1) = genotypes[animal], sources[animal], phase[animal]
        assert 9 not in g and 9 not in h0 + h1
        assert [a + b for a, b in zip(h0, h1)] == g
        assert set(s) <= {0, 1, 2, 3, 4}
        calls = observed.get(animal, [[9] * len(g)])[0]
        # Observed cells keep their call unless marked corrected; missing ones are never "observed".
        for call, code, source in zip(calls, g, s):
            assert (source == 0) == (call != 9 and code == call)
            assert source != 4 or (call != 9 and code != call)


def test_the_engine_option_of_older_scripts_gives_the_default_run_byte_for_byte(outputs):
    first, second = outputs["first"][1], outputs["second"][1]
    for name in ("imputed_genotypes.txt", "phase.txt", "sources.txt"):
        assert (first / name).read_bytes() == (second / name).read_bytes()


def test_one_thread_and_every_core_write_the_same_bytes(outputs):
    """Every output but the log, summary and report, which carry timings and the command."""
    every_core, one_thread = outputs["first"][1], outputs["one_thread"][1]
    names = sorted(path.name for path in every_core.iterdir())
    assert names == sorted(path.name for path in one_thread.iterdir())
    for name in set(names) - {"quillmar.log", "summary.json", "report.html"}:
        assert (every_core / name).read_bytes() == (one_thread / name).read_bytes(), name


def test_confident_only_leaves_exactly_the_guesses_missing(outputs):
    full, confident = outputs["first"][1], outputs["confident"][1]
    sources = read_rows(full / "sources.txt")
    kept, complete = read_rows(confident / "imputed_genotypes.txt"), read_rows(full / "imputed_genotypes.txt")
    for animal, (s,) in sources.items():
        (mine,), (all_calls,) = kept[animal], complete[animal]
        assert [code == 9 for code in mine] == [source == GUESS for source in s]
        assert all(a == b for a, b, source in zip(mine, all_calls, s) if source != GUESS)


def test_method_steps_is_the_per_animal_steps_of_the_python_api(outputs, herd, tmp_path):
    """The command line's --method steps writes what RunConfig(method="steps") writes, and
    neither fills every cell nor writes sources.txt as the engine does."""
    _, out = outputs["steps"]
    config = RunConfig(str(herd.pedigree_path), str(herd.genotype_path), str(tmp_path / "api"),
                       map=str(herd.map_path), method="steps")
    report = run(config)
    assert report.imputation is None and "sources" not in report.outputs
    assert not (out / "sources.txt").exists()
    for name in ("phase.txt", "imputed_genotypes.txt", "mendel.txt", "parentage.tsv", "qc_markers.tsv",
                 "qc_animals.tsv", "checked_pedigree.txt", "markers.map"):
        assert (out / name).read_bytes() == (tmp_path / "api" / name).read_bytes(), name
    steps = read_rows(out / "imputed_genotypes.txt")
    assert any(9 in g for (g,) in steps.values())
    assert steps != read_rows(outputs["first"][1] / "imputed_genotypes.txt")


@pytest.mark.parametrize("options, message", [
    (["--method", "steps", "--confident-only"],
     "--confident-only applies to the imputation engine, not to --method steps"),
    (["--method", "steps", "--max-rounds", "2"],
     "--max-rounds applies to the imputation engine, not to --method steps"),
    (["--method", "steps", "--max-rounds", "2", "--confident-only"],
     "--confident-only and --max-rounds apply to the imputation engine, not to --method steps"),
    (["--max-rounds", "0"], "--max-rounds must be at least 1"),
])
def test_engine_options_the_run_cannot_use_are_one_error_line(herd, tmp_path, options, message):
    done = quillmar("run", herd.pedigree_path, herd.genotype_path, "--out", tmp_path / "out", "--quiet", *options)
    assert done.returncode == 1
    assert done.stderr.splitlines() == [f"quillmar run: error: {message}"]
    assert not (tmp_path / "out").exists()


def test_an_unknown_method_is_refused_before_any_output(herd, tmp_path):
    config = RunConfig(str(herd.pedigree_path), str(herd.genotype_path), str(tmp_path / "out"), method="fast")
    with pytest.raises(ValueError, match="unknown method 'fast'"):
        run(config)
    assert not (tmp_path / "out").exists()


def test_map_labels_each_genotype_column(herd):
    labels = read_chromosomes(herd.map_path)
    assert len(labels) == HERD["n_markers"] and labels[0] == "1" and labels[-1] == "2"


@pytest.mark.parametrize("content, fragment", [
    ("1 M1 0 100\n1 M2\n", "line 2"),  # a short line
    ("1 M1 0 100\n", "the marker map has 1 markers"),  # too few markers
    ("1 M1 0 1\n" * 100 + "2 M 0 1\n" * 100 + "1 M 0 1\n" * 200, "listed twice"),  # marker ids repeat
])
def test_bad_map_is_one_error_line(herd, tmp_path, content, fragment):
    (tmp_path / "bad.map").write_text(content)
    done = quillmar("run", herd.pedigree_path, herd.genotype_path, "--out", tmp_path / "out", "--engine", "--map",
                    tmp_path / "bad.map", "--quiet")
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("quillmar run: error: ") and fragment in lines[0]
    assert not (tmp_path / "out").exists()


def test_engine_rejects_labels_that_do_not_fit(herd):
    pedigree = herdbook.PyPedigree(str(herd.pedigree_path))
    pedigree.addGenotypesFromFile(str(herd.genotype_path), initAll=True)
    with pytest.raises(ValueError, match="labels"):
        herdbook.ImputationEngine(pedigree, ["1"] * 3)


def engine_guesses(herd, **options):
    """(right, all) among the best-guess cells of genotyped animals after the engine runs."""
    pedigree = herdbook.PyPedigree(str(herd.pedigree_path))
    pedigree.addGenotypesFromFile(str(herd.genotype_path), initAll=True)
    engine = herdbook.ImputationEngine(pedigree, read_chromosomes(herd.map_path))
    engine.run(max_rounds=4, **options)
    ids, sources = engine.sources()
    _, genotypes = pedigree.genotypeMatrix()
    truth, observed = read_rows(herd.true_genotype_path), read_rows(herd.genotype_path)
    order = {animal: k for k, animal in enumerate(pedigree.genotypeMatrix()[0])}
    right = total = 0
    for row, animal in enumerate(ids):
        if animal not in observed:
            continue
        for locus, source in enumerate(sources[row]):
            if source == GUESS:
                total += 1
                right += int(genotypes[order[animal]][locus]) == truth[animal][0][locus]
    return right, total


def test_population_model_guesses_better_than_the_most_frequent_call(herd):
    right, total = engine_guesses(herd)
    plain_right, plain_total = engine_guesses(herd, population_model=False)
    assert total > 100 and plain_total > 100
    assert right / total > plain_right / plain_total + 0.05


@pytest.mark.parametrize("option", [{"model_states": 0}, {"model_window": 0}, {"switch_rate": 1.0},
                                    {"error_rate": 0.5}, {"model_flank": -1}])
def test_population_model_options_out_of_range_are_refused(herd, option):
    pedigree = herdbook.PyPedigree(str(herd.pedigree_path))
    pedigree.addGenotypesFromFile(str(herd.genotype_path), initAll=True)
    with pytest.raises(ValueError, match="out of range"):
        herdbook.ImputationEngine(pedigree, None).run(**option)
