"""quillmar.log: what a command did, for people to keep beside its results (as PLINK
and Beagle keep a .log): the command line, the version, the inputs with sizes and
checksums, every figure printed, and the time of each step."""

from __future__ import annotations

import shlex


def render(summary: dict) -> str:
    """The log of a summary (the summary.json data)."""
    lines = [f"quillmar {summary['version']} (Python {summary['python']}, numpy {summary['numpy']})",
             f"command: {shlex.join(summary['argv'])}",
             f"working directory: {summary['cwd']}",
             f"written: {summary['written']}",
             "", "inputs:"]
    for entry in summary["inputs"]:
        size = "-" if entry["bytes"] is None else f"{entry['bytes']} bytes"
        lines.append(f"  {entry['path']}  {size}  sha256 {entry['sha256'] or '-'}")
    lines += ["", "figures:"]
    lines += [f"  {line}" if line else "" for line in summary["lines"]]
    lines += ["", "timings:"]
    lines += [f"  {step}: {seconds:.2f} s" for step, seconds in summary["timings"].items()]
    return "\n".join(lines) + "\n"
