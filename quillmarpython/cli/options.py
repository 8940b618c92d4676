"""Options several subcommands share."""

from __future__ import annotations

import argparse

PEDIGREE_HELP = "pedigree file: animal, sire, dam per line, 0 for an unknown parent"
GENOTYPES_HELP = "genotype file: animal, then one code (0, 1, 2, 9 missing) per marker"


def add_quiet(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--quiet", action="store_true", help="no progress display on standard error")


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


def add_qc_options(parser: argparse.ArgumentParser, marker_map: bool = True) -> None:
    """The QC thresholds, and with `marker_map` the --map option (run gets --map with its other inputs)."""
    if marker_map:
        parser.add_argument("--map", help="PLINK .map file naming the markers (default: column numbers)")
    parser.add_argument("--min-call-rate", type=float, default=0.90,
                        help="marker and animal call rate below which they fail (default 0.90)")
    parser.add_argument("--min-maf", type=float, default=0.01, help="minor-allele frequency below which a marker "
                                                                   "fails (default 0.01)")
    parser.add_argument("--max-mendel-rate", type=float, default=0.10,
                        help="share of trios with a Mendelian error above which a marker fails (default 0.10)")
    parser.add_argument("--min-hwe-p", type=float, default=1e-6,
                        help="Hardy-Weinberg p-value on the founders below which a marker fails (default 1e-6)")


def qc_thresholds(args):
    from quillmarpython.qc import QcThresholds

    for name in ("min_call_rate", "min_maf", "max_mendel_rate", "min_hwe_p"):
        if not 0 <= getattr(args, name) <= 1:
            raise ValueError(f"--{name.replace('_', '-')} must lie between 0 and 1")
    return QcThresholds(min_call_rate=args.min_call_rate, min_maf=args.min_maf,
                        max_marker_mendel=args.max_mendel_rate, min_hwe_p=args.min_hwe_p,
                        min_animal_call_rate=args.min_call_rate)


def add_run_options(parser: argparse.ArgumentParser) -> None:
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
