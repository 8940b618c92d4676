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


SHARING = 8


def mixed_calls(seed: int, count: int) -> list[tuple[str, int]]:
    """(call, animal index) pairs: phase and genotype reads that refresh every wrapper,
    the writers, and calls on single animals. Their end state does not depend on the
    order they run in: each phase read appends two haplotypes to every animal it names,
    genotype reads put the same calls back."""
    import random

    rng = random.Random(seed)
    names = ("read phase", "read genotypes", "write genotypes", "refresh animal", "last haplotype", "genotype size")
    return [(rng.choice(names), rng.randrange(1 << 20)) for _ in range(count)]


def make_call(pedigree, herd, folder: Path, ids: list[str], call: str, animal: int) -> None:
    individual = pedigree.individuals[ids[animal % len(ids)]]
    if call == "read phase":
        pedigree.addPhaseInfoFromFile(str(herd.true_phase_path))
    elif call == "read genotypes":
        pedigree.addGenotypesFromFile(str(herd.genotype_path))
    elif call == "write genotypes":
        pedigree.writeOutGenotypes(str(folder / f"genotypes{animal}.txt"))
    elif call == "refresh animal":
        individual.updatePointers()
    elif call == "last haplotype":
        assert len(individual.getHaplotype(-1)) == individual.getGenotypeSize()
    else:
        individual.getGenotypeSize()


def shared_state(pedigree, folder: Path) -> tuple:
    pedigree.writeOutGenotypes(str(folder / "genotypes.txt"))
    pedigree.writeOutPhase(str(folder / "phase.txt"))
    shown = {name: len(individual.haplotypes) for name, individual in pedigree.individuals.items()}
    return (folder / "genotypes.txt").read_bytes(), (folder / "phase.txt").read_bytes(), shown


def test_threads_making_mixed_calls_on_one_pedigree_end_as_the_calls_made_one_by_one(herd, tmp_path):
    """Eight threads on one pedigree: no call fails (a wrapper's haplotypes never lag
    behind the animal's as another thread reads a phase file), and the pedigree ends as
    the same calls made one after another in one thread leave it."""
    from concurrent.futures import ThreadPoolExecutor

    def loaded():
        pedigree = PyPedigree(str(herd.pedigree_path))
        pedigree.addGenotypesFromFile(str(herd.genotype_path), initAll=True)
        return pedigree, [name for name in pedigree.individuals if name != "0"]

    calls = [mixed_calls(seed, 40) for seed in range(SHARING)]
    shared, ids = loaded()
    (tmp_path / "threads").mkdir()

    def make_calls(k: int) -> None:
        for call, animal in calls[k]:
            make_call(shared, herd, tmp_path / "threads", ids, call, animal)

    with ThreadPoolExecutor(SHARING) as pool:
        list(pool.map(make_calls, range(SHARING)))

    alone, ids = loaded()
    (tmp_path / "alone").mkdir()
    for call, animal in (pair for thread in calls for pair in thread):
        make_call(alone, herd, tmp_path / "alone", ids, call, animal)
    assert shared_state(shared, tmp_path / "threads") == shared_state(alone, tmp_path / "alone")
