"""The quillmar command on bad input and under faults, each case in its own process.

Every failing case must end with exit status 1 (130 for Ctrl-C), exactly one line on
standard error naming the file and the line (or the record), no traceback, and the
output set an earlier run left in the folder exactly as it was, with no staging
folder left behind. Faults that need a device, a FIFO or a signal build it with a
small helper; a case is skipped where the machine cannot provide what it needs.
"""

from __future__ import annotations

import argparse
import contextlib
import importlib.metadata
import os
import re
import resource
import signal
import stat
import subprocess
import sysconfig
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import pytest

from quillmarpython.reports import REPORT_NAMES

QUILLMAR = Path(sysconfig.get_path("scripts")) / "quillmar"

PEDIGREE = b"A 0 0\nB 0 0\nC A B\nD A B\n"
GENOTYPES = b"A 0 1 2 2\nB 0 1 0 2\nC 0 1 1 2\nD 0 9 1 2\n"
TRUE_GENOTYPES = b"A 0 1 2 2\nB 0 1 0 2\nC 0 1 1 2\nD 0 1 1 2\n"
TRUE_PHASE = (b"A 0 0 1 1\nA 0 1 1 1\nB 0 0 0 1\nB 0 1 0 1\n"
              b"C 0 0 1 1\nC 0 1 0 1\nD 0 1 1 1\nD 0 0 0 1\n")
GOOD = {"pedigree.txt": PEDIGREE, "genotypes.txt": GENOTYPES, "true_genotypes.txt": TRUE_GENOTYPES,
        "true_phase.txt": TRUE_PHASE, "phase.txt": TRUE_PHASE}
P, G, TG, TP, PH = GOOD
OUTPUTS = ("phase.txt", "imputed_genotypes.txt", "sources.txt", "mendel.txt", "parentage.tsv", "qc_markers.tsv",
           "qc_animals.tsv", "checked_pedigree.txt", "quillmar.log", "summary.json", "report.html")
STAGING = ".quillmar-staging-"


def quillmar(*args, cwd, timeout=60, **kwargs):
    command = [str(QUILLMAR), *(a if isinstance(a, bytes) else str(a) for a in args)]
    return subprocess.run(command, cwd=cwd, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL,
                          **kwargs)


def default_sigint():
    # A test runner started in the background may pass SIGINT on ignored.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def snapshot(out: Path) -> dict[str, object]:
    """The outputs in a folder (not the lock file, not staging folders): bytes of regular
    files, the target of links (never followed: one may lead to /dev/full), "fifo" for FIFOs."""
    state = {}
    for entry in sorted(out.iterdir()):
        if entry.name == ".quillmar.lock" or entry.name.startswith(STAGING):
            continue
        if entry.is_symlink():
            state[entry.name] = ("link", os.readlink(entry))
        elif entry.is_fifo():
            state[entry.name] = "fifo"
        else:
            state[entry.name] = entry.read_bytes()
    return state


def without_reports(state: dict[str, object]) -> dict[str, object]:
    """The outputs but the reports, which name the inputs and their checksums."""
    return {name: content for name, content in state.items() if name not in REPORT_NAMES}


def staging_folders(out: Path) -> list[str]:
    return sorted(entry.name for entry in out.glob(f"{STAGING}*"))


@pytest.fixture
def folder(tmp_path):
    """A folder with good inputs and the outputs of an earlier good run in out/."""
    for name, content in GOOD.items():
        (tmp_path / name).write_bytes(content)
    done = quillmar("run", P, G, "--out", "out", "--quiet", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert sorted(snapshot(tmp_path / "out")) == sorted(OUTPUTS)
    return tmp_path


def assert_one_error_line(done, command: str, fragments, status=1) -> str:
    stderr = done.stderr.decode(errors="backslashreplace")
    assert done.returncode == status, stderr
    assert "Traceback" not in stderr
    lines = stderr.splitlines()
    assert len(lines) == 1, stderr
    assert lines[0].startswith(f"quillmar {command}: "), lines[0]
    for fragment in fragments:
        assert fragment in lines[0], lines[0]
    return lines[0]


# --- the table ------------------------------------------------------------------------------

def big_line_genotypes(path: Path) -> None:
    """One genotype line of 150 million codes: 300 MB of text the reader must hold at once."""
    chunk = b" 1" * 1_000_000
    with open(path, "wb") as handle:
        handle.write(b"A")
        for _ in range(150):
            handle.write(chunk)
        handle.write(b"\n")


def memory_limit(megabytes: int) -> Callable[[], None]:
    def limit():
        default_sigint()
        resource.setrlimit(resource.RLIMIT_AS, (megabytes << 20, megabytes << 20))
    return limit


@dataclass
class Case:
    args: list
    fragments: list[str]
    files: dict[str, bytes | Callable[[Path], None]] = field(default_factory=dict)
    needs: str | None = None  # a path the case needs, else skipped
    preexec: Callable[[], None] | None = None
    before: Callable[[Path], None] | None = None  # changes to the earlier output set first


def link_to_full_device(path: Path) -> None:
    path.symlink_to("/dev/full")


def link_second_output_to_full_device(folder: Path) -> None:
    second = folder / "out" / "imputed_genotypes.txt"
    second.unlink()
    second.symlink_to("/dev/full")


TRIO_16 = b"A 0 0\nB 0 0\nC A B\n"
RUN = ["run"]
CASES = {
    # Empty input is never a success.
    "empty-pedigree": Case([*RUN, "empty.txt", G, "--out", "out"], ["empty.txt: no animals"], {"empty.txt": b""}),
    "blank-only-pedigree": Case([*RUN, "blank.txt", G, "--out", "out"], ["blank.txt: no animals"],
                                {"blank.txt": b"\n  \n\r\n"}),
    "dev-null-pedigree": Case([*RUN, "/dev/null", G, "--out", "out"], ["/dev/null: no animals"], needs="/dev/null"),
    "empty-genotypes": Case([*RUN, P, "empty.txt", "--out", "out"], ["empty.txt: no genotype lines"],
                            {"empty.txt": b""}),
    "dev-null-genotypes-mendel": Case(["mendel", P, "/dev/null"], ["/dev/null: no genotype lines"],
                                      needs="/dev/null"),
    "ids-only-genotypes-compare": Case(["compare", P, "ids.txt", "--true-genotypes", TG],
                                       ["ids.txt, line 1: no genotype codes"], {"ids.txt": b"A\nB\n"}),
    "empty-pedigree-compare": Case(["compare", "empty.txt", G, "--true-genotypes", TG], ["empty.txt: no animals"],
                                   {"empty.txt": b""}),
    # UTF-16 and NUL bytes: a message no raw byte cuts short.
    "utf16-pedigree": Case([*RUN, "p16.txt", G, "--out", "out"],
                           ["p16.txt, line 1: looks like UTF-16; save the file as UTF-8 or ASCII"],
                           {"p16.txt": TRIO_16.decode().encode("utf-16")}),
    "utf16-genotypes-without-mark": Case(["mendel", P, "g16.txt"], ["g16.txt, line 1: looks like UTF-16"],
                                         {"g16.txt": GENOTYPES.decode().encode("utf-16-le")}),
    "utf16-true-genotypes": Case([*RUN, P, G, "--out", "out", "--true-genotypes", "t16.txt"],
                                 ["t16.txt, line 1: looks like UTF-16"],
                                 {"t16.txt": TRUE_GENOTYPES.decode().encode("utf-16")}),
    "nul-byte-in-genotypes": Case([*RUN, P, "nul.txt", "--out", "out"], ["nul.txt, line 2: NUL byte"],
                                  {"nul.txt": b"A 0 1 2 2\nB 0 \x00 0 2\n"}),
    # Ragged genotype lines stop before any work.
    "ragged-genotypes": Case([*RUN, P, "ragged.txt", "--out", "out"],
                             ["ragged.txt, line 3: 3 codes, expected 4 (as on line 1)"],
                             {"ragged.txt": b"A 0 1 2 2\nB 0 1 0 2\nZ 0 1 1\n"}),
    "ragged-genotypes-mendel": Case(["mendel", P, "ragged.txt"], ["ragged.txt, line 2: 5 codes, expected 4"],
                                    {"ragged.txt": b"A 0 1 2 2\nB 0 1 0 2 1\n"}),
    "ragged-genotypes-compare": Case(["compare", P, "ragged.txt", "--true-genotypes", TG],
                                     ["ragged.txt, line 2: 3 codes, expected 4"],
                                     {"ragged.txt": b"A 0 1 2 2\nC 0 1 1\n"}),
    # The same animal twice.
    "repeated-genotype-line": Case([*RUN, P, "twice.txt", "--out", "out"],
                                   ["twice.txt, line 3: identifier 'A' already has a genotype line (line 1)"],
                                   {"twice.txt": b"A 0 1 2 2\nB 0 1 0 2\nA 2 1 0 0\n"}),
    # Codes must be whole integers.
    "dosage-code": Case([*RUN, P, "dosage.txt", "--out", "out"],
                        ["dosage.txt, line 2: field 3 ('1.5'): not a whole integer code"],
                        {"dosage.txt": b"A 0 1 2 2\nB 0 1.5 0 2\n"}),
    "code-with-letter": Case(["mendel", P, "letter.txt"], ["letter.txt, line 1: field 5 ('2x')"],
                             {"letter.txt": b"A 0 1 2 2x\n"}),
    "exponent-code": Case(["compare", P, "exp.txt", "--true-genotypes", TG], ["exp.txt, line 1: field 2 ('1e5')"],
                          {"exp.txt": b"A 1e5 1 2 2\n"}),
    # Two lines per animal in phase files.
    "three-phase-lines": Case(["compare", P, G, "--phase", "three.txt", "--true-phase", TP],
                              ["three.txt: animal 'A' has 3 line(s), need two"],
                              {"three.txt": TRUE_PHASE + b"A 0 0 0 0\n"}),
    "one-true-phase-line": Case([*RUN, P, G, "--out", "out", "--true-phase", "one.txt"],
                                ["one.txt: animal 'D' has one line, need two"],
                                {"one.txt": TRUE_PHASE.rsplit(b"\n", 2)[0] + b"\n"}),
    "three-true-phase-lines": Case([*RUN, P, G, "--out", "out", "--true-phase", "three.txt"],
                                   ["three.txt, line 9: a third line for animal 'A'"],
                                   {"three.txt": TRUE_PHASE + b"A 0 0 0 0\n"}),
    # Errors name the file and the line, whatever the bytes.
    "non-utf8-id": Case([*RUN, "bad_id.txt", G, "--out", "out"],
                        ["bad_id.txt", "animal line 2 is not valid UTF-8"],
                        {"bad_id.txt": b"A 0 0\nB\xff 0 0\nC A B\n"}),
    "non-utf8-true-file": Case([*RUN, P, G, "--out", "out", "--true-genotypes", "true_ff.txt"],
                               ["true_ff.txt, line 2: byte 0xff is not"],
                               {"true_ff.txt": b"A 0 1 2 2\nB\xff 0 1 0 2\n"}),
    "missing-file-with-non-utf8-name": Case([*RUN, b"nope\xff.txt", G, "--out", "out"], ["nope\\xff.txt"]),
    # A repeated true genotype line is not counted twice.
    "repeated-true-genotype-line": Case([*RUN, P, G, "--out", "out", "--true-genotypes", "true_rep.txt"],
                                        ["true_rep.txt, line 5: animal 'A' is already on line 1"],
                                        {"true_rep.txt": TRUE_GENOTYPES + b"A 0 1 2 2\n"}),
    # Devices are written through; a full one is a one-line write error. Reached through
    # a link, so that a writer that replaced its target could not replace the device.
    "corrected-to-full-device": Case(["mendel", P, G, "--corrected", "full.link"],
                                     ["full.link", "No space left on device"], {"full.link": link_to_full_device},
                                     needs="/dev/full"),
    # The second output fails: the first, already written, is not committed either.
    "second-output-fails": Case([*RUN, P, G, "--out", "out"], ["imputed_genotypes.txt", "No space left on device"],
                                needs="/dev/full", before=link_second_output_to_full_device),
    # Memory running out is one line too, naming the input to blame and the way on.
    "out-of-memory": Case([*RUN, P, "big.txt", "--out", "out"], ["out of memory with big.txt", "--shards"],
                          {"big.txt": big_line_genotypes},
                          preexec=memory_limit(450)),
}


@pytest.mark.parametrize("name", CASES)
def test_bad_input_and_faults(folder, name):
    case = CASES[name]
    if case.needs and not (os.path.exists(case.needs) and stat.S_ISCHR(os.stat(case.needs).st_mode)):
        pytest.skip(f"no device {case.needs} on this machine")
    if case.preexec is not None:
        calm = quillmar("mendel", P, G, cwd=folder, preexec_fn=case.preexec, env=dict(os.environ,
                        OPENBLAS_NUM_THREADS="1"))
        if calm.returncode != 0:
            pytest.skip("the memory limit is too low for this machine's interpreter")
    for file_name, content in case.files.items():
        content(folder / file_name) if callable(content) else (folder / file_name).write_bytes(content)
    if case.before:
        case.before(folder)
    earlier = snapshot(folder / "out")
    done = quillmar(*case.args, cwd=folder, preexec_fn=case.preexec or default_sigint,
                    env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    assert_one_error_line(done, case.args[0], [*case.fragments], status=1)
    assert snapshot(folder / "out") == earlier
    assert staging_folders(folder / "out") == []


# --- interrupted, killed and concurrent runs --------------------------------------------------

@contextlib.contextmanager
def blocked_run(folder: Path):
    """A run stopped at a known point: its first output is staged and it waits to open
    the second, a FIFO that nobody reads. Yields the process."""
    second = folder / "out" / "imputed_genotypes.txt"
    second.unlink()
    os.mkfifo(second)
    process = subprocess.Popen([str(QUILLMAR), "run", P, G, "--out", "out", "--quiet"], cwd=folder,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=default_sigint)
    try:
        deadline = time.monotonic() + 60
        while not list((folder / "out").glob(f"{STAGING}*/*phase.txt")):
            assert process.poll() is None, process.communicate()
            assert time.monotonic() < deadline, "the run never staged its first output"
            time.sleep(0.05)
        wait_until_blocked(process.pid)
        yield process
    finally:
        if process.poll() is None:
            process.kill()
        process.communicate()


def wait_until_blocked(pid: int) -> None:
    wchan = Path(f"/proc/{pid}/wchan")
    for _ in range(200):
        if not wchan.exists():
            break
        if wchan.read_text() in ("wait_for_partner", "fifo_open", "pipe_wait"):
            return
        time.sleep(0.05)
    time.sleep(1)  # no kernel hint: give the run time to reach the FIFO


def test_ctrl_c_stops_cleanly_and_commits_nothing(folder):
    with blocked_run(folder) as process:
        earlier = snapshot(folder / "out")
        process.send_signal(signal.SIGINT)
        stdout, stderr = process.communicate(timeout=30)
    done = subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)
    assert_one_error_line(done, "run", ["interrupted"], status=130)
    assert snapshot(folder / "out") == earlier
    assert staging_folders(folder / "out") == []


def test_a_killed_run_leaves_the_earlier_set_and_the_next_run_clears_its_staging(folder):
    with blocked_run(folder) as process:
        earlier = snapshot(folder / "out")
        process.kill()
        process.wait(timeout=30)
    assert snapshot(folder / "out") == earlier
    assert len(staging_folders(folder / "out")) == 1  # what the dead run staged
    (folder / "out" / "imputed_genotypes.txt").unlink()
    done = quillmar("run", P, G, "--out", "out", "--quiet", cwd=folder)
    assert done.returncode == 0, done.stderr
    assert sorted(snapshot(folder / "out")) == sorted(OUTPUTS)
    assert staging_folders(folder / "out") == []


def test_a_second_run_into_the_same_folder_fails_at_once(folder):
    with blocked_run(folder) as process:
        earlier = snapshot(folder / "out")
        started = time.monotonic()
        second = quillmar("run", P, G, "--out", "out", "--quiet", cwd=folder)
        assert time.monotonic() - started < 30
        assert_one_error_line(second, "run", ["out: another quillmar run is writing to this folder"])
        assert snapshot(folder / "out") == earlier
        assert process.poll() is None


# --- what works now ---------------------------------------------------------------------------

def without_timings(stdout: bytes) -> str:
    return re.sub(r"step timings: .*", "", stdout.decode())


BOM = b"\xef\xbb\xbf"


@pytest.mark.parametrize("which", [P, G, TG, TP])
def test_a_utf8_mark_changes_nothing(folder, which):
    truth = ["--true-genotypes", TG, "--true-phase", TP]
    plain = quillmar("run", P, G, "--out", "plain", "--quiet", *truth, cwd=folder)
    (folder / f"bom_{which}").write_bytes(BOM + GOOD[which])
    args = ["run", P, G, "--out", "marked", "--quiet", *truth]
    args[args.index(which)] = f"bom_{which}"
    marked = quillmar(*args, cwd=folder)
    assert marked.returncode == plain.returncode == 0, marked.stderr
    assert without_timings(marked.stdout).replace("marked", "plain") == without_timings(plain.stdout)
    assert without_reports(snapshot(folder / "marked")) == without_reports(snapshot(folder / "plain"))


def feed_fifo(path: Path, content: bytes) -> threading.Thread:
    """A FIFO at `path` that gives `content` to one reader, once."""
    os.mkfifo(path)

    def feed():
        with open(path, "wb") as handle:
            handle.write(content)

    thread = threading.Thread(target=feed, daemon=True)
    thread.start()
    return thread


@pytest.mark.parametrize("args, piped", [
    (["compare", "ped.fifo", G, "--true-genotypes", TG], P),
    (["compare", P, G, "--true-genotypes", "true.fifo"], TG),
    (["run", "ped.fifo", G, "--out", "piped", "--quiet", "--true-genotypes", TG, "--true-phase", TP], P),
    (["run", P, G, "--out", "piped", "--quiet", "--true-genotypes", "true.fifo"], TG),
], ids=["compare-pedigree", "compare-true-genotypes", "run-pedigree", "run-true-genotypes"])
def test_inputs_are_read_once_so_pipes_work(folder, args, piped):
    fifo = next(a for a in args if a.endswith(".fifo"))
    feeder = feed_fifo(folder / fifo, GOOD[piped])
    done = quillmar(*args, cwd=folder, timeout=60)
    feeder.join(timeout=5)
    regular = quillmar(*[piped if a == fifo else ("regular" if a == "piped" else a) for a in args], cwd=folder)
    assert done.returncode == regular.returncode == 0, done.stderr
    assert without_timings(done.stdout).replace("piped", "regular") == without_timings(regular.stdout)


def test_file_names_with_a_non_utf8_byte_are_read(folder):
    (folder / os.fsdecode(b"ped\xff.txt")).write_bytes(PEDIGREE)
    done = quillmar("run", b"ped\xff.txt", G, "--out", b"out\xff", "--quiet", cwd=folder)
    assert done.returncode == 0, done.stderr
    assert without_reports(snapshot(folder / os.fsdecode(b"out\xff"))) == without_reports(snapshot(folder / "out"))
    assert "command: quillmar run 'ped\\xff.txt'" in (folder / os.fsdecode(b"out\xff") / "quillmar.log").read_text()


def test_outputs_hold_animals_only(folder):
    for name in ("phase.txt", "imputed_genotypes.txt"):
        ids = [line.split()[0] for line in (folder / "out" / name).read_text().splitlines()]
        assert set(ids) == {"A", "B", "C", "D"}, name
    done = quillmar("mendel", P, G, "--corrected", "corrected.txt", cwd=folder)
    assert done.returncode == 0, done.stderr
    assert [line.split()[0] for line in (folder / "corrected.txt").read_text().splitlines()] == ["A", "B", "C", "D"]


def test_links_are_followed_and_devices_written_through(folder):
    assert quillmar("mendel", P, G, "--corrected", "plain.txt", cwd=folder).returncode == 0
    corrected = (folder / "plain.txt").read_bytes()
    (folder / "real.txt").write_text("old\n")
    (folder / "link.txt").symlink_to("real.txt")
    done = quillmar("mendel", P, G, "--corrected", "link.txt", cwd=folder)
    assert done.returncode == 0, done.stderr
    assert (folder / "link.txt").is_symlink() and (folder / "real.txt").read_bytes() == corrected
    if not os.path.exists("/dev/stdout"):
        return
    (folder / "stdout.txt").symlink_to("/dev/stdout")
    done = quillmar("mendel", P, G, "--corrected", "stdout.txt", cwd=folder)
    assert done.returncode == 0, done.stderr
    assert (folder / "stdout.txt").is_symlink()
    assert done.stdout.startswith(corrected)


# --- check, help, progress, installation --------------------------------------------------------

CHECKS = {
    "clean": ([P, "--genotypes", G], 0, []),
    "empty-pedigree": (["empty.txt"], 1, ["pedigree without animals", "1 error(s)"]),
    "malformed-lines": (["bad.txt"], 1, ["malformed lines", "line 2: 2 field(s)"]),
    "repeated-genotype-lines": ([P, "--genotypes", "twice.txt"], 1,
                                ["animals with more than one genotype line", "A (lines 1 and 3)"]),
    "ragged-genotype-lines": ([P, "--genotypes", "ragged.txt"], 1, ["line 2: 3 codes, expected 4"]),
    "genotypes-without-codes": ([P, "--genotypes", "empty.txt"], 1, ["genotype file without codes"]),
    "header-line": (["header.txt"], 0, ["warning: line 1 looks like a header (id sire dam)"]),
    "utf8-mark": (["bom.txt"], 0, ["animals in pedigree: 4"]),
    # run refuses an identifier that is not UTF-8 (Latin-1 here), as animal or as parent
    "latin1-identifiers": (["latin1.txt"], 1, ["malformed lines", "line 2: identifier not valid UTF-8, "
                                                                   "line 3: identifier not valid UTF-8"]),
}
CHECK_FILES = {"empty.txt": b"", "bad.txt": b"A 0 0\nB 0\n", "twice.txt": b"A 0 1 2 2\nB 0 1 0 2\nA 2 1 0 0\n",
               "ragged.txt": b"A 0 1 2 2\nB 0 1 0\n", "header.txt": b"id sire dam\n" + PEDIGREE,
               "bom.txt": BOM + PEDIGREE, "latin1.txt": b"A 0 0\nB\xe9 0 0\nC A B\xe9\n"}


@pytest.mark.parametrize("name", CHECKS)
def test_check_exits_1_when_it_finds_errors(tmp_path, name):
    args, status, fragments = CHECKS[name]
    for file_name, content in {**GOOD, **CHECK_FILES}.items():
        (tmp_path / file_name).write_bytes(content)
    done = quillmar("check", *args, cwd=tmp_path)
    assert done.returncode == status, done.stdout
    assert done.stderr == b""
    for fragment in fragments:
        assert fragment in done.stdout.decode()


def test_run_warns_about_a_header_line(folder):
    (folder / "header.txt").write_bytes(b"id sire dam\n" + PEDIGREE)
    done = quillmar("run", "header.txt", G, "--out", "out", "--quiet", cwd=folder)
    assert done.returncode == 0
    assert done.stderr.decode().splitlines() == [
        "warning: header.txt, line 1: looks like a header (id sire dam): its sire and dam appear nowhere else; "
        "remove the line if it is one"]


def test_every_argument_has_help():
    from quillmarpython.cli import build_parser

    parser = build_parser()
    commands = next(a for a in parser._actions if isinstance(a, argparse._SubParsersAction))
    for name, sub in commands.choices.items():
        for action in sub._actions:
            if not isinstance(action, argparse._HelpAction):
                assert action.help, f"{name} {action.dest}"
    assert "exits with status 1" in commands.choices["check"].format_help().lower()


def test_progress_frames_stay_out_of_logs(tmp_path):
    pytest.importorskip("msprime")
    done = quillmar("simulate", "sim", "--n-animals", 60, "--n-markers", 80, "--progress", cwd=tmp_path)
    assert done.returncode == 0 and b"\r" not in done.stderr and done.stderr == b"", done.stderr
    done = quillmar("demo", "--n-animals", 60, "--n-markers", 80, cwd=tmp_path, timeout=120)
    assert done.returncode == 0 and b"\r" not in done.stderr and b"it/s" not in done.stderr, done.stderr


def test_a_plain_install_brings_what_demo_needs():
    requirements = importlib.metadata.requires("quillmarpython") or []
    assert any(re.match(r"msprime\b", r) and "extra ==" not in r for r in requirements), requirements


def test_a_wide_line_runs_in_a_few_hundred_megabytes(folder):
    """One animal of a million codes: what the run holds per marker, not the text or a
    wide type per code, decides whether it fits."""
    (folder / "pedigree.txt").write_bytes(b"A 0 0\n")
    with open(folder / "wide.txt", "wb") as handle:
        handle.write(b"A" + b" 0 1 2 9" * 250_000 + b"\n")
    done = quillmar("run", "pedigree.txt", "wide.txt", "--out", "out", cwd=folder, preexec_fn=memory_limit(600),
                    env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    assert done.returncode == 0, done.stderr
    called = (folder / "out" / "imputed_genotypes.txt").read_text().split()
    assert called[0] == "A" and len(called) == 1_000_001
