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
    engine = parser.add_argument_group(
        "imputation engine", "fills every cell: from relatives, from a library of the population's haplotypes, "
                             "and by a haplotype-copying model of the population (best guesses), with a source "
                             "per cell in sources.txt; the best guesses bring the accuracy of the whole output "
                             "below that of the input calls, --confident-only leaves them out")
    engine.add_argument("--engine", action="store_true",
                        help="phase and impute with the imputation engine instead of the per-animal steps")
    engine.add_argument("--confident-only", action="store_true",
                        help="with --engine: leave cells the engine could only guess missing in the outputs")
    engine.add_argument("--max-rounds", type=int, default=4,
                        help="with --engine: most family rounds (default 4; more rounds barely change the result)")


def run_config(args, pedigree: str, genotypes: str, out: str, true_genotypes=None, true_phase=None):
    from quillmarpython.cli.parentage import parentage_options
    from quillmarpython.cli.qc import qc_thresholds
    from quillmarpython.pipeline import RunConfig

    if args.window < 1 or args.min_copies < 1:
        raise ValueError("--window and --min-copies must be at least 1")
    if args.max_rounds < 1:
        raise ValueError("--max-rounds must be at least 1")
    return RunConfig(pedigree, genotypes, out, parentage=parentage_options(args), fix_parents=args.fix_parents,
                     qc=qc_thresholds(args), drop_bad_markers=args.drop_bad_markers,
                     window=args.window,
                     min_copies=args.min_copies, min_known=args.min_known, true_genotypes=true_genotypes,
                     true_phase=true_phase, progress=not args.quiet, engine=args.engine,
                     confident_only=args.confident_only, max_rounds=args.max_rounds)


def add_shard_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group(
        "shards", "split the run by chromosome and run the parts in parallel, each reading only its markers "
                  "of one genotype input: a text file with its --map (in map order), a --bfile (chromosomes "
                  "from the .bim) or an indexed --vcf (bgzipped VCF with .tbi/.csi, or BCF with .csi: "
                  "`bcftools index FILE`); the parentage test, --fix-parents and the QC sum their counts over "
                  "the shards and give the tables of the unsplit run (no chip merging; a --pedigree file is "
                  "needed)")
    group.add_argument("--shards", action="store_true",
                       help="split the run by chromosome and run the shards in this process")
    group.add_argument("--workers", type=int, help="run the shards on a local Dask cluster of this many "
                                                   "worker processes (one thread each)")
    group.add_argument("--scheduler", help="run the shards on the existing Dask cluster whose scheduler "
                                           "listens at this address (e.g. tcp://head:8786)")
    group.add_argument("--worker-memory", help="memory limit of each local worker, e.g. 2GB (default: Dask's)")
    group.add_argument("--max-shard-markers", type=int,
                       help="split longer chromosomes into segments of this many markers (text or .bed input)")
    group.add_argument("--shard-overlap", type=int, default=0,
                       help="markers shared by consecutive segments, to stitch their phase (default 0)")


def shard_config(args, config):
    """`config` with the shard options of `args`: a sharded run reads one genotype input
    (a text file with its map, a .bed, an indexed VCF/BCF), whose chromosomes make the shards."""
    from quillmarpython.pipeline.shard_inputs import shard_source, source_chromosomes

    if args.workers is not None and args.workers < 1:
        raise ValueError("--workers must be at least 1")
    if args.max_shard_markers is not None and args.max_shard_markers < 1:
        raise ValueError("--max-shard-markers must be at least 1")
    sharded = args.shards or args.workers is not None or args.scheduler is not None
    if not sharded:
        return config
    source = shard_source(config)
    config.chromosomes = source_chromosomes(source)
    config.workers = args.workers
    config.scheduler = args.scheduler
    config.worker_memory = args.worker_memory
    config.max_shard_markers = args.max_shard_markers
    config.shard_overlap = args.shard_overlap
    return config
