"""What a run reports: yield and accuracy sums, per-generation rows, the run summary."""

from __future__ import annotations

from dataclasses import dataclass, field

from quillmarpython.mendel import MendelianSummary


@dataclass
class Accuracy:
    """Sums over the compared loci; yield and accuracy derive from them."""

    loci: int = 0
    known: int = 0
    wrong: int = 0

    def add(self, other: "Accuracy") -> None:
        self.loci += other.loci
        self.known += other.known
        self.wrong += other.wrong

    @property
    def yield_(self) -> float | None:
        return self.known / self.loci if self.loci else None

    @property
    def accuracy(self) -> float | None:
        return 1 - self.wrong / self.known if self.known else None


@dataclass
class GenerationRow:
    generation: int
    animals: int
    genotype_before: Accuracy | None = None
    genotype_after: Accuracy | None = None
    phase_after: Accuracy | None = None


@dataclass
class RunReport:
    animals: int
    loci: int
    timings: dict[str, float]
    mendel: MendelianSummary
    library_size: int
    outputs: dict[str, str]
    generations: list[GenerationRow] = field(default_factory=list)
    checks: list[str] = field(default_factory=list)
    """Summaries of the parentage test and the QC."""
    notes: list[str] = field(default_factory=list)
    """Lines about the inputs: chips merged, sites skipped, samples not in the pedigree."""
    imputation: object | None = None
    """The imputation engine's summary (pipeline.engine.EngineSummary), when it ran."""

    def total(self, attribute: str) -> Accuracy | None:
        rows = [getattr(r, attribute) for r in self.generations if getattr(r, attribute) is not None]
        if not rows:
            return None
        total = Accuracy()
        for row in rows:
            total.add(row)
        return total

    def format(self) -> str:
        lines = [f"animals: {self.animals}   loci: {self.loci}   library segments: {self.library_size}",
                 *self.checks,
                 *self.notes,
                 self.mendel.format()]
        if self.imputation is not None:
            lines.append(self.imputation.format())
        lines.append("")
        if self.generations:
            lines.append(_accuracy_table(self))
            lines.append("")
        lines.append("step timings: " + ", ".join(f"{k} {v:.2f} s" for k, v in self.timings.items()))
        lines.append("outputs: " + ", ".join(f"{k} {v}" for k, v in self.outputs.items()))
        return "\n".join(lines)


def _cell(value: float | None) -> str:
    return "-" if value is None else f"{value:.4f}"


def _accuracy_table(report: RunReport) -> str:
    header = ("generation", "animals", "geno yield before", "geno acc before", "geno yield after",
              "geno acc after", "phase yield", "phase acc")
    rows = []
    for row in report.generations + [GenerationRow(-1, sum(r.animals for r in report.generations),
                                                   report.total("genotype_before"),
                                                   report.total("genotype_after"),
                                                   report.total("phase_after"))]:
        cells = ["all" if row.generation < 0 else str(row.generation), str(row.animals)]
        for acc in (row.genotype_before, row.genotype_after):
            cells += [_cell(acc and acc.yield_), _cell(acc and acc.accuracy)]
        cells += [_cell(row.phase_after and row.phase_after.yield_),
                  _cell(row.phase_after and row.phase_after.accuracy)]
        rows.append(cells)
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(header)]
    out = ["  ".join(h.rjust(w) for h, w in zip(header, widths))]
    out += ["  ".join(c.rjust(w) for c, w in zip(r, widths)) for r in rows]
    return "\n".join(out)
