"""`quillmar mendel`: the Mendelian check and correction alone."""

from __future__ import annotations


def command(args) -> int:
    from quillmarpython import herdbook

    pedigree = herdbook.PyPedigree(args.pedigree)
    pedigree.addGenotypesFromFile(args.genotypes, initAll=True)
    summary = pedigree.findMendelianInconsistencies(args.threshold)
    print(summary.format(detail=args.detail))
    if args.corrected:
        pedigree.writeOutGenotypes(args.corrected)
        print(f"corrected genotypes written to {args.corrected}")
    return 0


def add_parser(sub) -> None:
    p = sub.add_parser("mendel", help="Mendelian check and correction only")
    p.add_argument("pedigree")
    p.add_argument("genotypes")
    p.add_argument("--threshold", type=float, default=0.05)
    p.add_argument("--detail", action="store_true", help="list every offspring with an inconsistency")
    p.add_argument("--corrected", help="write the corrected genotypes to this file")
    p.set_defaults(func=command)
