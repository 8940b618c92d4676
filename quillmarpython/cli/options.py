"""Options several subcommands share."""

from __future__ import annotations

import argparse

PEDIGREE_HELP = "pedigree file: animal, sire, dam per line, 0 for an unknown parent"
GENOTYPES_HELP = "genotype file: animal, then one code (0, 1, 2, 9 missing) per marker"


def add_quiet(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--quiet", action="store_true", help="no progress display on standard error")


def add_run_options(parser: argparse.ArgumentParser) -> None:
    from quillmarpython.cli.parentage import add_parentage_options
    from quillmarpython.cli.qc import add_qc_options

    parser.add_argument("--fix-parents", action="store_true",
                        help="replace an excluded parent by a discovered one that passes the trio check")
    parser.add_argument("--drop-bad-markers", action="store_true",
                        help="set the markers failing QC missing before the Mendelian correction and phasing")
    add_parentage_options(parser)
    add_qc_options(parser, marker_map=False)
    parser.add_argument("--window", type=int, default=100, help="loci per haplotype-library segment (default 100)")
    parser.add_argument("--min-copies", type=int, default=3,
                        help="copies a phased segment needs to enter the library (default 3)")
    parser.add_argument("--min-known", type=float, default=0.85,
                        help="share of known alleles a haplotype needs before the library fills it (default 0.85)")


def run_config(args, pedigree: str, genotypes: str, out: str, true_genotypes=None, true_phase=None):
    from quillmarpython.cli.parentage import parentage_options
    from quillmarpython.cli.qc import qc_thresholds
    from quillmarpython.pipeline import RunConfig

    if args.window < 1 or args.min_copies < 1:
        raise ValueError("--window and --min-copies must be at least 1")
    return RunConfig(pedigree, genotypes, out, parentage=parentage_options(args), fix_parents=args.fix_parents,
                     qc=qc_thresholds(args), drop_bad_markers=args.drop_bad_markers,
                     window=args.window,
                     min_copies=args.min_copies, min_known=args.min_known, true_genotypes=true_genotypes,
                     true_phase=true_phase, progress=not args.quiet)
