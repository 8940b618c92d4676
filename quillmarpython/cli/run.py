"""`quillmar run`: the whole job on one pedigree."""

from __future__ import annotations

from quillmarpython.cli.options import add_quiet, add_run_options, run_config


def command(args) -> int:
    from quillmarpython.pipeline import run

    report = run(run_config(args, args.pedigree, args.genotypes, args.out, args.true_genotypes, args.true_phase))
    print(report.format())
    return 0


def add_parser(sub) -> None:
    p = sub.add_parser("run", help="Mendelian check, phasing and imputation, outputs and accuracy")
    p.add_argument("pedigree")
    p.add_argument("genotypes")
    p.add_argument("--out", required=True, help="folder for phase.txt, imputed_genotypes.txt, sources.txt and mendel.txt")
    p.add_argument("--true-genotypes", help="true genotype file: report yield and accuracy")
    p.add_argument("--true-phase", help="true phase file: report phase yield and accuracy")
    p.add_argument("--map", help="PLINK .map of the genotype columns (chromosome per marker; default: one chromosome)")
    add_run_options(p)
    add_quiet(p)
    p.set_defaults(func=command)
