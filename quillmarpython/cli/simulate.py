"""`quillmar simulate`: a simulated herd with its true files."""

from __future__ import annotations

import argparse
import sys
from dataclasses import MISSING, fields

from quillmarpython.cli.options import add_quiet, common_settings
from quillmarpython.simulate import SimulationConfig, simulate


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """Adds the simulation options (one per SimulationConfig field) to `parser`."""
    parser.add_argument("out_dir", help="directory the five files are written to")
    for option in fields(SimulationConfig):
        default = option.default if option.default is not MISSING else None
        kind = option.metadata.get("type") or type(default)
        shown = "automatic" if default is None else default
        parser.add_argument(f"--{option.name.replace('_', '-')}", dest=option.name, type=kind,
                            default=default, help=f"{option.metadata['help']} ({shown})")
    parser.add_argument("--progress", action="store_true",
                        help="show progress bars on standard error")
    parser.add_argument("--format", default="text",
                        help="comma-separated: text (always written), bed (genotypes.bed/.bim/.fam), vcf "
                             "(genotypes.vcf.gz); with low-density animals also the two chips hd.* and ld.* in each "
                             "kind (text: hd.txt with its map hd.map.txt, ld.txt, ld.map.txt)")


def command(args: argparse.Namespace) -> int:
    """Runs a simulation from parsed arguments; returns a process exit status."""
    try:
        settings = {f.name: getattr(args, f.name) for f in fields(SimulationConfig)}
        config = SimulationConfig(**settings)
        kinds = [k.strip() for k in getattr(args, "format", "text").split(",") if k.strip()]
        wrong = [k for k in kinds if k not in ("text", "bed", "vcf")]
        if wrong:
            raise ValueError(f"unknown --format {', '.join(wrong)}: choose from text, bed, vcf")
        result = simulate(config, args.out_dir, progress=args.progress)
        from quillmarpython.simulate_formats import write_formats

        write_formats(result, kinds)
    except (ValueError, ImportError, OSError, RuntimeError) as error:
        print(f"quillmar simulate: error: {error}", file=sys.stderr)
        return 1
    print(f"{result.n_animals} animals ({result.n_genotyped} genotyped, "
          f"{len(result.wrong_sires)} with a wrong sire) born over {result.n_years} years, "
          f"{result.n_markers} markers, written to {result.pedigree_path.parent}")
    return 0


def add_parser(sub) -> None:
    p = sub.add_parser("simulate", help="simulate a herd: pedigree, genotype and true files")
    add_arguments(p)
    add_quiet(p)
    p.set_defaults(func=_settings_then(command))


def _settings_then(run):
    def with_settings(args: argparse.Namespace) -> int:
        common_settings(args)
        if args.quiet:
            args.progress = False
        return run(args)

    return with_settings
