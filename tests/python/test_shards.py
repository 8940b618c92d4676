"""A run split by chromosome: the split, the Mendelian reduction, the join, and the
engines (in this process, a local Dask cluster, an existing one) giving the same bytes."""

import filecmp
import os
from dataclasses import replace
from pathlib import Path

import pytest

from quillmarpython.cli import main
from quillmarpython.herdbook import PyPedigree
from quillmarpython.parentage import DAM, SIRE, check_parentage
from quillmarpython.pipeline import RunConfig, run
from quillmarpython.pipeline.parentage import KEEP_LINKS, genotyped_ids
from quillmarpython.pipeline.shards import Shard, ShardError, join_parts, plan_shards, read_map_chromosomes
from quillmarpython.qc import quality_control
from quillmarpython.simulate import SimulationConfig, simulate

OUTPUTS = ("phase.txt", "imputed_genotypes.txt", "mendel.txt")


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
    return RunConfig(str(herd.pedigree_path), str(herd.genotype_path), str(out),
                     chromosomes=read_map_chromosomes(str(herd.map_path)), **options)


def written(out: Path) -> list[str]:
    """The files in `out` but the lock file that stays for later runs."""
    return sorted(name for name in os.listdir(out) if name != ".quillmar.lock")


def same_outputs(a: Path, b: Path) -> bool:
    return all(filecmp.cmp(a / name, b / name, shallow=False) for name in OUTPUTS)


@pytest.fixture(scope="module")
def in_process(herd, tmp_path_factory):
    out = tmp_path_factory.mktemp("in_process")
    report = run(config_for(herd, out))
    return out, report


def test_in_process_shards_check_like_the_whole_genome(herd, in_process):
    """The parent test on counts summed over three chromosomes cuts the links the test on
    the whole genome excludes, and the Mendelian correction then sets missing the codes
    it sets missing on the whole genome: mendel.txt is that check's file."""
    out, report = in_process
    whole = PyPedigree(str(herd.pedigree_path))
    whole.addGenotypesFromFile(str(herd.genotype_path), initAll=True)
    tested = check_parentage(whole, genotyped_ids(quality_control(whole)))
    excluded = {(row.id, role) for role in (SIRE, DAM) for row in tested.excluded(role)}
    cut = ({(o.id, SIRE) for o in report.mendel.offspring if o.sireUnlinked}
           | {(o.id, DAM) for o in report.mendel.offspring if o.damUnlinked})
    assert cut == excluded and cut
    cuts = [((row[0], SIRE) in excluded, (row[0], DAM) in excluded) for row in whole.countMendelianInconsistencies()]
    checked = whole.applyMendelianCuts(cuts, KEEP_LINKS)
    assert (out / "mendel.txt").read_text() == checked.format(detail=True) + "\n"
    assert report.mendel.lociSetMissing > 0
    assert report.loci == 900 and report.animals == len(whole.individuals) - 1
    assert written(out) == sorted(OUTPUTS)  # no staging left behind


@pytest.mark.parametrize("options", [
    pytest.param({"workers": 2, "worker_memory": "1GB"}, id="local cluster of two workers"),
    pytest.param({"scheduler": True}, id="existing cluster"),
])
def test_dask_engines_write_the_bytes_of_the_in_process_run(herd, in_process, cluster, tmp_path, options):
    if options.get("scheduler"):
        options = {"scheduler": cluster}
    run(config_for(herd, tmp_path, **options))
    assert same_outputs(in_process[0], tmp_path)


def test_overlapping_segments_give_the_same_bytes_on_a_cluster(herd, cluster, tmp_path):
    segments = {"max_shard_markers": 140, "shard_overlap": 20}
    run(config_for(herd, tmp_path / "here", **segments))
    run(config_for(herd, tmp_path / "there", scheduler=cluster, **segments))
    assert same_outputs(tmp_path / "here", tmp_path / "there")


def test_engine_shards_fill_every_cell_alike_in_process_and_on_a_cluster(herd, cluster, tmp_path):
    here, there = tmp_path / "here", tmp_path / "there"
    report = run(config_for(herd, here, engine=True))
    run(config_for(herd, there, engine=True, scheduler=cluster))
    names = sorted(OUTPUTS + ("sources.txt",))
    assert written(here) == names and report.outputs["sources"] == str(here / "sources.txt")
    assert all(filecmp.cmp(here / name, there / name, shallow=False) for name in names)
    genotypes = (here / "imputed_genotypes.txt").read_text().splitlines()
    sources = (here / "sources.txt").read_text().splitlines()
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


def test_command_line_runs_shards_on_workers(herd, in_process, tmp_path, capsys):
    status = main(["run", str(herd.pedigree_path), str(herd.genotype_path), "--out", str(tmp_path),
                   "--map", str(herd.map_path), "--workers", "2", "--quiet"])
    assert status == 0
    assert "loci: 900" in capsys.readouterr().out
    assert same_outputs(in_process[0], tmp_path)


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
    split by chromosome it runs and writes the bytes of the in-process run."""
    floor = 1001 * 60000 * 6 // 8  # six bits per call of every animal
    limit = idle_worker_bytes() + floor
    config = config_for(wide_herd, tmp_path / "split", workers=1, worker_memory=str(limit))
    run(config)
    run(config_for(wide_herd, tmp_path / "here"))
    assert same_outputs(tmp_path / "split", tmp_path / "here")
    with pytest.raises(ShardError, match="chromosome 1 .*out of its memory limit"):
        run(replace(config, out_dir=str(tmp_path / "whole"), chromosomes=["1"] * 60000))
