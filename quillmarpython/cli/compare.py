"""`quillmar compare`: yield and accuracy of genotypes and phase against true files."""

from __future__ import annotations

from quillmarpython.cli.options import add_genotype_inputs, add_quiet, input_config, load_inputs, print_notes


def command(args) -> int:
    from quillmarpython.pipeline import Accuracy, Truth, animals, genotype_accuracy, phase_accuracy
    from quillmarpython.pipeline.validation import load_pedigree, read_phase
    from quillmarpython.progress import Progress

    if not (args.true_genotypes or args.true_phase):
        raise ValueError("give --true-genotypes, --true-phase or both")
    if args.true_phase and not args.phase:
        raise ValueError("--true-phase needs --phase")
    config = input_config(args)
    progress = Progress(config.progress)
    loaded = load_inputs(config, progress)
    try:
        truth = Truth(args.true_genotypes, args.true_phase)
        rows = []
        if truth.genotypes is not None:
            total = Accuracy()
            for ind in animals(loaded.pedigree):
                true = truth.genotypes.get(ind.getId())
                if true is not None and len(true) and len(true) == ind.getGenotypeSize():
                    total.add(genotype_accuracy(ind, true))
            rows.append(("genotypes", total))
        if truth.phase is not None:
            # A pedigree of its own: phase lines append haplotypes, which the genotypes'
            # all-missing ones would push out of place.
            phased = load_pedigree(loaded.pedigree_path)
            read_phase(phased, args.phase)
            total = Accuracy()
            for ind in animals(phased):
                true = truth.phase.get(ind.getId())
                if true is None:
                    continue
                if len(ind.haplotypes) == 2:
                    total.add(phase_accuracy(ind, true))
                else:  # not in the phase file: every allele missing
                    total.add(Accuracy(len(true[0]) + len(true[1]), 0, 0))
            rows.append(("phase", total))
    finally:
        loaded.close()
    print_notes(loaded)
    print(f"{'':10} {'loci':>12} {'yield':>8} {'accuracy':>9}")
    for name, acc in rows:
        yield_ = "-" if acc.yield_ is None else f"{acc.yield_:.4f}"
        accuracy = "-" if acc.accuracy is None else f"{acc.accuracy:.4f}"
        print(f"{name:10} {acc.loci:>12} {yield_:>8} {accuracy:>9}")
    return 0


def add_parser(sub) -> None:
    p = sub.add_parser("compare", help="yield and accuracy of genotypes and phase against true files")
    add_genotype_inputs(p, genotypes_help="genotypes to compare: a text genotype file (animal, then one code per "
                                          "marker), or a .bed, .ped, .vcf, .vcf.gz or .bcf file")
    p.add_argument("--phase", help="phase file to compare (two lines per animal, the sire's haplotype first)")
    p.add_argument("--true-genotypes", help="true genotype file")
    p.add_argument("--true-phase", help="true phase file (two lines per animal); needs --phase")
    add_quiet(p)
    p.set_defaults(func=command)
