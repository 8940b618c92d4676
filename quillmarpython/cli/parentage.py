"""`quillmar parentage`: the pairwise parent test and parent discovery."""

from __future__ import annotations

from pathlib import Path

from quillmarpython.cli.options import (add_genotype_inputs, add_parentage_options, add_quiet, input_config,
                                        input_names, load_inputs, parentage_options, report_inputs)


def command(args) -> int:
    from quillmarpython.parentage import check_parentage
    from quillmarpython.pipeline.outputs import OutputSet
    from quillmarpython.pipeline.parentage import genotyped_ids, write_parentage_table
    from quillmarpython.progress import Progress
    from quillmarpython.qc import quality_control
    from quillmarpython.reports import write_reports

    options = parentage_options(args)
    config = input_config(args, args.out)
    progress = Progress(config.progress)
    loaded = load_inputs(config, progress)
    try:
        pedigree = loaded.pedigree
        genotyped = genotyped_ids(quality_control(pedigree))
        if not genotyped:
            raise ValueError(f"{input_names(config)}: no animal of the pedigree has a called genotype")
        with progress.step("parentage test and discovery"):
            result = check_parentage(pedigree, genotyped, options)
    finally:
        loaded.close()
    if not result.rate.pairs and not any(row.found or row.sire.informative or row.dam.informative
                                         for row in result.offspring):
        raise ValueError(f"{input_names(config)}: no genotyped animal has a genotyped parent or a parent to "
                         "search for")
    out = Path(args.out)
    lines = [*loaded.notes, *result.summary().splitlines(), f"table: {out / 'parentage.tsv'}",
             f"report: {out / 'report.html'}"]
    with progress.step("write outputs"), OutputSet(out) as staged:
        write_parentage_table(staged.path("parentage.tsv"), result)
        write_reports(staged, {"command": "parentage", "lines": lines, "timings": progress.timings,
                               "outputs": ["parentage.tsv"], "inputs": report_inputs(config, args.candidates)},
                      {"parentage": result})
    print("\n".join(lines))
    return 0


def add_parser(sub) -> None:
    p = sub.add_parser("parentage", help="pairwise parent test and sire/dam discovery")
    add_genotype_inputs(p)
    p.add_argument("--out", required=True, help="folder for parentage.tsv and the reports (quillmar.log, summary.json, "
                                                "report.html)")
    add_parentage_options(p)
    add_quiet(p)
    p.set_defaults(func=command)
