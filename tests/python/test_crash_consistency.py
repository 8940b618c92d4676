"""A run killed (SIGKILL) at each write its main thread makes, or at each rename of its
output set, in the default, --shards and --workers runs: the folder holds the earlier
run's set or the new one, never a mix once the next set is opened on it, and the next
run succeeds and clears what the killed one left. strace counts the writes and delivers
the kill at the chosen one."""

import os
import shutil
import signal
import subprocess
import sysconfig
from pathlib import Path

import pytest

from quillmarpython.pipeline.outputs import JOURNAL_NAME, OutputSet
from quillmarpython.reports import REPORT_NAMES
from quillmarpython.simulate import SimulationConfig, simulate

STRACE = shutil.which("strace")
pytestmark = pytest.mark.skipif(STRACE is None, reason="strace not installed (it counts and kills the run's writes)")

QUILLMAR = Path(sysconfig.get_path("scripts")) / "quillmar"
WRITES = "write,pwrite64,writev"
RENAMES = "rename,renameat,renameat2"
MODES = {"default": [], "shards": ["--shards"], "workers": ["--workers", "2"]}


@pytest.fixture(scope="module")
def herds(tmp_path_factory):
    """Two herds of one pedigree and map whose outputs differ in every file."""
    first = simulate(SimulationConfig(n_animals=40, n_markers=200, n_chromosomes=2, seed=5),
                     tmp_path_factory.mktemp("old"))
    second = simulate(SimulationConfig(n_animals=40, n_markers=200, n_chromosomes=2, seed=6),
                      tmp_path_factory.mktemp("new"))
    return first, second


def command(herd, out, mode):
    return [str(QUILLMAR), "run", str(herd.pedigree_path), str(herd.genotype_path), "--map", str(herd.map_path),
            "--out", str(out), "--quiet", *MODES[mode]]


def traced(args, calls, kill_at=None, log=os.devnull):
    """Runs `args` under strace (main thread only: the one that writes the outputs),
    killed at its kill_at-th call of `calls`; any worker left is killed with it."""
    inject = ["-e", f"inject={calls}:signal=KILL:when={kill_at}"] if kill_at else []
    process = subprocess.Popen([STRACE, "-qq", "-o", str(log), "-e", f"trace={calls}", *inject, *args],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    try:
        return process.wait(timeout=180)
    finally:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def outputs(out: Path) -> dict[str, bytes]:
    """The files a reader sees: not the lock, the journal or staging folders."""
    return {p.name: p.read_bytes() for p in sorted(out.iterdir())
            if p.is_file() and not p.name.startswith(".quillmar")}


def without_reports(state):
    return {name: data for name, data in state.items() if name not in REPORT_NAMES}


def calls_of(herd, out, mode, calls, tmp_path) -> int:
    log = tmp_path / "calls.log"
    assert traced(command(herd, out, mode), calls, log=log) == 0
    return len(log.read_text().splitlines())


@pytest.mark.parametrize("mode", MODES)
def test_a_kill_at_any_write_or_rename_leaves_one_whole_set(herds, tmp_path, mode):
    old_herd, new_herd = herds
    counts = {calls: calls_of(new_herd, tmp_path / calls, mode, calls, tmp_path) for calls in (WRITES, RENAMES)}
    new = outputs(tmp_path / WRITES)
    # The set's own renames come last; the earlier ones put each file into the staging folder.
    kills = {WRITES: range(1, counts[WRITES] + 1), RENAMES: range(counts[RENAMES] - len(new), counts[RENAMES] + 1)}
    out = tmp_path / "out"
    for calls, points in kills.items():
        assert traced(command(old_herd, out, "default"), WRITES) == 0
        whole = outputs(out)  # the last set put in place
        assert without_reports(whole) != without_reports(new)
        for kill_at in points:
            status = traced(command(new_herd, out, mode), calls, kill_at)
            # A run on a cluster makes a few writes more or less from run to run (the
            # cluster's messages): one of the last kills may come after its end.
            assert status == -signal.SIGKILL or (status == 0 and kill_at > points[-1] - 3), (calls, kill_at, status)
            with OutputSet(out).reserve():  # as the next run opens the folder
                state = outputs(out)
            is_new = without_reports(state) == without_reports(new) and state.keys() == new.keys()
            assert state == whole or is_new, (calls, kill_at)
            assert not (out / JOURNAL_NAME).exists()
            whole = state
        assert traced(command(old_herd, out, mode), WRITES) == 0  # the next run succeeds and clears the rest
        assert [p.name for p in out.iterdir() if p.name.startswith(".quillmar-")] == []
