"""The imputation engine's parts of RESULTS.md, from their saved results: the benchmark against
Beagle 5.4 and SHAPEIT4 (bench/imputation.json), the scaling series (bench/scaling.json),
scale-out against the plain run (bench/scaleout.json) and memory per cell on a wide and a
tall file (bench/memory_cells.json); and their targets, met or missed, or "not measured yet"."""

from __future__ import annotations

from dataclasses import dataclass

from report_scale import _table, load

MIB = 1024 * 1024
NAMES = {"ours": "ours", "baseline": "ours before", "beagle": "Beagle 5.4", "shapeit4": "SHAPEIT4"}
SPEED_LEAD = 100.0
MEMORY_FIXED = 300e6  # bytes; 1 byte a cell on top
OFFSPRING_CLASSES = ("0", "1", "2", "3-4", ">=5")
UNGENOTYPED_TARGETS = {">=5": 0.99, "3-4": 0.96, "2": 0.92}
NO_PROBABILITIES = "no probabilities"


def pct(value: float | None, digits: int = 2) -> str:
    return "-" if value is None else f"{100 * value:.{digits}f}%"


def verdict(met: bool | None) -> str:
    return "" if met is None else ("met" if met else "**missed**")


def made_by(script: str, s: dict) -> str:
    return (f"Made by `python bench/{script}.py` on {s['date']} at commit {s['commit']} (load average "
            f"{s['load_average']:.1f} at the start, {s.get('load_average_after', s['load_average']):.1f} at the end, "
            f"{s['cores']} cores)")


def memory_allowance_mib(cells: int) -> float:
    return (cells + MEMORY_FIXED) / MIB


# ----------------------------------------------------------------------------- imputation


@dataclass
class Row:
    label: str
    target: str
    figures: dict  # contender -> text
    met: bool | None
    measured: str = ""  # the figure the targets table shows


def _get(entry: dict | None, *keys):
    for key in keys:
        if entry is None:
            return None
        entry = entry.get(key)
    return entry


def imputation_rows(shape: dict) -> list[Row]:
    c = shape["contenders"]
    ours, beagle = c.get("ours"), c.get("beagle")
    order = [k for k in NAMES if k in c]

    def figures(fn) -> dict:
        return {k: fn(c[k]) for k in order}

    def share_row(label: str, keys: tuple, target: str, threshold: float | None, peer_plus: float | None = None,
                  lower: bool = False) -> Row:
        value = _get(ours, *keys)
        if peer_plus is not None:
            peer = _get(beagle, *keys)
            threshold = None if peer is None else peer + peer_plus
        met = None if value is None or threshold is None else (value <= threshold if lower else value >= threshold)
        digits = 3 if lower else 2
        return Row(label, target, figures(lambda e: pct(_get(e, *keys), digits)), met, pct(value, digits))

    rows = [
        share_row("yield: the input's missing cells, every animal of the pedigree", ("missing_all", "yield"),
                  ">= 99.5%", 0.995),
        share_row("yield: the genotyped animals' missing cells", ("missing_genotyped", "yield"), ">= 99.5%", 0.995),
        share_row("correct share: sporadic gaps", ("sporadic", "correct_share"), ">= Beagle", None, 0.0),
        share_row("correct share: low-density animals' missing cells", ("low_density", "correct_share"),
                  ">= Beagle + 5 points", None, 0.05),
        share_row("switch error (genotyped animals)", ("phase", "switch_error"), "<= Beagle", None, 0.0, lower=True),
        share_row("sire-first share (heterozygous sites, a parent recorded)", ("phase", "sire_first"), ">= 99%",
                  0.99),
        share_row("heterozygous sites phased", ("phase", "heterozygous_phased"), "", None),
    ]
    for label in OFFSPRING_CLASSES:
        threshold = UNGENOTYPED_TARGETS.get(label)
        entry = _get(ours, "ungenotyped", "by_offspring", label)
        value = None if entry is None else entry["correct_share"]

        def figure(k: str, label: str = label) -> str:
            found = _get(c[k], "ungenotyped", "by_offspring", label)
            if k not in ("ours", "baseline"):
                return "cannot"
            return "-" if found is None else f"{pct(found['correct_share'])} ({found['animals']:,} animals)"

        rows.append(Row(f"ungenotyped animals with {label} genotyped offspring: correct share",
                        f">= {threshold:.0%}" if threshold else "", {k: figure(k) for k in order},
                        None if threshold is None or value is None else value >= threshold, pct(value)))
    rows.append(share_row("wrong input calls corrected", ("wrong_input", "correct_share"), ">= 50%", 0.5))
    changed = {k: _get(c[k], "right_input") for k in order}
    per_100k = {k: None if v is None or not v["cells"] else 1e5 * v["changed"] / v["cells"] for k, v in changed.items()}
    rows.append(Row("right input calls changed, per 100,000", "<= 1",
                    {k: "-" if per_100k[k] is None else f"{per_100k[k]:.2f} ({changed[k]['changed']:,})" for k in order},
                    None if per_100k.get("ours") is None else per_100k["ours"] <= 1.0,
                    "-" if per_100k.get("ours") is None else f"{per_100k['ours']:.2f}"))
    rows += _calibration_rows(c, order)
    rows += _speed_rows(shape, c, order)
    return rows


def _calibration_rows(c: dict, order: list[str]) -> list[Row]:
    calibration = _get(c.get("ours"), "calibration")

    def gap(entry):
        cal = _get(entry, "calibration")
        return NO_PROBABILITIES if cal is None else f"{cal['max_gap']:.3f}"

    def dr2(entry):
        cal = _get(entry, "calibration")
        if cal is None or "mean_dr2" not in cal:
            return NO_PROBABILITIES
        return f"{cal['mean_dr2']:.3f} vs {cal['mean_true_r2']:.3f}"

    dr2_gap = None if calibration is None or "mean_dr2" not in calibration else abs(
        calibration["mean_dr2"] - calibration["mean_true_r2"])
    return [
        Row("calibration: largest gap of share right and mean GP, GP bins of 0.05", "<= 0.02",
            {k: gap(c[k]) if k in ("ours", "baseline") else "" for k in order},
            None if calibration is None else calibration["max_gap"] <= 0.02,
            NO_PROBABILITIES if calibration is None else f"{calibration['max_gap']:.3f}"),
        Row("calibration: mean DR2 vs mean true r2 over markers", "within 0.05",
            {k: dr2(c[k]) if k in ("ours", "baseline") else "" for k in order},
            None if dr2_gap is None else dr2_gap <= 0.05,
            NO_PROBABILITIES if dr2_gap is None else f"gap {dr2_gap:.3f}"),
    ]


def _speed_rows(shape: dict, c: dict, order: list[str]) -> list[Row]:
    ours = c.get("ours")
    peers = [k for k in ("beagle", "shapeit4") if k in c]
    rows = []
    for key, label in (("wall_s", "wall time"), ("cpu_s", "CPU time")):
        fastest = min(peers, key=lambda k: c[k][key]) if peers else None
        lead = None if fastest is None or not ours else c[fastest][key] / ours[key]
        rows.append(Row(f"{label}, s (whole commands)", f">= {SPEED_LEAD:.0f}x the faster peer",
                        {k: f"{c[k][key]:,.1f}" for k in order}, None if lead is None else lead >= SPEED_LEAD,
                        "-" if lead is None else f"{lead:.1f}x {NAMES[fastest]}"))
    cells = shape["herd"]["animals"] * shape["herd"]["markers"]
    allowance = memory_allowance_mib(cells)
    rows.append(Row(f"peak memory, MiB (allowance {allowance:,.0f})", "<= 1 byte a cell + 300 MB",
                    {k: f"{c[k]['peak_mib']:,.0f}" for k in order},
                    None if not ours else ours["peak_mib"] <= allowance,
                    "-" if not ours else f"{ours['peak_mib']:,.0f} of {allowance:,.0f} MiB"))
    baseline = c.get("baseline")
    before = bool(baseline and ours)
    measured = f"{ours['cpu_s'] / baseline['cpu_s']:.2f}x" if before else "no baseline run"
    rows.append(Row("CPU time against ours before (--baseline)", "no worse", {"ours": measured},
                    ours["cpu_s"] <= baseline["cpu_s"] if before else None, measured))
    for key, label in (("sporadic", "sporadic gaps"), ("low_density", "low-density cells")):
        now, then = _get(ours, key, "correct_share"), _get(baseline, key, "correct_share")
        judged = before and now is not None and then is not None
        measured = f"{100 * (now - then):+.2f} points" if judged else "no baseline run"
        rows.append(Row(f"correct share on {label} against ours before (--baseline)", "within 0.1 point",
                        {"ours": measured}, now >= then - 0.001 if judged else None, measured))
    return rows


def imputation_section(results: dict) -> list[str]:
    s = results["stamp"]
    out = ["## 11. Imputation engine against Beagle 5.4 and SHAPEIT4, on two herd shapes", "",
           made_by("imputation", s) + f", every contender at {results['threads']} threads, one run each, whole commands "
           "under `/usr/bin/time -v` (CPU: user + system of the command and its children; peak: resident).",
           f"Ours: `{results['ours']} PED GENO --map MAP --out OUT --out-format text,vcf`"
           + (f"; ours before: `{results['baseline']}`" if results.get("baseline") else "") + ". Beagle: one "
           "joint run on an unphased GT-only VCF of the genotyped animals with the genetic map (`map=`). "
           "SHAPEIT4: one run per chromosome on the same VCF with the map, times summed. The peers see no "
           "pedigree and output only the genotyped animals.",
           "One numpy scorer (bench/imputation_score.py) judges every output against the simulated truth: "
           "cells by genotype; phase on genotyped animals, oriented to the truth per chromosome; "
           "sire-first over heterozygous sites of animals with a recorded parent; ungenotyped animals by "
           "their genotyped offspring in the recorded pedigree. Calibration: the input's missing cells of "
           "every animal in our VCF, binned by the largest GP (bins of fewer than 1,000 calls not judged).", ""]
    for name, shape in results["shapes"].items():
        herd = shape["herd"]
        out += [f"### {name.capitalize()} herd: {herd['animals']:,} animals x {herd['markers']:,} markers on "
                f"{herd['chromosomes']} chromosomes", "",
                f"{herd['genotyped']:,} genotyped, {herd['low_density']:,} of them on the low-density panel; "
                f"{herd['wrong_input_cells']:,} wrong input calls. " + HERD_TEXT.get(name, ""), ""]
        contenders = [k for k in NAMES if k in shape["contenders"]]
        reused = [NAMES[k] for k in contenders if shape["contenders"][k].get("reused")]
        if reused:
            out += [f"{' and '.join(reused)}: outputs and times of an earlier run on the same herd (`--reuse-peers`).",
                    ""]
        rows = imputation_rows(shape)
        out += _table(["Row", "Target", *[NAMES[k] for k in contenders], "Verdict"],
                      [[r.label, r.target, *[r.figures.get(k, "") for k in contenders], verdict(r.met)] for r in rows])
        generations = _get(shape["contenders"].get("ours"), "ungenotyped", "by_generation") or {}
        if generations:
            out += ["Ungenotyped animals by generation (ours; generation 0 has no recorded parent): "
                    + "; ".join(f"{g}: {pct(e['correct_share'], 1)} of {e['animals']:,}" for g, e in generations.items())
                    + ".", ""]
    return out


HERD_TEXT = {
    "simulate": "`quillmar simulate` with its default rates and `--low-density-rate 0.4`.",
    "dairy": "bench/dairy.py: AI bulls with 20-650 calves, cows with few, overlapping generations, missing and "
             "wrong parents, ungenotyped old animals, two chips, shuffled files.",
}


def _target_label(row: Row) -> str:
    return f"{row.label.split(' (allowance')[0]}: {row.target}"


def imputation_targets(results: dict | None) -> list[list[str]]:
    """Rows of the targets table: one per target, the figure on each herd shape."""
    if results is None:
        empty = {"contenders": {}, "herd": {"animals": 0, "markers": 0}}
        return [[f"Imputation, {_target_label(row)}", "not measured yet", ""] for row in imputation_rows(empty)
                if row.target]
    found: dict[str, list[tuple[str, Row]]] = {}
    for name, shape in results["shapes"].items():
        for row in imputation_rows(shape):
            if row.target:
                found.setdefault(_target_label(row), []).append((name, row))
    lines = []
    for label, entries in found.items():
        measured = "; ".join(f"{name} {row.measured} {verdict(row.met) or '(not judged)'}".strip()
                             for name, row in entries)
        judged = [row.met for _, row in entries if row.met is not None]
        overall = "" if not judged else ("**met**" if all(judged) else "**missed**")
        lines.append([f"Imputation, {label}", measured, overall])
    return lines


# ----------------------------------------------------------------------------- scaling

GROWTH_LIMITS = {30_000: 1.3, 100_000: 1.5}
THREADS_SPEEDUP = 1.8


def _per_cell(entry: dict) -> dict | None:
    run = entry.get("threads2")
    if not run or "error" in run:
        return None
    cells = entry["animals"] * entry["markers"]
    return {"cells": cells, "cpu_ns": 1e9 * run["cpu_s"] / cells, "wall_ns": 1e9 * run["wall_s"] / cells,
            "peak_bytes": run["peak_mib"] * MIB / cells}


def _base(results: dict, entry: dict) -> dict:
    """What a size's growth is against: the smallest herd of its markers, or, for that herd
    itself, the smallest herd measured (so a wider herd shows its growth with the markers)."""
    measured = [e for e in results["sizes"] if _per_cell(e)]
    same = [e for e in measured if e["markers"] == entry["markers"]]
    base = min(same, key=lambda e: e["animals"])
    return base if base is not entry else min(measured, key=lambda e: e["animals"] * e["markers"])


def scaling_section(results: dict) -> list[str]:
    s = results["stamp"]
    rows, thread_rows = [], []
    for entry in results["sizes"]:
        run, per = entry.get("threads2", {}), _per_cell(entry)
        if per is None:
            rows.append([f"{entry['animals']:,}", f"{entry['markers']:,}", "", "", "", "",
                         f"failed: {run.get('error', 'not run')}", "", "", "", ""])
            continue
        base_entry = _base(results, entry)
        base = _per_cell(base_entry)
        allowance = memory_allowance_mib(per["cells"])
        rows.append([f"{entry['animals']:,}", f"{entry['markers']:,}", f"{per['cells']:,}", f"{run['wall_s']:,.1f}",
                     f"{run['cpu_s']:,.1f}", f"{run['peak_mib']:,.0f}", f"{per['wall_ns']:.1f}",
                     f"{per['cpu_ns']:.1f}", f"{per['peak_bytes']:.2f}",
                     f"{per['wall_ns'] / base['wall_ns']:.2f} / {per['cpu_ns'] / base['cpu_ns']:.2f} "
                     f"({base_entry['animals']:,} x {base_entry['markers']:,})",
                     f"{run['peak_mib'] / allowance:.2f}"])
        one = entry.get("threads1")
        if one and "error" not in one:
            thread_rows.append([f"{entry['animals']:,} x {entry['markers']:,}", f"{run['wall_s']:,.1f}",
                                f"{one['wall_s']:,.1f}", f"{one['wall_s'] / run['wall_s']:.2f}",
                                f"{run['cpu_s']:,.1f} / {one['cpu_s']:,.1f}"])
    out = ["## 13. Scaling series of the whole run", "",
           made_by("scaling", s) + f". `{results['ours']} PED GENO --map MAP --out OUT --threads 2` on {results['shape']}-"
           f"shaped herds on {results['chromosomes']} chromosomes, one run per size, whole commands under "
           "`/usr/bin/time -v`. Cells: animals of the pedigree x markers. Growth: per cell, against the smallest "
           "herd of the same markers. Memory allowance: 1 byte a cell + 300 MB.", ""]
    out += _table(["Animals", "Markers", "Cells", "Wall s", "CPU s", "Peak MiB", "Wall ns/cell", "CPU ns/cell",
                   "Peak bytes/cell", "Growth wall / CPU (against)", "Peak / allowance"], rows)
    if thread_rows:
        out += ["The whole run with `--threads 2` and `--threads 1`:", ""] + _table(
            ["Herd", "Wall s, 2 threads", "Wall s, 1 thread", "Speed-up", "CPU s, 2 / 1"], thread_rows)
    elif not results.get("threads_option", True):
        out += ["Our command has no `--threads` option yet: threads not compared.", ""]
    return out


def scaling_targets(results: dict | None) -> list[list[str]]:
    if results is None:
        return [[text, "not measured yet", ""] for text in (
            *(f"Scaling: CPU per cell at {a:,} animals <= {x}x that at 3,000 (10,000 markers)"
              for a, x in GROWTH_LIMITS.items()),
            f"Scaling: `--threads 2` >= {THREADS_SPEEDUP}x faster than `--threads 1` on the whole run",
            "Scaling: peak memory <= 1 byte a cell + 300 MB (peak / allowance, every size)")]
    lines = []
    for animals, limit in GROWTH_LIMITS.items():
        entry = next((e for e in results["sizes"] if e["animals"] == animals), None)
        text = f"Scaling: CPU per cell at {animals:,} animals <= {limit}x that at 3,000 (10,000 markers)"
        per = _per_cell(entry) if entry else None
        base = _per_cell(_base(results, entry)) if per else None
        if per is None or base is None:
            lines.append([text, "not measured" if entry is None else "failed", "" if entry is None else "**missed**"])
        else:
            growth = per["cpu_ns"] / base["cpu_ns"]
            lines.append([text, f"{growth:.2f}", "**met**" if growth <= limit else "**missed**"])
    speedups = [(e, e["threads1"]["wall_s"] / e["threads2"]["wall_s"]) for e in results["sizes"]
                if "wall_s" in e.get("threads1", {}) and "wall_s" in e.get("threads2", {})]
    text = f"Scaling: `--threads 2` >= {THREADS_SPEEDUP}x faster than `--threads 1` on the whole run"
    if speedups:
        shown = "; ".join(f"{e['animals']:,} x {e['markers']:,}: {x:.2f}x" for e, x in speedups)
        lines.append([text, shown, "**met**" if all(x >= THREADS_SPEEDUP for _, x in speedups) else "**missed**"])
    else:
        lines.append([text, "no --threads option" if not results.get("threads_option", True) else "not measured", ""])
    peaks = [(e, e["threads2"]["peak_mib"] / memory_allowance_mib(e["animals"] * e["markers"]))
             for e in results["sizes"] if _per_cell(e)]
    if peaks:
        lines.append(["Scaling: peak memory <= 1 byte a cell + 300 MB (peak / allowance, every size)",
                      "; ".join(f"{e['animals']:,} x {e['markers']:,}: {x:.2f}" for e, x in peaks),
                      "**met**" if all(x <= 1 for _, x in peaks) else "**missed**"])
    return lines


# ----------------------------------------------------------------------------- scale-out

WORKERS_SPEEDUP = 1.7
SHARDS_SLOWDOWN = 1.1
SCALEOUT_COMMON = ("Scale-out: each worker's peak above an idle worker <= 2x its shard at 2 bits a cell + the pedigree",
                   "Scale-out: the same bytes from the plain run, `--shards`, `--workers 2` and a scheduler address")
COMMANDS = {"plain": "`quillmar run` (plain)", "shards": "`--shards`", "workers": "`--workers 2`",
            "scheduler": "`--scheduler ADDRESS` (2 workers)"}


def _worker_memory(entry: dict, idle_kib: int) -> dict:
    memory = entry["workers_memory"]
    above = max(memory["peak_kib"] - idle_kib, 0) * 1024
    allowance = 2 * memory["shard_bytes"] + entry["pedigree_kib"] * 1024
    return {"above_idle": above, "allowance": allowance, "ratio": above / allowance}


def scaleout_section(results: dict) -> list[str]:
    s = results["stamp"]
    out = ["## 9. Scale-out against the plain run", "",
           made_by("scaleout", s) + f". `quillmar simulate` herds (default rates); whole `{results['ours']} PED GENO --map "
           f"MAP --out OUT` commands with the options below, alternating, {results['repeats']} round(s), medians; "
           "CPU of the command and the children it waited for. Bytes: every output file against the plain run's "
           "(log, summary and report left out).", ""]
    for entry in results["sizes"]:
        plain = entry["contenders"]["plain"]["wall_s"]
        rows = []
        for name, run in entry["contenders"].items():
            walls = [r["wall_s"] for r in run.get("runs", [run])]
            differing = entry["differing"].get(name)
            same = "(reference)" if name == "plain" else ("yes" if differing == [] else
                                                           f"NO: {', '.join(differing)}" if differing else "-")
            rows.append([COMMANDS[name], f"{run['wall_s']:.1f} ({min(walls):.1f}-{max(walls):.1f})",
                         f"{run['cpu_s']:.1f}", f"{run['peak_mib']:,.0f}", f"{plain / run['wall_s']:.2f}", same])
        memory = _worker_memory(entry, results["idle_worker_kib"])
        out += [f"{entry['animals']:,} animals x {entry['markers']:,} markers on {entry['chromosomes']} chromosomes "
                f"(genotype file {entry['genotype_bytes'] / 1e6:,.0f} MB):", ""]
        out += _table(["Command", "Wall s (range)", "CPU s", "Peak MiB (main process)", "Speed vs plain",
                       "Same bytes as plain"], rows)
        out += [f"Workers of `--workers 2`: highest peak {entry['workers_memory']['peak_kib'] / 1024:,.0f} MiB, "
                f"{memory['above_idle'] / MIB:,.0f} MiB above an idle worker ({results['idle_worker_kib'] / 1024:,.0f}"
                f" MiB); allowance {memory['allowance'] / MIB:,.1f} MiB = 2 x the largest shard's "
                f"{entry['workers_memory']['largest_shard_markers']:,} markers at 2 bits a cell "
                f"({entry['workers_memory']['shard_bytes'] / MIB:,.1f} MiB) + the pedigree "
                f"({entry['pedigree_kib'] / 1024:,.1f} MiB, a fresh interpreter's growth on loading it): "
                f"{memory['ratio']:.2f} of it.", ""]
    return out


def scaleout_targets(results: dict | None) -> list[list[str]]:
    if results is None:
        return [[text, "not measured yet", ""] for text in (
            f"Scale-out, 10,000 x 20,000: `--workers 2` >= {WORKERS_SPEEDUP}x faster than the plain run",
            f"Scale-out, 10,000 x 20,000: `--shards` <= {SHARDS_SLOWDOWN}x the plain run's time",
            "Scale-out, 3,000 x 5,000: `--workers 2` no slower than the plain run", *SCALEOUT_COMMON)]
    sizes = sorted(results["sizes"], key=lambda e: e["animals"] * e["markers"])
    large, small = sizes[-1], sizes[0]

    def label(entry: dict) -> str:
        return f"{entry['animals']:,} x {entry['markers']:,}"

    def speed(entry: dict, name: str) -> float:
        return entry["contenders"]["plain"]["wall_s"] / entry["contenders"][name]["wall_s"]

    workers, shards, small_workers = speed(large, "workers"), 1 / speed(large, "shards"), speed(small, "workers")
    memory = [(e, _worker_memory(e, results["idle_worker_kib"])["ratio"]) for e in sizes]
    differing = {f"{label(e)} {n}": d for e in sizes for n, d in e["differing"].items()}
    return [
        [f"Scale-out, {label(large)}: `--workers 2` >= {WORKERS_SPEEDUP}x faster than the plain run (whole commands)",
         f"{workers:.2f}x", "**met**" if workers >= WORKERS_SPEEDUP else "**missed**"],
        [f"Scale-out, {label(large)}: `--shards` <= {SHARDS_SLOWDOWN}x the plain run's time", f"{shards:.2f}x",
         "**met**" if shards <= SHARDS_SLOWDOWN else "**missed**"],
        [f"Scale-out, {label(small)}: `--workers 2` no slower than the plain run", f"{small_workers:.2f}x",
         "**met**" if small_workers >= 1.0 else "**missed**"],
        [SCALEOUT_COMMON[0], "; ".join(f"{label(e)}: {x:.2f}" for e, x in memory), "**met**" if all(x <= 1 for _, x in memory)
         else "**missed**"],
        [SCALEOUT_COMMON[1], "; ".join(f"{k}: {'same' if not d else 'differs in ' + ', '.join(d)}" for k, d in differing.items()),
         "**met**" if not any(differing.values()) and any("scheduler" in k for k in differing) else "**missed**"],
    ]


# ----------------------------------------------------------------------------- memory per cell


def _memory_row_met(row: dict) -> bool | None:
    if "peak_mib" not in row or "error" in row:
        return None if "peak_mib" not in row else False
    return row["peak_mib"] <= memory_allowance_mib(row["animals"] * row["markers"])


def memory_section(results: dict) -> list[str]:
    s = results["stamp"]
    rows = []
    for row in results["rows"]:
        cells = row["animals"] * row["markers"]
        peak = row.get("peak_mib")
        rows.append([row["file"], row["options"] or "(default)", f"{row['animals']:,} x {row['markers']:,}",
                     f"{row['genotype_bytes'] / 1e6:,.0f}", "-" if peak is None else f"{peak:,.0f}",
                     "-" if peak is None else f"{peak * MIB / cells:.2f}",
                     f"{memory_allowance_mib(cells):,.0f}", "-" if "wall_s" not in row else f"{row['wall_s']:,.1f}",
                     row.get("error", "finished")])
    return ["## 14. Memory per cell on a wide and a tall file", "",
            made_by("memory_cells", s) + f". Whole `{results['ours']} PED GENO --out OUT` commands (the tall file with its "
            "map) under `/usr/bin/time -v`; random codes (1% missing) of animals without recorded parents. "
            f"Allowance: 1 byte a cell + 300 MB; runs stopped after {results['timeout_s']:,} s keep their peak so far; "
            f"each run limited to {results.get('address_space_gib', 16):g} GiB of address space.",
            ""] + _table(["File", "Options", "Animals x markers", "Genotype file MB", "Peak MiB", "Peak bytes/cell",
                          "Allowance MiB", "Wall s", "Outcome"], rows) + (["", results["note"]] if "note" in results else [])


def memory_targets(results: dict | None) -> list[list[str]]:
    if results is None:
        return [[f"Memory: `run{options}` on the {kind} file <= 1 byte a cell + 300 MB", "not measured yet", ""]
                for kind, options in (("wide", ""), ("tall", ""), ("tall", " --shards"))]
    lines = []
    for row in results["rows"]:
        met = _memory_row_met(row)
        peak = row.get("peak_mib")
        measured = "-" if peak is None else (f"{peak * MIB / (row['animals'] * row['markers']):.2f} bytes/cell, "
                                             f"{peak:,.0f} MiB" + (f" ({row['error']})" if "error" in row else ""))
        options = f" {row['options']}" if row["options"] else ""
        lines.append([f"Memory: `run{options}` on the {row['file']} file "
                      f"({row['animals']:,} x {row['markers']:,}) <= 1 byte a cell + 300 MB", measured,
                      "" if met is None else ("**met**" if met else "**missed**")])
    return lines


# ----------------------------------------------------------------------------- everything


def targets() -> list[list[str]]:
    return (imputation_targets(load("imputation.json")) + scaling_targets(load("scaling.json"))
            + scaleout_targets(load("scaleout.json")) + memory_targets(load("memory_cells.json")))


def sections() -> list[str]:
    out = []
    for name, render in (("scaleout.json", scaleout_section), ("imputation.json", imputation_section),
                         ("scaling.json", scaling_section), ("memory_cells.json", memory_section)):
        results = load(name)
        if results:
            out += render(results)
    return out
