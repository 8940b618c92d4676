"""The report's figures, drawn by matplotlib as SVG text to inline in the page.

Every series is one matplotlib line of markers without a line, whose SVG group has
the series' id (`gid`): one `<use>` element per point. A series keeps one point per
marker, animal or pair up to MAX_POINTS; longer ones are thinned so the page stays
small: markers along the genome in MAX_POINTS runs of neighbours, each shown by its
lowest value (the one QC is about); animals sorted by value, at MAX_POINTS evenly
spaced ranks from the lowest to the highest. `Plot.points` says how many each series
holds.
"""

from __future__ import annotations

import io
import re
from dataclasses import dataclass, field

import numpy as np

MAX_POINTS = 4000
WIDTH, HEIGHT = 7.5, 3.0  # inches


@dataclass
class Plot:
    id: str
    title: str
    caption: str
    svg: str = ""
    points: dict[str, int] = field(default_factory=dict)
    """Series id -> points drawn."""


def series_id(*parts: str) -> str:
    """An SVG/HTML id from free text (chip names may hold anything)."""
    return "-".join(re.sub(r"[^A-Za-z0-9_-]+", "_", part).strip("_") or "x" for part in parts)


def along_genome(values: np.ndarray, limit: int = MAX_POINTS) -> tuple[np.ndarray, np.ndarray]:
    """(marker index, value) of the finite values in map order, thinned to `limit` runs
    of neighbouring markers shown by their lowest value."""
    index = np.flatnonzero(np.isfinite(values))
    if index.size <= limit:
        return index, values[index]
    runs = np.array_split(np.arange(index.size), limit)
    lowest = [run[np.argmin(values[index[run]])] for run in runs]
    return index[lowest], values[index[lowest]]


def by_rank(values: np.ndarray, limit: int = MAX_POINTS) -> tuple[np.ndarray, np.ndarray]:
    """(rank from 1, value) of the finite values sorted ascending, thinned to `limit`
    evenly spaced ranks that keep the lowest and the highest."""
    ordered = np.sort(values[np.isfinite(values)])
    ranks = np.arange(ordered.size)
    if ordered.size > limit:
        ranks = np.unique(np.linspace(0, ordered.size - 1, limit).round().astype(int))
    return ranks + 1, ordered[ranks]


def even_sample(count: int, limit: int = MAX_POINTS) -> np.ndarray:
    """Indexes of `count` items, all of them or `limit` evenly spaced."""
    if count <= limit:
        return np.arange(count)
    return np.unique(np.linspace(0, count - 1, limit).round().astype(int))


class Canvas:
    """One figure of one axes; `series` draws points and records their count."""

    def __init__(self, plot: Plot, xlabel: str, ylabel: str):
        from matplotlib.figure import Figure

        self.plot = plot
        self.figure = Figure(figsize=(WIDTH, HEIGHT))
        self.figure.subplots_adjust(left=0.09, right=0.98, bottom=0.16, top=0.96)  # fixed: no layout pass
        self.axes = self.figure.add_subplot()
        self.axes.set_xlabel(xlabel)
        self.axes.set_ylabel(ylabel)
        self.axes.grid(True, linewidth=0.3, alpha=0.5)

    def series(self, name: str, x, y, label: str | None, marker: str = "o", size: float = 2.5,
               color: str | None = None) -> None:
        gid = series_id(self.plot.id, name)
        x, y = np.asarray(x, dtype=float), np.asarray(y, dtype=float)
        self.axes.plot(x, y, linestyle="none", marker=marker, markersize=size, color=color, gid=gid,
                       label=None if label is None else f"{label} ({x.size})")
        self.plot.points[gid] = int(x.size)

    def limit(self, low: float, high: float) -> None:
        """Y limits with a margin, so no point lies outside the axes (and is dropped from the SVG)."""
        margin = (high - low) * 0.05 or 0.05
        self.axes.set_ylim(low - margin, high + margin)

    def finish(self) -> Plot:
        import matplotlib

        if self.axes.get_legend_handles_labels()[0]:
            self.axes.legend(loc="best", fontsize="small", markerscale=2)
        buffer = io.StringIO()
        # Ids inside each SVG come from hashes salted by the plot, so no two inline SVGs share one.
        with matplotlib.rc_context({"svg.hashsalt": self.plot.id, "svg.fonttype": "none"}):
            self.figure.savefig(buffer, format="svg", metadata={"Date": None})
        text = buffer.getvalue()
        text = text[text.index("<svg"):]  # no XML prologue inside HTML
        # matplotlib numbers its groups per figure (figure_1, line2d_1, ...); nothing refers to them.
        self.plot.svg = re.sub(r'id="([A-Za-z][A-Za-z0-9.]*_\d+)"', rf'id="{self.plot.id}-\1"', text)
        return self.plot


COLOURS = ("tab:blue", "tab:orange", "tab:green", "tab:red", "tab:purple", "tab:brown", "tab:pink", "tab:olive")


def chip_colours(qc) -> dict[str, str]:
    """One colour per chip (or combination of chips), the same in every figure."""
    names = [name for name, _ in qc.panel_call_rates()]
    return {name: COLOURS[k % len(COLOURS)] for k, name in enumerate(names)}


def _call_rates_by_chip(plot: Plot, xlabel: str, qc, series: dict[str, tuple[np.ndarray, np.ndarray]],
                        threshold: float) -> Plot:
    """One series of call rates per chip, in the chips' colours, above the QC threshold."""
    canvas = Canvas(plot, xlabel, "call rate")
    colours = chip_colours(qc)
    lowest = threshold
    for chip in sorted(series, key=list(colours).index):
        x, y = series[chip]
        canvas.series(chip, x, y, f"chip {chip}", color=colours[chip])
        lowest = min(lowest, float(y.min()) if y.size else lowest)
    canvas.axes.axhline(threshold, color="grey", linewidth=0.8, linestyle="--")
    canvas.limit(lowest, 1.0)
    return canvas.finish()


def marker_call_rate(qc) -> Plot:
    plot = Plot("marker-call-rate", "Call rate per marker",
                "Share of the animals typed on a chip that carries the marker that have a call there, along the "
                "genome in map order, one series per chip.")
    series = {}
    for name, rate in qc.panel_call_rates():
        x, y = along_genome(rate)
        series[name] = (x + 1, y)
    return _call_rates_by_chip(plot, "marker (map order)", qc, series, qc.thresholds.min_call_rate)


def animal_call_rate(qc) -> Plot:
    plot = Plot("animal-call-rate", "Call rate per animal",
                "Genotyped animals sorted by call rate, each measured over the markers of its own chip, one series "
                "per chip.")
    chips = qc.animal_panels or ["all"] * len(qc.animals)
    rates: dict[str, list[float]] = {}
    for (_, genotyped, loci, called, _, _), chip in zip(qc.animals, chips):
        if genotyped:
            rates.setdefault(chip, []).append(called / max(loci, 1))
    series = {chip: by_rank(np.array(values)) for chip, values in rates.items()}
    return _call_rates_by_chip(plot, "animals, lowest call rate first", qc, series,
                               qc.thresholds.min_animal_call_rate)


def mendel_per_animal(qc) -> Plot:
    plot = Plot("mendel-errors", "Mendelian errors per animal",
                "Genotyped animals sorted by the share of their called markers with a Mendelian error in a trio "
                "they belong to (as offspring or parent).")
    canvas = Canvas(plot, "animals, fewest errors first", "Mendelian errors / called markers")
    shares = np.array([errors / max(called, 1) for _, genotyped, _, called, _, errors in qc.animals if genotyped])
    x, y = by_rank(shares)
    canvas.series("animals", x, y, "animals")
    canvas.axes.axhline(qc.thresholds.max_animal_mendel, color="grey", linewidth=0.8, linestyle="--")
    canvas.limit(0.0, max(float(y.max()) if y.size else 0.0, qc.thresholds.max_animal_mendel))
    return canvas.finish()


def parentage_conflicts(result) -> Plot:
    from quillmarpython.parentage import COMPATIBLE, DAM, EXCLUDED, SIRE

    plot = Plot("parentage", "Parentage conflicts",
                "Every recorded parent tested: the share of the informative markers where parent and offspring "
                "are homozygous for different alleles, against the informative markers; excluded parents stand "
                "above the others.")
    canvas = Canvas(plot, "informative markers", "opposing homozygotes / informative")
    pairs = {COMPATIBLE: [], EXCLUDED: []}
    for row in result.offspring:
        for role in (SIRE, DAM):
            test = row.test(role)
            if test.verdict in pairs and test.informative:
                pairs[test.verdict].append((test.informative, test.opposing / test.informative))
    highest = 0.0
    for verdict, marker in ((COMPATIBLE, "o"), (EXCLUDED, "X")):
        values = np.array(pairs[verdict], dtype=float).reshape(-1, 2)
        values = values[even_sample(len(values))] if verdict == COMPATIBLE else values
        canvas.series(verdict, values[:, 0], values[:, 1], verdict, marker=marker,
                      size=2.5 if verdict == COMPATIBLE else 5)
        highest = max(highest, float(values[:, 1].max()) if len(values) else 0.0)
    canvas.limit(0.0, highest or 0.01)
    return canvas.finish()


def by_generation(generations: list[dict]) -> Plot:
    plot = Plot("generations", "Yield and accuracy by generation",
                "Genotype yield and accuracy before and after the run, and phase yield and accuracy, against the "
                "true files, per generation (0: founders).")
    canvas = Canvas(plot, "generation", "share")
    series = (("genotype_before", "yield", "genotype yield before", "v"),
              ("genotype_after", "yield", "genotype yield after", "o"),
              ("genotype_before", "accuracy", "genotype accuracy before", "1"),
              ("genotype_after", "accuracy", "genotype accuracy after", "s"),
              ("phase_after", "yield", "phase yield", "^"),
              ("phase_after", "accuracy", "phase accuracy", "D"))
    for key, figure, label, marker in series:
        points = [(row["generation"], row[key][figure]) for row in generations
                  if row.get(key) and row[key][figure] is not None]
        if points:
            x, y = zip(*points)
            canvas.series(f"{key}-{figure}", x, y, label, marker=marker, size=5)
    canvas.limit(0.0, 1.0)
    canvas.axes.xaxis.get_major_locator().set_params(integer=True)
    return canvas.finish()


def dr2_along_genome(quality: dict) -> Plot:
    plot = Plot("dr2", "Imputation quality (DR2) along the genome",
                "Estimated squared correlation of imputed dosage and truth per marker, along the genome in map "
                "order; chromosomes alternate in colour.")
    canvas = Canvas(plot, "marker (map order)", "DR2")
    dr2 = np.asarray(quality["dr2"], dtype=float)
    start = 0
    for run, (chromosome, length) in enumerate(_runs(list(quality["chromosome"]))):
        end = start + length
        x, y = along_genome(dr2[start:end], max(1, MAX_POINTS * length // max(dr2.size, 1)))
        canvas.series(f"chromosome-{chromosome}", x + start + 1, y, None, size=2.0,
                      color=("tab:blue", "tab:orange")[run % 2])
        start = end
    canvas.limit(0.0, 1.0)
    return canvas.finish()


def _runs(values: list[str]) -> list[tuple[str, int]]:
    runs: list[tuple[str, int]] = []
    for value in values:
        if runs and runs[-1][0] == value:
            runs[-1] = (value, runs[-1][1] + 1)
        else:
            runs.append((value, 1))
    return runs


def plots_of(tables: dict) -> list[Plot]:
    """The figures the tables allow, in the page's order."""
    plots = []
    qc = tables.get("qc")
    if qc is not None and qc.markers["called"].size:
        plots += [marker_call_rate(qc), animal_call_rate(qc), mendel_per_animal(qc)]
    if tables.get("parentage") is not None:
        plots.append(parentage_conflicts(tables["parentage"]))
    if tables.get("generations"):
        from quillmarpython.reports.figures import generation_figures

        plots.append(by_generation(generation_figures(tables["generations"])))
    if tables.get("quality") is not None:
        plots.append(dr2_along_genome(tables["quality"]))
    return plots
