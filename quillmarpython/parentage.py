"""Parentage verification and parent discovery from opposing homozygotes.

A parent and its offspring always share an allele, so a locus where one is 0 and the
other 2 (an opposing homozygote) comes from a genotyping error in a true pair and is
common in a false one. For every recorded parent-offspring pair with both genotyped
the test counts opposing homozygotes over the informative loci (both called):

* The error rate of true pairs is estimated from the data: m is the median of
  opposing/informative over the recorded pairs with at least ``min_informative``
  informative loci (most recorded pairs are true, so the median is theirs), at least
  0.0005 (genotyping is never perfect, and the test needs a rate above 0 on clean
  data). ``error_rate`` overrides it.
* Under that rate a true pair with n informative loci expects n m opposing loci. The
  pairs' scores (opposing - n m) / sqrt(n m) would have a spread of 1 under Poisson
  noise alone; errors vary between animals, so the spread is measured instead: d is
  the square of 1.4826 times the median absolute deviation of the scores, at least 1.
* A pair is excluded when (opposing - n m) / sqrt(d n m) exceeds ``max_z`` (6 by
  default). The bound grows with sqrt(n), so a low-density pair needs a larger share
  of opposing loci than a high-density one before it is blamed for chance.
* With fewer than ``min_informative`` informative loci there is no verdict.

Each parent is judged on its own pair, so a correct dam is never blamed for a wrong
sire. For every offspring whose sire (dam) is excluded or unknown, the candidates are
searched with the same count: genotyped males (animals recorded as a sire) for a
sire, genotyped females (recorded as a dam) for a dam, and animals of unknown sex
(recorded as neither) for both; never the offspring itself, its descendants or its
other recorded parent, and no animal of a later generation than the offspring (the
generation counted from the recorded pedigree: a test of opposing homozygotes cannot
tell a parent from an offspring, and an offspring's own calves match it as well as its
sire does; the pedigree holds no birth dates, so the generation order stands in for
birth order). Animals with neither parent recorded (the base of the pedigree) are not
searched, for the same reason. A candidates file limits the search. The best candidate qualifies
when the pairwise test does not exclude it; when the other recorded parent is
genotyped and not excluded, the trio of the offspring, the candidate and that parent
confirms it when its Mendelian errors pass the same bound with the trio rate (the
rule above over the recorded trios whose parents both pass).
"""

from __future__ import annotations

from collections import defaultdict
from dataclasses import dataclass, field

import numpy as np

from quillmarpython import parentcheck

SIRE, DAM = "sire", "dam"

EXCLUDED, COMPATIBLE, NO_VERDICT, NOT_GENOTYPED, UNKNOWN = (
    "excluded", "compatible", "no_verdict", "not_genotyped", "unknown")


@dataclass
class ParentageOptions:
    min_informative: int = 200
    """Informative loci a pair needs for a verdict."""
    max_z: float = 6.0
    """Score (spreads above the expected opposing count of a true pair) beyond which a parent is excluded."""
    error_rate: float | None = None
    """Opposing-homozygote rate of true pairs; None estimates it from the recorded pairs."""
    candidates: dict[str, str | None] | None = None
    """Candidate parents (id -> 'M', 'F' or None for sex from the pedigree); None for all genotyped animals."""
    threads: int = 0


@dataclass(frozen=True)
class Rate:
    """Error rate of true pairs (or trios) and the dispersion of their counts."""

    median: float
    dispersion: float
    pairs: int
    max_z: float = 6.0

    def scores(self, opposing, informative) -> np.ndarray:
        expected = np.asarray(informative, dtype=float) * self.median
        return (np.asarray(opposing) - expected) / np.sqrt(self.dispersion * np.maximum(expected, 1e-12))

    def excludes(self, opposing, informative) -> np.ndarray:
        return self.scores(opposing, informative) > self.max_z


MIN_ERROR_RATE = 0.0005


def estimate_rate(opposing, informative, min_informative: int, max_z: float = 6.0,
                  override: float | None = None) -> Rate:
    """The rule of the module docstring over the pairs with enough informative loci."""
    opposing, informative = np.asarray(opposing, dtype=float), np.asarray(informative, dtype=float)
    usable = informative >= max(min_informative, 1)
    opposing, informative = opposing[usable], informative[usable]
    if override is not None:
        median = override
    else:
        median = max(float(np.median(opposing / informative)) if opposing.size else 0.0, MIN_ERROR_RATE)
    dispersion = 1.0
    if opposing.size:
        scores = (opposing - informative * median) / np.sqrt(informative * median)
        dispersion = max((1.4826 * float(np.median(np.abs(scores - np.median(scores))))) ** 2, 1.0)
    return Rate(median, dispersion, int(opposing.size), max_z)


@dataclass
class ParentTest:
    parent: str
    opposing: int = 0
    informative: int = 0
    verdict: str = UNKNOWN

    @property
    def ratio(self) -> float | None:
        return self.opposing / self.informative if self.informative else None


@dataclass
class Discovery:
    """The best and second-best candidate for one parent of one offspring."""

    best: str | None = None
    opposing: int = 0
    informative: int = 0
    second: str | None = None
    second_opposing: int = 0
    second_informative: int = 0
    qualifies: bool = False
    """The best candidate passes the pairwise test."""
    trio: str = ""
    """'confirmed' or 'rejected' by the trio with the other recorded parent; '' when there is none."""
    trio_errors: int = 0
    trio_loci: int = 0

    @property
    def ratio(self) -> float | None:
        return self.opposing / self.informative if self.informative else None

    @property
    def second_ratio(self) -> float | None:
        return self.second_opposing / self.second_informative if self.second_informative else None

    @property
    def margin(self) -> float | None:
        """Second-best ratio less the best: how clearly the best stands out."""
        if self.ratio is None or self.second_ratio is None:
            return None
        return self.second_ratio - self.ratio

    @property
    def status(self) -> str:
        if self.best is None:
            return "no_candidate"
        return "found" if self.qualifies else "none_qualifies"


@dataclass
class OffspringParentage:
    id: str
    genotyped: bool
    sire: ParentTest
    dam: ParentTest
    found: dict[str, Discovery] = field(default_factory=dict)
    """Discovery per role, for the roles searched."""
    trio_errors: int = 0
    trio_loci: int = 0
    trio: str = ""
    """With both parents compatible: 'consistent', or 'inconsistent' when the trio's Mendelian
    errors exceed the trio bound (a parent is wrong, but the trio cannot say which: no link is cut)."""

    def test(self, role: str) -> ParentTest:
        return self.sire if role == SIRE else self.dam


@dataclass
class ParentageResult:
    rate: Rate
    trio_rate: Rate
    options: ParentageOptions
    offspring: list[OffspringParentage]
    changes: list[tuple[str, str, str, str]] = field(default_factory=list)
    """(offspring, role, old parent, new parent or '0') for every link changed by the caller."""

    def excluded(self, role: str) -> list[OffspringParentage]:
        return [o for o in self.offspring if o.test(role).verdict == EXCLUDED]

    def replacement(self, row: OffspringParentage, role: str) -> str | None:
        """The discovered parent that may replace an excluded one: it passes the pairwise
        test and the trio check, or, with no other parent to check against, is the only
        candidate the pairwise test leaves."""
        found = row.found.get(role)
        if found is None or not found.qualifies:
            return None
        if found.trio:
            return found.best if found.trio == "confirmed" else None
        if found.second is None:
            return found.best
        second_excluded = self.rate.excludes(found.second_opposing, found.second_informative)
        return found.best if bool(second_excluded) else None

    def summary(self) -> str:
        tested = {role: [o for o in self.offspring if o.test(role).verdict in (EXCLUDED, COMPATIBLE)]
                  for role in (SIRE, DAM)}
        no_verdict = sum(o.test(r).verdict == NO_VERDICT for o in self.offspring for r in (SIRE, DAM))
        searched = [(o, r) for o in self.offspring for r in o.found]
        unresolved = sum(o.trio == "inconsistent" for o in self.offspring)
        found = sum(o.found[r].status == "found" for o, r in searched)
        lines = [
            f"parentage: opposing-homozygote rate of true pairs {self.rate.median:.5f} (dispersion "
            f"{self.rate.dispersion:.2f}, from {self.rate.pairs} pairs); {len(tested[SIRE])} sires and {len(tested[DAM])} dams tested, "
            f"{len(self.excluded(SIRE))} sires and {len(self.excluded(DAM))} dams excluded, "
            f"{no_verdict} without verdict (fewer than {self.options.min_informative} informative loci)",
            f"trios: {unresolved} inconsistent though both parents pass the pairwise test (kept: the trio "
            f"cannot tell which parent is wrong)",
            f"discovery: {len(searched)} parents searched, {found} candidates found",
        ]
        if self.changes:
            lines.append(f"parent links changed: {len(self.changes)}")
            lines += [f"  {o} {role}: {old} -> {new}" for o, role, old, new in self.changes]
        return "\n".join(lines)


def _fmt(value) -> str:
    if value is None:
        return "NA"
    if isinstance(value, float):
        return f"{value:.5f}"
    return str(value)


TABLE_HEADER = ("offspring", "sire", "sire_opposing", "sire_informative", "sire_ratio", "sire_verdict",
                "dam", "dam_opposing", "dam_informative", "dam_ratio", "dam_verdict",
                "trio_errors", "trio_loci", "trio_verdict",
                "sire_found", "sire_found_status", "sire_found_opposing", "sire_found_informative",
                "sire_found_ratio", "sire_second", "sire_margin", "sire_trio",
                "dam_found", "dam_found_status", "dam_found_opposing", "dam_found_informative",
                "dam_found_ratio", "dam_second", "dam_margin", "dam_trio")


def table_rows(result: ParentageResult):
    """Rows of the per-offspring table (TABLE_HEADER), genotyped offspring only."""
    for row in result.offspring:
        if not row.genotyped:
            continue
        cells = [row.id]
        for test in (row.sire, row.dam):
            cells += [test.parent, test.opposing, test.informative, test.ratio, test.verdict]
        cells += [row.trio_errors, row.trio_loci, row.trio or None] if row.trio else [None] * 3
        for role in (SIRE, DAM):
            found = row.found.get(role)
            if found is None:
                cells += [None] * 8
            else:
                cells += [found.best, found.status, found.opposing if found.best else None,
                          found.informative if found.best else None, found.ratio, found.second, found.margin,
                          found.trio or None]
        yield cells


def format_table(result: ParentageResult) -> str:
    lines = ["\t".join(TABLE_HEADER)]
    lines += ["\t".join(_fmt(c) for c in cells) for cells in table_rows(result)]
    return "\n".join(lines) + "\n"


def read_candidates(path: str) -> dict[str, str | None]:
    """A candidates file: one id per line, optionally followed by its sex (M/F, male/female, 1/2)."""
    sexes = {"m": "M", "male": "M", "1": "M", "f": "F", "female": "F", "2": "F"}
    candidates: dict[str, str | None] = {}
    with open(path, encoding="utf-8") as handle:
        for number, line in enumerate(handle, 1):
            fields = line.split()
            if not fields:
                continue
            if len(fields) > 2 or (len(fields) == 2 and fields[1].lower() not in sexes):
                raise ValueError(f"{path}, line {number}: expected an id and optionally its sex (M or F), "
                                 f"got {line.strip()!r}")
            candidates[fields[0]] = sexes[fields[1].lower()] if len(fields) == 2 else None
    return candidates


def _descendants(children, animal: str) -> set[str]:
    seen, stack = {animal}, [animal]
    while stack:
        for child in children.get(stack.pop(), ()):
            if child not in seen:
                seen.add(child)
                stack.append(child)
    return seen


class PedigreeCounts:
    """The counts the test needs, on the genotypes `pedigree` holds. A run split into
    parts of the genome gives check_parentage another source with the same three
    calls, answering from counts summed over the parts."""

    def __init__(self, pedigree):
        self.pedigree = pedigree

    def pair_counts(self, pairs: list[tuple[str, str]]) -> tuple[np.ndarray, np.ndarray]:
        """(opposing, informative) per (offspring, parent) pair."""
        return parentcheck.pair_counts(self.pedigree, pairs)

    def trio_conflicts(self, trios: list[tuple[str, str, str]]) -> list[tuple[int, int]]:
        """(Mendelian errors, checked loci) per (offspring, sire, dam)."""
        return parentcheck.trio_conflicts(self.pedigree, trios)

    def best_candidates(self, searches: list[tuple[list[str], list[str], list[list[int]]]], min_informative: int,
                        threads: int) -> list[list[tuple]]:
        """Per search (offspring, candidates, excluded candidate indexes per offspring),
        the (best, opposing, informative, second, opposing, informative) of each offspring."""
        return [parentcheck.best_candidates(self.pedigree, offspring, candidates, excluded, min_informative, threads)
                for offspring, candidates, excluded in searches]


def check_parentage(pedigree, genotyped: set[str], options: ParentageOptions | None = None,
                    counts=None) -> ParentageResult:
    """Tests every recorded parent of every genotyped offspring and searches candidates
    for the excluded and unknown ones. `genotyped` names the animals with genotypes.
    `counts` answers the count queries (default: PedigreeCounts(pedigree)); the
    pedigree then only gives the recorded parents."""
    options = options or ParentageOptions()
    counts = counts or PedigreeCounts(pedigree)
    parents = {ind_id: (ind.sireId, ind.damId) for ind_id, ind in pedigree.individuals.items() if ind_id != "0"}
    rows = [OffspringParentage(a, a in genotyped, ParentTest(s), ParentTest(d)) for a, (s, d) in parents.items()]

    pairs, slots = [], []
    for row in rows:
        for role in (SIRE, DAM):
            test = row.test(role)
            if test.parent == "0":
                continue
            if not row.genotyped or test.parent not in genotyped:
                test.verdict = NOT_GENOTYPED
                continue
            pairs.append((row.id, test.parent))
            slots.append(test)
    opposing, informative = counts.pair_counts(pairs)
    rate = estimate_rate(opposing, informative, options.min_informative, options.max_z, options.error_rate)
    excluded = rate.excludes(opposing, informative)
    for test, opp, inf, out in zip(slots, opposing.tolist(), informative.tolist(), excluded.tolist()):
        test.opposing, test.informative = opp, inf
        test.verdict = NO_VERDICT if inf < options.min_informative else (EXCLUDED if out else COMPATIBLE)

    trio_rate = _trio_rate(counts, rows, options)
    result = ParentageResult(rate, trio_rate, options, rows)
    _discover(counts, result, parents, genotyped)
    return result


def _trio_rate(counts, rows, options: ParentageOptions) -> Rate:
    """The trio rate from the recorded trios whose parents both pass; marks each of them."""
    tested = [r for r in rows if r.sire.verdict == COMPATIBLE and r.dam.verdict == COMPATIBLE]
    conflicts = counts.trio_conflicts([(r.id, r.sire.parent, r.dam.parent) for r in tested])
    errors = np.array([c[0] for c in conflicts], dtype=np.int64)
    loci = np.array([c[1] for c in conflicts], dtype=np.int64)
    rate = estimate_rate(errors, loci, options.min_informative, options.max_z)
    for row, e, n, out in zip(tested, errors.tolist(), loci.tolist(), rate.excludes(errors, loci).tolist()):
        row.trio_errors, row.trio_loci = e, n
        if n >= options.min_informative:
            row.trio = "inconsistent" if out else "consistent"
    return rate


def _generations(parents) -> dict[str, int]:
    """0 for an animal without recorded parents, else one more than its later parent."""
    generation: dict[str, int] = {}
    for animal in parents:
        stack = [animal]
        while stack:
            current = stack[-1]
            pending = [p for p in parents.get(current, ("0", "0")) if p != "0" and p not in generation
                       and p in parents and p not in stack]
            if pending:
                stack.extend(pending)
                continue
            stack.pop()
            known = [generation.get(p, 0) for p in parents.get(current, ("0", "0")) if p != "0"]
            generation[current] = 1 + max(known) if known else 0
    return generation


def _later_generations(parents, candidates: list[str]):
    """For an offspring, the indexes of the candidates in a later generation than it."""
    generation = _generations(parents)
    order = np.array([generation.get(c, 0) for c in candidates])
    ranked = np.argsort(order, kind="stable")
    sorted_generations = order[ranked]

    def later(animal: str) -> set[int]:
        first = np.searchsorted(sorted_generations, generation.get(animal, 0), side="right")
        return set(ranked[first:].tolist())
    return later


def _candidate_sets(parents, genotyped: set[str], options: ParentageOptions) -> dict[str, list[str]]:
    sires = {s for s, _ in parents.values() if s != "0"}
    dams = {d for _, d in parents.values() if d != "0"}
    pool = genotyped if options.candidates is None else genotyped & options.candidates.keys()
    sets: dict[str, list[str]] = {SIRE: [], DAM: []}
    for animal in sorted(pool):
        given = options.candidates.get(animal) if options.candidates else None
        male = given == "M" if given else animal in sires or animal not in dams
        female = given == "F" if given else animal in dams or animal not in sires
        if male:
            sets[SIRE].append(animal)
        if female:
            sets[DAM].append(animal)
    return sets


def _discover(counts, result: ParentageResult, parents, genotyped: set[str]) -> None:
    """Both roles' searches go to `counts` together (and then both roles' trios), so a
    source that sums over parts of the genome passes over them once per query."""
    options = result.options
    children: dict[str, list[str]] = defaultdict(list)
    for animal, (sire, dam) in parents.items():
        for parent in (sire, dam):
            if parent != "0":
                children[parent].append(animal)
    sets = _candidate_sets(parents, genotyped, options)
    searches, wanted_of = [], []
    for role in (SIRE, DAM):
        other = DAM if role == SIRE else SIRE
        # Animals with neither parent recorded are the base of the pedigree: nothing
        # tells them from their own offspring, so they are not searched.
        wanted = [row for row in result.offspring if row.genotyped and (
            row.test(role).verdict == EXCLUDED
            or (row.test(role).verdict == UNKNOWN and row.test(other).parent != "0"))]
        candidates = sets[role]
        if not wanted:
            continue
        index = {c: k for k, c in enumerate(candidates)}
        excluded = []
        later = _later_generations(parents, candidates)
        for row in wanted:
            skip = _descendants(children, row.id) | {row.test(other).parent}
            excluded.append(sorted({index[a] for a in skip if a in index} | later(row.id)))
        searches.append(([r.id for r in wanted], candidates, excluded))
        wanted_of.append((role, wanted))
    if not searches:
        return
    trios, trio_rows = [], []
    for (role, wanted), (_, candidates, _), matches in zip(
            wanted_of, searches, counts.best_candidates(searches, options.min_informative, options.threads)):
        other = DAM if role == SIRE else SIRE
        for row, (best, opp, inf, second, opp2, inf2) in zip(wanted, matches):
            found = Discovery()
            if best >= 0:
                found.best, found.opposing, found.informative = candidates[best], opp, inf
                found.qualifies = not bool(result.rate.excludes(opp, inf))
            if second >= 0:
                found.second, found.second_opposing, found.second_informative = candidates[second], opp2, inf2
            row.found[role] = found
            mate = row.test(other)
            if found.qualifies and mate.verdict == COMPATIBLE:
                trio = (row.id, found.best, mate.parent) if role == SIRE else (row.id, mate.parent, found.best)
                trios.append(trio)
                trio_rows.append(found)
    for found, (errors, loci) in zip(trio_rows, counts.trio_conflicts(trios) if trios else []):
        found.trio_errors, found.trio_loci = errors, loci
        passes = loci >= options.min_informative and not bool(result.trio_rate.excludes(errors, loci))
        found.trio = "confirmed" if passes else "rejected"


def corrected_links(result: ParentageResult, fix: bool) -> dict[str, dict[str, str]]:
    """{offspring: {role: new parent}} for every excluded parent: '0' (cut), or with
    `fix` the discovered replacement when it may replace it. A replacement that would
    make an animal its own ancestor, through other replacements, or name one animal as
    both parents is cut instead. Records the changes."""
    parents = {row.id: [row.sire.parent, row.dam.parent] for row in result.offspring}
    children: dict[str, set[str]] = defaultdict(set)
    for animal, pair in parents.items():
        for parent in pair:
            children[parent].add(animal)
    links: dict[str, dict[str, str]] = {}
    for row in result.offspring:
        for slot, role in enumerate((SIRE, DAM)):
            test = row.test(role)
            if test.verdict != EXCLUDED:
                continue
            new = (result.replacement(row, role) if fix else None) or "0"
            if new != "0" and (new in _descendants(children, row.id) or new == parents[row.id][1 - slot]):
                new = "0"
            children[parents[row.id][slot]].discard(row.id)
            children[new].add(row.id)
            parents[row.id][slot] = new
            links.setdefault(row.id, {})[role] = new
            result.changes.append((row.id, role, test.parent, new))
    return links
