"""`quillmar run`: the whole job on one pedigree."""

from __future__ import annotations

import sys

from quillmarpython.cli.options import GENOTYPES_HELP, PEDIGREE_HELP, add_quiet, add_run_options, run_config


def warn(message: str) -> None:
    print(f"warning: {message}", file=sys.stderr)


def command(args) -> int:
    from quillmarpython.pipeline import run

    config = run_config(args, args.pedigree, args.genotypes, args.out, args.true_genotypes, args.true_phase)
    config.on_warning = warn
    report = run(config)
    print(report.format())
    return 0


def add_parser(sub) -> None:
    p = sub.add_parser("run", help="Mendelian check, phasing and imputation, outputs and accuracy",
                       description="Reads the pedigree and the genotypes, tests every recorded parent, checks "
                                   "Mendelian consistency, phases and imputes in generation order and writes "
                                   "phase.txt, imputed_genotypes.txt, mendel.txt, parentage.tsv, qc_markers.tsv, "
                                   "qc_animals.tsv and checked_pedigree.txt into --out, all replaced together or "
                                   "not at all. Exits with status 1 and a one-line message on bad input.")
    p.add_argument("pedigree", help=PEDIGREE_HELP)
    p.add_argument("genotypes", help=GENOTYPES_HELP)
    p.add_argument("--out", required=True, help="folder for phase.txt, imputed_genotypes.txt, mendel.txt, "
                                                "parentage.tsv, qc_markers.tsv, qc_animals.tsv and "
                                                "checked_pedigree.txt")
    p.add_argument("--true-genotypes", help="true genotype file: report yield and accuracy")
    p.add_argument("--true-phase", help="true phase file (two lines per animal): report phase yield and accuracy")
    add_run_options(p)
    add_quiet(p)
    p.set_defaults(func=command)
