"""Ctrl-C at every moment of a run that can take long: one line, status 130, the earlier
outputs untouched, no process left behind.

The run sends SIGINT to its own process group, as a terminal does, at the checkpoint
QUILLMAR_TEST_INTERRUPT_AT names (pipeline/interrupts.py), so each case stops the run
at a known moment instead of a random one.
"""

from __future__ import annotations

import os
import signal
import subprocess
import sysconfig
import time
from pathlib import Path

import pytest

from quillmarpython.pipeline.interrupts import TEST_VARIABLE
from quillmarpython.simulate import SimulationConfig, simulate

QUILLMAR = Path(sysconfig.get_path("scripts")) / "quillmar"
OUTPUTS = ("phase.txt", "imputed_genotypes.txt", "mendel.txt", "parentage.tsv", "qc_markers.tsv", "qc_animals.tsv",
           "checked_pedigree.txt", "quillmar.log", "summary.json", "report.html")


@pytest.fixture(scope="module")
def herd(tmp_path_factory):
    return simulate(SimulationConfig(n_animals=200, n_markers=900, n_chromosomes=3, seed=3),
                    tmp_path_factory.mktemp("herd"))


@pytest.fixture(scope="module")
def scheduler():
    """An existing cluster of two workers, reached through its scheduler address."""
    from dask.distributed import LocalCluster

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as local:
        yield local.scheduler_address


def earlier_outputs(out: Path) -> dict[str, bytes]:
    out.mkdir()
    for name in OUTPUTS:
        (out / name).write_text(f"earlier {name}\n")
    return folder_state(out)


def folder_state(out: Path) -> dict[str, bytes]:
    """Every entry of the folder (staging folders included) but the lock file that stays."""
    return {entry.name: entry.read_bytes() if entry.is_file() else b"<folder>"
            for entry in sorted(out.iterdir()) if entry.name != ".quillmar.lock"}


def group_members(group: int) -> list[int]:
    members = []
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == group:
            members.append(int(stat.parent.name))
    return members


def run_stopped_at(herd, out: Path, checkpoint: str, options: list[str], sigint=signal.SIG_DFL):
    """The run in a session of its own (its process group is what a terminal signals);
    returns (status, stderr lines, processes of its group still there a while after it ended)."""
    command = [str(QUILLMAR), "run", str(herd.pedigree_path), str(herd.genotype_path), "--map", str(herd.map_path),
               "--out", str(out), "--quiet", *options]
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                               start_new_session=True, env=dict(os.environ, **{TEST_VARIABLE: checkpoint}),
                               preexec_fn=lambda: signal.signal(signal.SIGINT, sigint))
    try:
        _, stderr = process.communicate(timeout=180)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
    # The fork server and multiprocessing's resource tracker end when they see the run gone.
    deadline = time.monotonic() + 20
    while group_members(process.pid) and time.monotonic() < deadline:
        time.sleep(0.1)
    return process.returncode, stderr.splitlines(), group_members(process.pid)


WORKERS = ["--workers", "2"]


@pytest.mark.parametrize("options, checkpoint", [
    pytest.param(WORKERS, "cluster start", id="workers starting"),
    pytest.param(WORKERS, "cluster up", id="cluster up"),
    pytest.param(WORKERS, "shards counted", id="counting pass"),
    pytest.param(WORKERS, "parents decided", id="between decision and shards"),
    pytest.param(WORKERS, "shards done", id="waiting for shards"),
    pytest.param(WORKERS, "join", id="joining parts"),
    pytest.param(WORKERS, "writing", id="workers, before the rename"),
    pytest.param(["--shards"], "shards done", id="shards in this process"),
    pytest.param([], "mendel", id="unsplit, between steps"),
    pytest.param([], "writing", id="unsplit, before the rename"),
    pytest.param("scheduler", "shards done", id="existing cluster"),
])
def test_ctrl_c_stops_the_run_with_one_line_and_replaces_nothing(herd, scheduler, tmp_path, options, checkpoint):
    if options == "scheduler":
        options = ["--scheduler", scheduler]
    out = tmp_path / "out"
    earlier = earlier_outputs(out)
    status, stderr, left = run_stopped_at(herd, out, checkpoint, options)
    assert (status, stderr) == (130, ["quillmar run: interrupted"])
    assert folder_state(out) == earlier
    assert left == []


def test_the_existing_cluster_serves_on_after_a_run_on_it_was_stopped(herd, scheduler, tmp_path):
    from dask.distributed import Client

    status, _, _ = run_stopped_at(herd, tmp_path / "out", "shards done", ["--scheduler", scheduler])
    assert status == 130
    with Client(scheduler) as client:
        assert client.submit(sum, [1, 2], pure=False).result(timeout=60) == 3


def test_a_run_started_with_ctrl_c_ignored_goes_on(herd, tmp_path):
    """`nohup` and shells starting a job in the background ignore SIGINT for it."""
    out = tmp_path / "out"
    earlier_outputs(out)
    status, stderr, left = run_stopped_at(herd, out, "mendel", [], sigint=signal.SIG_IGN)
    assert (status, stderr, left) == (0, [], [])
    assert (out / "mendel.txt").read_text() != "earlier mendel.txt\n"
