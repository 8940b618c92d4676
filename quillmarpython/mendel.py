"""What a Mendelian check found, as returned by PyPedigree.findMendelianInconsistencies."""

from __future__ import annotations

from dataclasses import dataclass, field


@dataclass(frozen=True)
class OffspringCheck:
    """One offspring: loci inconsistent with each parent, and which links were cut."""

    id: str
    sireId: str
    damId: str
    paternal: int
    maternal: int
    sireUnlinked: bool
    damUnlinked: bool

    @property
    def inconsistent(self) -> bool:
        return bool(self.paternal or self.maternal or self.sireUnlinked or self.damUnlinked)


@dataclass
class MendelianSummary:
    threshold: float
    offspring: list[OffspringCheck]
    parents: dict[str, int] = field(default_factory=dict)
    """inconsistencyCount of every parent that has one (it adds up over repeated checks)."""
    lociSetMissing: int = 0
    """Genotype codes set to missing in offspring and blamed parents."""

    @property
    def unlinked(self) -> list[OffspringCheck]:
        return [o for o in self.offspring if o.sireUnlinked or o.damUnlinked]

    def format(self, detail: bool = False) -> str:
        inconsistent = [o for o in self.offspring if o.inconsistent]
        lines = [
            f"Mendelian check (threshold {self.threshold:g}): {len(self.offspring)} offspring checked, "
            f"{len(inconsistent)} with inconsistencies, {sum(o.sireUnlinked for o in self.offspring)} sire and "
            f"{sum(o.damUnlinked for o in self.offspring)} dam links cut, {self.lociSetMissing} codes set missing"
        ]
        if detail:
            lines.append("# offspring sire dam paternal_inconsistent maternal_inconsistent sire_cut dam_cut")
            lines += [f"{o.id} {o.sireId} {o.damId} {o.paternal} {o.maternal} {int(o.sireUnlinked)} "
                      f"{int(o.damUnlinked)}" for o in inconsistent]
            lines.append("# parent inconsistency_count")
            lines += [f"{p} {n}" for p, n in sorted(self.parents.items(), key=lambda kv: (-kv[1], kv[0]))]
        return "\n".join(lines)
