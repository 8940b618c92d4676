"""`quillmar convert`: genotypes from one format to another (PLINK binary, VCF/BCF, text with a map)."""

from __future__ import annotations

from quillmarpython.cli.options import add_quiet, common_settings


def command(args) -> int:
    import os

    from quillmarpython.formats import GenotypeInput, kind_of, output_kind, write_set

    common_settings(args)
    kind = args.source_format or kind_of(args.input)
    if kind == "text" and not os.path.exists(args.input):
        raise FileNotFoundError(f"no such file: {args.input} (nor {args.input}.bed)")
    source = GenotypeInput(kind, args.input, args.map)
    genotypes = source.read()
    genotypes.sortByMap()
    target = args.target_format or output_kind(args.output)
    written = write_set(genotypes, args.output, target)
    skipped = f", {genotypes.multiallelicSkipped} multi-allelic site(s) skipped" if genotypes.multiallelicSkipped else ""
    print(f"{len(genotypes)} samples, {len(genotypes.map)} markers{skipped}: {', '.join(written)}")
    return 0


def add_parser(sub) -> None:
    p = sub.add_parser("convert", help="convert genotypes between PLINK binary, VCF/BCF and text")
    p.add_argument("input", help="PREFIX or PREFIX.bed (PLINK), a .vcf/.vcf.gz/.bcf file, or a text genotype file")
    p.add_argument("output", help="PREFIX.bed (PLINK), a .vcf, .vcf.gz or .bcf file (bgzipped VCF and BCF "
                                  "with a .csi index beside them), or a text genotype file (its map goes "
                                  "beside it as NAME.map.txt); the format is named by the extension alone")
    p.add_argument("--map", help="marker map of a text input (.bim, PLINK .map, or 'id chromosome position [A/G]')")
    p.add_argument("--from", dest="source_format", choices=("bed", "vcf", "text"), help="input format (default: by name)")
    p.add_argument("--to", "--out-format", dest="target_format", choices=("bed", "vcf", "bcf", "text"),
                   help="output format (default: by the output's extension; a name without a known "
                        "extension is text)")
    add_quiet(p)
    p.set_defaults(func=command)
