"""`quillmar parentage`: the pairwise parent test and parent discovery."""

from __future__ import annotations

import argparse
from pathlib import Path

from quillmarpython.cli.options import GENOTYPES_HELP, PEDIGREE_HELP, add_quiet


def add_parentage_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--min-informative", type=int, default=200,
                        help="informative loci (both called) a pair needs for a verdict (default 200)")
    parser.add_argument("--error-rate", type=float,
                        help="opposing-homozygote rate of a true pair (default: estimated from the recorded pairs)")
    parser.add_argument("--max-z", type=float, default=6.0,
                        help="score of a pair's opposing count above that of a true pair beyond which the "
                             "parent is excluded (default 6)")
    parser.add_argument("--candidates", help="file of candidate parents, one id per line, optionally with sex M/F")
    parser.add_argument("--threads", type=int, default=0, help="threads of the candidate search (default: all)")


def parentage_options(args):
    from quillmarpython.parentage import ParentageOptions, read_candidates

    if args.min_informative < 1:
        raise ValueError("--min-informative must be at least 1")
    if args.error_rate is not None and not 0 < args.error_rate < 1:
        raise ValueError("--error-rate must lie between 0 and 1")
    if not args.max_z > 0:
        raise ValueError("--max-z must be positive")
    if args.threads < 0:
        raise ValueError("--threads must not be negative")
    candidates = read_candidates(args.candidates) if args.candidates else None
    return ParentageOptions(min_informative=args.min_informative, error_rate=args.error_rate, max_z=args.max_z,
                            candidates=candidates, threads=args.threads)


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
