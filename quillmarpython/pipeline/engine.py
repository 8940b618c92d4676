"""The imputation step of a run: the core engine over the whole pedigree.

The engine takes the genotypes as they are when it is created (before the Mendelian
check blanks anything) as the observed calls, and reads the parent links when it
runs (after the check has cut the links it rejects)."""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path

from quillmarpython import herdbook

SOURCE_NAMES = ("observed", "family", "population", "guess", "corrected")


@dataclass
class EngineSummary:
    rounds: int
    converged: bool
    corrected: int
    family: int
    population: int
    guessed: int
    ignored_links: int
    changes_per_round: list[int] = field(default_factory=list)

    def format(self) -> str:
        state = "fixed point" if self.converged else "round cap"
        return (f"imputation: {self.rounds} family rounds ({state}), filled from relatives {self.family}, "
                f"from the population {self.population}, best guess {self.guessed}; "
                f"input calls corrected {self.corrected}; parent links ignored {self.ignored_links}")


def read_chromosomes(map_path: str | Path) -> list[str]:
    """Chromosome of every marker of a PLINK .map file (first column), in file order."""
    labels = []
    with open(map_path, encoding="utf-8") as handle:
        for number, line in enumerate(handle, start=1):
            fields = line.split()
            if not fields:
                continue
            if len(fields) < 4:
                raise ValueError(f"{map_path}, line {number}: a map line has chromosome, id, cM and bp, "
                                 f"got {len(fields)} fields")
            labels.append(fields[0])
    return labels


def create(pedigree, chromosomes: list[str] | None):
    """The engine over `pedigree`'s current genotypes (call before anything changes them)."""
    return herdbook.ImputationEngine(pedigree, chromosomes)


def impute(engine, max_rounds: int, confident_only: bool) -> EngineSummary:
    """Runs the engine; with `confident_only`, best-guess cells are set missing again."""
    result = engine.run(max_rounds=max_rounds)
    if confident_only:
        engine.dropGuesses()
    return EngineSummary(**result)
