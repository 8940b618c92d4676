"""`quillmar check`: a report of pedigree problems."""

from __future__ import annotations

from quillmarpython.cli.options import PEDIGREE_HELP


def command(args) -> int:
    from quillmarpython.pedigree_check import check_pedigree

    report = check_pedigree(args.pedigree, args.genotypes)
    print(report.format(first=args.first))
    return 1 if report.errors else 0


def add_parser(sub) -> None:
    p = sub.add_parser("check", help="report pedigree problems (and genotype file ids with --genotypes)",
                       description="Lists every problem of a pedigree (and of a genotype file's lines) instead of "
                                   "stopping at the first. Exits with status 1 when it finds an error, a problem "
                                   "that makes `quillmar run` refuse the input (malformed lines, repeated ids, "
                                   "ancestry loops, repeated or ragged genotype lines, empty files), else 0; "
                                   "notes such as parents named but not listed do not count.")
    p.add_argument("pedigree", help=PEDIGREE_HELP)
    p.add_argument("--genotypes", help="genotype file whose ids and lines to check against the pedigree")
    p.add_argument("--first", type=int, default=5, help="identifiers shown per finding (default 5)")
    p.set_defaults(func=command)
