"""OutputSet: the files of a run replaced together or not at all, one run per folder."""

import os

import pytest

from quillmarpython.pipeline.outputs import LOCK_NAME, STAGING_PREFIX, OutputFolderBusy, OutputSet, write_text


def contents(folder):
    """name -> text of the regular files in `folder` (links followed), but the lock file."""
    return {p.name: p.read_text() for p in sorted(folder.iterdir()) if p.is_file() and p.name != LOCK_NAME}


def leftovers(folder):
    return [p.name for p in folder.rglob("*") if STAGING_PREFIX in p.name or p.name.endswith(".quillmar-staged")]


@pytest.fixture
def out(tmp_path):
    folder = tmp_path / "out"
    folder.mkdir()
    for name in ("a.txt", "b.txt"):
        (folder / name).write_text(f"old {name}\n")
    return folder


def test_a_set_is_renamed_in_when_complete(out):
    with OutputSet(out) as outputs:
        for name in ("a.txt", "b.txt", "c.txt"):
            write_text(outputs.path(name), f"new {name}\n")
        assert contents(out) == {"a.txt": "old a.txt\n", "b.txt": "old b.txt\n"}
    assert contents(out) == {name: f"new {name}\n" for name in ("a.txt", "b.txt", "c.txt")}
    assert leftovers(out) == [] and (out / LOCK_NAME).exists()


@pytest.mark.parametrize("failure", [
    "exception",  # the writer failed after the first output
    "interrupt",  # Ctrl-C after the first output
    "not-written",  # an output was asked for and never written
    "directory",  # an output would replace a folder: found before any rename
])
def test_a_failed_set_changes_nothing(out, failure):
    (out / "d.txt").mkdir()
    expected = contents(out)
    raised = {"exception": OSError, "interrupt": KeyboardInterrupt, "not-written": FileNotFoundError,
              "directory": IsADirectoryError}[failure]
    with pytest.raises(raised):
        with OutputSet(out) as outputs:
            write_text(outputs.path("a.txt"), "new\n")
            if failure == "exception":
                raise OSError("disk full")
            if failure == "interrupt":
                raise KeyboardInterrupt
            if failure == "not-written":
                outputs.path("b.txt")
            if failure == "directory":
                write_text(outputs.path("b.txt"), "new\n")
                write_text(outputs.path("d.txt"), "new\n")
    assert contents(out) == expected
    assert leftovers(out) == []


def test_one_set_per_folder_at_a_time_and_stale_staging_is_cleared(out):
    stale = out / f"{STAGING_PREFIX}99999-dead"
    stale.mkdir()
    (stale / "0-a.txt").write_text("from a run that died\n")
    with OutputSet(out) as first:
        write_text(first.path("a.txt"), "first\n")
        assert not stale.exists()
        with pytest.raises(OutputFolderBusy, match="another quillmar run is writing to this folder"):
            OutputSet(out).path("b.txt")
    with OutputSet(out) as second:  # the lock went with the first set
        write_text(second.path("b.txt"), "second\n")
    assert contents(out) == {"a.txt": "first\n", "b.txt": "second\n"}


def test_links_and_devices(out, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "real.txt").write_text("old\n")
    (out / "link.txt").symlink_to(elsewhere / "real.txt")
    (out / "null.txt").symlink_to(os.devnull)
    with OutputSet(out) as outputs:
        assert outputs.path("null.txt") == str(out / "null.txt")  # written through, not staged
        write_text(outputs.path("null.txt"), "gone\n")
        write_text(outputs.path("link.txt"), "new\n")
        assert (elsewhere / "real.txt").read_text() == "old\n"
    assert (out / "link.txt").is_symlink() and (elsewhere / "real.txt").read_text() == "new\n"
    assert (out / "null.txt").is_symlink()
    assert leftovers(tmp_path) == []


def test_reserve_locks_an_existing_folder_before_any_output(out, tmp_path):
    first = OutputSet(out).reserve()
    with pytest.raises(OutputFolderBusy):
        OutputSet(out).reserve()
    del first  # a run that failed before writing lets the lock go with its set
    OutputSet(out).reserve()
    OutputSet(tmp_path / "new").reserve()
    assert not (tmp_path / "new").exists()
    assert leftovers(out) == []


def test_a_missing_folder_is_made_only_when_asked(tmp_path):
    with pytest.raises(FileNotFoundError) as raised:
        OutputSet(tmp_path / "missing", create=False).path("a.txt")
    assert raised.value.filename == str(tmp_path / "missing" / "a.txt")
    assert not (tmp_path / "missing").exists()
    with OutputSet(tmp_path / "made" / "deeper") as outputs:
        write_text(outputs.path("a.txt"), "x\n")
    assert (tmp_path / "made" / "deeper" / "a.txt").read_text() == "x\n"
