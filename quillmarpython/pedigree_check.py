"""Pedigree report: the problems breeders ask about before a run.

Reads the pedigree file (and optionally a genotype file) with the package's line
rules and collects every finding instead of stopping at the first, so one run shows
everything to fix: malformed lines, identifiers listed twice, animals used both as
sire and as dam, parents named but not listed, ancestry loops, animals without
genotypes and genotype lines for animals not in the pedigree.
"""

from __future__ import annotations

from collections import defaultdict
from dataclasses import dataclass, field

NOPARENT = "0"


@dataclass
class Finding:
    """One kind of problem: a title and the identifiers (or line references) concerned."""

    title: str
    items: list[str] = field(default_factory=list)

    @property
    def count(self) -> int:
        return len(self.items)


@dataclass
class PedigreeReport:
    animals: int
    findings: list[Finding]
    genotyped: int | None = None

    @property
    def problems(self) -> int:
        return sum(f.count for f in self.findings)

    def format(self, first: int = 5) -> str:
        lines = [f"animals in pedigree: {self.animals}"]
        if self.genotyped is not None:
            lines.append(f"animals with a genotype line: {self.genotyped}")
        width = max(len(f.title) for f in self.findings)
        for f in self.findings:
            shown = ", ".join(f.items[:first])
            more = f" (+{f.count - first} more)" if f.count > first else ""
            lines.append(f"{f.title:<{width}}  {f.count:>7}  {shown}{more}".rstrip())
        return "\n".join(lines)


def _fields(raw: bytes) -> list[str]:
    line = raw.rstrip(b"\n")
    if line.endswith(b"\r"):
        line = line[:-1]
    return line.decode("utf-8", errors="backslashreplace").split()


def _read_pedigree(path: str):
    rows: list[tuple[int, str, str, str]] = []
    malformed = Finding("malformed lines")
    with open(path, "rb") as f:
        for number, raw in enumerate(f, start=1):
            if b"\t" in raw:
                malformed.items.append(f"line {number}: tab between fields")
                continue
            if raw.startswith(b" ") and raw.strip():
                malformed.items.append(f"line {number}: starts with a blank")
                continue
            fields = _fields(raw)
            if not fields:
                continue
            if len(fields) < 3:
                malformed.items.append(f"line {number}: {len(fields)} field(s), need id sire dam")
                continue
            rows.append((number, fields[0], fields[1], fields[2]))
    return rows, malformed


def _loop_members(parents: dict[str, tuple[str, str]]) -> list[str]:
    """Animals on an ancestry loop (strongly connected parent links), iteratively."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    on_stack: set[str] = set()
    stack: list[str] = []
    members: list[str] = []
    counter = 0
    for root in parents:
        if root in index:
            continue
        work = [(root, iter(p for p in parents[root] if p in parents))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(p for p in parents[child] if p in parents)))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    top = stack.pop()
                    on_stack.discard(top)
                    component.append(top)
                    if top == node:
                        break
                if len(component) > 1 or node in parents[node]:
                    members.extend(sorted(component))
    return members


def check_pedigree(pedigree_path: str, genotype_path: str | None = None) -> PedigreeReport:
    rows, malformed = _read_pedigree(pedigree_path)
    duplicated = Finding("identifiers listed more than once")
    zero_id = Finding("lines with 0 as the animal's identifier")
    same_parents = Finding("animals with the same sire and dam")
    parents: dict[str, tuple[str, str]] = {}
    seen_lines: dict[str, int] = {}
    for number, animal, sire, dam in rows:
        if animal == NOPARENT:
            zero_id.items.append(f"line {number}")
            continue
        if animal in seen_lines:
            duplicated.items.append(f"{animal} (lines {seen_lines[animal]} and {number})")
            continue
        seen_lines[animal] = number
        if sire == dam and sire != NOPARENT:
            same_parents.items.append(animal)
        parents[animal] = (sire, dam)

    roles: dict[str, set[str]] = defaultdict(set)
    for sire, dam in parents.values():
        if sire != NOPARENT:
            roles[sire].add("sire")
        if dam != NOPARENT:
            roles[dam].add("dam")
    both_roles = Finding("animals used both as sire and as dam",
                         sorted(a for a, r in roles.items() if len(r) == 2))
    unlisted = Finding("parents named but not listed", sorted(a for a in roles if a not in parents))
    loops = Finding("animals on an ancestry loop", _loop_members(parents))

    findings = [malformed, duplicated, zero_id, same_parents, both_roles, unlisted, loops]
    report = PedigreeReport(animals=len(parents), findings=findings)
    if genotype_path is not None:
        genotyped: set[str] = set()
        stray = Finding("genotype lines for animals not in the pedigree")
        with open(genotype_path, "rb") as f:
            for raw in f:
                first = raw.split(b" ", 1)[0].rstrip(b"\r\n")
                if not first:
                    continue
                animal = first.decode("utf-8", errors="backslashreplace")
                if animal in parents:
                    genotyped.add(animal)
                else:
                    stray.items.append(animal)
        report.genotyped = len(genotyped)
        findings.append(Finding("animals without genotypes", [a for a in parents if a not in genotyped]))
        findings.append(stray)
    return report
