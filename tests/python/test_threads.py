"""The long native calls release the GIL: threads running them on different pedigrees,
or on the same one, end with exactly what the same calls give one after another."""

from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from quillmarpython.herdbook import PyPedigree
from quillmarpython.simulate import SimulationConfig, simulate

THREADS = 4


@pytest.fixture(scope="module")
def herd(tmp_path_factory):
    return simulate(SimulationConfig(n_animals=150, n_markers=700, n_chromosomes=2, seed=21),
                    tmp_path_factory.mktemp("threads"))


def whole_job(herd, out: Path) -> tuple:
    """Load, read genotypes, Mendelian check, write, compare: every released call."""
    pedigree = PyPedigree(str(herd.pedigree_path))
    pedigree.addGenotypesFromFile(str(herd.genotype_path), initAll=True)
    summary = pedigree.findMendelianInconsistencies(0.05)
    out.mkdir(exist_ok=True)
    pedigree.writeOutGenotypes(str(out / "genotypes.txt"))
    pedigree.writeOutPhase(str(out / "phase.txt"))
    accuracy = pedigree.compareToTrueFile(str(herd.true_genotype_path))
    return (summary.format(detail=True), (out / "genotypes.txt").read_bytes(), (out / "phase.txt").read_bytes(),
            accuracy)


def test_threads_on_different_pedigrees_match_a_serial_run(herd, tmp_path):
    serial = whole_job(herd, tmp_path / "serial")
    with ThreadPoolExecutor(THREADS) as pool:
        results = list(pool.map(lambda k: whole_job(herd, tmp_path / f"thread{k}"), range(THREADS)))
    assert all(result == serial for result in results)


def test_threads_sharing_one_pedigree_take_turns(herd, tmp_path):
    """Reads and writes on one pedigree from several threads: each call sees a whole
    pedigree (never one half-way through another thread's read)."""
    pedigree = PyPedigree(str(herd.pedigree_path))
    pedigree.addGenotypesFromFile(str(herd.genotype_path), initAll=True)
    pedigree.writeOutGenotypes(str(tmp_path / "expected.txt"))
    expected = (tmp_path / "expected.txt").read_bytes()

    def read_and_write(k: int) -> bytes:
        pedigree.addGenotypesFromFile(str(herd.genotype_path))
        pedigree.writeOutGenotypes(str(tmp_path / f"out{k}.txt"))
        return (tmp_path / f"out{k}.txt").read_bytes()

    with ThreadPoolExecutor(THREADS) as pool:
        assert list(pool.map(read_and_write, range(3 * THREADS))) == [expected] * (3 * THREADS)
