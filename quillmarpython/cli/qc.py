"""`quillmar qc`: marker and animal quality control tables."""

from __future__ import annotations

from pathlib import Path

from quillmarpython.cli.options import (add_genotype_inputs, add_qc_options, add_quiet, input_config, input_names,
                                        load_inputs, print_notes, qc_thresholds)


def command(args) -> int:
    from quillmarpython.pipeline.outputs import OutputSet
    from quillmarpython.pipeline.parentage import write_animal_table, write_marker_table
    from quillmarpython.progress import Progress
    from quillmarpython.qc import quality_control

    thresholds = qc_thresholds(args)
    config = input_config(args, args.out)
    progress = Progress(config.progress)
    loaded = load_inputs(config, progress)
    try:
        marker_ids = None if loaded.markers is None else list(loaded.markers.ids)
        with progress.step("quality control"):
            qc = quality_control(loaded.pedigree, thresholds, marker_ids, chips=loaded.chips)
    finally:
        loaded.close()
    if qc.genotyped == 0:
        raise ValueError(f"{input_names(config)}: no animal of the pedigree has a called genotype")
    out = Path(args.out)
    with OutputSet(out) as staged:
        write_marker_table(staged.path("qc_markers.tsv"), qc)
        write_animal_table(staged.path("qc_animals.tsv"), qc)
    print_notes(loaded)
    print(qc.summary())
    print(f"tables: {out / 'qc_markers.tsv'}, {out / 'qc_animals.tsv'}")
    return 0


def add_parser(sub) -> None:
    p = sub.add_parser("qc", help="per-marker and per-animal quality control")
    add_genotype_inputs(p)
    p.add_argument("--out", required=True, help="folder for qc_markers.tsv and qc_animals.tsv")
    add_qc_options(p)
    add_quiet(p)
    p.set_defaults(func=command)
