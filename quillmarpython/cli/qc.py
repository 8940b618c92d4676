"""`quillmar qc`: marker and animal quality control tables."""

from __future__ import annotations

import argparse
from pathlib import Path

from quillmarpython.cli.options import GENOTYPES_HELP, PEDIGREE_HELP, add_quiet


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


def command(args) -> int:
    from quillmarpython.pipeline.outputs import OutputSet
    from quillmarpython.pipeline.parentage import load, write_animal_table, write_marker_table
    from quillmarpython.progress import Progress
    from quillmarpython.qc import quality_control

    thresholds = qc_thresholds(args)
    progress = Progress(not args.quiet)
    with progress.step("read pedigree and genotypes"):
        pedigree = load(args.pedigree, args.genotypes)
    qc = quality_control(pedigree, thresholds, map_path=args.map)
    if qc.genotyped == 0:
        raise ValueError(f"{args.genotypes}: no animal of the pedigree has a called genotype")
    out = Path(args.out)
    with OutputSet(out) as staged:
        write_marker_table(staged.path("qc_markers.tsv"), qc)
        write_animal_table(staged.path("qc_animals.tsv"), qc)
    print(qc.summary())
    print(f"tables: {out / 'qc_markers.tsv'}, {out / 'qc_animals.tsv'}")
    return 0


def add_parser(sub) -> None:
    p = sub.add_parser("qc", help="per-marker and per-animal quality control")
    p.add_argument("pedigree", help=PEDIGREE_HELP)
    p.add_argument("genotypes", help=GENOTYPES_HELP)
    p.add_argument("--out", required=True, help="folder for qc_markers.tsv and qc_animals.tsv")
    add_qc_options(p)
    add_quiet(p)
    p.set_defaults(func=command)
