"""Targets and the Markdown report of a benchmark run (bench/results.json)."""

from __future__ import annotations

import json
import re
import sys
from pathlib import Path

import report_engine
import report_scale

MB = 1e6

# (key, description, section, ratio key, threshold, higher is better)
TARGETS = [
    ("ingest_vs_plink", "Ingest cells/s >= 3x PLINK 1.9 (--file, --make-bed)", "ingest",
     "cells_per_s_vs_plink", 3.0, True),
    ("ingest_vs_loadtxt", "Ingest cells/s >= 5x numpy.loadtxt", "ingest",
     "cells_per_s_vs_loadtxt", 5.0, True),
    ("ingest_vs_wc", "Ingest bytes/s >= 0.25x line counting (wc -l)", "ingest",
     "bytes_per_s_vs_wc", 0.25, True),
    ("mendel_vs_plink", "Mendelian check faster than PLINK --mendel, identical per-trio counts",
     "mendel", "speedup_vs_plink", 1.0, True),
    ("compare_vs_numpy", "compareToTrueFile >= 3x faster than numpy", "compare",
     "speedup_vs_numpy", 3.0, True),
    ("memory", "Peak memory <= 1.5x the 6-bit floor + 1 KiB per animal", "memory",
     "ours_vs_allowance", 1.0, False),
]
SCALING_LIMIT = 1.3


def _met(value: float, threshold: float, higher: bool) -> bool:
    return value >= threshold if higher else value <= threshold


def targets(results: dict) -> list[dict]:
    """Each target per measured size; met overall when met at every size."""
    found = []
    for key, text, section, ratio, threshold, higher in TARGETS:
        per_size = {}
        for size, entry in results["sizes"].items():
            value = entry[section]["ratios"][ratio]
            met = _met(value, threshold, higher)
            if key == "mendel_vs_plink":
                met = met and entry["mendel"]["checks"]["trios_differing"] == 0
            per_size[size] = {"ratio": value, "met": met}
        found.append({"key": key, "target": text, "threshold": threshold, "per_size": per_size,
                      "met": all(v["met"] for v in per_size.values())})
    scaling = results.get("scaling", {})
    if "medium" in scaling and "large" in scaling:
        growth = scaling["large"]["ingest_ns"] / scaling["medium"]["ingest_ns"]
        entry = {"key": "scaling", "target": "Ingest time per locus-animal at large within 1.3x of medium",
                 "threshold": SCALING_LIMIT, "per_size": {"large": {"ratio": growth, "met": growth <= SCALING_LIMIT}},
                 "met": growth <= SCALING_LIMIT}
        if "ingest_cpu_ns" in scaling["large"] and "ingest_cpu_ns" in scaling["medium"]:
            entry["cpu_ratio"] = scaling["large"]["ingest_cpu_ns"] / scaling["medium"]["ingest_cpu_ns"]
        found.append(entry)
    return found + report_scale.targets()


def _seconds(entry: dict) -> str:
    runs = entry["runs"]
    return f"{entry['median_s']:.3f}" + (f" ({len(runs)} runs)" if len(runs) != 1 else " (1 run)")


def _table(header: list[str], rows: list[list[str]]) -> list[str]:
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return lines + [""]


def markdown(results: dict) -> str:
    sizes = results["sizes"]
    machine = results["machine"]
    out = [
        "# Benchmark results",
        "",
        "Made by `bash bench/run.sh`. Every figure is a ratio against a peer",
        "measured in the same run: contenders alternate (ours, peer, ours, peer, ...) and the median",
        "of their runs is kept. Every input file is read once right before each timed run, so all",
        "contenders start from a warm page cache. Our side and the Python peers are timed inside a",
        "fresh interpreter around the measured call only; PLINK and `wc` are timed as whole commands.",
        "OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE, when set, are unset for the numpy and pandas peers.",
        "The machine is shared: the load average of each size's run is in the data set table.",
        "The readers' fuzzing campaigns (executions, time, findings) are in [FUZZING.md](../FUZZING.md).",
        "",
        f"Machine: {machine['cpu']}, {machine['cores']} cores, Linux {machine['kernel']}; "
        f"{machine['plink'].splitlines()[0] if machine['plink'] else 'PLINK'}; "
        + ", ".join(f"{k} {v}" for k, v in machine["versions"].items()) + ".",
        "",
    ]
    out += _targets_section(results)
    out += _datasets_section(sizes)
    out += _ingest_section(sizes)
    out += report_scale.national_section()
    out += _mendel_section(sizes)
    out += _compare_section(sizes)
    out += _memory_section(sizes)
    out += _scaling_section(results)
    out += report_engine.sections()
    out += report_scale.shards_section(with_shards=report_engine.load("scaleout.json") is None)
    return "\n".join(out)


def _targets_section(results: dict) -> list[str]:
    sizes = list(results["sizes"])
    rows = []
    for target in results["targets"]:
        cells = []
        for size in sizes:
            found = target["per_size"].get(size)
            cells.append("" if found is None else f"{found['ratio']:.2f} {'met' if found['met'] else 'MISSED'}")
        rows.append([target["target"], *cells, "**met**" if target["met"] else "**missed**"])
    return ["## Targets", "", "Measured ratio per size (ours / peer for speeds; ours / allowance for memory;",
            "large / medium for scaling; the national pedigree rows of section 2, measured on their own data,",
            "in the large column).", ""] + _table(["Target", *sizes, "Verdict"], rows) + [
        "### Imputation engine, scaling, scale-out and memory", "",
        "From sections 9, 11, 13 and 14 (each measured on its own data; the figure on each herd where there",
        "are two; speeds are whole commands against whole commands).", ""] + _table(
        ["Target", "Measured", "Verdict"], report_engine.targets())


def _datasets_section(sizes: dict) -> list[str]:
    rows = []
    for size, entry in sizes.items():
        data = entry["dataset"]
        rows.append([size, f"{data['n_animals']:,}", f"{data['n_genotyped']:,}", f"{data['n_markers']:,}",
                     f"{data['n_genotyped'] * data['n_markers']:,}", f"{data['bytes']['genotypes'] / MB:,.0f}",
                     f"{data['bytes']['ped'] / MB:,.0f}", f"{entry['date']}, {entry.get('commit', '')}",
                     " / ".join(f"{x:.1f}" for x in entry["load_average"])])
    return ["## Data sets", "",
            "Simulated with `quillmarpython.simulate` (10 chromosomes, default error and missing rates);",
            "kept in bench/data or $QUILLMAR_BENCH_DATA and reused.", ""] + _table(
        ["Size", "Animals", "Genotyped", "Markers", "Genotype cells", "Genotype file MB", "PLINK .ped MB",
         "Measured at", "Load avg before / after"], rows)


def _ingest_section(sizes: dict) -> list[str]:
    names = {"ours": "ours: addGenotypesFromFile(initAll=True)", "plink": "PLINK 1.9 --file --make-bed",
             "loadtxt": "numpy.loadtxt (int8)", "pandas": "pandas.read_csv (C engine, info only)",
             "wc": "wc -l (floor)"}
    rows = []
    for size, entry in sizes.items():
        ingest = entry["ingest"]
        for name, label in names.items():
            if name not in ingest["contenders"]:
                continue
            c = ingest["contenders"][name]
            ratio = "" if name == "ours" else (
                f"{ingest['ratios']['bytes_per_s_vs_wc']:.2f} (bytes/s)" if name == "wc"
                else f"{ingest['ratios'][f'cells_per_s_vs_{name}']:.2f}")
            rows.append([size, label, _seconds(c), f"{c['cells_per_s'] / 1e6:,.1f}", f"{c['mb_per_s']:,.0f}",
                         ratio])
    return ["## 1. Genotype file ingest", "",
            "Cells are genotype calls (animals x markers). PLINK reads its own .ped text of the same calls",
            "(two allele letters per call, so about twice the bytes), hence cells/s is the fair measure.",
            ""] + _table(["Size", "Contender", "Median s", "Mcells/s", "MB/s", "Ours / contender"], rows)


def _mendel_section(sizes: dict) -> list[str]:
    rows = []
    for size, entry in sizes.items():
        m = entry["mendel"]
        checks = m["checks"]
        cpp = _seconds(m["contenders"]["ours_cpp"]) if "ours_cpp" in m["contenders"] else ""
        numpy_check = checks.get("numpy_trios_differing")
        rows.append([size, _seconds(m["contenders"]["ours"]), cpp, _seconds(m["contenders"]["plink"]),
                     f"{m['ratios']['speedup_vs_plink']:.2f}", f"{checks['trios_compared']:,}",
                     f"{checks['trios_with_errors']:,}", f"{checks['errors_ours']:,} / {checks['errors_plink']:,}",
                     str(checks["trios_differing"]), "" if numpy_check is None else str(numpy_check)])
    entry_point = next(iter(sizes.values()))["mendel"]["checks"]["ours_entry_point"] if sizes else ""
    return ["## 3. Mendelian check", "",
            f"Ours: `findMendelianInconsistencies(1.0)` alone on loaded data, through {entry_point}.",
            "Peer: a whole `plink1.9 --cow --bfile ... --mendel --mendel-duos` run (reading its binary files",
            "included) on the genotyped animals in one family, codes 0/1/2 written as A A / A B / B B, sires",
            "male, dams female, parents without genotypes as 0 (--mendel-duos so that offspring with one",
            "genotyped parent are checked too, as ours are). Per-trio counts: ours = loci inconsistent with sire or dam (popcount of the union),",
            "PLINK = lines of the .mendel file per offspring (codes 1 to 8). The numpy column recomputes the",
            "counts from the genotype file and gives the trios where it differs from ours.", ""] + _table(
        ["Size", "Ours s", "Ours (C++ driver) s", "PLINK s", "Speed-up", "Trios", "Trios with errors",
         "Errors ours / PLINK", "Trios differing", "numpy differing"], rows)


def _compare_section(sizes: dict) -> list[str]:
    rows = []
    for size, entry in sizes.items():
        c = entry["compare"]
        rows.append([size, _seconds(c["contenders"]["ours"]), _seconds(c["contenders"]["numpy"]),
                     f"{c['ratios']['speedup_vs_numpy']:.2f}",
                     "{:.6f} / {:.6f}".format(*c["checks"]["ours"]),
                     "yes" if c["checks"]["same_result"] else "NO"])
    return ["## 4. compareToTrueFile", "",
            "Ours: `PyPedigree.compareToTrueFile(true_genotypes.txt)` on loaded genotypes. Peer: both files",
            "loaded with `numpy.loadtxt` (ids by a line scan), rows aligned by id, counted with masks.",
            ""] + _table(["Size", "Ours s", "numpy s", "Speed-up", "Yield / accuracy", "Same result"], rows)


def _memory_section(sizes: dict) -> list[str]:
    rows = []
    for size, entry in sizes.items():
        m = entry["memory"]
        pandas = f"{m['pandas_bytes'] / MB:,.0f} ({m['ratios']['pandas_vs_ours']:.1f}x ours)" \
            if "pandas_bytes" in m else ""
        rows.append([size, f"{m['animals']:,}", f"{m['ours_bytes'] / MB:,.1f}", f"{m['floor_bytes'] / MB:,.1f}",
                     f"{m['allowance_bytes'] / MB:,.1f}", f"{m['ratios']['ours_vs_floor']:.2f}", pandas])
    return ["## 5. Memory", "",
            "Peak resident memory (VmHWM; ru_maxrss would carry the parent's peak over) of a fresh",
            "interpreter after `PyPedigree(ped)` and `addGenotypesFromFile(initAll=True)`, minus its peak",
            "with the modules imported, before loading.",
            "Floor: 6 bits per locus per animal (a genotype and two haplotypes, 2 bits each) for every",
            "animal of the pedigree (initAll gives each one). Allowance: 1.5x floor + 1 KiB per animal.",
            ""] + _table(["Size", "Animals", "Ours MB", "Floor MB", "Allowance MB", "Ours / floor",
                          "pandas.read_csv MB"], rows)


def _scaling_section(results: dict) -> list[str]:
    def pair(values: dict, name: str, digits: int) -> str:
        wall = f"{values[f'{name}_ns']:.{digits}f}"
        cpu = values.get(f"{name}_cpu_ns")
        return wall if cpu is None else f"{wall} / {cpu:.{digits}f}"

    rows = [[size, pair(v, "ingest", 3), pair(v, "mendel", 3), pair(v, "compare", 1)]
            for size, v in results.get("scaling", {}).items()]
    growth = [t for t in results.get("targets", []) if t["key"] == "scaling"]
    note = []
    if growth and "cpu_ratio" in growth[0]:
        note = [f"Ingest large / medium per locus-animal: {growth[0]['per_size']['large']['ratio']:.2f} in wall time, "
                f"{growth[0]['cpu_ratio']:.2f} in CPU time.", ""]
    return ["## 6. Scaling", "",
            "Our time per locus-animal in ns, wall / CPU (user + system time of the calling thread during",
            "the call, which leaves out waits for the other processes of a shared machine). Ingest and",
            "Mendel per genotyped cell; compareToTrueFile per compared cell.", ""] + _table(
        ["Size", "Ingest ns", "Mendel ns", "compareToTrueFile ns"], rows) + note


_NUMBERED = re.compile(r"## (\d+)\.")


def _bounds(lines: list[str], heading: str) -> tuple[int, int] | None:
    """Where the section of `heading` (matched by its number, or whole when unnumbered) starts
    and ends: the next heading or marker comment, which belongs to another section."""
    key = _NUMBERED.match(heading)
    for start, line in enumerate(lines):
        if (key and _NUMBERED.match(line) and _NUMBERED.match(line).group(1) == key.group(1)) or line == heading:
            end = start + 1
            while end < len(lines) and not lines[end].startswith(("## ", "<!-- ")):
                end += 1
            return start, end
    return None


def replace_sections(text: str, new: str) -> str:
    """`text` with the preamble and each "## " section of `new` put in place of its namesake;
    a section not yet there goes before the first one with a higher number, or at the end.
    Sections that other scripts write (parentage, formats, engine, shard inputs) stay."""
    lines, new_lines = text.rstrip("\n").split("\n"), new.rstrip("\n").split("\n")
    heads = [i for i, line in enumerate(new_lines) if line.startswith("## ")] + [len(new_lines)]
    first_old = next((i for i, line in enumerate(lines) if line.startswith("## ")), len(lines))
    if heads[0] > 0:
        lines = new_lines[:heads[0]] + lines[first_old:]
    for start, end in zip(heads, heads[1:]):
        section = new_lines[start:end]
        if section[-1] != "":
            section.append("")
        found = _bounds(lines, section[0])
        if found is None:
            number = _NUMBERED.match(section[0])
            at = next((i for i, line in enumerate(lines) if number and _NUMBERED.match(line)
                       and int(_NUMBERED.match(line).group(1)) > int(number.group(1))), len(lines))
            while 0 < at < len(lines) and lines[at - 1].startswith("<!-- "):
                at -= 1  # a marker opens the section after it
            if at == len(lines) and lines[-1] != "":
                lines.append("")
            found = (at, at)
        lines[found[0]:found[1]] = section
    return "\n".join(lines).rstrip("\n") + "\n"


def main() -> int:
    """Renders RESULTS.md's sections from the saved results (bench/*.json) again."""
    bench = Path(__file__).resolve().parent
    results = json.loads((bench / "results.json").read_text())
    results["targets"] = targets(results)
    path = bench / "RESULTS.md"
    path.write_text(replace_sections(path.read_text() if path.exists() else "", markdown(results)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
