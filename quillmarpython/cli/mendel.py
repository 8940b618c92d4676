"""`quillmar mendel`: the Mendelian check and correction alone."""

from __future__ import annotations

from quillmarpython.cli.options import GENOTYPES_HELP, PEDIGREE_HELP

import os

from quillmarpython.cli.run import warn


def command(args) -> int:
    from quillmarpython.pipeline.outputs import OutputSet
    from quillmarpython.pipeline.validation import header_warning, load_pedigree, read_genotypes

    pedigree = load_pedigree(args.pedigree)
    read_genotypes(pedigree, args.genotypes)
    warning = header_warning(pedigree, args.pedigree)
    if warning:
        warn(warning)
    summary = pedigree.findMendelianInconsistencies(args.threshold)
    if args.corrected:
        folder, name = os.path.split(args.corrected)
        with OutputSet(folder or ".", create=False) as outputs:
            pedigree.writeOutGenotypes(outputs.path(name), unknownParent=False)
    print(summary.format(detail=args.detail))
    if args.corrected:
        print(f"corrected genotypes written to {args.corrected}")
    return 0


def add_parser(sub) -> None:
    p = sub.add_parser("mendel", help="Mendelian check and correction only")
    p.add_argument("pedigree", help=PEDIGREE_HELP)
    p.add_argument("genotypes", help=GENOTYPES_HELP)
    p.add_argument("--threshold", type=float, default=0.05,
                   help="largest share of an offspring's loci inconsistent with a parent that keeps the link "
                        "(default 0.05)")
    p.add_argument("--detail", action="store_true", help="list every offspring with an inconsistency")
    p.add_argument("--corrected", help="write the corrected genotypes to this file")
    p.set_defaults(func=command)
