"""Simulated herd data: file layout, inheritance, noise rates, pedigree shape and LD."""

import argparse
import sys
from collections import Counter
from dataclasses import replace

import numpy as np
import pytest

pytest.importorskip("msprime")

from quillmarpython.cli.simulate import add_arguments, command as run_from_args  # noqa: E402
from quillmarpython.simulate import SimulationConfig, simulate  # noqa: E402

HERD = SimulationConfig(
    n_animals=400, n_markers=300, n_founders=60, unknown_parent_rate=0.05,
    wrong_sire_rate=0.05, ungenotyped_rate=0.15, low_density_rate=0.1,
    low_density_markers=30, error_rate=0.02, missing_rate=0.05, seed=11)
TINY = SimulationConfig(n_animals=120, n_markers=80, n_founders=20, seed=5)


def read_lines(path):
    return path.read_text(encoding="ascii").splitlines()


def read_pedigree(path):
    return [tuple(line.split(" ")) for line in read_lines(path)]


def read_codes(path):
    """(ids, codes) of a genotype or phase file, one row per line."""
    rows = [line.split(" ") for line in read_lines(path)]
    ids = [row[0] for row in rows]
    return ids, np.array([row[1:] for row in rows], dtype=int)


@pytest.fixture(scope="module")
def herd(tmp_path_factory):
    result = simulate(HERD, tmp_path_factory.mktemp("herd"))
    pedigree = read_pedigree(result.pedigree_path)
    true_ids, true_genotypes = read_codes(result.true_genotype_path)
    phase_ids, phases = read_codes(result.true_phase_path)
    observed_ids, observed = read_codes(result.genotype_path)
    return {
        "result": result,
        "pedigree": pedigree,
        "index": {row[0]: i for i, row in enumerate(pedigree)},
        "true_ids": true_ids,
        "true": true_genotypes,
        "phase_ids": phase_ids,
        "paternal": phases[0::2],
        "maternal": phases[1::2],
        "observed_ids": observed_ids,
        "observed": observed,
    }


def test_same_seed_same_bytes_other_seed_other_data(tmp_path):
    first = simulate(TINY, tmp_path / "a")
    again = simulate(TINY, tmp_path / "b")
    other = simulate(replace(TINY, seed=6), tmp_path / "c")
    for path, same, different in zip(first.paths, again.paths, other.paths):
        assert path.read_bytes() == same.read_bytes(), path.name
        assert path.read_bytes() != different.read_bytes(), path.name


@pytest.mark.parametrize("attribute", [
    "pedigree_path", "genotype_path", "true_genotype_path", "true_phase_path"])
def test_files_use_single_blanks_and_line_feeds(herd, attribute):
    data = getattr(herd["result"], attribute).read_bytes()
    assert data.endswith(b"\n")
    for bad in (b"  ", b" \n", b"\n ", b"\r", b"\t", b"\n\n"):
        assert bad not in data, bad
    assert not data.startswith(b" ")


def test_pedigree_lists_each_animal_once_with_parents_before_offspring(herd):
    pedigree, result = herd["pedigree"], herd["result"]
    assert len(pedigree) == result.n_animals == HERD.n_animals
    assert all(len(row) == 3 for row in pedigree)
    assert len({row[0] for row in pedigree}) == len(pedigree)
    assert "0" not in herd["index"]
    for position, (animal, sire, dam) in enumerate(pedigree):
        for parent in (sire, dam):
            assert parent == "0" or herd["index"][parent] < position, (animal, parent)
    sires = {row[1] for row in pedigree} - {"0"}
    dams = {row[2] for row in pedigree} - {"0"}
    assert not sires & dams, "an animal recorded both as sire and as dam"
    founders = pedigree[:result.n_founders]
    assert all(row[1:] == ("0", "0") for row in founders)
    assert all(row[1:] != ("0", "0") or row[0] in result.missing_parent_ids
               for row in pedigree[result.n_founders:])
    assert result.missing_parent_ids
    assert result.n_years > 2


def test_herd_breeds_like_cattle(tmp_path):
    """A few AI bulls, a very popular one among them; one calf a year per cow."""
    result = simulate(SimulationConfig(n_animals=3000, n_markers=20, seed=3), tmp_path)
    pedigree, born = read_pedigree(result.pedigree_path), result.birth_years
    calves_per_sire = Counter(row[1] for row in pedigree if row[1] != "0")
    calves_per_dam = Counter(row[2] for row in pedigree if row[2] != "0")
    assert len(calves_per_sire) < len(calves_per_dam) / 5
    assert np.mean(list(calves_per_sire.values())) > 5 * np.mean(list(calves_per_dam.values()))
    by_popularity = sorted(calves_per_sire.values(), reverse=True)
    assert sum(by_popularity[:len(by_popularity) // 10]) > 0.35 * sum(by_popularity)

    assert max(Counter((row[2], born[row[0]]) for row in pedigree if row[2] != "0").values()) == 1
    assert all(born[row[0]] - born[parent] >= 2
               for row in pedigree for parent in row[1:] if parent != "0")
    assert min(born.values()) < 0 < result.n_years == max(born.values())


def test_true_files_cover_every_animal_and_genotype_is_sum_of_phases(herd):
    animals = [row[0] for row in herd["pedigree"]]
    assert herd["true_ids"] == animals
    assert herd["phase_ids"] == [animal for animal in animals for _ in range(2)]
    assert herd["true"].shape == (len(animals), HERD.n_markers)
    assert set(np.unique(herd["paternal"])) | set(np.unique(herd["maternal"])) <= {0, 1}
    np.testing.assert_array_equal(herd["true"], herd["paternal"] + herd["maternal"])


def observed_and_true(herd, low_density):
    """Observed calls and the matching true calls of (non-)low-density animals."""
    rows = [i for i, animal in enumerate(herd["observed_ids"])
            if (animal in herd["result"].low_density_ids) == low_density]
    truth = [herd["index"][herd["observed_ids"][i]] for i in rows]
    return herd["observed"][rows], herd["true"][truth]


def test_genotype_file_holds_genotyped_animals_with_noise_at_set_rates(herd):
    ids, observed, result = herd["observed_ids"], herd["observed"], herd["result"]
    assert len(ids) == len(set(ids)) == result.n_genotyped
    assert set(ids) <= set(herd["index"])
    assert 1 - len(ids) / HERD.n_animals == pytest.approx(HERD.ungenotyped_rate, abs=0.06)
    assert observed.shape[1] == HERD.n_markers
    assert set(np.unique(observed)) <= {0, 1, 2, 9}

    seen, truth = observed_and_true(herd, low_density=False)
    missing = seen == 9
    assert missing.mean() == pytest.approx(HERD.missing_rate, rel=0.25)
    wrong = seen[~missing] != truth[~missing]
    assert wrong.mean() == pytest.approx(HERD.error_rate, rel=0.25)


def test_low_density_animals_are_typed_on_a_shared_small_panel(herd):
    assert herd["result"].low_density_ids
    seen, _ = observed_and_true(herd, low_density=True)
    typed_somewhere = (seen != 9).any(axis=0)
    assert typed_somewhere.sum() <= HERD.low_density_markers
    assert typed_somewhere.sum() > 0.5 * HERD.low_density_markers


def mendel_errors(child, sire=None, dam=None):
    """Loci where the child's genotype cannot come from the given parents' genotypes.

    A parent with genotype g passes allele 1 at least (g == 2) and at most (g >= 1)
    times; an unknown parent passes 0 or 1.
    """
    low = sum((parent == 2).astype(int) if parent is not None else 0 for parent in (sire, dam))
    high = sum((parent >= 1).astype(int) if parent is not None else 1 for parent in (sire, dam))
    return (child < low) | (child > high)


def test_recorded_parents_fit_true_genotypes_except_wrong_sires(herd):
    result, true, index = herd["result"], herd["true"], herd["index"]
    assert result.wrong_sires
    errors_with_recorded = {}
    for animal, sire, dam in herd["pedigree"][result.n_founders:]:
        parents = [true[index[p]] if p != "0" else None for p in (sire, dam)]
        errors = mendel_errors(true[index[animal]], *parents).sum()
        if animal in result.wrong_sires:
            errors_with_recorded[animal] = errors
            recorded, real = result.wrong_sires[animal]
            assert recorded == sire and recorded != real
            assert mendel_errors(true[index[animal]], true[index[real]], parents[1]).sum() == 0
        else:
            assert errors == 0, animal
    # A mistaken sire closely related to the true one can fit by chance at a few
    # hundred linked markers, so only most of them have to show.
    exposed = [errors >= 3 for errors in errors_with_recorded.values()]
    assert np.mean(exposed) >= 0.75
    assert np.mean(list(errors_with_recorded.values())) > 0.02 * HERD.n_markers


def test_paternal_haplotype_comes_from_sire_maternal_from_dam(herd):
    result, index = herd["result"], herd["index"]
    checked = 0
    for animal, sire, dam in herd["pedigree"][result.n_founders:]:
        child = index[animal]
        for parent, haplotype in ((sire, herd["paternal"]), (dam, herd["maternal"])):
            if parent == "0" or animal in result.wrong_sires and parent == sire:
                continue
            p = index[parent]
            fits = ((haplotype[child] == herd["paternal"][p])
                    | (haplotype[child] == herd["maternal"][p]))
            assert fits.all(), (animal, parent)
            checked += 1
    assert checked > HERD.n_animals


def test_gametes_recombine_about_once_per_morgan(herd):
    """Switches between the sire's haplotypes along the calf's paternal haplotype."""
    result, index = herd["result"], herd["index"]
    switches = []
    for animal, sire, _ in herd["pedigree"][result.n_founders:]:
        if sire == "0" or animal in result.wrong_sires:
            continue
        first, second = herd["paternal"][index[sire]], herd["maternal"][index[sire]]
        informative = first != second
        from_second = herd["paternal"][index[animal]][informative] == second[informative]
        switches.append(np.count_nonzero(np.diff(from_second)))
    assert np.mean(switches) == pytest.approx(HERD.morgans_per_chromosome, rel=0.3)
    assert max(switches) > 1


def test_adjacent_markers_are_in_stronger_ld_than_distant_ones(herd):
    haplotypes = np.vstack([herd["paternal"], herd["maternal"]]).astype(float)
    r2 = np.corrcoef(haplotypes, rowvar=False) ** 2
    n = HERD.n_markers
    adjacent = np.mean([r2[i, i + 1] for i in range(n - 1)])
    distant = np.mean([r2[i, i + n // 2] for i in range(n - n // 2)])
    assert adjacent > 0.15
    assert adjacent > 4 * distant


def test_marker_map_is_sorted_along_the_chromosomes(tmp_path):
    result = simulate(replace(TINY, n_chromosomes=3, n_markers=90), tmp_path)
    assert np.array_equal(np.unique(result.marker_chromosomes), [1, 2, 3])
    for chromosome in (1, 2, 3):
        positions = result.marker_positions[result.marker_chromosomes == chromosome]
        assert len(positions) == 30
        assert np.all(np.diff(positions) > 0)
        assert positions[-1] - positions[0] > 0.5 * TINY.chromosome_length


@pytest.mark.parametrize("changes, message", [
    ({"n_animals": 2}, "n_animals"),
    ({"n_markers": 0}, "n_markers"),
    ({"n_founders": 120}, "n_founders"),
    ({"n_founders": 1}, "n_founders"),
    ({"births_per_year": 0}, "births_per_year"),
    ({"error_rate": 1.5}, "error_rate"),
    ({"missing_rate": -0.1}, "missing_rate"),
    ({"sire_fraction": 0.0}, "sire_fraction"),
    ({"min_maf": 0.5}, "min_maf"),
    ({"low_density_markers": 81}, "low_density_markers"),
    ({"n_chromosomes": 81}, "n_chromosomes"),
    ({"recombination_rate": 0.0}, "recombination_rate"),
    ({"n_markers": 10.0}, "n_markers"),
    ({"seed": True}, "seed"),
])
def test_bad_settings_are_refused_with_the_setting_named(changes, message):
    with pytest.raises(ValueError, match=message):
        replace(TINY, **changes)


def test_missing_msprime_is_reported_and_writes_nothing(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "msprime", None)
    with pytest.raises(ImportError, match="pip install msprime"):
        simulate(TINY, tmp_path / "out")
    assert not (tmp_path / "out").exists()


def test_arguments_build_the_config_and_write_the_files(tmp_path, capsys):
    parser = argparse.ArgumentParser()
    add_arguments(parser)
    args = parser.parse_args([str(tmp_path), "--n-animals", "120", "--n-markers", "80",
                              "--n-founders", "20", "--seed", "5"])
    assert run_from_args(args) == 0
    assert "120 animals" in capsys.readouterr().out
    expected = simulate(TINY, tmp_path / "direct")
    for written, direct in zip(sorted(tmp_path.glob("*.txt")), sorted(expected.paths)):
        assert written.read_bytes() == direct.read_bytes()

    bad = parser.parse_args([str(tmp_path / "bad"), "--error-rate", "2"])
    assert run_from_args(bad) == 1
    assert "error_rate" in capsys.readouterr().err
    assert not (tmp_path / "bad").exists()


def test_progress_callback_sees_every_stage_finish(tmp_path, capsys):
    seen = {}

    def record(stage, done, total):
        seen[stage] = (done, total)

    simulate(TINY, tmp_path, progress=record)
    assert len(seen) == 3
    assert all(done == total > 0 for done, total in seen.values())
    captured = capsys.readouterr()
    assert captured.out == captured.err == ""


def test_marker_map_lists_every_genotype_column_in_map_order(tmp_path):
    result = simulate(replace(TINY, n_chromosomes=3), tmp_path)
    rows = [line.split(" ") for line in result.map_path.read_text().splitlines()]
    assert [r[1] for r in rows] == list(result.marker_ids)
    assert len(rows) == result.n_markers == len(result.genotype_path.read_text().splitlines()[0].split()) - 1
    keys = [(int(r[0]), int(r[3])) for r in rows]
    assert keys == sorted(keys) and {k[0] for k in keys} == {1, 2, 3}
    assert keys == list(zip(result.marker_chromosomes.tolist(), result.marker_positions.tolist()))
