"""`quillmar qc`: marker and animal quality control tables."""

from __future__ import annotations

from pathlib import Path

from quillmarpython.cli.options import (add_genotype_inputs, add_qc_options, add_quiet, input_config, input_names,
                                        load_inputs, qc_thresholds, report_inputs)


def command(args) -> int:
    from quillmarpython.pipeline.outputs import OutputSet
    from quillmarpython.pipeline.parentage import write_animal_table, write_marker_table
    from quillmarpython.progress import Progress
    from quillmarpython.qc import quality_control
    from quillmarpython.reports import write_reports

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
    names = ("qc_markers.tsv", "qc_animals.tsv")
    lines = [*loaded.notes, qc.summary(), f"tables: {', '.join(str(out / name) for name in names)}",
             f"report: {out / 'report.html'}"]
    with progress.step("write outputs"), OutputSet(out) as staged:
        write_marker_table(staged.path(names[0]), qc)
        write_animal_table(staged.path(names[1]), qc)
        write_reports(staged, {"command": "qc", "lines": lines, "timings": progress.timings, "outputs": names,
                               "inputs": report_inputs(config)}, {"qc": qc})
    print("\n".join(lines))
    return 0


def add_parser(sub) -> None:
    p = sub.add_parser("qc", help="per-marker and per-animal quality control")
    add_genotype_inputs(p)
    p.add_argument("--out", required=True, help="folder for qc_markers.tsv, qc_animals.tsv and the reports "
                                                "(quillmar.log, summary.json, report.html)")
    add_qc_options(p)
    add_quiet(p)
    p.set_defaults(func=command)
