"""Progress display on standard error: the one wrapper over tqdm for the package.

Shown only when asked for and when standard error is a terminal, so logs and pipes
never receive progress frames.
"""

from __future__ import annotations

import contextlib
import sys
from collections.abc import Callable, Iterable, Iterator
from typing import TypeVar

T = TypeVar("T")


def shown(requested: bool) -> bool:
    """True when progress was requested and standard error is a terminal."""
    return bool(requested) and sys.stderr.isatty()


class Progress:
    def __init__(self, enabled: bool):
        self.enabled = shown(enabled)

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
        if not self.enabled:
            yield
            return
        sys.stderr.write(f"{label} ...\r")
        sys.stderr.flush()
        try:
            yield
        finally:
            sys.stderr.write(" " * (len(label) + 4) + "\r")
            sys.stderr.flush()
