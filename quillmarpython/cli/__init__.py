"""Command-line tool: `quillmar <subcommand>` or `python -m quillmarpython <subcommand>`.

Each subcommand lives in a module of this package with `add_parser(sub)`, which
registers its options and sets `func` to the function that runs it.
"""

from __future__ import annotations

import argparse
import os
import sys

# The numeric work runs on the core's own threads. OpenBLAS threads would only add their
# buffers, and OpenBLAS ends the process when it cannot get them, before any message of ours.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from quillmarpython import __version__  # noqa: E402
from quillmarpython.cli import check, compare, convert, demo, mendel, parentage, qc, run, simulate  # noqa: E402

SUBCOMMANDS = (run, check, simulate, mendel, compare, demo, parentage, qc, convert)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="quillmar", description=(
        "Pedigree-based phasing, imputation and Mendelian checks for animal-breeding genotypes."))
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    sub = parser.add_subparsers(dest="command", required=True)
    for module in SUBCOMMANDS:
        module.add_parser(sub)
    return parser


def main(argv: list[str] | None = None) -> int:
    """Runs one subcommand. Every failure ends in one line on standard error and no
    traceback: status 1 for bad input, a failed write or memory running out, 130
    for Ctrl-C. Outputs are written as a set (pipeline.outputs.OutputSet), so a run
    stopped before its set is complete leaves the earlier outputs as they were."""
    command = "quillmar"
    args = None
    try:
        args = build_parser().parse_args(argv)
        command = f"quillmar {args.command}"
        return args.func(args)
    except KeyboardInterrupt:
        _abandon_outputs()
        print(f"{command}: interrupted", file=sys.stderr)
        return 130
    except MemoryError:
        _abandon_outputs()
        print(f"{command}: error: {out_of_memory(args)}", file=sys.stderr)
        return 1
    except BrokenPipeError:
        # The reader of standard output went away (`quillmar ... | head`): not an error of ours.
        sys.stderr.close()
        return 1
    except Exception as error:  # noqa: BLE001 - the command line never shows a traceback
        _abandon_outputs()
        print(f"{command}: error: {_one_line(error)}", file=sys.stderr)
        return 1


OUTPUT_ARGUMENTS = {"out", "output", "out_dir"}


def out_of_memory(args: argparse.Namespace | None) -> str:
    """What to say when memory ran out: the largest input, since that is the one to split
    or to move to a larger machine, and how to go on."""
    advice = ("split the run with --shards (by chromosome) and --max-shard-markers N (into segments of N markers), "
              "or give it more memory"
              if args is not None and hasattr(args, "shards") else "give it more memory")
    inputs = _input_files(args)
    if not inputs:
        return f"out of memory; {advice}"
    size, path = max((os.path.getsize(path), path) for path in inputs)
    return f"out of memory with {_shown_path(path)} ({size / 1e6:,.1f} MB, the largest input); {advice}"


def _input_files(args: argparse.Namespace | None) -> list[str]:
    """The files the command's arguments name (PLINK prefixes by their .bed)."""
    found = []
    for name, value in vars(args or argparse.Namespace()).items():
        if name in OUTPUT_ARGUMENTS:
            continue
        for item in value if isinstance(value, list) else [value]:
            if not isinstance(item, str):
                continue
            for path in (item, f"{item}.bed", f"{item}.ped"):
                if os.path.isfile(path):
                    found.append(path)
                    break
    return found


def _abandon_outputs() -> None:
    from quillmarpython.pipeline.outputs import abandon_open_sets

    try:
        abandon_open_sets()
    except KeyboardInterrupt:  # a second Ctrl-C: the next run clears what is left
        pass


def _shown_path(name) -> str:
    """A file name as the user typed it: bytes that are not UTF-8 as \\xNN."""
    raw = name if isinstance(name, bytes) else os.fsencode(str(name))
    return raw.decode("utf-8", errors="backslashreplace")


def _one_line(error: BaseException) -> str:
    notes = getattr(error, "__notes__", None)
    if notes:  # the note names the file and line; the codec's own text does not
        message = f"{'; '.join(notes)} ({error})"
    elif isinstance(error, OSError) and error.filename is not None and error.strerror:
        names = [error.filename] + ([error.filename2] if error.filename2 is not None else [])
        message = f"{' -> '.join(map(_shown_path, names))}: {error.strerror}"
    elif isinstance(error, KeyError) and error.args:
        message = str(error.args[0])
    elif isinstance(error, (OSError, ValueError, RuntimeError, ImportError, ZeroDivisionError, TypeError)):
        message = str(error)
    else:
        message = f"{type(error).__name__}: {error}"
    return " ".join(message.split()) if "\n" in message else message


if __name__ == "__main__":
    sys.exit(main())
