"""Options several subcommands share."""

from __future__ import annotations

import argparse


def add_quiet(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--quiet", action="store_true", help="no progress display on standard error")


def add_run_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--threshold", type=float, default=0.05,
                        help="largest share of an offspring's loci inconsistent with a parent that keeps "
                             "the link (default 0.05)")
    parser.add_argument("--window", type=int, default=100, help="loci per haplotype-library segment (default 100)")
    parser.add_argument("--min-copies", type=int, default=3,
                        help="copies a phased segment needs to enter the library (default 3)")
    parser.add_argument("--min-known", type=float, default=0.85,
                        help="share of known alleles a haplotype needs before the library fills it (default 0.85)")


def run_config(args, pedigree: str, genotypes: str, out: str, true_genotypes=None, true_phase=None):
    from quillmarpython.pipeline import RunConfig

    if args.window < 1 or args.min_copies < 1:
        raise ValueError("--window and --min-copies must be at least 1")
    return RunConfig(pedigree, genotypes, out, threshold=args.threshold, window=args.window,
                     min_copies=args.min_copies, min_known=args.min_known, true_genotypes=true_genotypes,
                     true_phase=true_phase, progress=not args.quiet)


def add_shard_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("shards", "split the run by chromosome and run the parts in parallel")
    group.add_argument("--map", help="PLINK .map file of the genotype columns (chromosome, id, cM, bp): "
                                     "one shard per chromosome")
    group.add_argument("--workers", type=int, help="run the shards on a local Dask cluster of this many "
                                                   "worker processes (one thread each)")
    group.add_argument("--scheduler", help="run the shards on the existing Dask cluster whose scheduler "
                                           "listens at this address (e.g. tcp://head:8786)")
    group.add_argument("--worker-memory", help="memory limit of each local worker, e.g. 2GB (default: Dask's)")
    group.add_argument("--max-shard-markers", type=int,
                       help="split longer chromosomes into segments of this many markers")
    group.add_argument("--shard-overlap", type=int, default=0,
                       help="markers shared by consecutive segments, to stitch their phase (default 0)")


def shard_config(args, config):
    """`config` with the shard options of `args`."""
    from quillmarpython.pipeline.shards import read_map_chromosomes

    if args.workers is not None and args.workers < 1:
        raise ValueError("--workers must be at least 1")
    if args.max_shard_markers is not None and args.max_shard_markers < 1:
        raise ValueError("--max-shard-markers must be at least 1")
    config.chromosomes = read_map_chromosomes(args.map) if args.map else None
    config.workers = args.workers
    config.scheduler = args.scheduler
    config.worker_memory = args.worker_memory
    config.max_shard_markers = args.max_shard_markers
    config.shard_overlap = args.shard_overlap
    return config
