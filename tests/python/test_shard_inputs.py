"""Sharded runs read from PLINK binary and indexed VCF/BCF inputs, each shard only its
markers: the joined outputs are the bytes of the sharded run of the same genotypes as
text, and inputs a sharded run cannot use fail in one line, replacing nothing."""

import filecmp
import gzip
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from quillmarpython.cli import main

pytest.importorskip("msprime")

from quillmarpython.simulate import SimulationConfig, simulate  # noqa: E402

BCFTOOLS = shutil.which("bcftools")
needs_bcftools = pytest.mark.skipif(BCFTOOLS is None, reason="bcftools not installed")

OUTPUTS = ("phase.txt", "imputed_genotypes.txt", "sources.txt", "mendel.txt")


def quillmar(*args) -> int:
    quiet = ["--quiet"] if args[0] == "run" else []
    return main([str(a) for a in args] + quiet)


def bcftools(*args) -> None:
    subprocess.run([BCFTOOLS, *map(str, args)], check=True, capture_output=True)


@pytest.fixture(scope="module")
def herd(tmp_path_factory):
    """Three chromosomes as text with a map, .bed/.bim/.fam, bgzipped VCF with a tabix
    index, and BCF with a CSI index."""
    directory = tmp_path_factory.mktemp("herd")
    result = simulate(SimulationConfig(n_animals=200, n_markers=900, n_chromosomes=3, seed=3), directory)
    assert quillmar("convert", result.genotype_path, directory / "g.bed", "--map", result.map_path) == 0
    assert quillmar("convert", result.genotype_path, directory / "g.vcf.gz", "--map", result.map_path) == 0
    if BCFTOOLS:
        bcftools("index", "-t", directory / "g.vcf.gz")
        bcftools("view", "-Ob", "-o", directory / "g.bcf", directory / "g.vcf.gz")
        bcftools("index", directory / "g.bcf")
    return result


def text_run(herd, out: Path, *options) -> Path:
    assert quillmar("run", herd.pedigree_path, herd.genotype_path, "--map", herd.map_path, "--out", out,
                    "--shards", *options) == 0
    return out


@pytest.fixture(scope="module")
def from_text(herd, tmp_path_factory):
    return text_run(herd, tmp_path_factory.mktemp("text"))


def same_outputs(a: Path, b: Path) -> bool:
    return all(filecmp.cmp(a / name, b / name, shallow=False) for name in OUTPUTS)


@pytest.mark.parametrize("genotypes", [
    pytest.param(["--bfile", "g"], id="--bfile"),
    pytest.param(["g.bed"], id="positional .bed"),
    pytest.param(["--vcf", "g.vcf.gz"], id="VCF with .tbi", marks=needs_bcftools),
    pytest.param(["--vcf", "g.bcf"], id="BCF with .csi", marks=needs_bcftools),
])
def test_each_format_gives_the_bytes_of_the_text_input(herd, from_text, tmp_path, genotypes):
    directory = herd.pedigree_path.parent
    genotypes = [str(directory / g) if g.startswith("g") else g for g in genotypes]
    assert quillmar("run", herd.pedigree_path, *genotypes, "--out", tmp_path, "--shards") == 0
    assert same_outputs(from_text, tmp_path)


@needs_bcftools
def test_a_vcf_with_chromosomes_out_of_map_order_reports_like_the_text_input(herd, tmp_path, capsys):
    """Chromosome 3 first in the file: the shards still run in map order, and yield and
    accuracy before and after are measured on the same columns as from text."""
    with gzip.open(herd.pedigree_path.parent / "g.vcf.gz", "rt") as handle:
        lines = handle.readlines()
    header = [line for line in lines if line.startswith("#")]
    records = [line for line in lines if not line.startswith("#")]
    reordered = [r for r in records if r.startswith("3\t")] + [r for r in records if not r.startswith("3\t")]
    (tmp_path / "reordered.vcf").write_text("".join(header + reordered))
    bcftools("view", "-Oz", "-o", tmp_path / "reordered.vcf.gz", tmp_path / "reordered.vcf")
    bcftools("index", "-t", tmp_path / "reordered.vcf.gz")
    truth = ["--true-genotypes", herd.true_genotype_path, "--true-phase", herd.true_phase_path]
    text_run(herd, tmp_path / "text", *truth)
    from_text = capsys.readouterr().out
    assert quillmar("run", herd.pedigree_path, "--vcf", tmp_path / "reordered.vcf.gz", "--out", tmp_path / "vcf",
                    "--shards", *truth) == 0
    from_vcf = capsys.readouterr().out
    assert same_outputs(tmp_path / "text", tmp_path / "vcf")

    def table(report: str) -> list[str]:
        return [line for line in report.splitlines() if line.split()[:1] and line.split()[0].isdigit()]

    assert table(from_text) and table(from_vcf) == table(from_text)


def test_bed_segments_give_the_bytes_of_text_segments(herd, tmp_path):
    segments = ["--max-shard-markers", "140", "--shard-overlap", "20"]
    text_run(herd, tmp_path / "text", *segments)
    assert quillmar("run", herd.pedigree_path, "--bfile", herd.pedigree_path.parent / "g", "--out",
                    tmp_path / "bed", "--shards", *segments) == 0
    assert same_outputs(tmp_path / "text", tmp_path / "bed")


def test_bed_shards_on_a_local_cluster_of_two_workers(herd, from_text, tmp_path, capsys):
    assert quillmar("run", herd.pedigree_path, "--bfile", herd.pedigree_path.parent / "g", "--out", tmp_path,
                    "--workers", "2") == 0
    assert "loci: 900" in capsys.readouterr().out
    assert same_outputs(from_text, tmp_path)


# --- inputs a sharded run cannot use -------------------------------------------------


def bed_copy(herd, target: Path, bed=None, bim=None) -> list[str]:
    source = herd.pedigree_path.parent / "g"
    for suffix, content in ((".bed", bed), (".bim", bim)):
        if content is None:
            shutil.copy(f"{source}{suffix}", f"{target}{suffix}")
        else:
            Path(f"{target}{suffix}").write_bytes(content)
    shutil.copy(f"{source}.fam", f"{target}.fam")
    return ["--bfile", str(target)]


def cut_bed(herd, tmp_path):
    whole = (herd.pedigree_path.parent / "g.bed").read_bytes()
    return bed_copy(herd, tmp_path / "cut", bed=whole[:len(whole) // 2])


def unsorted_bim(herd, tmp_path):
    lines = (herd.pedigree_path.parent / "g.bim").read_bytes().splitlines(keepends=True)
    lines[1], lines[2] = lines[2], lines[1]
    return bed_copy(herd, tmp_path / "unsorted", bim=b"".join(lines))


def unindexed_vcf(herd, tmp_path):
    shutil.copy(herd.pedigree_path.parent / "g.vcf.gz", tmp_path / "noindex.vcf.gz")
    return ["--vcf", str(tmp_path / "noindex.vcf.gz")]


def plain_vcf(herd, tmp_path):
    with gzip.open(herd.pedigree_path.parent / "g.vcf.gz", "rb") as handle:
        (tmp_path / "plain.vcf").write_bytes(handle.read())
    return ["--vcf", str(tmp_path / "plain.vcf")]


def multiallelic_vcf(herd, tmp_path):
    with gzip.open(herd.pedigree_path.parent / "g.vcf.gz", "rt") as handle:
        lines = handle.readlines()
    record = next(k for k, line in enumerate(lines) if line.startswith("2\t"))
    fields = lines[record].split("\t")
    fields[3:5] = ["A", "C,G"]
    lines[record] = "\t".join(fields)
    (tmp_path / "multi.vcf").write_text("".join(lines))
    bcftools("view", "-Oz", "-o", tmp_path / "multi.vcf.gz", tmp_path / "multi.vcf")
    bcftools("index", "-t", tmp_path / "multi.vcf.gz")
    return ["--vcf", str(tmp_path / "multi.vcf.gz")]


def long_text_line(herd, tmp_path):
    lines = herd.genotype_path.read_text().splitlines()
    lines[5] += " 1"
    (tmp_path / "long.txt").write_text("\n".join(lines) + "\n")
    return [str(tmp_path / "long.txt"), "--map", str(herd.map_path)]


def two_chips(herd, tmp_path):
    return ["--bfile", str(herd.pedigree_path.parent / "g"), "--genotypes", str(herd.genotype_path),
            "--map", str(herd.map_path)]


def vcf_segments(herd, tmp_path):
    return ["--vcf", str(herd.pedigree_path.parent / "g.vcf.gz"), "--max-shard-markers", "100"]


@pytest.mark.parametrize("make, message", [
    pytest.param(cut_bed, r"chromosome 1 \(markers 1-300\): .*cut.bed: size \d+ bytes does not match 900 variants",
                 id="truncated .bed"),
    pytest.param(unsorted_bim, r"unsorted.bim: markers are not in map order", id="marker not in map order"),
    pytest.param(unindexed_vcf, r"noindex.vcf.gz: has no index .*`bcftools index .*noindex.vcf.gz`",
                 id="VCF without index"),
    pytest.param(plain_vcf, r"plain.vcf: has no index and cannot have one \(not bgzipped\)", id="plain VCF"),
    pytest.param(multiallelic_vcf, r"chromosome 2 .*multi.vcf.gz: 1 multi-allelic site\(s\) on chromosome 2",
                 id="multi-allelic site", marks=needs_bcftools),
    pytest.param(long_text_line, r"chromosome 3 .*long.txt, line 6: the line of '\S+' has more than 900 codes",
                 id="text line longer than the map"),
    pytest.param(two_chips, r"reads one genotype input, 2 were given: merging chips by marker id needs the "
                            r"unsplit run", id="two chips"),
    pytest.param(vcf_segments, r"--max-shard-markers needs a text or .bed input", id="VCF in segments"),
])
def test_unusable_inputs_fail_in_one_line_and_replace_nothing(herd, tmp_path, capsys, make, message):
    genotypes = make(herd, tmp_path)
    out = tmp_path / "out"
    out.mkdir()
    for name in OUTPUTS:
        (out / name).write_text(f"earlier {name}\n")
    status = quillmar("run", herd.pedigree_path, *genotypes, "--out", out, "--shards")
    error = capsys.readouterr().err
    assert status == 1
    assert error.count("\n") == 1 and error.startswith("quillmar run: error: ")
    assert re.search(message, error), error
    assert all((out / name).read_text() == f"earlier {name}\n" for name in OUTPUTS)
    assert sorted(n for n in os.listdir(out) if n != ".quillmar.lock") == sorted(OUTPUTS)


def test_a_sharded_run_needs_a_pedigree_file(herd, tmp_path, capsys):
    assert quillmar("run", "--bfile", herd.pedigree_path.parent / "g", "--out", tmp_path / "out", "--shards") == 1
    assert "a sharded run needs a pedigree file (--pedigree)" in capsys.readouterr().err
    assert not (tmp_path / "out").exists()
