"""`quillmar simulate`: a simulated herd with its true files."""

from __future__ import annotations


def command(args) -> int:
    from quillmarpython import simulate

    return simulate.run_from_args(args)


def add_parser(sub) -> None:
    from quillmarpython import simulate

    p = sub.add_parser("simulate", help="simulate a herd: pedigree, genotype and true files")
    simulate.add_arguments(p)
    p.set_defaults(func=command)
