"""`quillmar compare`: yield and accuracy of genotypes and phase against true files."""

from __future__ import annotations

from quillmarpython.cli.options import PEDIGREE_HELP


def command(args) -> int:
    from quillmarpython.pipeline import Accuracy, Truth, animals, genotype_accuracy, phase_accuracy
    from quillmarpython.pipeline.validation import load_pedigree, read_genotypes, read_phase

    if not (args.true_genotypes or args.true_phase):
        raise ValueError("give --true-genotypes, --true-phase or both")
    if args.true_phase and not args.phase:
        raise ValueError("--true-phase needs --phase")
    pedigree = load_pedigree(args.pedigree)
    if args.phase:
        # Phase lines are appended to the haplotypes: read them before the genotypes
        # give every other animal its two all-missing ones, so they land at 0 and 1.
        read_phase(pedigree, args.phase)
    read_genotypes(pedigree, args.genotypes)
    truth = Truth(args.true_genotypes, args.true_phase)
    rows = []
    if truth.genotypes is not None:
        total = Accuracy()
        for ind in animals(pedigree):
            true = truth.genotypes.get(ind.getId())
            if true is not None and len(true) and len(true) == ind.getGenotypeSize():
                total.add(genotype_accuracy(ind, true))
        rows.append(("genotypes", total))
    if truth.phase is not None:
        total = Accuracy()
        for ind in animals(pedigree):
            true = truth.phase.get(ind.getId())
            if true is not None:
                total.add(phase_accuracy(ind, true))
        rows.append(("phase", total))
    print(f"{'':10} {'loci':>12} {'yield':>8} {'accuracy':>9}")
    for name, acc in rows:
        yield_ = "-" if acc.yield_ is None else f"{acc.yield_:.4f}"
        accuracy = "-" if acc.accuracy is None else f"{acc.accuracy:.4f}"
        print(f"{name:10} {acc.loci:>12} {yield_:>8} {accuracy:>9}")
    return 0


def add_parser(sub) -> None:
    p = sub.add_parser("compare", help="yield and accuracy of genotypes and phase against true files")
    p.add_argument("pedigree", help=PEDIGREE_HELP)
    p.add_argument("genotypes", help="genotype file to compare (animal, then one code per marker)")
    p.add_argument("--phase", help="phase file to compare (two lines per animal, the sire's haplotype first)")
    p.add_argument("--true-genotypes", help="true genotype file")
    p.add_argument("--true-phase", help="true phase file (two lines per animal); needs --phase")
    p.set_defaults(func=command)
