"""`quillmar run`: the whole job on one pedigree."""

from __future__ import annotations

import sys

from quillmarpython.cli.options import (GENOTYPES_HELP, PEDIGREE_HELP, add_quiet, add_run_options, add_shard_options,
                                        run_config, shard_config)


def warn(message: str) -> None:
    print(f"warning: {message}", file=sys.stderr)


def _genotype_inputs(args) -> tuple[str | None, list]:
    """The map of the positional genotype file and the other sources, each text file paired
    in order with a --map (the positional file takes the first). A positional genotype file
    named .bed/.bim/.fam or .vcf/.vcf.gz/.bcf is read as that format."""
    from quillmarpython.formats import GenotypeInput, kind_of

    if args.genotypes and kind_of(args.genotypes) != "text":
        (args.bfile if kind_of(args.genotypes) == "bed" else args.vcf).insert(0, args.genotypes)
        args.genotypes = None
    texts = ([args.genotypes] if args.genotypes else []) + args.text_genotypes
    maps = args.maps
    if maps and len(maps) != len(texts):
        raise ValueError(f"{len(maps)} --map file(s) for {len(texts)} text genotype file(s): give one map per file")
    if args.text_genotypes and not maps:
        raise ValueError("--genotypes needs a --map per file")
    paired = list(zip(texts, maps)) if maps else [(t, None) for t in texts]
    positional_map = paired[0][1] if args.genotypes else None
    inputs = [GenotypeInput("text", t, m) for t, m in (paired[1:] if args.genotypes else paired)]
    inputs += [GenotypeInput("bed", p) for p in args.bfile]
    inputs += [GenotypeInput("vcf", p) for p in args.vcf]
    return positional_map, inputs


def command(args) -> int:
    from quillmarpython.pipeline import run

    if args.pedigree_option and args.pedigree:
        raise ValueError("give the pedigree either as the first argument or with --pedigree, not both")
    positional_map, inputs = _genotype_inputs(args)
    config = run_config(args, args.pedigree_option or args.pedigree, args.genotypes, args.out, args.true_genotypes,
                        args.true_phase)
    config.map = positional_map
    config.genotype_inputs = inputs
    config.out_formats = tuple(f.strip() for f in args.out_format.split(",") if f.strip())
    config.on_warning = warn
    report = run(shard_config(args, config))
    print(report.format())
    return 0


def add_parser(sub) -> None:
    p = sub.add_parser("run", help="Mendelian check, phasing and imputation, outputs and accuracy",
                       description="Reads the pedigree and the genotypes, tests every recorded parent, checks "
                                   "Mendelian consistency, phases and imputes in generation order and writes "
                                   "phase.txt, imputed_genotypes.txt, mendel.txt, parentage.tsv, qc_markers.tsv, "
                                   "qc_animals.tsv and checked_pedigree.txt into --out (and the --out-format "
                                   "files), all replaced together or not at all. Exits with status 1 and a "
                                   "one-line message on bad input.")
    p.add_argument("pedigree", nargs="?", help=PEDIGREE_HELP + " (or --pedigree; optional when a .fam has the parents)")
    p.add_argument("genotypes", nargs="?", help=GENOTYPES_HELP + " (with --map for its marker map)")
    p.add_argument("--out", required=True, help="folder for phase.txt, imputed_genotypes.txt, mendel.txt, "
                                                "parentage.tsv, qc_markers.tsv, qc_animals.tsv and "
                                                "checked_pedigree.txt")
    p.add_argument("--pedigree", dest="pedigree_option", metavar="FILE",
                   help="pedigree file; wins over .fam parents, which are compared with it and differences reported")
    p.add_argument("--bfile", action="append", default=[], metavar="PREFIX",
                   help="PLINK binary genotypes PREFIX.bed/.bim/.fam (repeatable: chips are merged by marker id; "
                        "a sharded run takes one and reads only each shard's SNP rows)")
    p.add_argument("--vcf", action="append", default=[], metavar="FILE",
                   help="VCF or BCF genotypes, plain or bgzipped, GT field (repeatable; a sharded run takes one, "
                        "bgzipped VCF or BCF with an index from `bcftools index`, and reads each chromosome "
                        "through it)")
    p.add_argument("--genotypes", dest="text_genotypes", action="append", default=[], metavar="FILE",
                   help="text genotype file (repeatable; each needs a --map)")
    p.add_argument("--map", dest="maps", action="append", default=[], metavar="FILE",
                   help="marker map of a text genotype file, in the order of the files (positional first): "
                        ".bim, PLINK .map, or text 'id chromosome position [A/G]'")
    p.add_argument("--out-format", default="text", metavar="LIST",
                   help="comma-separated output formats: text, vcf (imputed.vcf.gz), bed (imputed.bed/.bim/.fam); "
                        "default text")
    p.add_argument("--true-genotypes", help="true genotype file: report yield and accuracy")
    p.add_argument("--true-phase", help="true phase file (two lines per animal): report phase yield and accuracy")
    add_run_options(p)
    add_shard_options(p)
    add_quiet(p)
    p.set_defaults(func=command)
