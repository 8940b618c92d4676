"""Command-line tool: `quillmar <subcommand>` or `python -m quillmarpython <subcommand>`."""

from __future__ import annotations

import argparse
import sys
import tempfile
import time
from pathlib import Path

from quillmarpython import __version__


def _add_quiet(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--quiet", action="store_true", help="no progress display on standard error")


def _add_run_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--threshold", type=float, default=0.05,
                        help="largest share of an offspring's loci inconsistent with a parent that keeps "
                             "the link (default 0.05)")
    parser.add_argument("--window", type=int, default=100, help="loci per haplotype-library segment (default 100)")
    parser.add_argument("--min-copies", type=int, default=3,
                        help="copies a phased segment needs to enter the library (default 3)")
    parser.add_argument("--min-known", type=float, default=0.85,
                        help="share of known alleles a haplotype needs before the library fills it (default 0.85)")


def _run_config(args, pedigree: str, genotypes: str, out: str, true_genotypes=None, true_phase=None):
    from quillmarpython.pipeline import RunConfig

    if args.window < 1 or args.min_copies < 1:
        raise ValueError("--window and --min-copies must be at least 1")
    return RunConfig(pedigree, genotypes, out, threshold=args.threshold, window=args.window,
                     min_copies=args.min_copies, min_known=args.min_known, true_genotypes=true_genotypes, true_phase=true_phase,
                     progress=not args.quiet)


def cmd_run(args) -> int:
    from quillmarpython.pipeline import run

    report = run(_run_config(args, args.pedigree, args.genotypes, args.out, args.true_genotypes, args.true_phase))
    print(report.format())
    return 0


def cmd_check(args) -> int:
    from quillmarpython.pedigree_check import check_pedigree

    report = check_pedigree(args.pedigree, args.genotypes)
    print(report.format(first=args.first))
    return 0


def cmd_simulate(args) -> int:
    from quillmarpython import simulate

    return simulate.run_from_args(args)


def cmd_mendel(args) -> int:
    from quillmarpython import herdbook

    pedigree = herdbook.PyPedigree(args.pedigree)
    pedigree.addGenotypesFromFile(args.genotypes, initAll=True)
    summary = pedigree.findMendelianInconsistencies(args.threshold)
    print(summary.format(detail=args.detail))
    if args.corrected:
        pedigree.writeOutGenotypes(args.corrected)
        print(f"corrected genotypes written to {args.corrected}")
    return 0


def cmd_compare(args) -> int:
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


def cmd_demo(args) -> int:
    from quillmarpython.pipeline import run
    from quillmarpython.simulate import SimulationConfig, simulate

    with tempfile.TemporaryDirectory(prefix="quillmar-demo-") as scratch:
        folder = Path(args.keep) if args.keep else Path(scratch)
        started = time.perf_counter()
        config = SimulationConfig(n_animals=args.n_animals, n_markers=args.n_markers, seed=args.seed)
        data = simulate(config, folder / "data", progress=True if not args.quiet else None)
        print(f"simulated {data.n_animals} animals ({data.n_genotyped} genotyped), {data.n_markers} markers, "
              f"{len(data.wrong_sires)} wrong sires, in {time.perf_counter() - started:.1f} s")
        report = run(_run_config(args, str(data.pedigree_path), str(data.genotype_path), str(folder / "out"),
                                 str(data.true_genotype_path), str(data.true_phase_path)))
        print(report.format())
        if not args.keep:
            print("(pass --keep DIR to keep the simulated data and outputs)")
    return 0


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="quillmar", description=(
        "Pedigree-based phasing, imputation and Mendelian checks for animal-breeding genotypes."))
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    sub = parser.add_subparsers(dest="command", required=True)

    p = sub.add_parser("run", help="Mendelian check, phasing and imputation, outputs and accuracy")
    p.add_argument("pedigree")
    p.add_argument("genotypes")
    p.add_argument("--out", required=True, help="folder for phase.txt, imputed_genotypes.txt and mendel.txt")
    p.add_argument("--true-genotypes", help="true genotype file: report yield and accuracy")
    p.add_argument("--true-phase", help="true phase file: report phase yield and accuracy")
    _add_run_options(p)
    _add_quiet(p)
    p.set_defaults(func=cmd_run)

    p = sub.add_parser("check", help="report pedigree problems (and genotype file ids with --genotypes)")
    p.add_argument("pedigree")
    p.add_argument("--genotypes", help="genotype file whose ids to check against the pedigree")
    p.add_argument("--first", type=int, default=5, help="identifiers shown per finding (default 5)")
    p.set_defaults(func=cmd_check)

    p = sub.add_parser("simulate", help="simulate a herd: pedigree, genotype and true files")
    from quillmarpython import simulate

    simulate.add_arguments(p)
    p.set_defaults(func=cmd_simulate)

    p = sub.add_parser("mendel", help="Mendelian check and correction only")
    p.add_argument("pedigree")
    p.add_argument("genotypes")
    p.add_argument("--threshold", type=float, default=0.05)
    p.add_argument("--detail", action="store_true", help="list every offspring with an inconsistency")
    p.add_argument("--corrected", help="write the corrected genotypes to this file")
    p.set_defaults(func=cmd_mendel)

    p = sub.add_parser("compare", help="yield and accuracy of genotypes and phase against true files")
    p.add_argument("pedigree")
    p.add_argument("genotypes")
    p.add_argument("--phase", help="phase file to compare")
    p.add_argument("--true-genotypes")
    p.add_argument("--true-phase")
    p.set_defaults(func=cmd_compare)

    p = sub.add_parser("demo", help="simulate a small herd and run the whole job on it")
    p.add_argument("--n-animals", type=int, default=1000)
    p.add_argument("--n-markers", type=int, default=2000)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--keep", help="folder to keep the simulated data and outputs in")
    _add_run_options(p)
    _add_quiet(p)
    p.set_defaults(func=cmd_demo)
    return parser


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        return args.func(args)
    except (OSError, ValueError, KeyError, TypeError, RuntimeError, ZeroDivisionError, ImportError) as error:
        message = error.args[0] if isinstance(error, KeyError) and error.args else error
        print(f"quillmar {args.command}: error: {message}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
