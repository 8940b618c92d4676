"""`quillmar demo`: simulate a small herd and run the whole job on it."""

from __future__ import annotations

import tempfile
import time
from pathlib import Path

from quillmarpython.cli.options import add_quiet, add_run_options, run_config


def command(args) -> int:
    from quillmarpython.pipeline import run
    from quillmarpython.simulate import SimulationConfig, simulate

    with tempfile.TemporaryDirectory(prefix="quillmar-demo-") as scratch:
        folder = Path(args.keep) if args.keep else Path(scratch)
        started = time.perf_counter()
        config = SimulationConfig(n_animals=args.n_animals, n_markers=args.n_markers, seed=args.seed)
        data = simulate(config, folder / "data", progress=True if not args.quiet else None)
        print(f"simulated {data.n_animals} animals ({data.n_genotyped} genotyped), {data.n_markers} markers, "
              f"{len(data.wrong_sires)} wrong sires, in {time.perf_counter() - started:.1f} s")
        config = run_config(args, str(data.pedigree_path), str(data.genotype_path), str(folder / "out"),
                            str(data.true_genotype_path), str(data.true_phase_path))
        config.map = str(data.map_path)  # the engine imputes each chromosome on its own
        report = run(config)
        print(report.format())
        if not args.keep:
            print("(pass --keep DIR to keep the simulated data and outputs)")
    return 0


def add_parser(sub) -> None:
    p = sub.add_parser("demo", help="simulate a small herd and run the whole job on it")
    p.add_argument("--n-animals", type=int, default=1000, help="animals to simulate (default 1000)")
    p.add_argument("--n-markers", type=int, default=2000, help="markers to simulate (default 2000)")
    p.add_argument("--seed", type=int, default=1, help="seed of the simulation (default 1)")
    p.add_argument("--keep", help="folder to keep the simulated data and outputs in")
    add_run_options(p)
    add_quiet(p)
    p.set_defaults(func=command)
