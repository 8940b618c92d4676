"""`quillmar run`: the whole job on one pedigree."""

from __future__ import annotations

import sys

from quillmarpython.cli.options import (add_genotype_inputs, add_quiet, add_run_options, add_shard_options,
                                        genotype_request, run_config, shard_config)


def warn(message: str) -> None:
    print(f"warning: {message}", file=sys.stderr)


def command(args) -> int:
    from quillmarpython.pipeline import run

    pedigree, genotypes, positional_map, inputs, filters = genotype_request(args)
    config = run_config(args, pedigree, genotypes, args.out, args.true_genotypes, args.true_phase)
    config.map = positional_map
    config.genotype_inputs = inputs
    config.filters = filters or None
    config.out_formats = tuple(f.strip() for f in args.out_format.split(",") if f.strip())
    config.on_warning = warn
    report = run(shard_config(args, config))
    print(report.format())
    return 0


def add_parser(sub) -> None:
    p = sub.add_parser("run", help="Mendelian check, phasing and imputation, outputs and accuracy",
                       description="Reads the pedigree and the genotypes, tests every recorded parent, checks "
                                   "Mendelian consistency, phases and imputes with the imputation engine (or "
                                   "the per-animal steps of --method steps) and writes phase.txt, "
                                   "imputed_genotypes.txt, sources.txt (the engine's source of every call), "
                                   "mendel.txt, parentage.tsv, qc_markers.tsv, qc_animals.tsv and "
                                   "checked_pedigree.txt into --out (and the --out-format files), all replaced "
                                   "together or not at all. Exits with status 1 and a one-line message on bad "
                                   "input.")
    add_genotype_inputs(p)
    p.add_argument("--out", required=True, help="folder for phase.txt, imputed_genotypes.txt, sources.txt, "
                                                "mendel.txt, parentage.tsv, qc_markers.tsv, qc_animals.tsv and "
                                                "checked_pedigree.txt")
    p.add_argument("--out-format", default="text", metavar="LIST",
                   help="comma-separated output formats: text, vcf (imputed.vcf.gz with its .csi index), "
                        "bcf (imputed.bcf with its .csi index), bed (imputed.bed/.bim/.fam); default text")
    p.add_argument("--true-genotypes", help="true genotype file: report yield and accuracy")
    p.add_argument("--true-phase", help="true phase file (two lines per animal): report phase yield and accuracy")
    add_run_options(p)
    add_shard_options(p)
    add_quiet(p)
    p.set_defaults(func=command)
