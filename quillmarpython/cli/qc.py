"""`quillmar qc`: marker and animal quality control tables."""

from __future__ import annotations

from pathlib import Path

from quillmarpython.cli.options import GENOTYPES_HELP, PEDIGREE_HELP, add_qc_options, add_quiet, qc_thresholds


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
