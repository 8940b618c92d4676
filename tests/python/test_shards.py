"""A run split by chromosome: the split, the parentage, QC and Mendelian reductions
(the unsplit run's tables, call for call), the join, and the engines (in this process,
a local Dask cluster, an existing one) giving the same bytes."""

import filecmp
import os
import signal
import subprocess
import sysconfig
import time
from dataclasses import replace
from pathlib import Path

import pytest

import numpy as np

from quillmarpython.cli import main
from quillmarpython.herdbook import GenotypeSet, PyPedigree
from quillmarpython.pipeline import RunConfig, run
from quillmarpython.pipeline.outputs import SOURCES_HEADER
from quillmarpython.pipeline.shard_checks import best_two
from quillmarpython.pipeline.shards import Shard, ShardError, join_parts, plan_shards, read_map_chromosomes
from quillmarpython.reports import REPORT_NAMES
from quillmarpython.simulate import SimulationConfig, simulate

CHECKS = ("mendel.txt", "parentage.tsv", "qc_markers.tsv", "qc_animals.tsv", "checked_pedigree.txt")
"""What the parentage, QC and Mendelian reductions write: the unsplit run's files."""
OUTPUTS = ("phase.txt", "imputed_genotypes.txt") + CHECKS
METHODS = ("engine", "steps")


def outputs_of(method: str) -> tuple[str, ...]:
    """What a run by `method` writes: the engine adds its source of every cell."""
    return OUTPUTS + (("sources.txt",) if method == "engine" else ())


# --- the split ---------------------------------------------------------------------


@pytest.mark.parametrize("labels, size, overlap, expected", [
    ("1112233", None, 0, [("1", 0, 3, 0, 3), ("2", 3, 5, 3, 5), ("3", 5, 7, 5, 7)]),
    ("X", None, 0, [("X", 0, 1, 0, 1)]),
    # 10 markers in segments of 4 overlapping by 2: each overlap split in its middle.
    ("1" * 10, 4, 2, [("1", 0, 4, 0, 3), ("1", 2, 6, 3, 5), ("1", 4, 8, 5, 7), ("1", 6, 10, 7, 10)]),
    ("1" * 7 + "22", 5, 0, [("1", 0, 5, 0, 5), ("1", 5, 7, 5, 7), ("2", 7, 9, 7, 9)]),
    ("1" * 5, 5, 1, [("1", 0, 5, 0, 5)]),
])
def test_plan_shards_cover_every_column_once_in_map_order(labels, size, overlap, expected):
    shards = plan_shards(list(labels), size, overlap)
    assert [(s.chromosome, s.first, s.end, s.keep_first, s.keep_end) for s in shards] == expected
    assert [s.index for s in shards] == list(range(len(shards)))
    kept = [column for s in shards for column in range(s.keep_first, s.keep_end)]
    assert kept == list(range(len(labels)))


@pytest.mark.parametrize("labels, size, overlap, message", [
    ("11221", None, 0, "sorted by chromosome"),
    ("1111", 2, 2, "more than the overlap"),
    ("1111", 3, -1, "negative"),
])
def test_plan_shards_refuse_unsorted_maps_and_impossible_segments(labels, size, overlap, message):
    with pytest.raises(ValueError, match=message):
        plan_shards(list(labels), size, overlap)


def test_map_file_errors_name_file_and_line(tmp_path):
    path = tmp_path / "markers.map"
    path.write_text("1 M1 0.0 100\n1 M2 0.1\n")
    with pytest.raises(ValueError, match=r"markers.map, line 2: expected 4 fields"):
        read_map_chromosomes(str(path))


def test_join_stitches_the_phase_of_a_segment_whose_haplotypes_come_swapped(tmp_path):
    """Two segments of one chromosome overlapping on columns 2-3: animal B's pair comes
    swapped in the second segment (the overlap says so) and is swapped back; A's is not."""
    shards = [Shard(0, "1", 0, 4, 0, 3), Shard(1, "1", 2, 6, 3, 6)]
    first = tmp_path / "first"
    second = tmp_path / "second"
    first.write_text("A 0 1 1 0\nA 1 0 0 1\nB 0 0 1 0\nB 1 1 0 1\n")
    second.write_text("A 1 0 1 1\nA 0 1 0 0\nB 0 1 0 0\nB 1 0 1 1\n")
    join_parts(shards, [str(first), str(second)], str(tmp_path / "joined"), 2)
    assert (tmp_path / "joined").read_text() == "A 0 1 1 0 1 1\nA 1 0 0 1 0 0\nB 0 0 1 0 1 1\nB 1 1 0 1 0 0\n"


def test_join_refuses_parts_listing_different_animals(tmp_path):
    shards = [Shard(0, "1", 0, 1, 0, 1), Shard(1, "2", 1, 2, 1, 2)]
    (tmp_path / "a").write_text("A 0\nB 1\n")
    (tmp_path / "b").write_text("A 0\nC 1\n")
    with pytest.raises(ShardError, match="same animals"):
        join_parts(shards, [str(tmp_path / "a"), str(tmp_path / "b")], str(tmp_path / "joined"), 1)


# --- whole runs --------------------------------------------------------------------


@pytest.fixture(scope="module")
def herd(tmp_path_factory):
    return simulate(SimulationConfig(n_animals=200, n_markers=900, n_chromosomes=3, seed=3),
                    tmp_path_factory.mktemp("herd"))


@pytest.fixture(scope="module")
def cluster():
    """A LocalCluster of two worker processes, used through its scheduler address."""
    from dask.distributed import LocalCluster

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as local:
        yield local.scheduler_address


def config_for(herd, out, **options):
    return RunConfig(str(herd.pedigree_path), str(herd.genotype_path), str(out), map=str(herd.map_path),
                     chromosomes=read_map_chromosomes(str(herd.map_path)), **options)


def unsplit_config(herd, out, **options):
    """The same run on the whole genome (the map names the markers, as in the shards)."""
    return RunConfig(str(herd.pedigree_path), str(herd.genotype_path), str(out), map=str(herd.map_path), **options)


def written(out: Path) -> list[str]:
    """The files in `out` but the lock file that stays for later runs."""
    return sorted(name for name in os.listdir(out) if name != ".quillmar.lock")


def same_outputs(a: Path, b: Path, names=OUTPUTS) -> bool:
    return all(filecmp.cmp(a / name, b / name, shallow=False) for name in names)


@pytest.fixture(scope="module", params=METHODS)
def in_process(herd, tmp_path_factory, request):
    """The sharded run in this process, by each method: (out folder, report, method)."""
    out = tmp_path_factory.mktemp(f"in_process_{request.param}")
    report = run(config_for(herd, out, method=request.param))
    return out, report, request.param


def test_in_process_shards_check_like_the_whole_genome(herd, in_process, tmp_path):
    """The parent test, the QC and the Mendelian correction on counts summed over three
    chromosomes write the unsplit run's tables and checked pedigree, byte for byte, and
    report its figures; the excluded sires are cut in the checked pedigree."""
    out, report, method = in_process
    whole = run(unsplit_config(herd, tmp_path, method=method))
    assert same_outputs(out, tmp_path, CHECKS)
    assert report.checks == whole.checks
    assert report.mendel.lociSetMissing == whole.mendel.lociSetMissing > 0
    cut = [line.split() for line in (out / "parentage.tsv").read_text().splitlines()[1:]
           if line.split("\t")[5] == "excluded"]
    assert cut
    checked = {line.split()[0]: line.split()[1] for line in (out / "checked_pedigree.txt").read_text().splitlines()}
    assert all(checked[row[0]] == "0" for row in cut)
    animals = len(PyPedigree(str(herd.pedigree_path)).individuals) - 1
    assert report.loci == 900 and report.animals == animals
    assert written(out) == sorted(outputs_of(method) + REPORT_NAMES + ("markers.map",))  # no staging left behind


@pytest.fixture(scope="module")
def faulty_herd(tmp_path_factory):
    """Wrong sires, low-density animals, errors and missing calls: every check has work."""
    return simulate(SimulationConfig(n_animals=300, n_markers=900, n_chromosomes=3, seed=5, wrong_sire_rate=0.1,
                                     low_density_rate=0.2, error_rate=0.002, missing_rate=0.01),
                    tmp_path_factory.mktemp("faulty"))


@pytest.fixture(scope="module")
def faulty_unsplit(faulty_herd, tmp_path_factory):
    out = tmp_path_factory.mktemp("faulty_unsplit")
    return out, run(unsplit_config(faulty_herd, out, fix_parents=True, drop_bad_markers=True))


@pytest.mark.parametrize("options", [
    pytest.param({}, id="chromosomes in process"),
    pytest.param({"max_shard_markers": 140, "shard_overlap": 20}, id="overlapping segments in process"),
    pytest.param({"workers": 2}, id="chromosomes on two workers"),
])
def test_fix_parents_and_drop_bad_markers_as_the_unsplit_run(faulty_herd, faulty_unsplit, tmp_path, options):
    """The discovery on summed counts relinks the animals the unsplit run relinks, the
    failing markers are those it finds and sets missing (their codes do not reach the
    Mendelian correction), and every table is its table. Overlapping segments count
    each column once."""
    whole_out, whole = faulty_unsplit
    report = run(config_for(faulty_herd, tmp_path, fix_parents=True, drop_bad_markers=True, **options))
    assert same_outputs(whole_out, tmp_path, CHECKS)
    assert report.checks == whole.checks
    relinked = [line for line in whole.checks[0].splitlines() if line.startswith("  ") and not line.endswith("-> 0")]
    assert relinked and all(line.split()[0] in faulty_herd.wrong_sires for line in relinked)
    assert "markers set missing" in report.checks[1] and "; 0 markers set missing" not in report.checks[1]


def test_command_line_shards_fix_parents_and_drop_bad_markers(faulty_herd, faulty_unsplit, tmp_path):
    status = main(["run", str(faulty_herd.pedigree_path), str(faulty_herd.genotype_path), "--out", str(tmp_path),
                   "--map", str(faulty_herd.map_path), "--shards", "--fix-parents", "--drop-bad-markers", "--quiet"])
    assert status == 0
    assert same_outputs(faulty_unsplit[0], tmp_path, CHECKS)


def test_candidate_search_in_passes_of_one_offspring_finds_the_same_parents(faulty_herd, faulty_unsplit, tmp_path,
                                                                             monkeypatch):
    from quillmarpython.pipeline import shard_checks

    monkeypatch.setattr(shard_checks, "CANDIDATE_BYTES", 1)
    run(config_for(faulty_herd, tmp_path, fix_parents=True, drop_bad_markers=True))
    assert same_outputs(faulty_unsplit[0], tmp_path, CHECKS)


def test_an_animal_without_calls_on_a_chromosome_stays_genotyped(faulty_herd, tmp_path):
    """The sire of most calves, with every call of chromosome 1 missing, is genotyped on
    the whole genome: the shards count his trios, and his calves' errors against their
    dams, with him there too, and the QC tables are the unsplit run's."""
    sires = [line.split()[1] for line in faulty_herd.pedigree_path.read_text().splitlines()]
    sire = max(sorted(set(sires) - {"0"}), key=sires.count)
    lines = faulty_herd.genotype_path.read_text().splitlines()
    for k, line in enumerate(lines):
        fields = line.split()
        if fields[0] == sire:
            lines[k] = " ".join(fields[:1] + ["9"] * 300 + fields[301:])
    genotypes = tmp_path / "genotypes.txt"
    genotypes.write_text("\n".join(lines) + "\n")
    whole = run(replace(unsplit_config(faulty_herd, tmp_path / "whole"), genotypes=str(genotypes)))
    split = run(replace(config_for(faulty_herd, tmp_path / "split"), genotypes=str(genotypes)))
    assert same_outputs(tmp_path / "whole", tmp_path / "split", CHECKS)
    assert split.checks == whole.checks


def test_summed_counts_of_overlapping_segments_are_the_whole_genome_counts(herd):
    """Queries the census does not hold take a pass over the shards; overlapping segments
    count every column once, so the sums are the counts on the whole genome."""
    from quillmarpython.parentage import PedigreeCounts
    from quillmarpython.pipeline.cluster import InProcess
    from quillmarpython.pipeline.shard_checks import Census, SummedCounts

    config = config_for(herd, "unused")
    shards = plan_shards(config.chromosomes, 140, 20)
    nothing = Census(*(np.zeros(0, dtype=np.int64) for _ in range(5)))
    summed = SummedCounts(InProcess(), config, shards, [], [], nothing)
    whole = PyPedigree(str(herd.pedigree_path))
    whole.addGenotypesFromFile(str(herd.genotype_path), initAll=True)
    reference = PedigreeCounts(whole)
    animals = [a for a in whole.individuals if a != "0"]
    pairs = list(zip(animals[::7], animals[3::5]))  # some without genotypes: they count nothing
    typed = [line.split(maxsplit=1)[0] for line in herd.genotype_path.read_text().splitlines()]
    trios = list(zip(typed[::11], typed[1::13], typed[2::17]))
    assert np.array_equal(np.array(summed.pair_counts(pairs)), np.array(reference.pair_counts(pairs)))
    assert summed.trio_conflicts(trios) == [tuple(t) for t in reference.trio_conflicts(trios)]


@pytest.mark.parametrize("opposing, informative, excluded, expected", [
    # lowest ratio first; equal ratios: more informative loci, then the lower index
    ([1, 2, 0, 4], [300, 600, 250, 300], [], (2, 0, 250, 1, 2, 600)),
    ([1, 2, 1], [300, 600, 300], [], (1, 2, 600, 0, 1, 300)),
    ([3, 3, 9], [300, 300, 300], [], (0, 3, 300, 1, 3, 300)),
    # excluded candidates and those below 200 informative loci are never offered
    ([0, 0, 5], [300, 199, 300], [0], (2, 5, 300, -1, 0, 0)),
    ([0, 0], [300, 300], [0, 1], (-1, 0, 0, -1, 0, 0)),
])
def test_best_two_ranks_candidates_as_the_core_search(opposing, informative, excluded, expected):
    assert best_two(np.array(opposing), np.array(informative), excluded, 200) == expected


@pytest.mark.parametrize("options", [
    pytest.param({"workers": 2, "worker_memory": "1GB"}, id="local cluster of two workers"),
    pytest.param({"scheduler": True}, id="existing cluster"),
])
def test_dask_engines_write_the_bytes_of_the_in_process_run(herd, in_process, cluster, tmp_path, options):
    if options.get("scheduler"):
        options = {"scheduler": cluster}
    out, _, method = in_process
    run(config_for(herd, tmp_path, method=method, **options))
    assert same_outputs(out, tmp_path, outputs_of(method))


@pytest.mark.parametrize("method", METHODS)
def test_overlapping_segments_give_the_same_bytes_on_a_cluster(herd, cluster, tmp_path, method):
    segments = {"max_shard_markers": 140, "shard_overlap": 20, "method": method}
    run(config_for(herd, tmp_path / "here", **segments))
    run(config_for(herd, tmp_path / "there", scheduler=cluster, **segments))
    assert same_outputs(tmp_path / "here", tmp_path / "there", outputs_of(method))


def test_engine_shards_fill_every_cell_alike_in_process_and_on_a_cluster(herd, cluster, tmp_path):
    here, there = tmp_path / "here", tmp_path / "there"
    report = run(config_for(herd, here))
    run(config_for(herd, there, scheduler=cluster))
    names = sorted(outputs_of("engine") + ("markers.map",))
    assert written(here) == sorted(names + list(REPORT_NAMES)) and report.outputs["sources"] == str(here / "sources.txt")
    assert all(filecmp.cmp(here / name, there / name, shallow=False) for name in names)
    genotypes = (here / "imputed_genotypes.txt").read_text().splitlines()
    header, *sources = (here / "sources.txt").read_text().splitlines()
    assert header == SOURCES_HEADER  # once, though every shard wrote a part
    assert len(sources) == len(genotypes) and not any("9" in line.split()[1:] for line in genotypes)
    assert all(len(line.split()) == 901 and set(line.split()[1:]) <= set("01234") for line in sources)


def truncate_last_line(source: Path, target: Path, codes: int) -> None:
    lines = source.read_text().splitlines()
    fields = lines[-1].split(" ")
    lines[-1] = " ".join(fields[:1 + codes])
    target.write_text("\n".join(lines) + "\n")


@pytest.mark.parametrize("engine", ["in process", "cluster"])
def test_a_failing_shard_fails_the_run_and_replaces_no_output(herd, cluster, tmp_path, engine):
    """A genotype line cut short in chromosome 3 fails that shard: the run stops with one
    message naming it, and the outputs of an earlier run stay as they were."""
    genotypes = tmp_path / "genotypes.txt"
    truncate_last_line(herd.genotype_path, genotypes, 700)
    out = tmp_path / "out"
    out.mkdir()
    for name in OUTPUTS:
        (out / name).write_text(f"earlier {name}\n")
    config = replace(config_for(herd, out), genotypes=str(genotypes))
    if engine == "cluster":
        config.scheduler = cluster
    with pytest.raises(ShardError, match=r"chromosome 3 \(markers 601-900\): .*too few for columns 600 to 900"):
        run(config)
    assert written(out) == sorted(OUTPUTS)
    assert all((out / name).read_text() == f"earlier {name}\n" for name in OUTPUTS)


def test_command_line_failure_is_one_line(herd, tmp_path, capsys):
    genotypes = tmp_path / "genotypes.txt"
    truncate_last_line(herd.genotype_path, genotypes, 5)
    status = main(["run", str(herd.pedigree_path), str(genotypes), "--out", str(tmp_path / "out"),
                   "--map", str(herd.map_path), "--shards", "--quiet"])
    error = capsys.readouterr().err
    assert status == 1
    assert error.count("\n") == 1 and error.startswith("quillmar run: error: chromosome 1 (markers 1-300)")


def test_a_map_of_another_length_than_the_genotype_lines_is_refused(herd, tmp_path):
    config = replace(config_for(herd, tmp_path), chromosomes=["1"] * 899)
    with pytest.raises(ValueError, match="899 markers, the first line of .*genotypes.txt 900 codes"):
        run(config)
    assert not os.listdir(tmp_path)


@pytest.mark.parametrize("method", ["engine", "steps"])
def test_sharded_and_unsplit_runs_report_alike_and_write_every_format(herd, tmp_path, method):
    formats = ("text", "vcf", "bcf", "bed")
    unsplit = run(unsplit_config(herd, tmp_path / "unsplit", method=method, out_formats=formats))
    sharded = run(config_for(herd, tmp_path / "sharded", method=method, out_formats=formats))
    assert list(sharded.outputs) == list(unsplit.outputs)
    assert written(tmp_path / "sharded") == written(tmp_path / "unsplit")

    def headings(report):
        return [line.split(":")[0] for line in report.format().splitlines() if line and line[0].isalpha()]

    assert headings(sharded) == headings(unsplit)
    joined = PyPedigree(str(herd.pedigree_path))
    joined.addGenotypesFromFile(str(tmp_path / "sharded" / "imputed_genotypes.txt"))
    for name in ("imputed.vcf.gz", "imputed.bcf"):
        from_vcf = GenotypeSet.readVcf(str(tmp_path / "sharded" / name))
        ids, matrix = joined.genotypeMatrix()
        order = [ids.index(i) for i in from_vcf.ids]
        assert (from_vcf.matrix() == matrix[order]).all()


def test_command_line_runs_shards_on_workers(herd, in_process, tmp_path, capsys):
    out, _, method = in_process
    chosen = [] if method == "engine" else ["--method", method]
    status = main(["run", str(herd.pedigree_path), str(herd.genotype_path), "--out", str(tmp_path),
                   "--map", str(herd.map_path), "--workers", "2", "--quiet", *chosen])
    assert status == 0
    assert "loci: 900" in capsys.readouterr().out
    assert same_outputs(out, tmp_path, outputs_of(method))


# --- memory ------------------------------------------------------------------------


@pytest.fixture(scope="module")
def wide_herd(tmp_path_factory):
    """Three chromosomes of 20,000 markers: a chromosome's shard needs a third of the
    whole genome's memory."""
    return simulate(SimulationConfig(n_animals=1000, n_markers=60000, n_chromosomes=3, seed=8),
                    tmp_path_factory.mktemp("wide"))


def idle_worker_bytes() -> int:
    from dask.distributed import Client, LocalCluster

    with LocalCluster(n_workers=1, threads_per_worker=1, processes=True, dashboard_address=":0") as local:
        with Client(local) as client:
            from quillmarpython.pipeline.shards import _peak_resident_bytes

            client.run(lambda: __import__("quillmarpython.herdbook"))
            return max(client.run(_peak_resident_bytes).values())


def test_a_memory_limit_too_low_for_the_genome_is_enough_for_its_chromosomes(wide_herd, tmp_path):
    """One worker with a limit between a chromosome's need and the whole genome's: the
    genome as one shard is stopped, with a message, when the worker goes over its limit;
    split by chromosome it runs and writes the bytes of the in-process run. The limit
    is sized for the per-animal steps; the engine holds more per call."""
    floor = 1001 * 60000 * 6 // 8  # six bits per call of every animal
    limit = idle_worker_bytes() + floor
    config = config_for(wide_herd, tmp_path / "split", workers=1, worker_memory=str(limit), method="steps")
    run(config)
    run(config_for(wide_herd, tmp_path / "here", method="steps"))
    assert same_outputs(tmp_path / "split", tmp_path / "here")
    with pytest.raises(ShardError, match="chromosome 1 .*out of its memory limit"):
        run(replace(config, out_dir=str(tmp_path / "whole"), chromosomes=["1"] * 60000))


def test_ctrl_c_on_a_local_cluster_stops_with_one_line_and_replaces_nothing(tmp_path):
    """The terminal sends Ctrl-C to the whole process group, the workers included: the
    run still stops with its one line, and the earlier outputs stay."""
    herd = simulate(SimulationConfig(n_animals=2000, n_markers=3000, n_chromosomes=3, seed=3), tmp_path / "herd")
    out = tmp_path / "out"
    out.mkdir()
    for name in OUTPUTS:
        (out / name).write_text(f"earlier {name}\n")
    quillmar = Path(sysconfig.get_path("scripts")) / "quillmar"
    process = subprocess.Popen([str(quillmar), "run", str(herd.pedigree_path), str(herd.genotype_path), "--out",
                                str(out), "--map", str(herd.map_path), "--workers", "2", "--quiet"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        deadline = time.monotonic() + 120
        while not list(out.glob(".quillmar-staging-parts-*")):  # the cluster is up, the shards running
            assert process.poll() is None, process.communicate()
            assert time.monotonic() < deadline, "the run never started its shards"
            time.sleep(0.05)
        os.killpg(process.pid, signal.SIGINT)
        _, stderr = process.communicate(timeout=120)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
    assert process.returncode == 130, stderr
    assert stderr.splitlines() == ["quillmar run: interrupted"]
    assert written(out) == sorted(OUTPUTS)
    assert all((out / name).read_text() == f"earlier {name}\n" for name in OUTPUTS)
