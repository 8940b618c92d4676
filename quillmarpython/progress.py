"""Progress bars on standard error, shown only when asked for and on a terminal."""

from __future__ import annotations

import contextlib
import sys
from collections.abc import Iterable, Iterator
from typing import TypeVar

T = TypeVar("T")


class Progress:
    def __init__(self, enabled: bool):
        self.enabled = bool(enabled) and sys.stderr.isatty()

    def iterate(self, items: Iterable[T], label: str) -> Iterator[T]:
        if not self.enabled:
            return iter(items)
        from tqdm import tqdm

        return iter(tqdm(items, desc=label, unit="animal", file=sys.stderr, leave=False))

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
