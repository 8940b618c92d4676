"""`quillmar check`: a report of pedigree problems."""

from __future__ import annotations

from quillmarpython.cli.options import add_genotype_inputs, add_quiet, common_settings, genotype_request


def _genotyped(inputs, filters, threads) -> dict[str, bool]:
    """Sample id -> has a called locus, of genotypes in any format."""
    from quillmarpython.genotype_sources import read_genotypes

    data = read_genotypes(inputs, filters, threads)
    called = (data.genotypes.matrix() != 9).any(axis=1)
    return dict(zip(data.genotypes.ids, called.tolist()))


def command(args) -> int:
    from quillmarpython.formats import GenotypeInput
    from quillmarpython.genotype_sources import check_kind
    from quillmarpython.pedigree_check import check_pedigree

    threads = common_settings(args)
    pedigree, positional, positional_map, inputs, filters = genotype_request(args)
    if pedigree is None:
        raise ValueError("no pedigree given: name the pedigree file first or with --pedigree")
    if positional is not None and positional_map is None and not inputs and not filters:
        # A lone text file without a map: its lines are checked one by one.
        check_kind(GenotypeInput("text", positional))
        report = check_pedigree(pedigree, positional)
    elif positional is not None or inputs:
        if positional is not None:
            inputs.insert(0, GenotypeInput("text", positional, positional_map))
        report = check_pedigree(pedigree, genotyped=_genotyped(inputs, filters, threads))
    elif filters:
        raise ValueError("--keep, --remove, --extract, --exclude and --chr filter genotypes: give some")
    else:
        report = check_pedigree(pedigree)
    print(report.format(first=args.first))
    return 1 if report.errors else 0


def add_parser(sub) -> None:
    p = sub.add_parser("check", help="report pedigree problems (and genotype ids with genotypes)",
                       description="Lists every problem of a pedigree (and of a genotype file's lines) instead of "
                                   "stopping at the first. Exits with status 1 when it finds an error, a problem "
                                   "that makes `quillmar run` refuse the input (malformed lines, repeated ids, "
                                   "ancestry loops, repeated or ragged genotype lines, empty files), else 0; "
                                   "notes such as parents named but not listed do not count. A text genotype file "
                                   "without a map has its lines checked; genotypes in other formats (or with a map) "
                                   "are read as every command reads them and their samples checked against the "
                                   "pedigree.")
    add_genotype_inputs(p, genotypes_help="genotypes whose samples to check against the pedigree: a text genotype "
                                          "file (or --genotypes), or a .bed, .ped, .vcf, .vcf.gz or .bcf file")
    p.add_argument("--first", type=int, default=5, help="identifiers shown per finding (default 5)")
    add_quiet(p)
    p.set_defaults(func=command)
