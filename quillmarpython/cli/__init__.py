"""Command-line tool: `quillmar <subcommand>` or `python -m quillmarpython <subcommand>`.

Each subcommand lives in a module of this package with `add_parser(sub)`, which
registers its options and sets `func` to the function that runs it.
"""

from __future__ import annotations

import argparse
import sys

from quillmarpython import __version__
from quillmarpython.cli import check, compare, demo, mendel, run, simulate
from quillmarpython.cli import convert

SUBCOMMANDS = (run, check, simulate, mendel, compare, demo, convert)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="quillmar", description=(
        "Pedigree-based phasing, imputation and Mendelian checks for animal-breeding genotypes."))
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    sub = parser.add_subparsers(dest="command", required=True)
    for module in SUBCOMMANDS:
        module.add_parser(sub)
    return parser


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        return args.func(args)
    except (OSError, ValueError, KeyError, TypeError, RuntimeError, ZeroDivisionError, ImportError) as error:
        message = error.args[0] if isinstance(error, KeyError) and error.args else error
        print(f"quillmar {args.command}: error: {message}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
