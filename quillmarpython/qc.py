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
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from quillmarpython import herdbook, markerqc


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
    marker_ids: list[str]

    @property
    def call_rate(self) -> np.ndarray:
        return self.markers["called"] / max(self.genotyped, 1)

    @property
    def maf(self) -> np.ndarray:
        called = self.markers["called"]
        frequency = np.divide(self.markers["second_alleles"], 2 * called, out=np.zeros(called.size),
                              where=called > 0)
        return np.minimum(frequency, 1 - frequency)

    @property
    def mendel_rate(self) -> np.ndarray:
        return self.markers["mendel_errors"] / max(self.trios, 1)

    def marker_failures(self) -> list[list[str]]:
        t = self.thresholds
        reasons = (("call_rate", self.call_rate < t.min_call_rate), ("maf", self.maf < t.min_maf),
                   ("mendel", self.mendel_rate > t.max_marker_mendel), ("hwe", self.markers["hwe_p"] < t.min_hwe_p))
        return [[name for name, failed in reasons if failed[k]] for k in range(self.call_rate.size)]

    def bad_markers(self) -> list[int]:
        return [k for k, reasons in enumerate(self.marker_failures()) if reasons]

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
        lines = ["marker\tcalled\tcall_rate\tmaf\tmendel_errors\tmendel_rate\tfounder_hom0\tfounder_het\t"
                 "founder_hom2\thwe_p\tfails"]
        m = self.markers
        for k, (reasons, rate, maf, mendel) in enumerate(zip(self.marker_failures(), self.call_rate, self.maf,
                                                              self.mendel_rate)):
            lines.append(f"{self.marker_ids[k]}\t{m['called'][k]}\t{rate:.4f}\t{maf:.4f}\t{m['mendel_errors'][k]}\t"
                         f"{mendel:.4f}\t{m['founder_hom0'][k]}\t{m['founder_het'][k]}\t{m['founder_hom2'][k]}\t"
                         f"{m['hwe_p'][k]:.3g}\t{','.join(reasons) or '-'}")
        return "\n".join(lines) + "\n"

    def animal_table(self) -> str:
        lines = ["animal\tgenotyped\tcalled\tcall_rate\theterozygosity\tmendel_errors\tfails"]
        for animal in self.animals:
            animal_id, genotyped, loci, called, het, errors = animal
            if not genotyped:
                lines.append(f"{animal_id}\t0\t0\tNA\tNA\t0\t-")
                continue
            lines.append(f"{animal_id}\t1\t{called}\t{called / max(loci, 1):.4f}\t{het / max(called, 1):.4f}\t"
                         f"{errors}\t{','.join(self.animal_failures(animal)) or '-'}")
        return "\n".join(lines) + "\n"

    def summary(self) -> str:
        failures = self.marker_failures()
        counts = {name: sum(name in r for r in failures) for name in ("call_rate", "maf", "mendel", "hwe")}
        bad_animals = sum(bool(self.animal_failures(a)) for a in self.animals)
        return (f"QC: {len(failures)} markers, {sum(bool(r) for r in failures)} failing (call rate {counts['call_rate']}, "
                f"MAF {counts['maf']}, Mendelian errors {counts['mendel']}, HWE {counts['hwe']}); "
                f"{self.genotyped} genotyped animals, {bad_animals} failing; {self.trios} trios, "
                f"{int(self.markers['mendel_errors'].sum())} Mendelian errors; {self.founders} founders for HWE")


def read_marker_ids(path: str | None, loci: int) -> list[str]:
    """Marker ids of a map file (.bim, PLINK .map or text map, read by the core map
    reader, in file order), or 1-based column numbers without one."""
    if path is None:
        return [str(k + 1) for k in range(loci)]
    ids = list(herdbook.MarkerMap.read(path).ids)
    if len(ids) != loci:
        raise ValueError(f"{path} lists {len(ids)} markers, the genotypes hold {loci}")
    return ids


def quality_control(pedigree, thresholds: QcThresholds | None = None, marker_ids: list[str] | None = None,
                    map_path: str | None = None, genotyped: list[str] | None = None) -> QcResult:
    """`marker_ids`, or the ids of the map file `map_path`, name the markers in the
    tables (default: column numbers from 1). `genotyped` names the animals that count as
    genotyped (default: those with a called locus)."""
    raw = markerqc.quality_control(pedigree, genotyped)
    loci = raw["markers"]["called"].size
    if marker_ids is None and map_path is not None:
        marker_ids = read_marker_ids(map_path, loci)
    if marker_ids is not None and len(marker_ids) != loci:
        raise ValueError(f"{len(marker_ids)} marker ids for {loci} markers")
    return QcResult(raw["markers"], raw["animals"], raw["genotyped"], raw["trios"], raw["founders"],
                    thresholds or QcThresholds(), marker_ids or read_marker_ids(None, loci))


def drop_markers(pedigree, loci: list[int]) -> None:
    """Sets the given 0-based markers missing in every animal."""
    markerqc.set_loci_missing(pedigree, loci)
