"""Parentage and QC benchmark.

    python bench/parentage.py [--offspring 10000] [--candidates 1000] [--markers 50000] [--out FILE]

1. All pairwise opposing-homozygote and informative counts between offspring and
   candidate sires: quillmarpython.parentcheck.all_pairs_of_codes against numpy float32
   BLAS matrix products of 0/1 homozygote matrices (in a subprocess without
   OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE, which slow a current numpy; the kernel that
   runs is read with threadpoolctl). Both start from the same int8 code matrices in
   memory and include building their own operands; numpy works in blocks of offspring
   rows so its operands fit in memory.
2. Per-marker Mendelian error counts against `plink1.9 --mendel` (.lmendel) on a
   simulated herd.
3. On simulated herds with known wrong sires: the share of wrong sires excluded (with at
   least 300 informative loci), correct parents excluded, and true sires found. Herds of
   29 chromosomes, like cattle, and one of a single 1-Morgan chromosome (the simulator's
   default): there a third of the gametes carry a parental haplotype whole, so many
   paternal half-sibs share a complete haplotype and show no opposing homozygote at all,
   exactly like a parent; no pairwise count can tell them apart.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import report

PEER_ENV_DROPPED = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")


def random_codes(rng, rows, markers, frequencies):
    alleles = rng.random((rows, markers), dtype=np.float32) < frequencies
    codes = alleles.astype(np.int8) + (rng.random((rows, markers), dtype=np.float32) < frequencies)
    codes[rng.random((rows, markers), dtype=np.float32) < 0.01] = 9
    return codes


def numpy_peer(offspring_path, candidates_path, result_path):
    from threadpoolctl import threadpool_info

    offspring = np.load(offspring_path, mmap_mode="r")
    candidates = np.load(candidates_path)
    start = time.perf_counter()
    c0, c2 = (candidates == 0).astype(np.float32), (candidates == 2).astype(np.float32)
    cc = (candidates != 9).astype(np.float32)
    opposing = np.empty((offspring.shape[0], candidates.shape[0]), dtype=np.int64)
    informative = np.empty_like(opposing)
    block = 2000
    for first in range(0, offspring.shape[0], block):
        rows = np.asarray(offspring[first:first + block])
        o0, o2 = (rows == 0).astype(np.float32), (rows == 2).astype(np.float32)
        oc = (rows != 9).astype(np.float32)
        opposing[first:first + block] = o0 @ c2.T + o2 @ c0.T
        informative[first:first + block] = oc @ cc.T
    seconds = time.perf_counter() - start
    np.save(result_path, np.stack([opposing[:200], informative[:200]]))
    blas = [{k: info.get(k) for k in ("internal_api", "version", "architecture", "num_threads")}
            for info in threadpool_info() if info.get("user_api") == "blas"]
    print(json.dumps({"seconds": seconds, "blas": blas}))


def all_pairs(args, scratch: Path) -> dict:
    from quillmarpython import parentcheck

    rng = np.random.default_rng(1)
    frequencies = rng.uniform(0.05, 0.5, args.markers).astype(np.float32)
    offspring = random_codes(rng, args.offspring, args.markers, frequencies)
    candidates = random_codes(rng, args.candidates, args.markers, frequencies)
    np.save(scratch / "offspring.npy", offspring)
    np.save(scratch / "candidates.npy", candidates)

    start = time.perf_counter()
    opposing, informative = parentcheck.all_pairs_of_codes(offspring, candidates)
    ours = time.perf_counter() - start
    del offspring

    env = {k: v for k, v in os.environ.items() if k not in PEER_ENV_DROPPED}
    peer = subprocess.run([sys.executable, __file__, "--peer", str(scratch / "offspring.npy"),
                           str(scratch / "candidates.npy"), str(scratch / "peer.npy")],
                          env=env, capture_output=True, text=True, check=True)
    peer_result = json.loads(peer.stdout)
    check = np.load(scratch / "peer.npy")
    identical = bool(np.array_equal(check[0], opposing[:200]) and np.array_equal(check[1], informative[:200]))
    return {"offspring": args.offspring, "candidates": args.candidates, "markers": args.markers,
            "ours_s": ours, "numpy_s": peer_result["seconds"], "numpy_blas": peer_result["blas"],
            "speedup": peer_result["seconds"] / ours, "first_200_rows_identical": identical}


def write_ped(pedigree_path: Path, genotype_path: Path, map_path: Path, out: Path) -> None:
    parents = {}
    for line in pedigree_path.read_text().splitlines():
        animal, sire, dam = line.split()[:3]
        parents[animal] = (sire, dam)
    sires = {s for s, _ in parents.values()}
    dams = {d for _, d in parents.values()}
    alleles = np.array(["A A", "A B", "B B"] + ["0 0"] * 7)
    genotyped = set()
    with open(genotype_path) as source, open(out.with_suffix(".ped"), "w") as ped:
        rows = [line.split() for line in source]
        genotyped = {r[0] for r in rows}
        for row in rows:
            animal = row[0]
            sire, dam = parents.get(animal, ("0", "0"))
            sire = sire if sire in genotyped else "0"
            dam = dam if dam in genotyped else "0"
            sex = 1 if animal in sires else 2 if animal in dams else 0
            codes = np.array(row[1:], dtype=np.int64)
            ped.write(f"H {animal} {sire} {dam} {sex} -9 " + " ".join(alleles[codes]) + "\n")
    out.with_suffix(".map").write_text(map_path.read_text())


def mendel_against_plink(scratch: Path) -> dict:
    from quillmarpython import herdbook
    from quillmarpython.qc import quality_control
    from quillmarpython.simulate import SimulationConfig, simulate

    herd = simulate(SimulationConfig(n_animals=3000, n_markers=5000, seed=11, n_chromosomes=2), scratch / "mendel")
    plink = scratch / "mendel" / "plink"
    write_ped(herd.pedigree_path, herd.genotype_path, herd.map_path, plink)
    subprocess.run(["plink1.9", "--cow", "--file", str(plink), "--allow-no-sex", "--mendel", "--out", str(plink)],
                   check=True, capture_output=True)
    lines = (plink.with_suffix(".lmendel")).read_text().split("\n")[1:]
    plink_counts = np.array([int(line.split()[2]) for line in lines if line.strip()])
    pedigree = herdbook.PyPedigree(str(herd.pedigree_path))
    pedigree.addGenotypesFromFile(str(herd.genotype_path), initAll=True)
    qc = quality_control(pedigree)
    ours = qc.markers["mendel_errors"]
    return {"markers": int(ours.size), "trios": qc.trios, "errors_ours": int(ours.sum()),
            "errors_plink": int(plink_counts.sum()), "identical": bool(np.array_equal(ours, plink_counts))}


def herd_accuracy(scratch: Path, seed: int, n_animals: int, markers: int, chromosomes: int) -> dict:
    from quillmarpython import herdbook
    from quillmarpython.parentage import DAM, EXCLUDED, SIRE, check_parentage
    from quillmarpython.qc import quality_control
    from quillmarpython.simulate import SimulationConfig, simulate

    herd = simulate(SimulationConfig(n_animals=n_animals, n_markers=markers, seed=seed, n_chromosomes=chromosomes),
                    scratch / f"herd{seed}-{chromosomes}")
    pedigree = herdbook.PyPedigree(str(herd.pedigree_path))
    pedigree.addGenotypesFromFile(str(herd.genotype_path), initAll=True)
    genotyped = {a[0] for a in quality_control(pedigree).animals if a[1]}
    result = check_parentage(pedigree, genotyped)
    rows = {row.id: row for row in result.offspring}
    detectable = [calf for calf, (recorded, _) in herd.wrong_sires.items()
                  if rows[calf].sire.informative >= 300]
    excluded = [calf for calf in detectable if rows[calf].sire.verdict == EXCLUDED]
    wrongly_cut = [(row.id, role) for row in result.offspring for role in (SIRE, DAM)
                   if row.test(role).verdict == EXCLUDED and not (role == SIRE and row.id in herd.wrong_sires)]
    findable = [calf for calf in excluded if herd.wrong_sires[calf][1] in genotyped]
    found = [calf for calf in findable
             if SIRE in rows[calf].found and rows[calf].found[SIRE].best == herd.wrong_sires[calf][1]
             and rows[calf].found[SIRE].status == "found"]
    return {"animals": n_animals, "markers": markers, "chromosomes": chromosomes, "wrong_sires": len(herd.wrong_sires),
            "detectable": len(detectable), "excluded": len(excluded), "correct_parents_cut": len(wrongly_cut),
            "true_sire_genotyped": len(findable), "true_sire_found": len(found),
            "excluded_share": len(excluded) / max(len(detectable), 1),
            "found_share": len(found) / max(len(findable), 1)}


HEADING = "## 7. Parentage and QC"


def markdown(results: dict) -> str:
    pairs, mendel = results["all_pairs"], results["mendel_vs_plink"]
    blas = ", ".join(f"{b['internal_api']} {b['version']} {b['architecture']} ({b['num_threads']} threads)"
                     for b in pairs["numpy_blas"]) or "unknown"
    lines = [
        HEADING, "",
        f"Made by `bash bench/run.sh --parentage` (bench/parentage.py), {results['date']}, load average "
        f"{results['load_average'][0]:.1f} before and {results['load_average'][1]:.1f} after (shared machine).", "",
        "| Target | Measured | Verdict |", "|---|---|---|",
        f"| All pairwise counts, {pairs['offspring']:,} offspring x {pairs['candidates']:,} candidates x "
        f"{pairs['markers']:,} markers, faster than numpy float32 BLAS | {pairs['speedup']:.2f}x "
        f"({pairs['ours_s']:.1f} s against {pairs['numpy_s']:.1f} s) | "
        f"**{'met' if pairs['speedup'] > 1 else 'missed'}** |",
        f"| Per-marker Mendelian errors identical to `plink --mendel` (.lmendel) | {mendel['markers']:,} markers, "
        f"{mendel['trios']:,} trios, {mendel['errors_ours']:,} against {mendel['errors_plink']:,} errors | "
        f"**{'met' if mendel['identical'] else 'missed'}** |",
        "",
        f"Both sides of the first row start from the same int8 code matrices in memory and include building "
        f"their own operands: ours packs the codes into bit rows and runs the blocked kernel "
        f"(`parentcheck.all_pairs_of_codes`, all threads, vector popcounts); numpy builds 0/1 float32 matrices "
        f"of code 0, code 2 and called codes and takes three matrix products per block of 2,000 offspring "
        f"(the whole matrices would need 6 GB), with OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE unset; kernel: "
        f"{blas}. The first 200 rows of both count matrices are "
        f"{'identical' if pairs['first_200_rows_identical'] else 'NOT identical'}.", "",
        "Simulated herds (`quillmar simulate`, default rates, 10,000 markers), the simulator knowing the wrong "
        "sires. Detectable: a wrong sire with at least 300 informative loci against its calf. Found: the "
        "true sire is the best candidate and qualifies, among the calves whose wrong sire was excluded and "
        "whose true sire is genotyped.", "",
        "| animals | chromosomes | wrong sires | detectable | excluded | correct parents excluded | true sire "
        "genotyped | true sire found |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for h in results["herds"]:
        lines.append(f"| {h['animals']:,} | {h['chromosomes']} | {h['wrong_sires']} | {h['detectable']} | "
                     f"{h['excluded']} ({h['excluded_share']:.0%}) | {h['correct_parents_cut']} | "
                     f"{h['true_sire_genotyped']} | {h['true_sire_found']} ({h['found_share']:.0%}) |")
    lines += ["",
              "A wrong sire that is not excluded is a close relative of the true sire (its sire, son or "
              "half-brother) with as few opposing homozygotes as a parent; such a trio can still show Mendelian "
              "errors, which the trio verdict of parentage.tsv reports (not counted here). With one chromosome of 1 Morgan, a third of the gametes carry a parental "
              "haplotype whole, so paternal half-sibs often share a complete haplotype: they show no opposing "
              "homozygote, exactly like a parent, and the search cannot tell the true sire from a half-sib of "
              "the calf born in the same generation. With 29 chromosomes that no longer happens.", ""]
    return "\n".join(lines)


def update_results(path: Path, section: str) -> None:
    """Replaces the parentage section of RESULTS.md (or adds it), keeping the others."""
    text = path.read_text() if path.exists() else "# Benchmark results\n"
    path.write_text(report.replace_sections(text, section))


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--peer":
        numpy_peer(*sys.argv[2:5])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--offspring", type=int, default=10_000)
    parser.add_argument("--candidates", type=int, default=1_000)
    parser.add_argument("--markers", type=int, default=50_000)
    parser.add_argument("--out", default=str(Path(__file__).with_name("parentage_results.json")))
    parser.add_argument("--markdown", default=str(Path(__file__).with_name("RESULTS.md")))
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="bench-parentage-") as folder:
        scratch = Path(folder)
        load_before = os.getloadavg()[0]
        results = {"date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
                   "all_pairs": all_pairs(args, scratch),
                   "mendel_vs_plink": mendel_against_plink(scratch),
                   "herds": [herd_accuracy(scratch, seed, 3000, 10_000, chromosomes)
                             for seed, chromosomes in ((21, 29), (22, 29), (23, 29), (22, 1))]}
        results["load_average"] = [load_before, os.getloadavg()[0]]
    Path(args.out).write_text(json.dumps(results, indent=2) + "\n")
    section = markdown(results)
    update_results(Path(args.markdown), section)
    print(section)


if __name__ == "__main__":
    main()
