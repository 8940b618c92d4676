"""Reports for people, written into a command's output set beside its results:

- `quillmar.log`: the command line, the version, the inputs with sizes and SHA-256
  checksums, every figure printed, the time of each step;
- `summary.json`: the same as data, valid against `summary.schema.json` (in this
  package; `SCHEMA_PATH`);
- `report.html`: one self-contained page with the figures and plots of call rate per
  marker and per animal per chip, Mendelian errors per animal, parentage conflicts,
  yield and accuracy by generation (with true files) and DR2 along the genome (when
  the run has genotype probabilities).

A command calls `write_reports(staged, figures, tables)` once, in the write step of its
output set::

    write_reports(staged, {"command": "qc", "lines": printed, "timings": progress.timings,
                           "inputs": [pedigree, *genotype_inputs]},
                  {"qc": qc_result})
"""

from __future__ import annotations

import datetime
import json
import os
import platform
import sys
from pathlib import Path

import numpy as np

from quillmarpython import __version__
from quillmarpython.reports.figures import figures_of, plain
from quillmarpython.reports.inputs import describe, input_files, prefetch

LOG_NAME, SUMMARY_NAME, PAGE_NAME = "quillmar.log", "summary.json", "report.html"
REPORT_NAMES = (LOG_NAME, SUMMARY_NAME, PAGE_NAME)
SCHEMA_PATH = Path(__file__).with_name("summary.schema.json")

__all__ = ["write_reports", "summary_of", "input_files", "prefetch", "REPORT_NAMES", "SCHEMA_PATH"]


def summary_of(figures: dict, tables: dict) -> dict:
    """The summary.json data of a command.

    `figures`: "command" (the subcommand), "lines" (every line it prints), and
    optionally "timings" (step -> seconds), "inputs" (paths and genotype inputs, see
    reports.inputs.input_files), "outputs" (the other files of the output set),
    "counts" (further numbers), "argv" (default sys.argv).
    `tables`: any of "qc" (qc.QcResult), "parentage" (parentage.ParentageResult),
    "mendel" (mendel.MendelianSummary), "generations" (rows of yield and accuracy per
    generation), "quality" ({"chromosome", "position", "dr2"} per marker), "imputation"
    (the engine's summary)."""
    argv = list(figures.get("argv") or sys.argv)
    if argv and os.path.basename(argv[0]) in ("quillmar", "__main__.py"):
        argv[0] = "quillmar"
    inputs = describe(input_files(*figures.get("inputs", ())))
    for entry in inputs:
        entry["path"] = shown(entry["path"])
    summary = {
        "schema_version": 1,
        "command": figures["command"],
        "argv": [shown(a) for a in argv],
        "version": __version__,
        "python": platform.python_version(),
        "numpy": np.__version__,
        "cwd": shown(os.getcwd()),
        "written": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
        "inputs": inputs,
        "figures": figures_of(tables),
        "lines": [shown(line) for line in figures["lines"]],
        "timings": {shown(k): float(v) for k, v in (figures.get("timings") or {}).items()},
        "outputs": sorted({*(shown(os.path.basename(o)) for o in figures.get("outputs", ())), *REPORT_NAMES}),
    }
    if figures.get("counts"):
        summary["counts"] = plain(figures["counts"])
    return summary


def shown(text) -> str:
    """Text as the reports show it: a file name's bytes that are not UTF-8 (held as
    surrogates) as \\xNN, as the command line's error messages show them."""
    if isinstance(text, bytes):
        return text.decode("utf-8", errors="backslashreplace")
    text = os.fspath(text) if isinstance(text, os.PathLike) else str(text)
    return text.encode("utf-8", errors="surrogateescape").decode("utf-8", errors="backslashreplace")


def write_reports(staged, figures: dict, tables: dict) -> list[str]:
    """Writes quillmar.log, summary.json and report.html through `staged` (an OutputSet,
    anything whose path(name) gives the path to write a file of the set at, or the
    staging folder itself); returns their names. See summary_of for `figures` and `tables`."""
    from quillmarpython.reports import log, page
    from quillmarpython.reports.plots import plots_of

    summary = summary_of(figures, tables)

    def target(name: str) -> str:
        return staged.path(name) if hasattr(staged, "path") else os.path.join(staged, name)

    _write(target(LOG_NAME), log.render(summary))
    _write(target(SUMMARY_NAME), json.dumps(summary, indent=1, allow_nan=False) + "\n")
    _write(target(PAGE_NAME), page.render(summary, plots_of(tables)))
    return list(REPORT_NAMES)


def _write(path: str, text: str) -> None:
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)
