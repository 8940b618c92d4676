"""Every command reads every genotype format: a two-chip simulated herd given as text
with maps, PLINK binary and VCF gives the same tables in each; QC counts each figure on
its own chip; PLINK's filters; a file of another kind fails in one line."""

import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("msprime")

from quillmarpython.cli import main  # noqa: E402
from quillmarpython.reports import REPORT_NAMES  # noqa: E402
from quillmarpython.simulate import SimulationConfig, simulate  # noqa: E402
from quillmarpython.simulate_formats import write_formats  # noqa: E402

LOW_DENSITY_MARKERS = 150


@pytest.fixture(scope="module")
def herd(tmp_path_factory):
    folder = tmp_path_factory.mktemp("two_chips")
    result = simulate(SimulationConfig(n_animals=500, n_markers=1500, n_chromosomes=3, low_density_rate=0.7,
                                       low_density_markers=LOW_DENSITY_MARKERS, seed=11), folder)
    write_formats(result, ["text", "bed", "vcf"])
    return result


def chips(herd, kind):
    folder = Path(herd.pedigree_path).parent
    if kind == "text":
        return [a for chip in ("hd", "ld") for a in ("--genotypes", folder / f"{chip}.txt",
                                                     "--map", folder / f"{chip}.map.txt")]
    if kind == "bed":
        return ["--bfile", folder / "hd", "--bfile", folder / "ld"]
    if kind == "vcf":
        return ["--vcf", folder / "hd.vcf.gz", "--vcf", folder / "ld.vcf.gz"]
    if kind == "ped":
        if shutil.which("plink2") is None:
            pytest.skip("plink2 writes the .ped copies; it is not installed")
        for chip in ("hd", "ld"):
            if not (folder / f"{chip}.ped").exists():
                subprocess.run(["plink2", "--bfile", folder / chip, "--export", "ped", "--out", folder / chip,
                                "--silent"], check=True)
        return ["--file", folder / "hd", "--file", folder / "ld"]
    raise AssertionError(kind)


def command(capsys, *args):
    """stdout of one quillmar command run in this process; fails on a non-zero status."""
    status = main([str(a) for a in args])
    captured = capsys.readouterr()
    assert status == 0, captured.err
    return captured.out


def outputs(capsys, herd, kind, folder):
    """What each command prints and writes, from one format of the herd."""
    pedigree = herd.pedigree_path
    chip_args = chips(herd, kind)
    quiet = ["--quiet"]
    folder.mkdir()
    found = {
        "check": command(capsys, "check", pedigree, *chip_args, *quiet),
        "mendel": command(capsys, "mendel", pedigree, *chip_args, "--detail", "--corrected",
                          folder / "corrected.txt", *quiet),
        "compare": command(capsys, "compare", pedigree, *chip_args, "--true-genotypes", herd.true_genotype_path,
                           *quiet),
        "qc": command(capsys, "qc", pedigree, *chip_args, "--out", folder / "qc", *quiet),
        "parentage": command(capsys, "parentage", pedigree, *chip_args, "--out", folder / "parentage", *quiet),
    }
    found = {name: text.replace(str(folder), "OUT") for name, text in found.items()}
    for path in sorted(folder.rglob("*")):
        # The reports name the inputs and time the steps: the tables are what must agree.
        if path.is_file() and not path.name.startswith(".quillmar") and path.name not in REPORT_NAMES:
            found[str(path.relative_to(folder))] = path.read_bytes()
    return found


def test_every_command_gives_the_same_tables_from_each_format(herd, capsys, tmp_path):
    reference = outputs(capsys, herd, "text", tmp_path / "text")
    assert {"qc/qc_markers.tsv", "qc/qc_animals.tsv", "parentage/parentage.tsv", "corrected.txt"} <= set(reference)
    for kind in ("bed", "vcf"):
        assert outputs(capsys, herd, kind, tmp_path / kind) == reference, kind


def without_allele_order(found: dict) -> dict:
    """The outputs that do not depend on which allele the codes count: a .ped names no
    allele order, so its reader's may differ from the .bim's at some markers."""
    kept = {name: found[name] for name in ("check", "mendel", "parentage/parentage.tsv", "qc/qc_animals.tsv")}
    markers = [line.split("\t") for line in found["qc/qc_markers.tsv"].decode().splitlines()]
    hom0, hom2 = markers[0].index("founder_hom0"), markers[0].index("founder_hom2")
    kept["markers"] = [row[:hom0] + sorted((row[hom0], row[hom2])) + row[hom2 + 1:] for row in markers[1:]]
    return kept


def test_plink_text_input_gives_the_tables_of_plink_binary(herd, capsys, tmp_path):
    ped = outputs(capsys, herd, "ped", tmp_path / "ped")
    assert without_allele_order(ped) == without_allele_order(outputs(capsys, herd, "bed", tmp_path / "bed"))


def table(path):
    lines = Path(path).read_text().splitlines()
    header = lines[0].split("\t")
    return [dict(zip(header, line.split("\t"))) for line in lines[1:]]


def test_qc_counts_each_figure_on_its_own_chip(herd, capsys, tmp_path):
    summary = command(capsys, "qc", herd.pedigree_path, *chips(herd, "bed"), "--out", tmp_path, "--quiet")
    markers = table(tmp_path / "qc_markers.tsv")
    animals = table(tmp_path / "qc_animals.tsv")
    on_both = [m for m in markers if m["chips"] == "hd,ld"]
    hd_only = [m for m in markers if m["chips"] == "hd"]
    assert len(on_both) == LOW_DENSITY_MARKERS and len(hd_only) == len(markers) - LOW_DENSITY_MARKERS
    hd_animals = sum(a["chip"] == "hd" and a["genotyped"] == "1" for a in animals)
    genotyped = sum(a["genotyped"] == "1" for a in animals)
    assert {int(m["typed"]) for m in hd_only} == {hd_animals}
    assert {int(m["typed"]) for m in on_both} == {genotyped}
    # Only markers the simulation made rare fail; none fails its call rate.
    assert not any("call_rate" in m["fails"] for m in markers)
    low_density = [a for a in animals if a["chip"] == "ld" and a["genotyped"] == "1"]
    assert low_density and {int(a["loci"]) for a in low_density} == {LOW_DENSITY_MARKERS}
    assert not any("call_rate" in a["fails"] for a in low_density)
    assert "per chip: hd " in summary and f"ld {len(low_density)} animals on {LOW_DENSITY_MARKERS} markers" in summary


def generation_yield(stdout):
    row = next(line for line in stdout.splitlines() if line.strip().startswith("all "))
    return float(row.split()[4])  # genotype yield after


def test_dropping_bad_markers_of_two_chips_keeps_the_yield(herd, capsys, tmp_path):
    # The engine fills every cell either way: the per-animal steps show what dropping costs.
    base = ["run", "--pedigree", herd.pedigree_path, *chips(herd, "bed"), "--true-genotypes",
            herd.true_genotype_path, "--quiet", "--method", "steps"]
    kept = generation_yield(command(capsys, *base, "--out", tmp_path / "kept"))
    dropped = generation_yield(command(capsys, *base, "--out", tmp_path / "dropped", "--drop-bad-markers"))
    assert abs(kept - dropped) <= 0.01, (kept, dropped)


def ids_file(tmp_path, name, lines):
    path = tmp_path / name
    path.write_text("".join(f"{line}\n" for line in lines))
    return path


def test_plink_filters_choose_animals_and_markers(herd, capsys, tmp_path):
    pedigree = [line.split() for line in Path(herd.pedigree_path).read_text().splitlines()]
    animals = [row[0] for row in pedigree]
    families = {line.split()[1]: line.split()[0] for chip in ("hd", "ld")
                for line in (Path(herd.pedigree_path).parent / f"{chip}.fam").read_text().splitlines()}
    keep = ids_file(tmp_path, "keep.txt", [f"{families[a]} {a}" for a in animals[:300]])  # FID IID
    remove = ids_file(tmp_path, "remove.txt", animals[:10])  # IID alone
    markers = [line.split("\t")[1] for line in (Path(herd.pedigree_path).parent / "hd.bim").read_text().splitlines()]
    exclude = ids_file(tmp_path, "exclude.txt", markers[:5])
    command(capsys, "qc", herd.pedigree_path, *chips(herd, "bed"), "--out", tmp_path / "q", "--quiet",
            "--keep", keep, "--remove", remove, "--exclude", exclude, "--chr", "2-3")
    rows = table(tmp_path / "q" / "qc_animals.tsv")
    genotyped = {a["animal"] for a in rows if a["genotyped"] == "1"}
    assert genotyped and genotyped <= set(animals[10:300])
    kept_markers = [m["marker"] for m in table(tmp_path / "q" / "qc_markers.tsv")]
    by_chromosome = {line.split("\t")[1]: line.split("\t")[0]
                     for line in (Path(herd.pedigree_path).parent / "hd.bim").read_text().splitlines()}
    assert {by_chromosome[m] for m in kept_markers} == {"2", "3"}
    assert kept_markers == [m for m in markers if by_chromosome[m] in ("2", "3")]  # map order, none of chr 1

    extract = ids_file(tmp_path, "extract.txt", markers[:40])
    command(capsys, "qc", herd.pedigree_path, *chips(herd, "vcf"), "--out", tmp_path / "e", "--quiet",
            "--extract", extract, "--exclude", exclude)
    assert [m["marker"] for m in table(tmp_path / "e" / "qc_markers.tsv")] == markers[5:40]


@pytest.mark.parametrize("args, message", [
    (["--chr", "30"], "no markers left after the filters (--chr 30)"),
    (["--chr", "5-2"], "chromosome range '5-2'"),
    (["--keep", "{tmp}/nobody.txt"], "no samples left after the filters (--keep"),
    (["--keep", "{tmp}/missing.txt"], "missing.txt"),
])
def test_filters_that_leave_nothing_fail_in_one_line(herd, capsys, tmp_path, args, message):
    ids_file(tmp_path, "nobody.txt", ["X1", "F X2 extra"])
    status = main(["qc", str(herd.pedigree_path), *map(str, chips(herd, "bed")), "--out", str(tmp_path / "q"),
                   "--quiet", *[a.format(tmp=tmp_path) for a in args]])
    err = capsys.readouterr().err
    assert status == 1 and message in err and len(err.splitlines()) == 1
    assert not (tmp_path / "q").exists()


@pytest.mark.parametrize("name, content, message", [
    ("chip.bgen", b"\x00\x01", "BGEN files are not read"),
    ("chip.txt", bytes([0x6C, 0x1B, 0x01, 0x00]), "a PLINK .bed file under another name"),
])
@pytest.mark.parametrize("subcommand", ["parentage", "qc", "mendel", "compare", "check"])
def test_a_file_of_another_kind_names_the_kinds_accepted(herd, capsys, tmp_path, name, content, message,
                                                         subcommand):
    (tmp_path / name).write_bytes(content)
    extra = {"parentage": ["--out", tmp_path / "o"], "qc": ["--out", tmp_path / "o"],
             "compare": ["--true-genotypes", herd.true_genotype_path]}.get(subcommand, [])
    status = main([subcommand, str(herd.pedigree_path), str(tmp_path / name), *map(str, extra), "--quiet"])
    err = capsys.readouterr().err
    assert status == 1 and len(err.splitlines()) == 1
    assert message in err and "the kinds accepted are text genotypes (with a marker map), PLINK .bed" in err
    assert ".ped/.map" in err


def test_every_command_takes_the_shared_options():
    from quillmarpython.cli import build_parser

    parser = build_parser()
    for name in ("run", "parentage", "qc", "mendel", "compare", "check"):
        args = parser.parse_args([name, "p.txt", "g.txt", "--out", "o", "--quiet", "--log-level", "INFO",
                                  "--threads", "3", "--keep", "k", "--chr", "1-2", "--file", "x", "--bfile", "y"]
                                 if name in ("run", "parentage", "qc") else
                                 [name, "p.txt", "g.txt", "--quiet", "--log-level", "info", "--threads", "3",
                                  "--keep", "k", "--chr", "1-2", "--file", "x", "--bfile", "y"])
        assert (args.quiet, args.log_level, args.threads, args.keep, args.chromosomes) == \
               (True, "info", 3, "k", "1-2"), name
        assert args.pedfile == ["x"] and args.bfile == ["y"], name


def test_log_level_info_names_each_step(herd, capsys, tmp_path):
    status = main(["qc", str(herd.pedigree_path), *map(str, chips(herd, "bed")), "--out", str(tmp_path / "q"),
                   "--log-level", "info"])
    err = capsys.readouterr().err
    assert status == 0
    assert "quillmar: INFO: read pedigree and genotypes:" in err and "quality control:" in err
    status = main(["qc", str(herd.pedigree_path), *map(str, chips(herd, "bed")), "--out", str(tmp_path / "q")])
    assert status == 0 and capsys.readouterr().err == ""


def test_chip_membership_follows_calls(herd):
    from quillmarpython.formats import GenotypeInput
    from quillmarpython.genotype_sources import read_genotypes

    folder = Path(herd.pedigree_path).parent
    data = read_genotypes([GenotypeInput("bed", str(folder / "hd")), GenotypeInput("bed", str(folder / "ld"))])
    assert data.chips.names == ("hd", "ld")
    assert data.chips.markers.sum(axis=1).tolist() == [1500, LOW_DENSITY_MARKERS]
    low = set(herd.low_density_ids)
    assert {a for a, c in data.chips.animals.items() if c == (1,)} == low
    # Animals listed on the hd chip without a call (ungenotyped) are on no chip.
    assert not (set(data.chips.animals) & (set(data.genotypes.ids) - low - set(
        a for a, c in data.chips.animals.items() if c == (0,))))
    assert np.all(data.chips.markers[0] >= data.chips.markers[1])


def test_qc_of_a_genome_in_parts_sums_to_the_whole(herd):
    """A run split into column ranges counts each with its chips' columns: the sums are
    the whole genome's figures."""
    from quillmarpython.formats import GenotypeInput
    from quillmarpython.genotype_sources import read_genotypes
    from quillmarpython.herdbook import PyPedigree
    from quillmarpython.qc import join_parts, quality_control

    folder = Path(herd.pedigree_path).parent
    data = read_genotypes([GenotypeInput("bed", str(folder / "hd")), GenotypeInput("bed", str(folder / "ld"))])
    matrix, markers = data.genotypes.matrix(), data.genotypes.map
    genotyped = [a for a, row in zip(data.genotypes.ids, matrix) if (row != 9).any()]

    def qc_of(first, end):
        pedigree = PyPedigree(str(herd.pedigree_path))
        columns = np.ascontiguousarray(matrix[:, first:end])
        part = type(markers)(markers.ids[first:end], markers.chromosomes[first:end], markers.positions[first:end])
        pedigree.setGenotypes(list(data.genotypes.ids), columns, part)
        return quality_control(pedigree, marker_ids=list(part.ids), genotyped=genotyped,
                               chips=data.chips.columns(first, end))

    whole, joined = qc_of(0, 1500), join_parts([qc_of(0, 700), qc_of(700, 1500)])
    assert joined.marker_table() == whole.marker_table() and joined.animal_table() == whole.animal_table()
    assert joined.summary() == whole.summary() and "per chip: hd" in whole.summary()
