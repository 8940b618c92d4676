"""Ctrl-C during a run: recorded when it arrives, acted on at the run's next checkpoint.

Inside `watched()` SIGINT only records the request. It never raises from whatever
frame Python happens to be in (a Dask callback, a cleanup, a binding's wrapper), where
it could be swallowed or leave a cluster half closed. The run calls `checkpoint(name)`
at every step boundary, in every wait for shards and just before its outputs are
renamed into place; there a recorded request raises Interrupted, a KeyboardInterrupt
that unwinds through the run's own cleanup: the cluster closed, the staging folder
removed, no output replaced. An error that ends the run after a request (a write cut
short by the signal) is reported as the interrupt. A request after the last checkpoint
comes when the outputs are being renamed: too late to stop anything, the run finishes.

QUILLMAR_TEST_INTERRUPT_AT=<checkpoint name> makes the run send itself SIGINT on
reaching that checkpoint, as a terminal does (to its whole process group when the run
leads one), so that tests stop a run at a chosen moment rather than a random one.
"""

from __future__ import annotations

import contextlib
import os
import signal
import threading
import time
from collections.abc import Iterator

TEST_VARIABLE = "QUILLMAR_TEST_INTERRUPT_AT"

_requested = False


class Interrupted(KeyboardInterrupt):
    """Ctrl-C, acted on at a checkpoint of the run."""


def _record(signum, frame) -> None:
    global _requested
    _requested = True


@contextlib.contextmanager
def watched() -> Iterator[None]:
    """SIGINT recorded instead of raised while the block runs. Left as it is outside the
    main thread (only it may set handlers), when it is ignored (a run started with
    `nohup` or in the background keeps ignoring it) and inside an outer `watched()`."""
    global _requested
    if threading.current_thread() is not threading.main_thread() or \
            signal.getsignal(signal.SIGINT) in (signal.SIG_IGN, _record):
        yield
        return
    _requested = False
    previous = signal.signal(signal.SIGINT, _record)
    try:
        yield
    except Interrupted:
        raise
    except BaseException as error:
        if _requested:
            raise Interrupted() from error
        raise
    finally:
        signal.signal(signal.SIGINT, previous)
        _requested = False


def checkpoint(name: str) -> None:
    """Raises Interrupted when Ctrl-C was pressed since the run started."""
    deliver_if_asked(name)
    if _requested:
        raise Interrupted()


def deliver_if_asked(name: str) -> None:
    """The test hook: SIGINT sent now when QUILLMAR_TEST_INTERRUPT_AT names `name`, and
    recorded before this returns unless this thread holds SIGINT back."""
    if os.environ.get(TEST_VARIABLE) != name:
        return
    if os.getpgrp() == os.getpid():
        os.killpg(os.getpgrp(), signal.SIGINT)
    else:
        os.kill(os.getpid(), signal.SIGINT)
    if signal.getsignal(signal.SIGINT) is not _record or \
            signal.SIGINT in signal.pthread_sigmask(signal.SIG_BLOCK, ()):
        return
    deadline = time.monotonic() + 10
    while not _requested and time.monotonic() < deadline:
        time.sleep(0.01)


@contextlib.contextmanager
def held() -> Iterator[None]:
    """SIGINT held back in this thread (and in the threads and processes it starts,
    which keep it held for their lifetime) until the block ends; one that arrives
    meanwhile is delivered then, not lost."""
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)
