"""Pedigree report: the problems breeders ask about before a run.

Reads the pedigree file (and optionally a genotype file) with the package's line
rules and collects every finding instead of stopping at the first, so one run shows
everything to fix: malformed lines, identifiers listed twice, animals used both as
sire and as dam, parents named but not listed, ancestry loops, animals without
genotypes and genotype lines for animals not in the pedigree. Findings that make
`quillmar run` refuse the input are errors (`PedigreeReport.errors`); the others
(placeholder parents, animals without genotypes, ...) are notes.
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
    error: bool = False
    """True when a run refuses input with this finding."""

    @property
    def count(self) -> int:
        return len(self.items)


@dataclass
class PedigreeReport:
    animals: int
    findings: list[Finding]
    genotyped: int | None = None
    warnings: list[str] = field(default_factory=list)

    @property
    def problems(self) -> int:
        return sum(f.count for f in self.findings)

    @property
    def errors(self) -> int:
        return sum(f.count for f in self.findings if f.error)

    def format(self, first: int = 5) -> str:
        lines = [f"animals in pedigree: {self.animals}"]
        if self.genotyped is not None:
            lines.append(f"animals with a genotype line: {self.genotyped}")
        width = max(len(f.title) for f in self.findings)
        for f in self.findings:
            shown = ", ".join(f.items[:first])
            more = f" (+{f.count - first} more)" if f.count > first else ""
            lines.append(f"{f.title:<{width}}  {f.count:>7}  {shown}{more}".rstrip())
        lines += [f"warning: {w}" for w in self.warnings]
        if self.errors:
            lines.append(f"{self.errors} error(s): quillmar run would refuse this input")
        return "\n".join(lines)


def _fields(raw: bytes) -> list[str]:
    line = raw.rstrip(b"\n")
    if line.endswith(b"\r"):
        line = line[:-1]
    return line.decode("utf-8", errors="backslashreplace").split()


def _lines(handle):
    """(number, raw line) of a binary file, less a leading UTF-8 byte-order mark;
    ValueError for UTF-16 text, whose lines would all read as garbage."""
    for number, raw in enumerate(handle, start=1):
        if number == 1:
            if raw.startswith((b"\xff\xfe", b"\xfe\xff")) or (b"\0" in raw and 3 * raw.count(0) >= len(raw)):
                raise ValueError(f"{handle.name}, line 1: looks like UTF-16; save the file as UTF-8 or ASCII")
            if raw.startswith(b"\xef\xbb\xbf"):
                raw = raw[3:]
        yield number, raw


def _valid_utf8(fields: list[bytes]) -> bool:
    try:
        for field in fields:
            field.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True


def _read_pedigree(path: str):
    rows: list[tuple[int, str, str, str]] = []
    malformed = Finding("malformed lines", error=True)
    with open(path, "rb") as f:
        for number, raw in _lines(f):
            if b"\0" in raw:
                malformed.items.append(f"line {number}: NUL byte")
                continue
            if b"\t" in raw:
                malformed.items.append(f"line {number}: tab between fields")
                continue
            if raw.startswith(b" ") and raw.strip():
                malformed.items.append(f"line {number}: starts with a blank")
                continue
            fields = [f for f in _fields(raw) if f]
            if not fields:
                continue
            if len(fields) < 3:
                malformed.items.append(f"line {number}: {len(fields)} field(s), need id sire dam")
                continue
            if not _valid_utf8(raw.split()[:3]):
                malformed.items.append(f"line {number}: identifier not valid UTF-8")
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


def check_pedigree(pedigree_path: str, genotype_path: str | None = None,
                   genotyped: dict[str, bool] | None = None) -> PedigreeReport:
    """The findings of a pedigree file, with those of a text genotype file's lines
    (`genotype_path`) or of genotypes read in any format (`genotyped`: sample id -> has
    a called locus)."""
    rows, malformed = _read_pedigree(pedigree_path)
    duplicated = Finding("identifiers listed more than once", error=True)
    zero_id = Finding("lines with 0 as the animal's identifier", error=True)
    same_parents = Finding("animals with the same sire and dam", error=True)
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
    loops = Finding("animals on an ancestry loop", _loop_members(parents), error=True)
    empty = Finding("pedigree without animals", [pedigree_path] if not parents and not malformed.items else [],
                    error=True)

    findings = [empty, malformed, duplicated, zero_id, same_parents, both_roles, unlisted, loops]
    report = PedigreeReport(animals=len(parents), findings=findings)
    if rows:
        number, animal, sire, dam = rows[0]
        if NOPARENT not in (sire, dam) and all(_named_once(p, parents) for p in (sire, dam)):
            report.warnings.append(f"line {number} looks like a header ({animal} {sire} {dam}): its sire and "
                                   "dam appear nowhere else; remove the line if it is one")
    if genotype_path is not None:
        _check_genotypes(genotype_path, parents, report)
    if genotyped is not None:
        _check_samples(genotyped, parents, report)
    return report


def _named_once(parent: str, parents: dict[str, tuple[str, str]]) -> bool:
    return parent not in parents and sum(parent in pair for pair in parents.values()) == 1


def _check_genotypes(path: str, parents: dict[str, tuple[str, str]], report: PedigreeReport) -> None:
    """Genotype lines by animal: stray ids, ids on two lines, lines whose number of
    codes differs from the first line's, and a file without codes."""
    genotyped: dict[str, int] = {}
    stray = Finding("genotype lines for animals not in the pedigree")
    repeated = Finding("animals with more than one genotype line", error=True)
    ragged = Finding("genotype lines with another number of codes than the first", error=True)
    expected: tuple[int, int] | None = None  # (line, codes)
    with open(path, "rb") as f:
        for number, raw in _lines(f):
            fields = [field for field in _fields(raw) if field]
            if not fields:
                continue
            animal, codes = fields[0], len(fields) - 1
            if expected is None:
                expected = (number, codes)
            elif codes != expected[1]:
                ragged.items.append(f"line {number}: {codes} codes, expected {expected[1]}")
            if animal in genotyped:
                repeated.items.append(f"{animal} (lines {genotyped[animal]} and {number})")
                continue
            genotyped[animal] = number
            if animal not in parents:
                stray.items.append(animal)
    no_codes = Finding("genotype file without codes", [path] if expected is None or expected[1] == 0 else [],
                       error=True)
    report.genotyped = sum(animal in parents for animal in genotyped)
    report.findings += [no_codes, Finding("animals without genotypes", [a for a in parents if a not in genotyped]),
                        stray, repeated, ragged]


def _check_samples(genotyped: dict[str, bool], parents: dict[str, tuple[str, str]], report: PedigreeReport) -> None:
    """Samples of genotypes read in any format: pedigree animals without a called locus,
    and samples not in the pedigree."""
    report.genotyped = sum(called and animal in parents for animal, called in genotyped.items())
    report.findings += [
        Finding("animals without genotypes", [a for a in parents if not genotyped.get(a, False)]),
        Finding("genotyped samples not in the pedigree", [a for a in genotyped if a not in parents])]
