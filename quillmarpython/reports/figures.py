"""The figures of a command as plain JSON data, from the domain objects that hold
them: the QC (qc.QcResult), the parentage test (parentage.ParentageResult), the
Mendelian check (mendel.MendelianSummary), yield and accuracy per generation, and the
imputation engine's summary. Each is optional; what is absent is left out."""

from __future__ import annotations

import dataclasses
import math
from typing import Any

import numpy as np

from quillmarpython.qc import REASONS


def number(value) -> float | int | None:
    """A JSON number: numpy scalars become Python ones, NaN and infinities None."""
    if value is None:
        return None
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, (int, np.integer)):
        return int(value)
    value = float(value)
    return value if math.isfinite(value) else None


def qc_figures(qc) -> dict[str, Any]:
    counts = qc.failure_counts()
    chips = []
    for (name, animals, _, carried), (_, rate) in zip(qc.panels, qc.panel_call_rates()):
        chips.append({"name": name, "animals": int(animals), "markers": int(carried.sum()),
                      "mean_call_rate": number(np.nanmean(rate)) if np.isfinite(rate).any() else None})
    return {
        "markers": int(qc.markers["called"].size),
        "markers_failing": counts["any"],
        "markers_failing_by_reason": {reason: counts[reason] for reason in REASONS},
        "genotyped_animals": int(qc.genotyped),
        "animals_failing": sum(bool(qc.animal_failures(a)) for a in qc.animals),
        "trios": int(qc.trios),
        "mendel_errors": int(qc.markers["mendel_errors"].sum()),
        "founders": int(qc.founders),
        "mean_marker_call_rate": number(qc.call_rate.mean()) if qc.call_rate.size else None,
        "chips": chips,
    }


def parentage_figures(result) -> dict[str, Any]:
    from quillmarpython.parentage import COMPATIBLE, DAM, EXCLUDED, NO_VERDICT, SIRE

    verdicts = {role: [o.test(role).verdict for o in result.offspring] for role in (SIRE, DAM)}
    searched = [(o, r) for o in result.offspring for r in o.found]
    return {
        "true_pair_error_rate": number(result.rate.median),
        "dispersion": number(result.rate.dispersion),
        "pairs_for_rate": int(result.rate.pairs),
        "sires_tested": sum(v in (EXCLUDED, COMPATIBLE) for v in verdicts[SIRE]),
        "dams_tested": sum(v in (EXCLUDED, COMPATIBLE) for v in verdicts[DAM]),
        "sires_excluded": verdicts[SIRE].count(EXCLUDED),
        "dams_excluded": verdicts[DAM].count(EXCLUDED),
        "without_verdict": verdicts[SIRE].count(NO_VERDICT) + verdicts[DAM].count(NO_VERDICT),
        "trios_inconsistent": sum(o.trio == "inconsistent" for o in result.offspring),
        "parents_searched": len(searched),
        "candidates_found": sum(o.found[r].status == "found" for o, r in searched),
        "links_changed": [{"offspring": o, "role": role, "old": old, "new": new}
                          for o, role, old, new in result.changes],
    }


def mendel_figures(summary) -> dict[str, Any]:
    return {
        "threshold": number(summary.threshold),
        "offspring_checked": len(summary.offspring),
        "offspring_inconsistent": sum(o.inconsistent for o in summary.offspring),
        "sire_links_cut": sum(o.sireUnlinked for o in summary.offspring),
        "dam_links_cut": sum(o.damUnlinked for o in summary.offspring),
        "codes_set_missing": int(summary.lociSetMissing),
    }


def _accuracy(value) -> dict[str, Any] | None:
    if value is None:
        return None
    if dataclasses.is_dataclass(value):
        value = dataclasses.asdict(value)
    loci, known, wrong = int(value["loci"]), int(value["known"]), int(value["wrong"])
    return {"loci": loci, "known": known, "wrong": wrong, "yield": known / loci if loci else None,
            "accuracy": 1 - wrong / known if known else None}


def generation_figures(rows) -> list[dict[str, Any]]:
    """Per generation: animals and the genotype (before and after) and phase sums, from
    rows with the attributes or keys generation, animals, genotype_before,
    genotype_after, phase_after (each with loci, known, wrong, or None)."""
    found = []
    for row in rows:
        if dataclasses.is_dataclass(row):
            row = {f.name: getattr(row, f.name) for f in dataclasses.fields(row)}
        found.append({"generation": int(row["generation"]), "animals": int(row["animals"]),
                      **{key: _accuracy(row.get(key)) for key in ("genotype_before", "genotype_after",
                                                                   "phase_after")}})
    return found


def quality_figures(quality: dict) -> dict[str, Any]:
    dr2 = np.asarray(quality["dr2"], dtype=float)
    finite = dr2[np.isfinite(dr2)]
    return {"markers": int(dr2.size), "mean_dr2": number(finite.mean()) if finite.size else None,
            "markers_dr2_below_0_8": int((finite < 0.8).sum())}


def plain(value):
    """`value` with dataclasses, numpy arrays and scalars turned into JSON data."""
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return {f.name: plain(getattr(value, f.name)) for f in dataclasses.fields(value)}
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, np.ndarray):
        return [plain(v) for v in value.tolist()]
    if isinstance(value, (str, type(None))):
        return value
    if isinstance(value, (bool, int, float, np.generic)):
        return number(value)
    return str(value)


def figures_of(tables: dict) -> dict[str, Any]:
    """The figures section of the summary, from the tables a command passes."""
    found: dict[str, Any] = {}
    if tables.get("qc") is not None:
        found["qc"] = qc_figures(tables["qc"])
    if tables.get("parentage") is not None:
        found["parentage"] = parentage_figures(tables["parentage"])
    if tables.get("mendel") is not None:
        found["mendel"] = mendel_figures(tables["mendel"])
    if tables.get("generations"):
        found["generations"] = generation_figures(tables["generations"])
    if tables.get("quality") is not None:
        found["imputed_quality"] = quality_figures(tables["quality"])
    if tables.get("imputation") is not None:
        found["imputation"] = plain(tables["imputation"])
    return found
