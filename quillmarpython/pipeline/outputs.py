"""Writing the output files of a run, as one set.

A run writes several files (phase, genotypes, Mendelian report, ...). Readers must
never see a mix of two runs: files of a run that failed, was killed or interrupted
halfway, next to files of an earlier one, or files of two runs into one folder.
`OutputSet` gives that guarantee to every writer that takes a path::

    with OutputSet("out") as outputs:
        pedigree.writeOutPhase(outputs.path("phase.txt"))
        write_text(outputs.path("mendel.txt"), text)
    # here every file is in place; on an exception none of them was touched

- `path(name)` is a path inside a staging folder ``.quillmar-staging-<pid>-<random>``
  beside the targets (same file system, so the final rename is atomic per file).
- On success every staged file is renamed over its target, one after the other
  with SIGINT held back, so Ctrl-C cannot stop the set halfway (a run's Ctrl-C,
  recorded by `interrupts`, stops it just before the first rename); on an exception
  (KeyboardInterrupt included) the staging folder is removed and no target changes.
- Before the first rename the pairs to rename are written to a journal
  (``.quillmar-commit`` in the output folder), removed after the last. A run killed
  (SIGKILL, power) during the renames leaves the journal; the next set opened on the
  folder finishes those renames first, so the folder holds the new set, whole. A run
  killed earlier leaves only its staging folder, and the old set untouched.
- The output folder is locked (``fcntl.flock`` on ``.quillmar.lock`` in it) from
  `reserve()` or the first `path` call to the end (the lock file stays, as lock files must for
  flock to be safe); a second run into the same folder fails at once
  with OutputFolderBusy. Staging folders found while holding the lock belong to
  runs that died (only the lock holder stages), and are removed.
- A target that exists and is not a regular file (a device such as /dev/stdout, a
  FIFO, a link to one) cannot be replaced: `path(name)` returns the target itself
  and the writer writes through it; no lock or staging folder is made for it. A
  symbolic link to a regular file has its target replaced, not the link; when that
  file lies in another folder, its output is staged beside it.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import json
import os
import secrets
import shutil
import stat
import tempfile
import weakref
from collections.abc import Iterable
from pathlib import Path

from quillmarpython.pipeline import interrupts

LOCK_NAME = ".quillmar.lock"
STAGING_PREFIX = ".quillmar-staging-"
JOURNAL_NAME = ".quillmar-commit"


class OutputFolderBusy(OSError):
    """Another run holds the lock of the output folder."""


def writes_through(path: str | os.PathLike) -> bool:
    """True when `path` exists (links followed) and is not a regular file or folder:
    it cannot be replaced by a rename and is written through."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return False
    return not stat.S_ISREG(mode) and not stat.S_ISDIR(mode)


def replaced_file(path: str | os.PathLike) -> Path:
    """The file a rename must replace: the regular file `path` leads to through
    symbolic links, or `path` itself when it does not exist yet."""
    path = Path(path)
    return path.resolve() if path.exists() else path


class OutputSet:
    """Files written into `out_dir` as one set; see the module documentation."""

    def __init__(self, out_dir: str | os.PathLike, create: bool = True):
        """`create`: make `out_dir` (and its parents) when missing; else a missing
        folder raises FileNotFoundError naming the output."""
        self.out_dir = Path(out_dir)
        self.create = create
        self._lock: int | None = None
        self._staging: Path | None = None
        self._staged: dict[Path, Path] = {}  # staged file -> file it replaces

    def __enter__(self) -> "OutputSet":
        return self

    def reserve(self) -> "OutputSet":
        """Takes the lock of an existing output folder now (raising OutputFolderBusy when
        another run holds it), so a run fails before its work rather than at its first
        output. A folder that does not exist yet is left alone: a run that stops on bad
        input leaves nothing behind; it is made and locked at the first `path` call."""
        if self._staging is None and self.out_dir.is_dir():
            self._open()
        return self

    def __del__(self) -> None:
        # A reserved set whose run failed before its `with` block releases the lock here.
        if getattr(self, "_lock", None) is not None or getattr(self, "_staging", None) is not None:
            self._close()

    def path(self, name: str) -> str:
        """Where to write output `name` (a file name, or a path relative to out_dir)."""
        target = self.out_dir / name
        if writes_through(target):
            return str(target)
        if not self.create and not self.out_dir.is_dir():
            raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), str(target))
        if self._staging is None:
            self._open()
        replaced = replaced_file(target)
        if replaced.parent.resolve() == self.out_dir.resolve():
            staged = self._staging / f"{len(self._staged)}-{replaced.name}"
        else:
            # A link out of the folder: staged beside the file it leads to, so that the
            # rename stays on one file system.
            staged = replaced.parent / f".{replaced.name}.{os.getpid()}-{secrets.token_hex(4)}.quillmar-staged"
        self._staged[staged] = replaced
        return str(staged)

    def prefix(self, stem: str, extensions: tuple[str, ...]) -> str:
        """Where to write the files stem + extension that one writer makes together from
        a common prefix (PLINK's .bed/.bim/.fam); they are replaced with the set."""
        if self._staging is None:
            self._open()
        staged = self._staging / f"{len(self._staged)}-{stem}"
        for extension in extensions:
            self._staged[Path(f"{staged}{extension}")] = replaced_file(self.out_dir / f"{stem}{extension}")
        return str(staged)

    def __exit__(self, kind, value, traceback) -> None:
        try:
            if kind is None:
                self._commit()
        finally:
            self._close()

    def _open(self) -> None:
        self.out_dir.mkdir(parents=True, exist_ok=True)
        descriptor = os.open(self.out_dir / LOCK_NAME, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(descriptor)
            raise OutputFolderBusy(errno.EBUSY, "another quillmar run is writing to this folder",
                                   str(self.out_dir)) from None
        self._lock = descriptor
        _open_sets.add(self)
        _finish_commit(self.out_dir / JOURNAL_NAME)
        for stale in self.out_dir.glob(STAGING_PREFIX + "*"):
            shutil.rmtree(stale, ignore_errors=True)
        self._staging = Path(tempfile.mkdtemp(prefix=f"{STAGING_PREFIX}{os.getpid()}-", dir=self.out_dir))

    def _commit(self) -> None:
        # Everything that can stop a rename is checked before the first one.
        for staged, target in self._staged.items():
            if not staged.exists():
                raise FileNotFoundError(errno.ENOENT, "an output of the set was not written", str(target))
            if target.is_dir():
                raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), str(target))
        interrupts.checkpoint("writing")
        with interrupts.held():
            journal = self.out_dir / JOURNAL_NAME
            _write_journal(journal, self._staged)
            for staged, target in self._staged.items():
                os.replace(staged, target)
            _sync_folder(self.out_dir)
            journal.unlink()

    def _close(self) -> None:
        # Ctrl-C often lands here, while the error of the interrupted write unwinds:
        # the cleanup is finished before the interrupt goes on.
        interrupted = None
        while True:
            try:
                for staged in self._staged:
                    if staged.parent != self._staging:
                        with contextlib.suppress(OSError):
                            staged.unlink()
                if self._staging is not None:
                    shutil.rmtree(self._staging, ignore_errors=True)
                    self._staging = None
                if self._lock is not None:
                    lock, self._lock = self._lock, None
                    os.close(lock)  # releases the flock
                _open_sets.discard(self)
                break
            except KeyboardInterrupt as error:
                interrupted = error
        if interrupted is not None:
            raise interrupted


_open_sets: weakref.WeakSet[OutputSet] = weakref.WeakSet()


def abandon_open_sets() -> None:
    """Removes the staging folders and releases the locks of sets still open. An
    interrupt can land before a set's own cleanup starts; the command line calls
    this when it stops on one."""
    for output_set in list(_open_sets):
        output_set._close()


def _write_journal(journal: Path, renames: dict[Path, Path]) -> None:
    """The renames of a commit, in a file that appears whole or not at all."""
    temporary = journal.with_name(journal.name + ".tmp")
    with open(temporary, "w", encoding="utf-8") as handle:
        json.dump([[str(staged), str(target)] for staged, target in renames.items()], handle)
        handle.flush()
        os.fsync(handle.fileno())
    os.replace(temporary, journal)
    _sync_folder(journal.parent)


def _finish_commit(journal: Path) -> None:
    """Finishes the renames of a commit that a killed run left halfway (its staged files
    not yet renamed are still there), so the folder holds that run's set whole."""
    journal.with_name(journal.name + ".tmp").unlink(missing_ok=True)
    try:
        with open(journal, encoding="utf-8") as handle:
            renames = json.load(handle)
    except FileNotFoundError:
        return
    for staged, target in renames:
        if os.path.lexists(staged):
            os.replace(staged, target)
    _sync_folder(journal.parent)
    journal.unlink()


def _sync_folder(folder: Path) -> None:
    try:
        descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        return
    try:
        os.fsync(descriptor)
    except OSError:
        pass
    finally:
        os.close(descriptor)


def write_text(path: str | os.PathLike, text: str | Iterable[str]) -> None:
    """Writes `text` (or its pieces, written as they come) to `path`: through it when it
    is a device or FIFO, else into a temporary file beside the file it leads to, renamed
    over it when complete."""
    pieces = [text] if isinstance(text, str) else text
    if writes_through(path):
        with open(path, "w", encoding="utf-8") as handle:
            handle.writelines(pieces)
        return
    target = replaced_file(path)
    descriptor, temporary = tempfile.mkstemp(prefix=f".{target.name}.", suffix=".tmp", dir=target.parent)
    try:
        with os.fdopen(descriptor, "w", encoding="utf-8") as handle:
            handle.writelines(pieces)
        os.chmod(temporary, 0o666 & ~_umask())
        os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


OUT_FORMATS = ("text", "vcf", "bcf", "bed")


def write_vcf(pedigree, path: str, markers) -> None:
    """The imputed genotypes as VCF (bgzipped for .gz) or BCF (.bcf), with a CSI index
    beside it (PATH.csi) when the map is in order: phased GT, the haplotype from the sire first."""
    pedigree.writeVcf(path, markers)


def write_formats(pedigree, markers, formats, staged: "OutputSet", out: Path, outputs: dict[str, str]) -> None:
    """The imputed.vcf.gz, imputed.bcf (each with its .csi when the map is in order) and
    imputed.bed/.bim/.fam that `formats` asks for, staged in the set and named in `outputs`."""
    for kind, suffix in (("vcf", ".vcf.gz"), ("bcf", ".bcf")):
        if kind in formats:
            outputs[kind] = str(out / f"imputed{suffix}")
            indexed = (suffix, suffix + ".csi") if markers.isSorted() else (suffix,)
            write_vcf(pedigree, staged.prefix("imputed", indexed) + suffix, markers)
    if "bed" in formats:
        outputs["bed"] = str(out / "imputed.bed")
        write_bed(pedigree, staged.prefix("imputed", (".bed", ".bim", ".fam")), markers)


def write_bed(pedigree, prefix: str, markers) -> None:
    """The imputed genotypes as PREFIX.bed/.bim/.fam, the .fam carrying the pedigree's parents."""
    pedigree.writeBed(prefix, markers)


def write_map(path: str, markers) -> None:
    """The marker map of the text outputs' columns (PLINK .map, or .bim / text map by extension)."""
    markers.write(path)


SOURCES_HEADER = ("# id, then the source of each genotype call: 0 observed, 1 family, 2 population, "
                  "3 best guess, 4 corrected input call")
"""The first line of sources.txt, naming its columns and codes."""


def write_sources(path: str, ids: list[str], codes, header: bool = True) -> None:
    """SOURCES_HEADER (unless `header` is false), then one line per animal, "id c1 c2 ...",
    with the source code of every genotype cell: 0 observed, 1 family, 2 population,
    3 best guess, 4 corrected input call."""
    import numpy as np

    codes = np.asarray(codes, dtype=np.uint8)
    with open(path, "wb") as handle:
        if header:
            handle.write(SOURCES_HEADER.encode() + b"\n")
        for animal, row in zip(ids, codes):
            line = np.full(2 * len(row) + 1, ord(" "), dtype=np.uint8)
            line[1::2] = row + ord("0")
            line[-1] = ord("\n")
            handle.write(animal.encode() + line.tobytes())
