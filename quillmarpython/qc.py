"""Marker and animal quality control tables.

Per marker: call rate over the genotyped animals, minor-allele frequency, Mendelian
errors over all trios (counted as `plink --mendel` counts them in its per-marker
file) and their share of the trios, and the Hardy-Weinberg exact test on the
genotyped founders. Per animal: call rate, heterozygosity (share of called loci
that are heterozygous) and the Mendelian errors it takes part in. The default
thresholds are PLINK's usual ones: call rate 0.90 (--geno 0.1, --mind 0.1), minor
allele frequency 0.01 (--maf), Mendelian errors in more than 10% of the trios for a
marker and 5% of the checked loci for an animal (--me 0.05 0.1), and
Hardy-Weinberg p below 1e-6 (--hwe).

When chips of different marker sets were merged (`Chips`), each call rate comes from
the chip it concerns: a marker's counts the animals typed on a chip that carries it, an
animal's the markers of its own chip (the union of its chips when it was typed on
several). The tables name the chips, and give per marker the trios typed at it on all
three animals.
"""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field

import numpy as np

from quillmarpython import herdbook, markerqc


REASONS = ("call_rate", "maf", "mendel", "hwe")
"""Why a marker fails, in the order of the bits of `QcResult.failure_bits`."""

TABLE_ROWS_PER_BLOCK = 65536
"""Rows of the marker table formatted at a time, so its text never exists whole."""


class ColumnNumbers(Sequence):
    """The ids "1".."n" of markers without a map, made when asked for rather than held."""

    def __init__(self, count: int):
        self.count = count

    def __len__(self) -> int:
        return self.count

    def __getitem__(self, k):
        if isinstance(k, slice):
            return [str(j + 1) for j in range(*k.indices(self.count))]
        if not -self.count <= k < self.count:
            raise IndexError(k)
        return str(k % self.count + 1)


@dataclass(frozen=True)
class Chips:
    """Which markers each chip carries and which chips each animal was typed on."""

    names: tuple[str, ...]
    markers: np.ndarray
    """bool, chips x markers of the merged map."""
    animals: dict[str, tuple[int, ...]]
    """Animal id -> the chips (indexes into `names`) it was typed on; animals not listed
    were typed on no chip."""

    def columns(self, first: int, end: int) -> "Chips":
        """The chips of markers first to end - 1 (a shard's columns): summed over the
        shards, the QC counts of each are those of the whole genome."""
        return Chips(self.names, self.markers[:, first:end], self.animals)

    def panels(self) -> tuple[list[str], np.ndarray, dict[str, int]]:
        """The distinct chip combinations of the animals: (names like "hd+ld", bool
        panels x markers, animal -> panel)."""
        combos = sorted(set(self.animals.values()))
        index = {combo: p for p, combo in enumerate(combos)}
        names = ["+".join(self.names[c] for c in combo) for combo in combos]
        masks = np.zeros((len(combos), self.markers.shape[1]), dtype=bool)
        for p, combo in enumerate(combos):
            masks[p] = self.markers[list(combo)].any(axis=0)
        return names, masks, {animal: index[combo] for animal, combo in self.animals.items()}


@dataclass
class QcThresholds:
    min_call_rate: float = 0.90
    min_maf: float = 0.01
    max_marker_mendel: float = 0.10
    min_hwe_p: float = 1e-6
    min_animal_call_rate: float = 0.90
    max_animal_mendel: float = 0.05


@dataclass
class QcResult:
    markers: dict[str, np.ndarray]
    animals: list[tuple]
    """(id, genotyped, loci, called, heterozygous, mendel_errors) per animal."""
    genotyped: int
    trios: int
    founders: int
    thresholds: QcThresholds
    marker_ids: Sequence[str]
    chips: Chips | None = None
    panels: list[tuple[str, int, np.ndarray, np.ndarray]] = field(default_factory=list)
    """Per panel (a chip or a combination of chips) with genotyped animals: (name,
    animals, per-marker called, bool per marker: carried); empty without chips."""
    animal_panels: list[str] = field(default_factory=list)
    """The panel name of each row of `animals` ("-" for none); empty without chips."""

    @property
    def typed(self) -> np.ndarray:
        """Per marker: genotyped animals typed on a chip that carries it."""
        if "typed" in self.markers:
            return self.markers["typed"]
        return np.full(self.markers["called"].size, self.genotyped)

    @property
    def trios_typed(self) -> np.ndarray:
        if "trios_typed" in self.markers:
            return self.markers["trios_typed"]
        return np.full(self.markers["called"].size, self.trios)

    @property
    def call_rate(self) -> np.ndarray:
        return self.marker_figures()[0]

    def chip_names(self) -> list[str]:
        """Per marker: the chips that carry it ("hd,ld"), "-" without chips."""
        names, chip_of = self.chip_sets()
        return [names[k] for k in chip_of]

    def chip_sets(self) -> tuple[list[str], np.ndarray]:
        """(names of the distinct chip sets like "hd,ld", per marker the index of its set)."""
        if self.chips is None:
            return ["-"], np.zeros(self.markers["called"].size, dtype=np.intp)
        # One name per combination of chips: the markers' chip sets as numbers, each named once.
        codes = (self.chips.markers.astype(np.int64) << np.arange(len(self.chips.names))[:, None]).sum(axis=0)
        unique, index = np.unique(codes, return_inverse=True)
        names = [",".join(n for k, n in enumerate(self.chips.names) if code >> k & 1) or "-" for code in unique]
        return names, index

    def panel_call_rates(self) -> list[tuple[str, np.ndarray]]:
        """Per panel: (name, call rate of each marker it carries; NaN at the others)."""
        if not self.panels:
            return [("all", self.call_rate)]
        rates = []
        for name, animals, called, carried in self.panels:
            rate = np.full(called.size, np.nan)
            rate[carried] = called[carried] / max(animals, 1)
            rates.append((name, rate))
        return rates

    @property
    def maf(self) -> np.ndarray:
        return self.marker_figures()[1]

    @property
    def mendel_rate(self) -> np.ndarray:
        """Mendelian errors per trio, over all trios as PLINK's --me counts them (over the
        trios typed at the marker alone, one error among the few trios of high-density
        animals would fail a good marker)."""
        return self.marker_figures()[2]

    def failure_bits(self) -> np.ndarray:
        """Per marker: bit b set when it fails for REASONS[b] (0: the marker passes)."""
        return self.marker_figures()[3]

    def marker_figures(self, block: slice = slice(None)) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
        """(call rate, minor-allele frequency, Mendelian rate, failure bits) of the markers
        in `block`, computed for those alone so that no whole-genome copy is made."""
        m = {name: column[block] for name, column in self.markers.items()}
        called = m["called"]
        rate = _share(called, m["typed"] if "typed" in m else np.full(called.size, self.genotyped))
        frequency = np.divide(m["second_alleles"], 2 * called, out=np.zeros(called.size), where=called > 0)
        maf = np.minimum(frequency, 1 - frequency)
        mendel = m["mendel_errors"] / max(self.trios, 1)
        t = self.thresholds
        bits = np.zeros(called.size, dtype=np.uint8)
        for b, failed in enumerate((rate < t.min_call_rate, maf < t.min_maf, mendel > t.max_marker_mendel,
                                    m["hwe_p"] < t.min_hwe_p)):
            bits |= failed.astype(np.uint8) << b
        return rate, maf, mendel, bits

    def blocks(self) -> Iterator[slice]:
        """The markers TABLE_ROWS_PER_BLOCK at a time."""
        markers = self.markers["called"].size
        return (slice(first, first + TABLE_ROWS_PER_BLOCK) for first in range(0, markers, TABLE_ROWS_PER_BLOCK))

    def marker_failures(self) -> list[list[str]]:
        return [_REASON_LISTS[b] for b in self.failure_bits()]

    def failure_counts(self) -> dict[str, int]:
        """Markers failing for each reason, and in all ("any")."""
        counts = dict.fromkeys((*REASONS, "any"), 0)
        for block in self.blocks():
            bits = self.marker_figures(block)[3]
            for b, name in enumerate(REASONS):
                counts[name] += int(np.count_nonzero(bits & (1 << b)))
            counts["any"] += int(np.count_nonzero(bits))
        return counts

    def bad_markers(self) -> list[int]:
        return [block.start + k for block in self.blocks()
                for k in np.flatnonzero(self.marker_figures(block)[3]).tolist()]

    def _per_marker(self, name: str, otherwise: int, block: slice) -> list[int]:
        """A per-marker count of `block`, or `otherwise` at every marker when the count is one figure."""
        if name in self.markers:
            return self.markers[name][block].tolist()
        return [otherwise] * len(range(*block.indices(self.markers["called"].size)))

    def animal_failures(self, animal: tuple) -> list[str]:
        _, genotyped, loci, called, _, errors = animal
        if not genotyped:
            return []
        t = self.thresholds
        failed = []
        if called / max(loci, 1) < t.min_animal_call_rate:
            failed.append("call_rate")
        if errors / max(called, 1) > t.max_animal_mendel:
            failed.append("mendel")
        return failed

    def marker_table(self) -> str:
        """One row per marker; `chips` names the chips that carry it, `typed` the genotyped
        animals on them (the call rate's denominator), `trios` the trios typed at it on all
        three animals (the Mendelian rate counts all trios, as PLINK does)."""
        return "".join(self.marker_table_blocks())

    def marker_table_blocks(self) -> Iterator[str]:
        """The marker table's text a block of rows at a time: the header, then the rows."""
        yield ("marker\tcalled\tcall_rate\tmaf\tmendel_errors\tmendel_rate\tfounder_hom0\tfounder_het\t"
               "founder_hom2\thwe_p\tchips\ttyped\ttrios\tfails\n")
        m = self.markers
        names, chip_of = self.chip_sets()
        for block in self.blocks():
            rates, mafs, mendel_rates, failures = self.marker_figures(block)
            columns = (self.marker_ids[block], m["called"][block].tolist(), rates.tolist(), mafs.tolist(),
                       m["mendel_errors"][block].tolist(), mendel_rates.tolist(), m["founder_hom0"][block].tolist(),
                       m["founder_het"][block].tolist(), m["founder_hom2"][block].tolist(), m["hwe_p"][block].tolist(),
                       [names[c] for c in chip_of[block]], self._per_marker("typed", self.genotyped, block),
                       self._per_marker("trios_typed", self.trios, block), [_REASON_TEXT[b] for b in failures])
            yield "".join(f"{i}\t{c}\t{rate:.4f}\t{maf:.4f}\t{e}\t{mendel:.4f}\t{h0}\t{het}\t{h2}\t{p:.3g}\t"
                          f"{chips}\t{typed}\t{trios}\t{fails}\n"
                          for i, c, rate, maf, e, mendel, h0, het, h2, p, chips, typed, trios, fails in zip(*columns))

    def animal_table(self) -> str:
        """One row per animal; `chip` names the chip(s) it was typed on and `loci` their
        markers (the call rate's denominator)."""
        lines = ["animal\tgenotyped\tcalled\tcall_rate\theterozygosity\tmendel_errors\tchip\tloci\tfails"]
        chips = self.animal_panels or ["-"] * len(self.animals)
        for animal, chip in zip(self.animals, chips):
            animal_id, genotyped, loci, called, het, errors = animal
            if not genotyped:
                lines.append(f"{animal_id}\t0\t0\tNA\tNA\t0\t{chip}\t{loci}\t-")
                continue
            lines.append(f"{animal_id}\t1\t{called}\t{called / max(loci, 1):.4f}\t{het / max(called, 1):.4f}\t"
                         f"{errors}\t{chip}\t{loci}\t{','.join(self.animal_failures(animal)) or '-'}")
        return "\n".join(lines) + "\n"

    def summary(self) -> str:
        counts = self.failure_counts()
        bad_animals = sum(bool(self.animal_failures(a)) for a in self.animals)
        line = (f"QC: {self.markers['called'].size} markers, {counts['any']} failing (call rate {counts['call_rate']}, "
                f"MAF {counts['maf']}, Mendelian errors {counts['mendel']}, HWE {counts['hwe']}); "
                f"{self.genotyped} genotyped animals, {bad_animals} failing; {self.trios} trios, "
                f"{int(self.markers['mendel_errors'].sum())} Mendelian errors; {self.founders} founders for HWE")
        if self.panels:
            line += "; per chip: " + ", ".join(
                f"{name} {animals} animals on {int(np.isfinite(rate).sum())} markers, call rate "
                f"{np.nanmean(rate) if np.isfinite(rate).any() else 0:.4f}"
                for (name, animals, _, _), (_, rate) in zip(self.panels, self.panel_call_rates()))
        return line


_REASON_LISTS = [[name for b, name in enumerate(REASONS) if bits & (1 << b)] for bits in range(1 << len(REASONS))]
_REASON_TEXT = [",".join(reasons) or "-" for reasons in _REASON_LISTS]


def _share(counts: np.ndarray, totals: np.ndarray) -> np.ndarray:
    return np.divide(counts, totals, out=np.zeros(counts.size), where=totals > 0)


def join_parts(parts: list[QcResult]) -> QcResult:
    """The result of the whole genome from those of its column ranges in map order (the
    shards of a run, each counted with `genotyped` decided on the whole genome and its
    chips' columns, Chips.columns): per-marker rows joined, per-animal counts summed."""
    first = parts[0]
    markers = {name: np.concatenate([part.markers[name] for part in parts]) for name in first.markers}
    animals = [(animal[0], animal[1], *(sum(part.animals[k][f] for part in parts) for f in range(2, 6)))
               for k, animal in enumerate(first.animals)]
    chips = None if first.chips is None else Chips(first.chips.names, np.concatenate(
        [part.chips.markers for part in parts], axis=1), first.chips.animals)
    joined = QcResult(markers, animals, first.genotyped, first.trios, first.founders, first.thresholds,
                      _joined_ids([part.marker_ids for part in parts]), chips)
    joined.panels = [(name, count, np.concatenate([part.panels[p][2] for part in parts]),
                      np.concatenate([part.panels[p][3] for part in parts]))
                     for p, (name, count, _, _) in enumerate(first.panels)]
    joined.animal_panels = first.animal_panels
    return joined


def _joined_ids(parts: list[Sequence[str]]) -> Sequence[str]:
    if all(isinstance(part, ColumnNumbers) for part in parts):
        return ColumnNumbers(sum(len(part) for part in parts))
    return [marker for part in parts for marker in part]


def read_marker_ids(path: str | None, loci: int) -> Sequence[str]:
    """Marker ids of a map file (.bim, PLINK .map or text map, read by the core map
    reader, in file order), or 1-based column numbers without one."""
    if path is None:
        return ColumnNumbers(loci)
    ids = list(herdbook.MarkerMap.read(path).ids)
    if len(ids) != loci:
        raise ValueError(f"{path} lists {len(ids)} markers, the genotypes hold {loci}")
    return ids


def quality_control(pedigree, thresholds: QcThresholds | None = None, marker_ids: list[str] | None = None,
                    map_path: str | None = None, genotyped: list[str] | None = None,
                    chips: Chips | None = None) -> QcResult:
    """`marker_ids`, or the ids of the map file `map_path`, name the markers in the
    tables (default: column numbers from 1). `genotyped` names the animals that count as
    genotyped (default: those with a called locus). `chips` gives each figure its chip
    when chips of different marker sets were merged."""
    if chips is None:
        raw = markerqc.quality_control(pedigree, genotyped)
    else:
        names, masks, panel_of = chips.panels()
        raw = markerqc.quality_control(pedigree, genotyped, masks, panel_of)
    loci = raw["markers"]["called"].size
    if marker_ids is None and map_path is not None:
        marker_ids = read_marker_ids(map_path, loci)
    if marker_ids is not None and len(marker_ids) != loci:
        raise ValueError(f"{len(marker_ids)} marker ids for {loci} markers")
    result = QcResult(raw["markers"], raw["animals"], raw["genotyped"], raw["trios"], raw["founders"],
                      thresholds or QcThresholds(), marker_ids or read_marker_ids(None, loci), chips)
    if chips is not None:
        carried = list(masks) + [np.ones(loci, dtype=bool)]  # the last: animals on no chip, every marker
        result.panels = [(name, animals, called, mask)
                         for name, (animals, called), mask in zip(names + ["-"], raw["panels"], carried) if animals]
        result.animal_panels = [names[p] if p >= 0 else "-" for p in raw["animal_panels"]]
    return result


def drop_markers(pedigree, loci: list[int]) -> None:
    """Sets the given 0-based markers missing in every animal."""
    markerqc.set_loci_missing(pedigree, loci)
