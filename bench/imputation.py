"""Imputation benchmark: our whole command against Beagle 5.4 and SHAPEIT4 on two herd shapes.

    python bench/imputation.py                      # the full run (about an hour on 2 cores)
    python bench/imputation.py --animals 600 --markers 1500 --results /tmp/imputation.json   # a check

Herds (made once into bench/data or $QUILLMAR_BENCH_DATA, bench/harness.py):
  simulate  `quillmar simulate` with its default rates, 40% of the genotyped animals on its
            low-density panel (a tenth of the markers);
  dairy     bench/dairy.py: AI bulls with 20-650 calves, cows with few, overlapping generations,
            missing and wrong parents, ungenotyped old animals, two chips, shuffled files.
Contenders, at equal threads (--threads, 2), each a whole command timed by /usr/bin/time -v:
  ours      --ours (default "quillmar run", the imputation engine) on the pedigree, the text
            genotypes and the map, writing text and VCF;
  beagle    one joint run on the genotyped animals' unphased VCF with the genetic map;
  shapeit4  one run per chromosome on the same VCF and map (times summed);
  baseline  with --baseline CMD, another build of ours (for "no worse than the engine before";
            a build from before the engine was the default needs "quillmar run --engine").
One numpy scorer (bench/imputation_score.py) judges every output against the truth. The raw
figures go to --results (bench/imputation.json); `python bench/report.py` renders the section
and the targets in RESULTS.md from them. --reuse-peers keeps the peers' outputs of an
earlier run on the same herd (they take most of the time).
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path

import numpy as np

import harness
import report_engine
from imputation_score import Truth, score
from imputation_tools import PEERS, available, ours_outputs, peer_haplotypes, read_map, run_ours, run_peer


def herd_figures(truth: Truth) -> dict:
    return {"animals": len(truth.ids), "genotyped": int(truth.genotyped.sum()),
            "low_density": int(truth.low_density.sum()), "markers": int(truth.genotypes.shape[1]),
            "chromosomes": int(len(np.unique(truth.chromosome))),
            "wrong_input_cells": int(((truth.observed != 9) & (truth.observed != truth.genotypes)).sum())}


def measure_shape(shape: str, args, ours: harness.Ours) -> dict:
    data = harness.herd(shape, args.animals, args.markers, args.chromosomes, seed=args.seed)
    work = Path(args.work) / f"{shape}_{args.animals}x{args.markers}x{args.chromosomes}_s{args.seed}"
    work.mkdir(parents=True, exist_ok=True)
    truth = Truth(data)
    markers = read_map(data / "markers.map")["id"]
    result = {"herd": herd_figures(truth), "data": str(data), "contenders": {}}
    contenders = [("ours", ours)] + ([("baseline", harness.Ours(args.baseline))] if args.baseline else [])
    for name, command in contenders:
        print(f"  [{shape}] {name}: {' '.join(command.command)}", flush=True)
        where = work / name
        run = run_ours(command, data, where, args.threads)
        ids, haplotypes, probabilities = ours_outputs(where, markers)
        result["contenders"][name] = {**run, "probabilities": probabilities is not None,
                                      **score(truth, ids, haplotypes, probabilities)}
    for peer in args.peers:
        if not available(peer):
            print(f"  [{shape}] {peer} is not installed: skipped", flush=True)
            continue
        print(f"  [{shape}] {peer}", flush=True)
        run = run_peer(peer, data, work, args.threads, args.reuse_peers)
        result["contenders"][peer] = {**run, **score(truth, *peer_haplotypes(work, run, markers))}
    return result


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--shapes", default=",".join(harness.SHAPES))
    parser.add_argument("--animals", type=int, default=3000)
    parser.add_argument("--markers", type=int, default=10000)
    parser.add_argument("--chromosomes", type=int, default=5)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--ours", default=harness.OURS, help=f"our command before its files ({harness.OURS})")
    parser.add_argument("--baseline", help="another build's command, measured and scored the same way")
    parser.add_argument("--peers", default=",".join(PEERS), help="comma-separated, from beagle,shapeit4 ('' for none)")
    parser.add_argument("--reuse-peers", action="store_true", help="reuse the peers' outputs of an earlier run")
    parser.add_argument("--work", default=str(harness.DATA_DIR / "imputation"))
    parser.add_argument("--results", type=Path, default=harness.BENCH_DIR / "imputation.json")
    args = parser.parse_args()
    args.peers = [p for p in args.peers.split(",") if p]
    wrong = [p for p in args.peers if p not in PEERS] + [s for s in args.shapes.split(",") if s not in harness.SHAPES]
    if wrong:
        parser.error(f"unknown peers or shapes: {', '.join(wrong)}")
    results = json.loads(args.results.read_text()) if args.results.exists() else {}
    results.update({"stamp": harness.stamp(), "threads": args.threads, "ours": args.ours,
                    "baseline": args.baseline})
    results.setdefault("shapes", {})
    ours = harness.Ours(args.ours)
    for shape in args.shapes.split(","):
        results["shapes"][shape] = measure_shape(shape, args, ours)
        args.results.write_text(json.dumps(results, indent=1, default=float))
    harness.finish(results, args.results, report_engine.imputation_section)
    return 0


if __name__ == "__main__":
    sys.exit(main())
