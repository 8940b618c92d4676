"""Options several subcommands share: the genotype inputs and filters every command
reads, --quiet, --log-level and --threads, and the options of the checks."""

from __future__ import annotations

import argparse
import logging
import os
import sys

PEDIGREE_HELP = "pedigree file: animal, sire, dam per line, 0 for an unknown parent"
GENOTYPES_HELP = ("genotype file: text (animal, then one code 0, 1, 2, 9 missing per marker; with --map for its "
                  "marker map), or a .bed/.bim/.fam, .ped, .vcf, .vcf.gz or .bcf file read as that format")
LOG_LEVELS = ("debug", "info", "warning", "error")
METHODS = ("engine", "steps")  # pipeline.METHODS, without importing the pipeline for --help


def add_quiet(parser: argparse.ArgumentParser) -> None:
    """--quiet, --log-level and --threads, which every command takes."""
    parser.add_argument("--quiet", action="store_true",
                        help="no progress display and no messages below warnings on standard error")
    parser.add_argument("--log-level", choices=LOG_LEVELS, type=str.lower,
                        help="messages on standard error from this level up: info names each step with its time, "
                             "debug adds the details (default warning)")
    parser.add_argument("--threads", type=int,
                        help=f"threads of the native work (default: all cores, {os.cpu_count()} here)")


class _StandardError(logging.StreamHandler):
    """Writes to whatever sys.stderr is when a message comes."""

    @property
    def stream(self):
        return sys.stderr

    @stream.setter
    def stream(self, value) -> None:
        pass


def common_settings(args) -> int:
    """Applies --quiet and --log-level to the package's log on standard error; returns
    the thread count of --threads (all cores by default). ValueError for a negative count."""
    level = args.log_level or ("error" if args.quiet else "warning")
    logger = logging.getLogger("quillmarpython")
    logger.setLevel(level.upper())
    if not any(isinstance(h, _StandardError) for h in logger.handlers):
        handler = _StandardError()
        handler.setFormatter(logging.Formatter("quillmar: %(levelname)s: %(message)s"))
        logger.addHandler(handler)
        logger.propagate = False
    if args.threads is not None and args.threads < 0:
        raise ValueError("--threads must not be negative")
    return args.threads or os.cpu_count() or 1


def add_genotype_inputs(parser: argparse.ArgumentParser, genotypes_help: str = GENOTYPES_HELP) -> None:
    """The pedigree and genotype inputs every command reads, and PLINK's filters."""
    parser.add_argument("pedigree", nargs="?",
                        help=PEDIGREE_HELP + " (or --pedigree; optional when a .fam has the parents)")
    parser.add_argument("genotypes", nargs="?", help=genotypes_help)
    group = parser.add_argument_group(
        "genotype inputs", "each repeatable: several inputs are chips merged by marker id, and QC counts each "
                           "figure on its own chip")
    group.add_argument("--pedigree", dest="pedigree_option", metavar="FILE",
                       help="pedigree file; wins over .fam parents, which are compared with it and differences "
                            "reported")
    group.add_argument("--bfile", action="append", default=[], metavar="PREFIX",
                       help="PLINK binary genotypes PREFIX.bed/.bim/.fam (a sharded run takes one and reads only "
                            "each shard's SNP rows)")
    group.add_argument("--file", dest="pedfile", action="append", default=[], metavar="PREFIX",
                       help="PLINK text genotypes PREFIX.ped/.map")
    group.add_argument("--vcf", action="append", default=[], metavar="FILE",
                       help="VCF or BCF genotypes, plain or bgzipped, GT field (a sharded run takes one, "
                            "bgzipped VCF or BCF with an index from `bcftools index`, and reads each chromosome "
                            "through it)")
    group.add_argument("--genotypes", dest="text_genotypes", action="append", default=[], metavar="FILE",
                       help="text genotype file (each needs a --map, unless it is the only genotype file)")
    group.add_argument("--map", dest="maps", action="append", default=[], metavar="FILE",
                       help="marker map of a text genotype file, in the order of the files (positional first): "
                            ".bim, PLINK .map, or text 'id chromosome position [A/G]'")
    filters = parser.add_argument_group("filters", "PLINK's filters, applied after the chips are merged")
    filters.add_argument("--keep", metavar="FILE", help="keep only the animals listed (FID IID or IID per line)")
    filters.add_argument("--remove", metavar="FILE", help="leave out the animals listed (FID IID or IID per line)")
    filters.add_argument("--extract", metavar="FILE", help="keep only the markers listed (one id per line)")
    filters.add_argument("--exclude", metavar="FILE", help="leave out the markers listed (one id per line)")
    filters.add_argument("--chr", dest="chromosomes", metavar="LIST",
                         help="keep only these chromosomes, e.g. 1-5,X")


def genotype_request(args):
    """(pedigree file or None, positional text genotype file or None, its map, the other
    inputs as GenotypeInputs, the Filters) of the options of add_genotype_inputs. The
    positional file is read by its name's format (text otherwise); text files pair in
    order with the --map files; a lone --genotypes file without --map is the positional one.
    Starts the checksums of the input files for the reports, in the background."""
    from quillmarpython.formats import GenotypeInput, bed_prefix
    from quillmarpython.genotype_sources import Filters, input_kind
    from quillmarpython.reports.inputs import input_files, prefetch

    if args.pedigree_option and args.pedigree:
        raise ValueError("give the pedigree either as the first argument or with --pedigree, not both")
    positional = args.genotypes
    texts_given = list(args.text_genotypes)
    if positional is None and len(texts_given) == 1 and not args.maps:
        positional, texts_given = texts_given[0], []
    others = []
    if positional is not None and input_kind(positional) != "text":
        kind = input_kind(positional)
        prefix = {"bed": bed_prefix, "ped": _ped_prefix}.get(kind, str)
        others.append(GenotypeInput(kind, prefix(positional)))
        positional = None
    texts = ([positional] if positional else []) + texts_given
    maps = args.maps
    if maps and len(maps) != len(texts):
        raise ValueError(f"{len(maps)} --map file(s) for {len(texts)} text genotype file(s): give one map per file")
    if texts_given and not maps:
        raise ValueError("--genotypes needs a --map per file")
    paired = list(zip(texts, maps)) if maps else [(t, None) for t in texts]
    positional_map = paired[0][1] if positional else None
    inputs = [GenotypeInput("text", t, m) for t, m in (paired[1:] if positional else paired)]
    inputs += others
    inputs += [GenotypeInput("bed", bed_prefix(p)) for p in args.bfile]
    inputs += [GenotypeInput("ped", _ped_prefix(p)) for p in args.pedfile]
    inputs += [GenotypeInput("vcf", p) for p in args.vcf]
    filters = Filters(args.keep, args.remove, args.extract, args.exclude, args.chromosomes)
    pedigree = args.pedigree_option or args.pedigree
    prefetch(input_files(pedigree, positional, positional_map, *inputs, *_filter_files(filters)))
    return pedigree, positional, positional_map, inputs, filters


def _filter_files(filters) -> list[str]:
    return [path for path in (filters.keep, filters.remove, filters.extract, filters.exclude) if path]


def report_inputs(config, *others) -> list:
    """The input files of a config (and `others`) as the reports list them."""
    from quillmarpython.pipeline.inputs import sources

    return [config.pedigree, *sources(config), *(_filter_files(config.filters) if config.filters else []), *others]


def _ped_prefix(path: str) -> str:
    return path[: -len(".ped")] if path.endswith((".ped", ".map")) else path


def input_config(args, out: str = ""):
    """A RunConfig holding only the inputs of `args` (add_genotype_inputs, add_quiet), for
    commands that read the inputs as `run` does."""
    from quillmarpython.pipeline import RunConfig

    pedigree, positional, positional_map, inputs, filters = genotype_request(args)
    threads = common_settings(args)
    if positional is None and not inputs:
        raise ValueError("no genotypes given: name a genotype file, --bfile, --file, --vcf or --genotypes")
    config = RunConfig(pedigree, positional, out, progress=not args.quiet, map=positional_map,
                       genotype_inputs=inputs, filters=filters or None, threads=threads)
    return config


def add_parentage_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--min-informative", type=int, default=200,
                        help="informative loci (both called) a pair needs for a verdict (default 200)")
    parser.add_argument("--error-rate", type=float,
                        help="opposing-homozygote rate of a true pair (default: estimated from the recorded pairs)")
    parser.add_argument("--max-z", type=float, default=6.0,
                        help="score of a pair's opposing count above that of a true pair beyond which the "
                             "parent is excluded (default 6)")
    parser.add_argument("--candidates", help="file of candidate parents, one id per line, optionally with sex M/F")


def parentage_options(args):
    from quillmarpython.parentage import ParentageOptions, read_candidates

    if args.min_informative < 1:
        raise ValueError("--min-informative must be at least 1")
    if args.error_rate is not None and not 0 < args.error_rate < 1:
        raise ValueError("--error-rate must lie between 0 and 1")
    if not args.max_z > 0:
        raise ValueError("--max-z must be positive")
    threads = common_settings(args)
    candidates = read_candidates(args.candidates) if args.candidates else None
    return ParentageOptions(min_informative=args.min_informative, error_rate=args.error_rate, max_z=args.max_z,
                            candidates=candidates, threads=threads)


def add_qc_options(parser: argparse.ArgumentParser) -> None:
    """The QC thresholds."""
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
    add_qc_options(parser)
    methods = parser.add_argument_group(
        "phasing and imputation", "the imputation engine (default) fills every cell: from relatives, from a "
                                  "library of the population's haplotypes, and by a haplotype-copying model of "
                                  "the population (best guesses), with a source per cell in sources.txt; the best "
                                  "guesses bring the accuracy of the whole output below that of the input calls, "
                                  "--confident-only leaves them out. --method steps runs the per-animal steps "
                                  "instead: phasing from relatives, a library of phased segments, relatives again")
    methods.add_argument("--method", choices=METHODS, default="engine",
                         help="engine (default) or steps")
    # Scripts written when the engine was optional pass --engine: it still means the engine.
    methods.add_argument("--engine", dest="method", action="store_const", const="engine", help=argparse.SUPPRESS)
    methods.add_argument("--confident-only", action="store_true",
                         help="leave cells the engine could only guess missing in the outputs")
    methods.add_argument("--max-rounds", type=int,
                         help="most family rounds of the engine (default 4; more rounds barely change the "
                              "result)")
    methods.add_argument("--window", type=int, default=100,
                         help="--method steps: loci per haplotype-library segment (default 100)")
    methods.add_argument("--min-copies", type=int, default=3,
                         help="--method steps: copies a phased segment needs to enter the library (default 3)")
    methods.add_argument("--min-known", type=float, default=0.85,
                         help="--method steps: share of known alleles a haplotype needs before the library "
                              "fills it (default 0.85)")


def run_config(args, pedigree: str, genotypes: str, out: str, true_genotypes=None, true_phase=None):
    from quillmarpython.pipeline import RunConfig

    if args.window < 1 or args.min_copies < 1:
        raise ValueError("--window and --min-copies must be at least 1")
    engine_only = [name for name, given in (("--confident-only", args.confident_only),
                                            ("--max-rounds", args.max_rounds is not None)) if given]
    if args.method == "steps" and engine_only:
        verb = "apply" if len(engine_only) > 1 else "applies"
        raise ValueError(f"{' and '.join(engine_only)} {verb} to the imputation engine, not to --method steps")
    if args.max_rounds is not None and args.max_rounds < 1:
        raise ValueError("--max-rounds must be at least 1")
    config = RunConfig(pedigree, genotypes, out, parentage=parentage_options(args), fix_parents=args.fix_parents,
                       qc=qc_thresholds(args), drop_bad_markers=args.drop_bad_markers, window=args.window,
                       min_copies=args.min_copies, min_known=args.min_known, true_genotypes=true_genotypes,
                       true_phase=true_phase, progress=not args.quiet, method=args.method,
                       confident_only=args.confident_only, threads=common_settings(args))
    if args.max_rounds is not None:
        config.max_rounds = args.max_rounds
    return config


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
    if config.filters:
        raise ValueError("--keep, --remove, --extract, --exclude and --chr need the unsplit run (leave out "
                         "--shards/--workers/--scheduler)")
    source = shard_source(config)
    if source.kind == "ped":
        raise ValueError(f"{source.path}: a sharded run reads a text file with --map, a --bfile or an indexed "
                         "--vcf, not PLINK .ped")
    config.chromosomes = source_chromosomes(source)
    config.workers = args.workers
    config.scheduler = args.scheduler
    config.worker_memory = args.worker_memory
    config.max_shard_markers = args.max_shard_markers
    config.shard_overlap = args.shard_overlap
    return config


def load_inputs(config, progress):
    """The pedigree with its genotypes attached, read as `run` reads them (pipeline.inputs)."""
    from quillmarpython.pipeline.inputs import load

    with progress.step("read pedigree and genotypes"):
        return load(config, progress)


def print_notes(loaded) -> None:
    for note in loaded.notes:
        print(note)


def input_names(config) -> str:
    """The genotype inputs of a config, as an error message names them."""
    from quillmarpython.pipeline.inputs import sources

    return ", ".join(source.path for source in sources(config))
