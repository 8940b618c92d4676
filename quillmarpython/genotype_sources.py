"""Every command's genotype inputs, read as one merged, filtered GenotypeSet with the
chip each animal was typed on.

Inputs are text genotype files with a map, PLINK binary (.bed/.bim/.fam), PLINK text
(.ped/.map) and VCF/BCF; several inputs are chips merged by marker id. PLINK's filters
apply after the merge, with PLINK's meanings: `keep`/`remove` name animals (files of
`FID IID` or `IID` lines), `extract`/`exclude` markers (files of marker ids, the first
field of a line), `chromosomes` a list like `1-5,X`.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field

import numpy as np

from quillmarpython import formats, herdbook
from quillmarpython.qc import Chips

KINDS_ACCEPTED = getattr(formats, "ACCEPTED", "text genotypes (with a marker map), PLINK .bed/.bim/.fam, VCF/BCF, "
                                              "PLINK .ped/.map")
"""The kinds every command accepts, as the error for another kind names them."""

OTHER_KINDS = {".bgen": "BGEN", ".pgen": "PLINK 2 binary", ".pvar": "PLINK 2 binary", ".psam": "PLINK 2 binary",
               ".gen": "Oxford .gen", ".zip": "zip archive", ".xlsx": "spreadsheet", ".xls": "spreadsheet"}
MERGE_LINES = 20  # merge report lines kept; the rest are counted


@dataclass(frozen=True)
class Filters:
    """PLINK's sample and variant filters; None (or empty) leaves everything in."""

    keep: str | None = None
    remove: str | None = None
    extract: str | None = None
    exclude: str | None = None
    chromosomes: str | None = None

    def __bool__(self) -> bool:
        return any((self.keep, self.remove, self.extract, self.exclude, self.chromosomes))


@dataclass
class GenotypeData:
    genotypes: herdbook.GenotypeSet
    chips: Chips | None
    """The chip of each animal when several inputs were merged; None for one input."""
    notes: list[str] = field(default_factory=list)
    """Report lines: merge results, skipped sites, filters."""


def input_kind(path: str) -> str:
    """The kind of input a path names: "ped" for a .ped file, else as formats.kind_of
    (VCF/BCF suffix, a .bed/.bim/.fam or a prefix with a .bed beside it, else text)."""
    if path.endswith(".ped") or (not os.path.exists(path) and os.path.exists(path + ".ped")):
        return "ped"
    return formats.kind_of(path)


def check_kind(source: formats.GenotypeInput) -> None:
    """ValueError naming the accepted kinds when `source` is a file of another kind: a
    known suffix of another format, or a .bed or zip file named as a text file."""
    path = source.path
    for suffix, name in OTHER_KINDS.items():
        if path.lower().endswith(suffix):
            raise ValueError(f"{path}: {name} files are not read; the kinds accepted are {KINDS_ACCEPTED}")
    if source.kind != "text" or not os.path.isfile(path):
        return
    with open(path, "rb") as handle:
        head = handle.read(4096)
    if head.startswith(b"\x6c\x1b"):
        raise ValueError(f"{path}: a PLINK .bed file under another name: give it as --bfile "
                         f"{formats.bed_prefix(path)}; the kinds accepted are {KINDS_ACCEPTED}")
    if head.startswith(b"PK\x03\x04"):
        raise ValueError(f"{path}: a zip archive, not a text genotype file; the kinds accepted are {KINDS_ACCEPTED}")


def chip_name(source: formats.GenotypeInput) -> str:
    """A chip's name: its file name without folder and format suffix."""
    name = os.path.basename(formats.bed_prefix(source.path) if source.kind in ("bed", "ped") else source.path)
    for suffix in (*formats.VCF_SUFFIXES, ".ped", ".map", ".txt"):
        if name.endswith(suffix):
            return name[: -len(suffix)] or name
    return name


def read_genotypes(inputs: list[formats.GenotypeInput], filters: Filters | None = None, threads: int = 0,
                   progress=None) -> GenotypeData:
    """The inputs read, merged by marker id when there are several, and filtered."""
    if not inputs:
        raise ValueError("no genotypes given")
    for source in inputs:
        check_kind(source)
    if hasattr(formats, "read_genotypes"):
        return _read_by_formats(inputs, filters, threads, progress)
    # Until the formats module reads every input itself: each input read, merged and
    # filtered here, chip membership taken from the inputs' calls.
    notes: list[str] = []
    sets = []
    for source in inputs:
        with _step(progress, f"read {source.path}"):
            genotypes = source.read()
            genotypes.sortByMap()
        if genotypes.multiallelicSkipped:
            notes.append(f"{source.path}: {genotypes.multiallelicSkipped} multi-allelic site(s) skipped")
        sets.append(genotypes)
    chips = None
    merged = sets[0]
    if len(sets) > 1:
        with _step(progress, "merge chips"):
            merged, report = herdbook.GenotypeSet.merge(sets)
        notes.extend(_merge_notes(merged, len(sets), report))
        chips = chips_of(merged, sets, _unique_names([chip_name(s) for s in inputs]))
    if filters:
        merged, chips = apply_filters(merged, chips, filters, notes)
    return GenotypeData(merged, chips, notes)


def _read_by_formats(inputs: list[formats.GenotypeInput], filters: Filters | None, threads: int,
                     progress) -> GenotypeData:
    """The formats module's one reader, with its chips (GenotypeSet.chipMarkers and
    sampleChips) as qc.Chips; an animal counts on the chips it has a call on."""
    report: dict = {}
    core_filters = formats.Filters(filters.keep, filters.remove, filters.extract, filters.exclude,
                                   filters.chromosomes) if filters else None
    with _step(progress, "read genotypes"):
        genotypes = formats.read_genotypes(inputs, core_filters, threads, report)
    notes = [f"{genotypes.source}: {genotypes.multiallelicSkipped} multi-allelic site(s) skipped"
             ] if genotypes.multiallelicSkipped else []
    if len(inputs) == 1:
        return GenotypeData(genotypes, None, notes)
    notes.extend(_merge_notes(genotypes, len(inputs), report))
    called = (genotypes.matrix() != 9).any(axis=1)
    animals = {animal: tuple(k for k in range(len(inputs)) if bits >> k & 1)
               for animal, bits, typed in zip(genotypes.ids, genotypes.sampleChips, called) if typed and bits}
    chips = Chips(tuple(_unique_names([chip_name(s) for s in inputs])), np.asarray(genotypes.chipMarkers, dtype=bool),
                  animals)
    return GenotypeData(genotypes, chips, notes)


def _step(progress, title: str):
    import contextlib

    return progress.step(title) if progress is not None else contextlib.nullcontext()


def _unique_names(names: list[str]) -> list[str]:
    if len(set(names)) == len(names):
        return names
    return [f"{name}#{k + 1}" for k, name in enumerate(names)]


def _merge_notes(merged: herdbook.GenotypeSet, inputs: int, report: dict) -> list[str]:
    notes = [f"merged {inputs} inputs: {len(merged)} samples on {len(merged.map)} markers, "
             f"{report.get('samples_on_several_inputs', 0)} sample(s) on several inputs, "
             f"{report.get('conflicting_calls', 0)} conflicting call(s) set missing, "
             f"{report.get('markers_flipped', 0)} marker(s) recoded to one allele order, "
             f"{report.get('markers_dropped', 0)} marker(s) dropped"]
    lines = report.get("lines", [])
    notes.extend(lines[:MERGE_LINES])
    if len(lines) > MERGE_LINES:
        notes.append(f"... and {len(lines) - MERGE_LINES} more marker line(s)")
    return notes


def chips_of(merged: herdbook.GenotypeSet, sets: list[herdbook.GenotypeSet], names: list[str]) -> Chips:
    """Chip membership of a merged set: each input's markers on the merged map, and the
    inputs on which each animal has at least one call."""
    column = {marker: k for k, marker in enumerate(merged.map.ids)}
    carried = np.zeros((len(sets), len(merged.map)), dtype=bool)
    animals: dict[str, list[int]] = {}
    for c, chip in enumerate(sets):
        carried[c, [column[m] for m in chip.map.ids if m in column]] = True
        called = (chip.matrix() != 9).any(axis=1) if len(chip.map) else np.zeros(len(chip), dtype=bool)
        for animal in np.asarray(chip.ids, dtype=object)[called]:
            animals.setdefault(animal, []).append(c)
    return Chips(tuple(names), carried, {animal: tuple(c) for animal, c in animals.items()})


def read_ids(path: str, column: str) -> set[str]:
    """The ids of a filter file: animals (`FID IID` or `IID` per line, further fields
    ignored; the IID kept, as these genotypes carry no family ids) or markers (every
    field). Blank lines are skipped."""
    ids = set()
    with open(path, encoding="utf-8") as handle:
        for line in handle:
            fields = line.split()
            if column == "marker":
                ids.update(fields)
            elif fields:
                ids.add(fields[1] if len(fields) > 1 else fields[0])
    return ids


def chromosome_set(listed: str) -> tuple[set[str], list[tuple[int, int]]]:
    """The chromosomes of a PLINK --chr list ("1-5,X", "chr2 7"): names (lower case,
    without a "chr" prefix) and numeric ranges."""
    names: set[str] = set()
    ranges: list[tuple[int, int]] = []
    for item in listed.replace(",", " ").split():
        low, dash, high = item.partition("-")
        low, high = _bare(low), _bare(high)
        if dash:
            if not (low.isdigit() and high.isdigit()) or int(low) > int(high):
                raise ValueError(f"chromosome range '{item}': a range is two chromosome numbers, the smaller first "
                                 '("1-5")')
            ranges.append((int(low), int(high)))
        elif low.isdigit():
            ranges.append((int(low), int(low)))
        elif low:
            names.add(low)
    if not names and not ranges:
        raise ValueError(f"--chr {listed!r}: no chromosome named")
    return names, ranges


def _bare(chromosome: str) -> str:
    chromosome = chromosome.lower()
    return chromosome[3:] if chromosome.startswith("chr") else chromosome


def _on_chromosomes(chromosomes: list[str], listed: str) -> np.ndarray:
    names, ranges = chromosome_set(listed)
    keep = np.zeros(len(chromosomes), dtype=bool)
    for k, chromosome in enumerate(chromosomes):
        bare = _bare(chromosome)
        keep[k] = bare in names or (bare.isdigit() and any(lo <= int(bare) <= hi for lo, hi in ranges))
    return keep


def _selected(ids, keep: str | None, drop: str | None, column: str) -> np.ndarray:
    """bool per id: listed in the file `keep` (when given) and not in `drop`."""
    ids = np.asarray(ids, dtype=object)
    chosen = np.ones(len(ids), dtype=bool)
    if keep:
        chosen &= np.isin(ids, list(read_ids(keep, column)))
    if drop:
        chosen &= ~np.isin(ids, list(read_ids(drop, column)))
    return chosen


def _described(filters: Filters) -> str:
    options = (("--keep", filters.keep), ("--remove", filters.remove), ("--extract", filters.extract),
               ("--exclude", filters.exclude), ("--chr", filters.chromosomes))
    return " ".join(f"{option} {value}" for option, value in options if value)


def apply_filters(genotypes: herdbook.GenotypeSet, chips: Chips | None, filters: Filters,
                  notes: list[str]) -> tuple[herdbook.GenotypeSet, Chips | None]:
    """`genotypes` (and `chips`) less the animals and markers the filters leave out."""
    rows = _selected(genotypes.ids, filters.keep, filters.remove, "animal")
    markers = genotypes.map
    columns = _selected(markers.ids, filters.extract, filters.exclude, "marker")
    if filters.chromosomes:
        columns &= _on_chromosomes(list(markers.chromosomes), filters.chromosomes)
    if not columns.any():
        raise ValueError(f"no markers left after the filters ({_described(filters)})")
    if not rows.any():
        raise ValueError(f"no samples left after the filters ({_described(filters)})")
    notes.append(f"filters kept {int(rows.sum())} of {rows.size} samples and {int(columns.sum())} of "
                 f"{columns.size} markers")
    pick = np.flatnonzero(columns).tolist()
    kept_map = herdbook.MarkerMap([markers.ids[k] for k in pick], [markers.chromosomes[k] for k in pick],
                                  [markers.positions[k] for k in pick], [markers.allele1[k] for k in pick],
                                  [markers.allele2[k] for k in pick])
    kept = np.flatnonzero(rows).tolist()

    def subset(values):
        return [values[k] for k in kept] if len(values) else []

    matrix = np.ascontiguousarray(genotypes.matrix()[np.ix_(rows, columns)])
    filtered = herdbook.GenotypeSet.fromMatrix(subset(genotypes.ids), matrix, kept_map, subset(genotypes.sires),
                                               subset(genotypes.dams), subset(genotypes.sexes),
                                               subset(genotypes.families))
    if chips is not None:
        kept_ids = set(subset(genotypes.ids))
        chips = Chips(chips.names, chips.markers[:, columns],
                      {animal: c for animal, c in chips.animals.items() if animal in kept_ids})
    return filtered, chips
