"""The whole job on shards of the genome (see shards.py), with the same report as the
single-pedigree run. Yield and accuracy against true files are measured on the
joined outputs, so they need the whole matrix in this process: leave the true files
out of runs too large for one machine."""

from __future__ import annotations

import sys
import time

from quillmarpython.pipeline import interrupts
from quillmarpython.pipeline.cluster import engine_for
from quillmarpython.pipeline.report import RunReport
from quillmarpython.pipeline.shards import run_shards
from quillmarpython.pipeline.truth import Truth, animals, fill_rows, generation_rows, generations
from quillmarpython.progress import Progress


def run_sharded(config) -> RunReport:
    if (config.true_genotypes or config.true_phase) and "text" not in config.out_formats:
        raise ValueError("a sharded run measures yield and accuracy on its text outputs: add text to "
                         "--out-format, or leave out the true files")
    progress = Progress(config.progress)
    timings: dict[str, float] = {}
    clock = time.perf_counter()
    engine = engine_for(config.workers, config.scheduler, config.worker_memory, progress.enabled)
    try:
        interrupts.checkpoint("cluster up")
        if progress.enabled:
            print(f"running shards {engine.description}", file=sys.stderr, flush=True)
        result = run_shards(config, engine, progress)
    finally:
        engine.close()
    timings["shards"] = time.perf_counter() - clock

    truth = Truth(config.true_genotypes, config.true_phase)
    rows, count = [], 0
    if truth.genotypes or truth.phase:
        clock = time.perf_counter()
        rows, count = _accuracy_rows(config, truth, result.outputs)
        timings["compare"] = time.perf_counter() - clock
    else:
        count = _animal_count(config.pedigree)
    return RunReport(animals=count, loci=result.loci, timings=timings, mendel=result.mendel,
                     library_size=result.library_size, outputs=result.outputs, generations=rows,
                     checks=result.checks, imputation=result.imputation)


def _accuracy_rows(config, truth: Truth, outputs: dict[str, str]):
    from quillmarpython.herdbook import PyPedigree

    before = PyPedigree(config.pedigree)
    if config.genotypes:
        before.addGenotypesFromFile(config.genotypes, initAll=True)
    else:  # in map order, as the shards joined the outputs
        genotypes = config.genotype_inputs[0].read()
        genotypes.sortByMap()
        before.attachGenotypes(genotypes, initAll=True)
    generation_of = generations(before)
    rows = generation_rows(before, generation_of)
    fill_rows(rows, "genotype_before", truth.genotype_rows(before, generation_of))
    count = len(animals(before))
    del before
    after = PyPedigree(config.pedigree)
    after.addPhaseInfoFromFile(outputs["phase"])
    after.addGenotypesFromFile(outputs["genotypes"])
    fill_rows(rows, "genotype_after", truth.genotype_rows(after, generation_of))
    fill_rows(rows, "phase_after", truth.phase_rows(after, generation_of))
    return rows, count


def _animal_count(pedigree_path: str) -> int:
    from quillmarpython.herdbook import PyPedigree

    return len(animals(PyPedigree(pedigree_path)))
