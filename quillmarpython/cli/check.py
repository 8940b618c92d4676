"""`quillmar check`: a report of pedigree problems."""

from __future__ import annotations


def command(args) -> int:
    from quillmarpython.pedigree_check import check_pedigree

    report = check_pedigree(args.pedigree, args.genotypes)
    print(report.format(first=args.first))
    return 0


def add_parser(sub) -> None:
    p = sub.add_parser("check", help="report pedigree problems (and genotype file ids with --genotypes)")
    p.add_argument("pedigree")
    p.add_argument("--genotypes", help="genotype file whose ids to check against the pedigree")
    p.add_argument("--first", type=int, default=5, help="identifiers shown per finding (default 5)")
    p.set_defaults(func=command)
