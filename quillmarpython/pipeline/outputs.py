"""Writing the output files of a run."""

from __future__ import annotations

import os


def write_text(path: str, text: str) -> None:
    temporary = f"{path}.tmp{os.getpid()}"
    with open(temporary, "w", encoding="utf-8") as handle:
        handle.write(text)
    os.replace(temporary, path)


def write_sources(path: str, ids: list[str], codes) -> None:
    """One line per animal, "id c1 c2 ...", with the source code of every genotype cell:
    0 observed, 1 family, 2 population, 3 best guess, 4 corrected input call."""
    import numpy as np

    codes = np.asarray(codes, dtype=np.uint8)
    temporary = f"{path}.tmp{os.getpid()}"
    with open(temporary, "wb") as handle:
        for animal, row in zip(ids, codes):
            line = np.full(2 * len(row) + 1, ord(" "), dtype=np.uint8)
            line[1::2] = row + ord("0")
            line[-1] = ord("\n")
            handle.write(animal.encode() + line.tobytes())
    os.replace(temporary, path)
