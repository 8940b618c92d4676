"""`quillmar parentage`: the pairwise parent test and parent discovery."""

from __future__ import annotations

from pathlib import Path

from quillmarpython.cli.options import (GENOTYPES_HELP, PEDIGREE_HELP, add_parentage_options, add_quiet,
                                        parentage_options)


def command(args) -> int:
    from quillmarpython.parentage import check_parentage
    from quillmarpython.pipeline.outputs import OutputSet
    from quillmarpython.pipeline.parentage import genotyped_ids, load, write_parentage_table
    from quillmarpython.progress import Progress
    from quillmarpython.qc import quality_control

    options = parentage_options(args)
    progress = Progress(not args.quiet)
    with progress.step("read pedigree and genotypes"):
        pedigree = load(args.pedigree, args.genotypes)
    genotyped = genotyped_ids(quality_control(pedigree))
    if not genotyped:
        raise ValueError(f"{args.genotypes}: no animal of the pedigree has a called genotype")
    with progress.step("parentage test and discovery"):
        result = check_parentage(pedigree, genotyped, options)
    if not result.rate.pairs and not any(row.found or row.sire.informative or row.dam.informative
                                         for row in result.offspring):
        raise ValueError(f"{args.genotypes}: no genotyped animal has a genotyped parent or a parent to search for")
    out = Path(args.out)
    with OutputSet(out) as staged:
        write_parentage_table(staged.path("parentage.tsv"), result)
    print(result.summary())
    print(f"table: {out / 'parentage.tsv'}")
    return 0


def add_parser(sub) -> None:
    p = sub.add_parser("parentage", help="pairwise parent test and sire/dam discovery")
    p.add_argument("pedigree", help=PEDIGREE_HELP)
    p.add_argument("genotypes", help=GENOTYPES_HELP)
    p.add_argument("--out", required=True, help="folder for parentage.tsv")
    add_parentage_options(p)
    add_quiet(p)
    p.set_defaults(func=command)
