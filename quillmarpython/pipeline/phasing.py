"""Phasing and imputation steps over the animals of a pedigree, in generation order."""

from __future__ import annotations

from collections import Counter

import numpy as np

from quillmarpython.phasebank import PyPhasebank
from quillmarpython.phased import PyHaplotype
from quillmarpython.progress import Progress

MISSING = 9


def phase_from_relatives(individuals: list, progress: Progress, label: str) -> None:
    """Homozygous and parent-based fill-in, phase complement and genotype from phase,
    in generation order so that parents are phased before their offspring."""
    for ind in progress.iterate(individuals, label):
        ind.indivHomoFillIn()
        ind.indivParentHomozygoticFillIn()
        ind.makeIndividualPhaseCompliment()
        ind.makeIndividualGenotypeFromPhase()


# The library fill-in only fills a locus when the losing side's votes are at most 10;
# giving every segment a weight of 11 turns that into "every agreeing segment carries
# the same allele", which keeps the fill from guessing between similar segments.
UNANIMOUS_WEIGHT = 11


def build_library(individuals: list, window: int, min_copies: int, per_window: int,
                  progress: Progress) -> PyPhasebank:
    """Segments of `window` loci that are fully phased in at least `min_copies`
    haplotypes, the `per_window` most frequent per window."""
    counts: dict[int, Counter] = {}
    for ind in progress.iterate(individuals, "library: collect segments"):
        for k in (0, 1):
            codes = np.asarray(ind.getHaplotype(k).toIntArray(), dtype=np.int8)
            whole = len(codes) // window
            if whole == 0:
                continue
            segments = codes[: whole * window].reshape(whole, window)
            for w in np.flatnonzero((segments != MISSING).all(axis=1)):
                counts.setdefault(int(w), Counter())[segments[w].tobytes()] += 1
    library = PyPhasebank()
    for w in sorted(counts):
        for segment, copies in counts[w].most_common(per_window):
            if copies < min_copies:
                break
            codes = np.frombuffer(segment, dtype=np.int8).astype(np.int32)
            library.addHaplotype(PyHaplotype(codes), UNANIMOUS_WEIGHT, w * window)
    return library


def fill_from_library(individuals: list, library: PyPhasebank, min_known: float, progress: Progress) -> None:
    for ind in progress.iterate(individuals, "library fill-in"):
        for k in (0, 1):
            haplotype = ind.getHaplotype(k)
            known, length = haplotype.countNotMissing(), len(haplotype)
            if min_known * length <= known < length:
                ind.fillInhaplotypeBasedOnHaplotypeLibraryIndiv(library, k)
        ind.makeIndividualPhaseCompliment()
        ind.makeIndividualGenotypeFromPhase()
