"""The input files of a command, with their sizes and SHA-256 checksums for the log
and the summary. Checksums can be started early (`prefetch`), in a background thread,
so that reading the inputs twice costs no wall time on large files."""

from __future__ import annotations

import hashlib
import os
import queue
import threading
from concurrent.futures import Future

_SUFFIXES = {"bed": (".bed", ".bim", ".fam"), "ped": (".ped", ".map")}
_lock = threading.Lock()
_started: dict[tuple, Future] = {}
_waiting: queue.SimpleQueue = queue.SimpleQueue()
_worker: threading.Thread | None = None


def input_files(*inputs) -> list[str]:
    """The files behind `inputs`: paths, None (skipped), and genotype inputs (objects
    with kind, path and map: a PLINK prefix gives its three or two files, a text file
    its map), in order, each once."""
    files: list[str] = []
    for item in inputs:
        if item is None:
            continue
        if isinstance(item, (str, os.PathLike)):
            found = [os.fspath(item)]
        elif item.kind in _SUFFIXES:
            found = [item.path + suffix for suffix in _SUFFIXES[item.kind]]
        else:
            found = [item.path] + ([item.map] if getattr(item, "map", None) else [])
        files += [f for f in found if f not in files]
    return files


def _key(path: str) -> tuple | None:
    try:
        status = os.stat(path)
    except OSError:
        return None
    return os.path.realpath(path), status.st_size, status.st_mtime_ns


def _digest(path: str) -> str:
    with open(path, "rb") as handle:
        return hashlib.file_digest(handle, "sha256").hexdigest()


def _work() -> None:
    while True:
        path, future = _waiting.get()
        if not future.set_running_or_notify_cancel():
            continue
        try:
            future.set_result(_digest(path))
        except BaseException as error:  # noqa: BLE001 - handed to the waiter
            future.set_exception(error)


def prefetch(paths: list[str]) -> None:
    """Starts the checksums of the regular files among `paths` in a background thread
    (a daemon: a command that stops early does not wait for it)."""
    global _worker
    with _lock:
        for path in paths:
            key = _key(path)
            if key is None or key in _started or not os.path.isfile(path):
                continue
            future: Future = Future()
            _started[key] = future
            _waiting.put((path, future))
        if _started and _worker is None:
            _worker = threading.Thread(target=_work, name="quillmar-checksum", daemon=True)
            _worker.start()


def describe(paths: list[str]) -> list[dict]:
    """{path, bytes, sha256} of each path; a file that cannot be read (a pipe, gone)
    has bytes and sha256 None."""
    described = []
    for path in paths:
        key = _key(path)
        entry = {"path": path, "bytes": None, "sha256": None}
        if key is not None and os.path.isfile(path):
            entry["bytes"] = key[1]
            with _lock:
                future = _started.pop(key, None)
            try:
                entry["sha256"] = future.result() if future is not None else _digest(path)
            except OSError:
                pass
        described.append(entry)
    return described
