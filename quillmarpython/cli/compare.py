"""`quillmar compare`: yield and accuracy of genotypes and phase against true files."""

from __future__ import annotations


def command(args) -> int:
    from quillmarpython import herdbook
    from quillmarpython.pipeline import Truth, animals, genotype_accuracy, phase_accuracy, Accuracy

    if not (args.true_genotypes or args.true_phase):
        raise ValueError("give --true-genotypes, --true-phase or both")
    pedigree = herdbook.PyPedigree(args.pedigree)
    pedigree.addGenotypesFromFile(args.genotypes, initAll=True)
    if args.phase:
        # Phase lines are appended to the haplotypes; start from none so they land at 0 and 1.
        pedigree = herdbook.PyPedigree(args.pedigree)
        pedigree.addPhaseInfoFromFile(args.phase)
        single = [ind.getId() for ind in animals(pedigree) if len(ind.haplotypes) == 1]
        if single:
            raise ValueError(f"{args.phase}: {len(single)} animal(s) with one haplotype line, need two: "
                             + " ".join(single[:5]))
        pedigree.addGenotypesFromFile(args.genotypes, initAll=True)
    truth = Truth(args.pedigree, args.true_genotypes, args.true_phase)
    rows = []
    if truth.genotypes is not None:
        total = Accuracy()
        for ind in animals(pedigree):
            true = truth.genotypes.individuals.get(ind.getId())
            if true is not None and true.getGenotypeSize() and true.getGenotypeSize() == ind.getGenotypeSize():
                total.add(genotype_accuracy(ind, true))
        rows.append(("genotypes", total))
    if truth.phase is not None:
        if not args.phase:
            raise ValueError("--true-phase needs --phase")
        total = Accuracy()
        for ind in animals(pedigree):
            true = truth.phase.individuals.get(ind.getId())
            if true is not None and len(true.haplotypes) >= 2:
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
    p.add_argument("pedigree")
    p.add_argument("genotypes")
    p.add_argument("--phase", help="phase file to compare")
    p.add_argument("--true-genotypes")
    p.add_argument("--true-phase")
    p.set_defaults(func=command)
