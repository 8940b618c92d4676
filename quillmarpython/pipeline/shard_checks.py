"""The parent test, parent discovery and the marker and animal QC of a run split into
shards, as reductions that give the tables and the checked pedigree of the unsplit run.

Every count the test uses is a sum over loci, so it is a sum over the shards, each
counting on the columns it keeps (an overlap column only in the shard that keeps it):

1. Census: every shard counts the called loci of every animal, the opposing
   homozygotes and informative loci of every recorded parent pair, and the Mendelian
   errors and checked loci of every recorded trio. The sums give the genotyped animals
   and answer the test of `quillmarpython.parentage`, which runs here on them
   (SummedCounts stands in for the genotypes).
2. Discovery: the candidate search of the offspring whose parent is excluded or
   unknown needs the counts of every (offspring, candidate) pair: one pass over the
   shards, then the best and second candidate by the core's order on the sums; the
   trios of the qualifying candidates are one more pass.
3. The decision (the checked pedigree, the genotyped animals of the whole genome) is
   applied by every shard (`check_shard`): the QC with those animals as genotyped, so
   that its per-marker counts and its trios and founders are those of the whole genome;
   with `drop_bad_markers` the failing markers set missing; then the Mendelian
   correction. The per-marker rows are joined in map order, the per-animal and
   per-offspring counts summed.

The functions the workers run are module-level (picklable by reference).
"""

from __future__ import annotations

import functools
import os
from dataclasses import dataclass, replace

import numpy as np

from quillmarpython.mendel import MendelianSummary, OffspringCheck
from quillmarpython.parentage import ParentageResult, check_parentage, corrected_links
from quillmarpython.pipeline.parentage import KEEP_LINKS, pedigree_text
from quillmarpython.pipeline.plan import Shard, ShardError, load_shard, release_memory
from quillmarpython.qc import QcResult, QcThresholds


def kept_part(shard: Shard) -> Shard:
    """The shard narrowed to the columns it keeps: counted there, each column counts once."""
    return replace(shard, first=shard.keep_first, end=shard.keep_end)


def has_overlap(shard: Shard) -> bool:
    return (shard.first, shard.end) != (shard.keep_first, shard.keep_end)


# ----------------------------------------------------------------------------- what the workers run


@dataclass
class Census:
    """One shard's counts on its kept columns, in the order of the lists it was given."""

    called: np.ndarray
    """Called loci per animal."""
    opposing: np.ndarray
    informative: np.ndarray
    """Per recorded (offspring, parent) pair."""
    trio_errors: np.ndarray
    trio_loci: np.ndarray
    """Per recorded (offspring, sire, dam)."""


def census_shard(config, animals: list[str], pairs: list[tuple[str, str]], trios: list[tuple[str, str, str]],
                 shard: Shard) -> Census:
    try:
        pedigree = load_shard(config, kept_part(shard), phased=False)
        # An animal paired with itself is informative wherever it is called.
        _, called = _pair_counts(pedigree, [(a, a) for a in animals])
        opposing, informative = _pair_counts(pedigree, pairs)
        errors, loci = _trio_counts(pedigree, trios)
        return Census(called, opposing, informative, errors, loci)
    finally:
        release_memory()


def pairs_shard(config, pairs: list[tuple[str, str]], shard: Shard) -> np.ndarray:
    """(opposing, informative) rows of the pairs on the kept columns."""
    try:
        return np.stack(_pair_counts(load_shard(config, kept_part(shard), phased=False), pairs), axis=1)
    finally:
        release_memory()


def trios_shard(config, trios: list[tuple[str, str, str]], shard: Shard) -> np.ndarray:
    """(errors, checked loci) rows of the trios on the kept columns."""
    try:
        return np.stack(_trio_counts(load_shard(config, kept_part(shard), phased=False), trios), axis=1)
    finally:
        release_memory()


def _held(pedigree, queries) -> np.ndarray:
    """Which queries name only animals holding a genotype (the others count nothing)."""
    held = {animal for animal, individual in pedigree.individuals.items() if individual.getGenotypeSize() > 0}
    return np.array([all(animal in held for animal in query) for query in queries], dtype=bool)


def _pair_counts(pedigree, pairs) -> tuple[np.ndarray, np.ndarray]:
    from quillmarpython import parentcheck

    usable = _held(pedigree, pairs)
    opposing, informative = np.zeros(len(pairs), dtype=np.int64), np.zeros(len(pairs), dtype=np.int64)
    opposing[usable], informative[usable] = parentcheck.pair_counts(
        pedigree, [pair for pair, ok in zip(pairs, usable) if ok])
    return opposing, informative


def _trio_counts(pedigree, trios) -> tuple[np.ndarray, np.ndarray]:
    from quillmarpython import parentcheck

    usable = _held(pedigree, trios)
    counts = np.zeros((len(trios), 2), dtype=np.int64)
    counts[usable] = np.array(parentcheck.trio_conflicts(pedigree, [t for t, ok in zip(trios, usable) if ok]),
                              dtype=np.int64).reshape(-1, 2)
    return counts[:, 0], counts[:, 1]


CANDIDATES_PER_CALL = 256
"""The count kernel copies the calls of the candidates it is given: taken a few hundred
at a time, the copy stays small beside the shard."""


def candidates_shard(config, searches: list[tuple[list[str], list[str]]], threads: int,
                     shard: Shard) -> list[tuple[np.ndarray, np.ndarray]]:
    """Per search (offspring, candidates), the opposing and informative matrices of all
    pairs on the kept columns (16 bits where the kept columns are fewer than 65,536: a
    count never exceeds them)."""
    from quillmarpython import parentcheck

    try:
        pedigree = load_shard(config, kept_part(shard), phased=False)
        width = np.uint16 if shard.keep_end - shard.keep_first < 1 << 16 else np.int32
        found = []
        for offspring, candidates in searches:
            opposing = np.zeros((len(offspring), len(candidates)), dtype=width)
            informative = np.zeros_like(opposing)
            for first in range(0, len(candidates), CANDIDATES_PER_CALL):
                end = min(first + CANDIDATES_PER_CALL, len(candidates))
                opposing[:, first:end], informative[:, first:end] = parentcheck.all_pairs(
                    pedigree, offspring, candidates[first:end], threads)
            found.append((opposing, informative))
        return found
    finally:
        release_memory()


# ----------------------------------------------------------------------------- the test on summed counts


class SummedCounts:
    """Answers the count queries of check_parentage from sums over the shards: from the
    census where it holds them, otherwise by one more pass over the shards. A pair or
    trio naming an animal absent from the genotype file counts nothing (the test asks
    only about trios of genotyped animals)."""

    def __init__(self, engine, config, shards: list[Shard], pairs, trios, census: Census):
        self.engine, self.config, self.shards = engine, config, shards
        self.pairs = dict(zip(pairs, zip(census.opposing.tolist(), census.informative.tolist())))
        self.trios = dict(zip(trios, zip(census.trio_errors.tolist(), census.trio_loci.tolist())))

    def pair_counts(self, pairs):
        missing = list(dict.fromkeys(p for p in pairs if p not in self.pairs))
        if missing:
            summed = self._pass(functools.partial(pairs_shard, self.config, missing), "pairs counted")
            self.pairs.update(zip(missing, map(tuple, summed.tolist())))
        counts = np.array([self.pairs[p] for p in pairs], dtype=np.int64).reshape(-1, 2)
        return counts[:, 0], counts[:, 1]

    def trio_conflicts(self, trios):
        missing = list(dict.fromkeys(t for t in trios if t not in self.trios))
        if missing:
            summed = self._pass(functools.partial(trios_shard, self.config, missing), "trios counted")
            self.trios.update(zip(missing, map(tuple, summed.tolist())))
        return [self.trios[t] for t in trios]

    def best_candidates(self, searches, min_informative: int, threads: int):
        matches: list[list[tuple]] = [[] for _ in searches]
        for batch in _batches(searches, CANDIDATE_BYTES):
            pieces = [(searches[k][0][start:end], searches[k][1]) for k, start, end in batch]
            summed = self.engine.map(functools.partial(candidates_shard, self.config, pieces, threads), self.shards,
                                     [s.label for s in self.shards], "shards searched for parents",
                                     fold=_add_pair_matrices)
            for (opposing, informative), (k, start, end) in zip(summed, batch):
                excluded = searches[k][2]
                matches[k] += [best_two(opposing[row], informative[row], excluded[start + row] if excluded else [],
                                        min_informative) for row in range(end - start)]
        return matches

    def _pass(self, function, done_label: str) -> np.ndarray:
        return self.engine.map(function, self.shards, [s.label for s in self.shards], done_label, fold=_add)


def _add_pair_matrices(total, counts):
    """Sums a shard's (opposing, informative) matrices into 32-bit totals, in place."""
    if total is None:
        return [(opposing.astype(np.int32), informative.astype(np.int32)) for opposing, informative in counts]
    for (total_opposing, total_informative), (opposing, informative) in zip(total, counts):
        total_opposing += opposing
        total_informative += informative
    return total


CANDIDATE_BYTES = 1 << 28
"""Most bytes of (offspring, candidate) counts a pass of the candidate search holds:
the 32-bit sums and one shard's 16-bit counts, 12 bytes a pair (a worker holds its
4). More searched offspring take more passes over the shards, not more memory."""


def _batches(searches, budget: int):
    """The searches cut into passes of (search, first row, end row) under `budget` bytes
    (12 per pair); every pass holds at least one row."""
    batch, used = [], 0
    for k, (offspring, candidates, _) in enumerate(searches):
        per_row = 12 * max(len(candidates), 1)
        start = 0
        while start < len(offspring):
            rows = max(1, min(len(offspring) - start, (budget - used) // per_row))
            if batch and used + rows * per_row > budget:
                yield batch
                batch, used = [], 0
                continue
            batch.append((k, start, start + rows))
            used += rows * per_row
            start += rows
    if batch:
        yield batch


def best_two(opposing: np.ndarray, informative: np.ndarray, excluded, min_informative: int) -> tuple:
    """(best, opposing, informative, second, opposing, informative) among the candidates
    with at least `min_informative` informative loci not in `excluded`, in the order of
    the core's search: lower ratio, then more informative loci, then the lower index; -1
    where there is none. Ratios of counts below 2**26 are equal as doubles exactly when
    they are equal as fractions, so the float order is the core's exact one."""
    usable = informative >= min_informative
    usable[list(excluded)] = False
    index = np.flatnonzero(usable)
    known = informative[index]
    ratio = np.divide(opposing[index], known, out=np.zeros(index.size), where=known > 0)
    picked = []
    for _ in range(min(2, index.size)):  # two linear scans, not a sort of every candidate
        at = int(np.argmax(np.where(ratio == ratio.min(), known, -1)))  # first of the most informative
        picked.append(int(index[at]))
        ratio[at] = np.inf
    picked += [-1, -1]
    return tuple(value for c in picked[:2] for value in
                 ((c, int(opposing[c]), int(informative[c])) if c >= 0 else (-1, 0, 0)))


@dataclass
class ParentDecision:
    result: ParentageResult
    genotyped: list[str]
    """Animals with a called locus anywhere in the genome, in pedigree order."""
    text: str
    """The checked pedigree (checked_pedigree.txt)."""
    relinked: bool
    """Some link changed: the shards load `text` instead of the pedigree file."""


def check_parents(config, engine, shards: list[Shard]) -> ParentDecision:
    """The pairwise test and discovery of the unsplit run on counts summed over the
    shards, and the links it changes (with config.fix_parents, discovered parents)."""
    from quillmarpython.pipeline.validation import load_pedigree

    pedigree = load_pedigree(config.pedigree)
    for individual in pedigree.individuals.values():  # the ids the test reads, as after a genotype load
        individual.updatePointers()
    animals = [a for a in pedigree.individuals if a != "0"]
    recorded = [(a, ind.sireId, ind.damId) for a, ind in pedigree.individuals.items() if a != "0"]
    pairs = [(a, p) for a, sire, dam in recorded for p in (sire, dam) if p != "0"]
    trios = [(a, sire, dam) for a, sire, dam in recorded if sire != "0" and dam != "0"]
    census = engine.map(functools.partial(census_shard, config, animals, pairs, trios), shards,
                        [s.label for s in shards], "shards counted", fold=_add_census)
    if census is None:
        raise ShardError("no shards to count")
    genotyped = [a for a, called in zip(animals, census.called.tolist()) if called > 0]
    counts = SummedCounts(engine, config, shards, pairs, trios, census)
    result = check_parentage(pedigree, set(genotyped), config.parentage, counts)
    links = corrected_links(result, config.fix_parents)
    return ParentDecision(result, genotyped, pedigree_text(pedigree, links), bool(links))


def _add_census(total: Census | None, census: Census) -> Census:
    if total is None:
        return census
    return Census(*(getattr(total, name) + getattr(census, name) for name in Census.__dataclass_fields__))


def _add(total, counts):
    return counts if total is None else total + counts


# ----------------------------------------------------------------------------- applied by every shard


@dataclass(frozen=True)
class Decision:
    """What every shard applies before phasing."""

    pedigree: str
    """The pedigree file to load: the checked one when a link changed."""
    genotyped: tuple[str, ...]
    """Animals that count as genotyped in the QC: those of the whole genome."""
    thresholds: QcThresholds
    drop_bad_markers: bool


@dataclass
class ShardChecks:
    """One shard's QC and Mendelian counts on the columns it was given."""

    markers: dict[str, np.ndarray]
    animals: list[tuple]
    genotyped: int
    trios: int
    founders: int
    offspring: list[OffspringCheck]
    loci_set_missing: int
    parents: dict[str, int]
    dropped: int


def check_shard(pedigree, decision: Decision) -> ShardChecks:
    """The QC, the dropping of failing markers and the Mendelian correction on a shard's
    pedigree (changed in place), as the unsplit run does them on the whole genome."""
    return correct_shard(pedigree, *quality_control_shard(pedigree, decision))


def quality_control_shard(pedigree, decision: Decision) -> tuple[dict, list[int]]:
    """The QC of a shard and, with drop_bad_markers, its failing markers set missing."""
    from quillmarpython import markerqc

    raw = markerqc.quality_control(pedigree, list(decision.genotyped))
    dropped: list[int] = []
    if decision.drop_bad_markers:
        qc = QcResult(raw["markers"], raw["animals"], raw["genotyped"], raw["trios"], raw["founders"],
                      decision.thresholds, [""] * raw["markers"]["called"].size)
        dropped = qc.bad_markers()
        if dropped:
            markerqc.set_loci_missing(pedigree, dropped)
    return raw, dropped


def correct_shard(pedigree, raw: dict, dropped: list[int]) -> ShardChecks:
    """The Mendelian correction of a shard after its QC."""
    offspring = pedigree.countMendelianInconsistencies()
    summary = pedigree.applyMendelianCuts([(False, False)] * len(offspring), KEEP_LINKS)
    return ShardChecks(raw["markers"], raw["animals"], raw["genotyped"], raw["trios"], raw["founders"],
                       summary.offspring, summary.lociSetMissing, dict(summary.parents), len(dropped))


def write_decided_pedigree(config, decision: ParentDecision, staging: str) -> Decision:
    """The Decision of the run: the checked pedigree goes beside the parts when a link changed."""
    path = config.pedigree
    if decision.relinked:
        path = os.path.join(staging, "checked_pedigree.txt")
        with open(path, "w", encoding="utf-8") as out:
            out.write(decision.text)
    return Decision(path, tuple(decision.genotyped), config.qc, config.drop_bad_markers)


# ----------------------------------------------------------------------------- the join


@dataclass
class JoinedChecks:
    qc: QcResult
    mendel: MendelianSummary
    dropped: int


def join_checks(checks: list[ShardChecks], thresholds: QcThresholds, marker_ids: list[str]) -> JoinedChecks:
    """Per-marker rows in map order, per-animal and per-offspring counts summed."""
    first = checks[0]
    if any(len(c.animals) != len(first.animals) or len(c.offspring) != len(first.offspring) for c in checks):
        raise ShardError("the shards disagree on the animals of the pedigree")
    markers = {name: np.concatenate([c.markers[name] for c in checks]) for name in first.markers}
    if len(marker_ids) != markers["called"].size:
        raise ShardError(f"{len(marker_ids)} marker ids for {markers['called'].size} markers")
    animals = [(animal[0], animal[1], *(sum(c.animals[k][f] for c in checks) for f in range(2, 6)))
               for k, animal in enumerate(first.animals)]
    qc = QcResult(markers, animals, first.genotyped, first.trios, first.founders, thresholds, marker_ids)
    offspring = [replace(row, paternal=sum(c.offspring[k].paternal for c in checks),
                         maternal=sum(c.offspring[k].maternal for c in checks))
                 for k, row in enumerate(first.offspring)]
    parents: dict[str, int] = {}
    for c in checks:
        for parent, count in c.parents.items():
            parents[parent] = parents.get(parent, 0) + count
    parents = {parent: count for parent, count in parents.items() if count != 0}
    mendel = MendelianSummary(KEEP_LINKS, offspring, parents, sum(c.loci_set_missing for c in checks))
    return JoinedChecks(qc, mendel, sum(c.dropped for c in checks))


def marker_ids(config, markers: int) -> list[str]:
    """The ids of the map of a text input or the .bim of a .bed (as the unsplit run names
    them), else column numbers."""
    from quillmarpython.formats import bed_prefix
    from quillmarpython.pipeline.shard_inputs import shard_source
    from quillmarpython.qc import read_marker_ids

    source = shard_source(config)
    path = source.map if source.kind == "text" else bed_prefix(source.path) + ".bim" if source.kind == "bed" else None
    return read_marker_ids(path, markers)


def report_lines(decision: ParentDecision, joined: JoinedChecks, drop_bad_markers: bool) -> list[str]:
    return [decision.result.summary(), joined.qc.summary() + (f"; {joined.dropped} markers set missing"
                                                             if drop_bad_markers else "")]
