"""Options several subcommands share."""

from __future__ import annotations

import argparse


def add_quiet(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--quiet", action="store_true", help="no progress display on standard error")


def add_run_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--threshold", type=float, default=0.05,
                        help="largest share of an offspring's loci inconsistent with a parent that keeps "
                             "the link (default 0.05)")
    parser.add_argument("--window", type=int, default=100,
                        help="unused since the imputation engine (accepted for compatibility; default 100)")
    parser.add_argument("--min-copies", type=int, default=3,
                        help="unused since the imputation engine (accepted for compatibility; default 3)")
    parser.add_argument("--min-known", type=float, default=0.85,
                        help="unused since the imputation engine (accepted for compatibility; default 0.85)")
    parser.add_argument("--confident-only", action="store_true",
                        help="leave cells the engine could only guess missing in the outputs")
    parser.add_argument("--max-rounds", type=int, default=12,
                        help="most family rounds of the imputation engine (default 12)")


def run_config(args, pedigree: str, genotypes: str, out: str, true_genotypes=None, true_phase=None):
    from quillmarpython.pipeline import RunConfig

    from quillmarpython.pipeline.engine import read_chromosomes

    if args.window < 1 or args.min_copies < 1:
        raise ValueError("--window and --min-copies must be at least 1")
    if args.max_rounds < 1:
        raise ValueError("--max-rounds must be at least 1")
    map_path = getattr(args, "map", None)
    return RunConfig(pedigree, genotypes, out, threshold=args.threshold, window=args.window,
                     min_copies=args.min_copies, min_known=args.min_known, true_genotypes=true_genotypes,
                     true_phase=true_phase, progress=not args.quiet,
                     chromosomes=read_chromosomes(map_path) if map_path else None,
                     confident_only=args.confident_only, max_rounds=args.max_rounds)
