"""`quillmar mendel`: the Mendelian check and correction alone."""

from __future__ import annotations

import os

from quillmarpython.cli.options import add_genotype_inputs, add_quiet, input_config, load_inputs, print_notes
from quillmarpython.cli.run import warn


def command(args) -> int:
    from quillmarpython.pipeline.outputs import OutputSet
    from quillmarpython.pipeline.validation import header_warning
    from quillmarpython.progress import Progress

    config = input_config(args)
    progress = Progress(config.progress)
    loaded = load_inputs(config, progress)
    try:
        pedigree = loaded.pedigree
        warning = header_warning(pedigree, config.pedigree) if config.pedigree else None
        if warning:
            warn(warning)
        with progress.step("Mendelian check"):
            summary = pedigree.findMendelianInconsistencies(args.threshold)
        if args.corrected:
            folder, name = os.path.split(args.corrected)
            with OutputSet(folder or ".", create=False) as outputs:
                pedigree.writeOutGenotypes(outputs.path(name), unknownParent=False)
    finally:
        loaded.close()
    print_notes(loaded)
    print(summary.format(detail=args.detail))
    if args.corrected:
        print(f"corrected genotypes written to {args.corrected}")
    return 0


def add_parser(sub) -> None:
    p = sub.add_parser("mendel", help="Mendelian check and correction only")
    add_genotype_inputs(p)
    p.add_argument("--threshold", type=float, default=0.05,
                   help="largest share of an offspring's loci inconsistent with a parent that keeps the link "
                        "(default 0.05)")
    p.add_argument("--detail", action="store_true", help="list every offspring with an inconsistency")
    p.add_argument("--corrected", help="write the corrected genotypes to this file")
    add_quiet(p)
    p.set_defaults(func=command)
