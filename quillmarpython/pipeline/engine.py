"""The imputation step of a run: the core engine over the whole pedigree.

The engine takes the genotypes as they are when it is created (before the Mendelian
check blanks anything) as the observed calls, and reads the parent links when it
runs (after the check has cut the links it rejects)."""

from __future__ import annotations

from dataclasses import dataclass, field

from quillmarpython import herdbook
from quillmarpython.formats import map_chromosomes as read_chromosomes  # noqa: F401  (the engine's labels)

SOURCE_NAMES = ("observed", "family", "population", "guess", "corrected")


@dataclass
class EngineSummary:
    rounds: int
    converged: bool
    corrected: int
    family: int
    population: int
    modelled: int
    guessed: int
    ignored_links: int
    changes_per_round: list[int] = field(default_factory=list)
    left_out_segments: int = 0

    @classmethod
    def combine(cls, parts: list["EngineSummary"]) -> "EngineSummary":
        """The summary of a run made of shards: cells summed; rounds, links ignored and segments
        left out the most of any shard (a link ignored on several shards is one link)."""
        rounds = [p.changes_per_round for p in parts]
        return cls(rounds=max((p.rounds for p in parts), default=0), converged=all(p.converged for p in parts),
                   ignored_links=max((p.ignored_links for p in parts), default=0),
                   left_out_segments=max((p.left_out_segments for p in parts), default=0),
                   **{name: sum(getattr(p, name) for p in parts)
                      for name in ("corrected", "family", "population", "modelled", "guessed")},
                   changes_per_round=[sum(r[k] for r in rounds if k < len(r))
                                      for k in range(max(map(len, rounds), default=0))])

    def format(self) -> str:
        state = "fixed point" if self.converged else "round cap"
        return (f"imputation: {self.rounds} family rounds ({state}), filled from relatives {self.family}, "
                f"from the population {self.population}, best guess {self.modelled + self.guessed} "
                f"({self.modelled} by the population model); "
                f"input calls corrected {self.corrected}; parent links ignored {self.ignored_links}; "
                f"offspring segments left out {self.left_out_segments}")


def create(pedigree, chromosomes: list[str] | None):
    """The engine over `pedigree`'s current genotypes (call before anything changes them)."""
    return herdbook.ImputationEngine(pedigree, chromosomes)


def impute(engine, max_rounds: int, confident_only: bool) -> EngineSummary:
    """Runs the engine; with `confident_only`, best-guess cells are set missing again."""
    result = engine.run(max_rounds=max_rounds)
    if confident_only:
        engine.dropGuesses()
    return EngineSummary(**result)
