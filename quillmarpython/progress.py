"""Progress display on standard error: the one wrapper over tqdm for the package.

Shown only when asked for and when standard error is a terminal, so logs and pipes
never receive progress frames.
"""

from __future__ import annotations

import contextlib
import logging
import sys
import time
from collections.abc import Callable, Iterable, Iterator
from typing import TypeVar

T = TypeVar("T")
log = logging.getLogger("quillmarpython")


def shown(requested: bool) -> bool:
    """True when progress was requested and standard error is a terminal."""
    return bool(requested) and sys.stderr.isatty()


class Progress:
    """Progress display; every step's wall time is kept in `timings` (label -> seconds)
    and logged at level info, whether or not the display is shown."""

    def __init__(self, enabled: bool):
        self.enabled = shown(enabled)
        self.timings: dict[str, float] = {}

    def iterate(self, items: Iterable[T], label: str, unit: str = "animal") -> Iterator[T]:
        if not self.enabled:
            return iter(items)
        from tqdm import tqdm

        return iter(tqdm(items, desc=label, unit=unit, file=sys.stderr, leave=False))

    @contextlib.contextmanager
    def bar(self, label: str, total: int) -> Iterator[Callable[[int], None]]:
        """A bar of `total` steps; yields the function that advances it."""
        if not self.enabled:
            yield lambda step: None
            return
        from tqdm import tqdm

        with tqdm(total=total, desc=label, file=sys.stderr, leave=False) as shown_bar:
            yield shown_bar.update

    @contextlib.contextmanager
    def step(self, label: str):
        """A step without a count: a one-line status that disappears when it ends."""
        start = time.perf_counter()
        if self.enabled:
            sys.stderr.write(f"{label} ...\r")
            sys.stderr.flush()
        try:
            yield
        finally:
            if self.enabled:
                sys.stderr.write(" " * (len(label) + 4) + "\r")
                sys.stderr.flush()
            elapsed = time.perf_counter() - start
            self.timings[label] = self.timings.get(label, 0.0) + elapsed
            log.info("%s: %.2f s", label, elapsed)
