"""Pipeline step: the pairwise parentage test, the marker and animal QC, and the
pedigree the rest of the run uses.

A link is cut only when the pairwise test excludes that parent; with `fix_parents`
an excluded parent is replaced by a discovered one that may replace it
(ParentageResult.replacement). The changed pedigree is written out and loaded again,
so the core builds its links and generation order from it as from any pedigree file,
and the genotypes move over in memory (no input is read twice). The Mendelian correction that follows is called with KEEP_LINKS,
a threshold no share of inconsistent loci exceeds, so it only sets codes missing.
"""

from __future__ import annotations

import os
import tempfile

from quillmarpython import herdbook
from quillmarpython.formats import default_map
from quillmarpython.parentage import DAM, SIRE, ParentageOptions, ParentageResult, check_parentage, corrected_links, \
    format_table
from quillmarpython.pipeline.outputs import write_text
from quillmarpython.pipeline.validation import load_pedigree, read_genotypes
from quillmarpython.qc import Chips, QcResult, QcThresholds, drop_markers, quality_control

KEEP_LINKS = 1.0
"""findMendelianInconsistencies cuts a link when the inconsistent share exceeds this: never."""


def genotyped_ids(qc: QcResult) -> set[str]:
    return {animal[0] for animal in qc.animals if animal[1]}


def pedigree_text(pedigree, links: dict[str, dict[str, str]]) -> str:
    """The pedigree as a file, with the given parents replaced; placeholder parents become founder lines."""
    lines = []
    for animal, ind in pedigree.individuals.items():
        if animal == "0":
            continue
        change = links.get(animal, {})
        lines.append(f"{animal} {change.get(SIRE, ind.sireId)} {change.get(DAM, ind.damId)}")
    return "\n".join(lines) + "\n"


def load(pedigree_path: str, genotypes_path: str):
    """Pedigree and genotypes as a run reads them (refusing unusable input)."""
    pedigree = load_pedigree(pedigree_path)
    read_genotypes(pedigree, genotypes_path)
    return pedigree


def relinked(pedigree, text: str):
    """A new pedigree from `text` holding the genotypes of `pedigree`."""
    ids, matrix = pedigree.genotypeMatrix()
    handle, path = tempfile.mkstemp(prefix="quillmar-pedigree-", suffix=".txt")
    try:
        with os.fdopen(handle, "w", encoding="utf-8") as out:
            out.write(text)
        changed = herdbook.PyPedigree(path)
    finally:
        os.unlink(path)
    changed.setGenotypes(ids, matrix, default_map(matrix.shape[1]))
    return changed


def verify_parents(pedigree, options: ParentageOptions, fix_parents: bool, thresholds: QcThresholds,
                   marker_ids: list[str] | None = None, chips: Chips | None = None):
    """Returns (pedigree to use, parentage result, QC result, corrected pedigree text).
    The QC counts Mendelian errors over the trios of the corrected pedigree, each figure
    on its chip when `chips` (merged chips) is given."""
    result = check_parentage(pedigree, genotyped_ids(quality_control(pedigree)), options)
    links = corrected_links(result, fix_parents)
    text = pedigree_text(pedigree, links)
    if links:
        pedigree = relinked(pedigree, text)
    return pedigree, result, quality_control(pedigree, thresholds, marker_ids, chips=chips), text


def drop_bad_markers(pedigree, qc: QcResult) -> list[int]:
    """Sets the markers failing QC missing in every animal; returns them (0-based)."""
    dropped = qc.bad_markers()
    if dropped:
        drop_markers(pedigree, dropped)
    return dropped


def write_parentage_table(path: str, result: ParentageResult) -> None:
    write_text(path, format_table(result))


def write_marker_table(path: str, qc: QcResult) -> None:
    write_text(path, qc.marker_table_blocks())


def write_animal_table(path: str, qc: QcResult) -> None:
    write_text(path, qc.animal_table())
