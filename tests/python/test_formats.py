"""PLINK binary, VCF and chip merging through the package: numpy matrices in and out, round
trips checked by PLINK 2 and bcftools (skipped when absent), the two-chip run end to end,
and one-line errors for bad files."""

import gzip
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

from quillmarpython import herdbook
from quillmarpython.cli import main

pytest.importorskip("msprime")

from quillmarpython.simulate import SimulationConfig, simulate  # noqa: E402
from quillmarpython.simulate_formats import write_formats  # noqa: E402

PLINK2 = shutil.which("plink2")
PLINK1 = shutil.which("plink1.9") or shutil.which("plink")
BCFTOOLS = shutil.which("bcftools")
needs_plink2 = pytest.mark.skipif(PLINK2 is None, reason="plink2 not installed")
needs_plink1 = pytest.mark.skipif(PLINK1 is None, reason="PLINK 1.9 (plink1.9) not installed")
needs_bcftools = pytest.mark.skipif(BCFTOOLS is None, reason="bcftools not installed")


@pytest.fixture(scope="module")
def herd(tmp_path_factory):
    """A simulated two-chip herd with its files in text, PLINK binary and VCF."""
    result = simulate(SimulationConfig(n_animals=160, n_markers=150, seed=11, low_density_rate=0.4),
                      tmp_path_factory.mktemp("herd"))
    write_formats(result, ["bed", "vcf"])
    return result


def folder(herd):
    return Path(herd.pedigree_path).parent


def codes(path):
    """{id: codes} of a text genotype file."""
    return {line.split()[0]: [int(c) for c in line.split()[1:]] for line in Path(path).read_text().splitlines()}


def plink2(*args):
    done = subprocess.run([PLINK2, "--threads", "1", *map(str, args)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout + done.stderr


# --- numpy ---------------------------------------------------------------------------------


def test_matrices_in_and_out_of_a_pedigree(write):
    pedigree = herdbook.PyPedigree(write("ped.txt", "A 0 0\nB 0 0\nC A B\n"))
    # Map out of order: the calls move with the markers into chromosome, position order.
    markers = herdbook.MarkerMap(["m3", "m1", "m2"], ["2", "1", "1"], [5, 30, 10], ["A"] * 3, ["G"] * 3)
    genotypes = np.array([[2, 0, -1], [1, 9, 2], [0, 1, 2]], dtype=np.int8)
    unknown = pedigree.setGenotypes(["C", "A", "X"], genotypes, markers)
    assert unknown == ["X"]
    ids, matrix = pedigree.genotypeMatrix(missing=-1)
    assert ids == ["A", "B", "C"] and matrix.dtype == np.int8
    assert matrix.tolist() == [[2, -1, 1], [-1, -1, -1], [-1, 0, 2]]
    assert pedigree.genotypeMatrix()[1][1].tolist() == [9, 9, 9]
    assert list(pedigree["A"].genotype.toIntArray()) == [2, 9, 1]  # the wrappers see the new genotypes
    ids, from_sire, from_dam = pedigree.haplotypeMatrices(missing=-1)
    assert from_sire.shape == from_dam.shape == (3, 3) and (from_sire == -1).all()


def test_matrix_errors_are_value_errors(write):
    pedigree = herdbook.PyPedigree(write("ped.txt", "A 0 0\n"))
    markers = herdbook.MarkerMap(["m1", "m2"], ["1", "1"], [1, 2])
    with pytest.raises(ValueError, match=r"shape \(1, 3\), expected \(1 ids, 2 markers\)"):
        pedigree.setGenotypes(["A"], np.zeros((1, 3), dtype=np.int8), markers)
    with pytest.raises(ValueError, match="listed twice"):
        herdbook.MarkerMap(["m1", "m1"], ["1", "1"], [1, 2])
    with pytest.raises(ValueError, match="missing must be 9 or -1"):
        pedigree.genotypeMatrix(missing=3)


# --- round trips -----------------------------------------------------------------------------


def test_bed_through_ours_is_byte_identical(herd, tmp_path):
    source = folder(herd) / "hd"
    if PLINK2:  # a .bed PLINK 2 wrote itself, not only our own
        plink2("--bfile", source, "--make-bed", "--out", tmp_path / "theirs")
        source = tmp_path / "theirs"
    assert main(["convert", str(source), str(tmp_path / "ours.bed")]) == 0
    assert (tmp_path / "ours.bed").read_bytes() == Path(f"{source}.bed").read_bytes()


@pytest.mark.parametrize("chain", [("bed", "vcf", "text", "bed"), ("vcf", "text", "vcf"), ("bed", "bcf", "text", "bcf")])
def test_convert_keeps_every_call(herd, tmp_path, chain):
    names = {"bed": "x{}.bed", "vcf": "x{}.vcf.gz", "bcf": "x{}.bcf", "text": "x{}.txt"}
    source = str(folder(herd) / ("genotypes.bed" if chain[0] == "bed" else "genotypes.vcf.gz"))
    original = herdbook.GenotypeSet.readBed(str(folder(herd) / "genotypes"))
    for step, kind in enumerate(chain[1:]):
        target = str(tmp_path / names[kind].format(step))
        args = ["convert", source, target]
        if source.endswith(".txt"):
            args += ["--map", source[:-4] + ".map.txt"]
        assert main(args) == 0
        source = target
    final = (herdbook.GenotypeSet.readBed(source[:-4]) if chain[-1] == "bed"
             else herdbook.GenotypeSet.readVcf(source))
    if chain[-1] == "bcf":
        assert Path(source).read_bytes()[:3] == b"\x1f\x8b\x08" and Path(source + ".csi").exists()
    assert final.ids == original.ids
    assert final.map.ids == original.map.ids and final.map.allele2 == original.map.allele2
    assert (final.matrix() == original.matrix()).all()


@pytest.mark.parametrize("output, args, written", [
    ("out", [], ["out", "out.map.txt"]),  # OUT.bed beside it plays no part
    ("out.bed", [], ["out.bed", "out.bim", "out.fam"]),
    ("out.vcf", [], ["out.vcf"]),
    ("out.vcf.gz", [], ["out.vcf.gz", "out.vcf.gz.csi"]),
    ("out.bcf", [], ["out.bcf", "out.bcf.csi"]),
    ("out", ["--out-format", "bcf"], ["out.bcf", "out.bcf.csi"]),
])
def test_convert_names_the_output_format_by_its_extension(herd, tmp_path, capsys, output, args, written):
    for suffix in (".bed", ".bim", ".fam"):
        (tmp_path / f"out{suffix}").write_bytes(b"left from before")
    source = str(folder(herd) / "genotypes.vcf.gz")
    assert main(["convert", source, str(tmp_path / output), *args, "--quiet", "--threads", "1"]) == 0
    assert capsys.readouterr().out.rstrip().endswith(", ".join(str(tmp_path / name) for name in written))
    if "out.bed" not in written:
        assert (tmp_path / "out.bed").read_bytes() == b"left from before"


@needs_bcftools
@pytest.mark.parametrize("name", ["x.vcf.gz", "x.bcf", "run:imputed.vcf.gz", "run:imputed.bcf"])
def test_region_queries_need_no_manual_index(herd, two_chip_run, tmp_path, name):
    if name.startswith("run:"):
        path = two_chip_run / name[4:]
    else:
        path = tmp_path / name
        assert main(["convert", str(folder(herd) / "genotypes.bed"), str(path), "--quiet"]) == 0
    markers = herdbook.GenotypeSet.readVcf(str(path)).map
    chromosome = markers.chromosomes[-1]
    positions = [p for c, p in zip(markers.chromosomes, markers.positions) if c == chromosome]
    low, high = positions[len(positions) // 4], positions[len(positions) // 2]
    done = subprocess.run([BCFTOOLS, "view", "-H", "-r", f"{chromosome}:{low}-{high}", str(path)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    found = [int(line.split("\t")[1]) for line in done.stdout.splitlines()]
    assert found == [p for p in positions if low <= p <= high]


def test_a_map_out_of_order_gets_no_index_and_loses_a_stale_one(tmp_path):
    markers = herdbook.MarkerMap(["m2", "m1"], ["1", "1"], [20, 10], ["A"] * 2, ["G"] * 2)
    genotypes = herdbook.GenotypeSet.fromMatrix(["A"], np.array([[0, 2]], dtype=np.int8), markers)
    (tmp_path / "x.vcf.gz.csi").write_bytes(b"stale")
    genotypes.writeVcf(str(tmp_path / "x.vcf.gz"))
    assert not (tmp_path / "x.vcf.gz.csi").exists()
    assert herdbook.GenotypeSet.readVcf(str(tmp_path / "x.vcf.gz")).map.ids == ["m2", "m1"]


# --- PLINK families -----------------------------------------------------------------------------------


@pytest.mark.parametrize("fam, expected", [
    # unique IIDs: parents found by IID whatever their family
    ("F1 S 0 0 1 -9\nF2 D 0 0 2 -9\nF3 C S D 1 -9\n", [("S", "0", "0"), ("D", "0", "0"), ("C", "S", "D")]),
    # repeated IIDs: the parent of the own family first, else the one sample with that IID
    ("F1 1 0 0 1 -9\nF2 1 0 0 1 -9\nF1 3 1 D 2 -9\nF2 D 0 0 2 -9\n",
     [("F1_1", "0", "0"), ("F2_1", "0", "0"), ("F1_3", "F1_1", "F2_D"), ("F2_D", "0", "0")]),
    # a parent not in the file keeps its family
    ("F1 1 0 0 1 -9\nF2 1 X 0 1 -9\n", [("F1_1", "0", "0"), ("F2_1", "F2_X", "0")]),
])
def test_fam_parents_are_found_across_families(tmp_path, fam, expected):
    (tmp_path / "x.fam").write_text(fam)
    samples = herdbook.GenotypeSet.readFam(str(tmp_path / "x.fam"))
    assert list(zip(samples.ids, samples.sires, samples.dams)) == expected
    assert samples.families == [line.split()[0] for line in fam.splitlines()]


def test_fam_parent_named_by_several_families_is_an_error(tmp_path):
    (tmp_path / "x.fam").write_text("F1 1 0 0 1 -9\nF2 1 0 0 1 -9\nF3 C 1 0 2 -9\n")
    with pytest.raises(ValueError, match=r"x\.fam, line 3: parent '1' of sample 'C' .* names 2 samples"):
        herdbook.GenotypeSet.readFam(str(tmp_path / "x.fam"))


def test_written_fam_puts_the_herd_in_one_family_and_keeps_given_ones(tmp_path):
    markers = herdbook.MarkerMap(["m1"], ["1"], [1], ["A"], ["G"])
    matrix = np.zeros((3, 1), dtype=np.int8)
    herd = herdbook.GenotypeSet.fromMatrix(["S", "D", "C"], matrix, markers, ["0", "0", "S"], ["0", "0", "D"])
    herd.writeBed(str(tmp_path / "herd"))
    assert [line.split()[0] for line in (tmp_path / "herd.fam").read_text().splitlines()] == ["HERD"] * 3
    herdbook.GenotypeSet.readBed(str(tmp_path / "herd")).writeBed(str(tmp_path / "again"))
    assert (tmp_path / "again.fam").read_bytes() == (tmp_path / "herd.fam").read_bytes()
    kept = herdbook.GenotypeSet.fromMatrix(["S", "D", "C"], matrix, markers, families=["A", "B", "B"])
    kept.writeBed(str(tmp_path / "kept"))
    assert [line.split()[0] for line in (tmp_path / "kept.fam").read_text().splitlines()] == ["A", "B", "B"]


@needs_plink1
def test_plink_mendel_finds_our_trios_with_our_counts(tmp_path, capsys):
    # Each error opposes the homozygote of one parent only, so that PLINK's per-trio
    # count and our per-parent counts mean the same.
    ids = ["S", "D", "C1", "C2", "C3"]
    matrix = np.array([[0, 0, 2, 2, 1, 0],
                       [1, 2, 1, 1, 2, 1],
                       [2, 1, 1, 1, 2, 0],   # paternal at m1
                       [0, 0, 2, 0, 1, 0],   # paternal at m4, maternal at m2
                       [1, 1, 1, 1, 2, 0]], dtype=np.int8)
    markers = herdbook.MarkerMap([f"m{i}" for i in range(1, 7)], ["1"] * 6, list(range(10, 70, 10)),
                                 ["A"] * 6, ["G"] * 6)
    herdbook.GenotypeSet.fromMatrix(ids, matrix, markers, ["0", "0", "S", "S", "S"], ["0", "0", "D", "D", "D"],
                                    [1, 2, 1, 2, 1]).writeBed(str(tmp_path / "trios"))
    subprocess.run([PLINK1, "--bfile", str(tmp_path / "trios"), "--mendel", "--out", str(tmp_path / "plink")],
                   capture_output=True, check=True)
    rows = [line.split() for line in (tmp_path / "plink.fmendel").read_text().splitlines()[1:]]
    assert [(r[1], r[2], int(r[3])) for r in rows] == [("S", "D", 3)]  # one family of three offspring
    theirs = {}
    for line in (tmp_path / "plink.mendel").read_text().splitlines()[1:]:
        kid = line.split()[1]
        theirs[kid] = theirs.get(kid, 0) + 1
    assert main(["mendel", "--bfile", str(tmp_path / "trios"), "--threshold", "1", "--detail", "--quiet"]) == 0
    detail = capsys.readouterr().out.split("# offspring")[1].split("# parent")[0].splitlines()[1:]
    ours = {f[0]: int(f[3]) + int(f[4]) for f in map(str.split, detail)}
    assert ours == theirs == {"C1": 1, "C2": 2}


@needs_bcftools
def test_vcf_through_ours_has_the_same_gt(herd, tmp_path):
    source = folder(herd) / "genotypes.vcf.gz"
    assert main(["convert", str(source), str(tmp_path / "back.vcf.gz")]) == 0

    def calls(path):
        done = subprocess.run([BCFTOOLS, "query", "-f", "%ID %REF %ALT[ %GT]\n", str(path)], capture_output=True,
                              text=True, check=True)
        return done.stdout.replace("|", "/")

    assert calls(tmp_path / "back.vcf.gz") == calls(source)
    # The same calls through htslib's BCF decoding as through our VCF text reader.
    subprocess.run([BCFTOOLS, "view", "-Ob", "-o", str(tmp_path / "x.bcf"), str(source)], check=True)
    text, binary = herdbook.GenotypeSet.readVcf(str(source)), herdbook.GenotypeSet.readVcf(str(tmp_path / "x.bcf"))
    assert binary.ids == text.ids and binary.map.ids == text.map.ids and binary.map.allele2 == text.map.allele2
    assert (binary.matrix() == text.matrix()).all()


@pytest.fixture(scope="module")
def two_chip_run(herd, tmp_path_factory):
    out = tmp_path_factory.mktemp("two_chip") / "out"
    base = folder(herd)
    status = main(["run", "--bfile", str(base / "hd"), "--bfile", str(base / "ld"), "--out", str(out),
                   "--out-format", "text,vcf,bcf,bed", "--quiet", "--true-genotypes", str(herd.true_genotype_path)])
    assert status == 0
    return out


def test_two_chip_run_merges_the_chips(two_chip_run, herd):
    written = herdbook.GenotypeSet.readBed(str(two_chip_run / "imputed"))
    assert sorted(written.ids) == sorted(line.split()[0] for line in Path(herd.pedigree_path).read_text().splitlines())
    assert written.map.ids == list(herd.marker_ids)
    text = codes(two_chip_run / "imputed_genotypes.txt")
    for animal, row in zip(written.ids, written.matrix()):
        assert row.tolist() == text[animal]
    vcf = herdbook.GenotypeSet.readVcf(str(two_chip_run / "imputed.vcf.gz"))
    assert vcf.ids == written.ids and (vcf.matrix() == written.matrix()).all()


@needs_plink2
def test_plink2_reads_every_output_without_warning_and_agrees(two_chip_run, tmp_path):
    log = plink2("--bfile", two_chip_run / "imputed", "--export", "A", "--out", tmp_path / "bed")
    assert "Warning" not in log
    log = plink2("--vcf", two_chip_run / "imputed.vcf.gz", "--make-bed", "--out", tmp_path / "vcf")
    assert "Warning" not in log
    lines = (tmp_path / "bed.raw").read_text().splitlines()
    header = lines[0].split()
    counted = [column.rsplit("_", 1)[1] for column in header[6:]]
    ours = herdbook.GenotypeSet.readBed(str(two_chip_run / "imputed"))
    second = ours.map.allele2
    text = codes(two_chip_run / "imputed_genotypes.txt")
    for line in lines[1:]:
        fields = line.split()
        mine = text[fields[1]]
        for j, cell in enumerate(fields[6:]):
            expected = 9 if cell == "NA" else int(cell) if counted[j] == second[j] else 2 - int(cell)
            assert mine[j] == expected, (fields[1], j)


# --- reports and errors -------------------------------------------------------------------------


def test_fam_parents_differing_from_the_pedigree_are_reported(herd, tmp_path, capsys):
    pedigree = tmp_path / "pedigree.txt"
    rows = [line.split() for line in Path(herd.pedigree_path).read_text().splitlines()]
    changed = next(r for r in rows if r[1] != "0")
    changed[1] = "0"
    pedigree.write_text("".join(" ".join(r) + "\n" for r in rows))
    genotypes = tmp_path / "extra.txt"
    genotypes.write_text("NOT_IN_PEDIGREE" + " 0" * len(herd.marker_ids) + "\n")
    status = main(["run", "--pedigree", str(pedigree), "--bfile", str(folder(herd) / "genotypes"),
                   "--genotypes", str(genotypes), "--map", str(herd.map_path), "--out", str(tmp_path / "out"),
                   "--quiet"])
    assert status == 0
    out = capsys.readouterr().out
    assert f".fam parents differ from the pedigree for 1 sample(s) (the pedigree is used): {changed[0]}" in out
    assert "1 genotyped sample(s) not in the pedigree, ignored: NOT_IN_PEDIGREE" in out


VCF_HEAD = ("##fileformat=VCFv4.2\n##contig=<ID=1>\n"
            "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA1\n")


def bad_files(base: Path, herd) -> dict:
    """name -> (command-line arguments, what the error line must name)."""
    hd = folder(herd) / "hd"
    for suffix in ("bim", "fam"):
        shutil.copy(f"{hd}.{suffix}", base / f"magic.{suffix}")
        shutil.copy(f"{hd}.{suffix}", base / f"short.{suffix}")
    good = Path(f"{hd}.bed").read_bytes()
    (base / "magic.bed").write_bytes(b"\x6c\x1c\x01" + good[3:])
    (base / "short.bed").write_bytes(good[:-1])
    (base / "long.vcf").write_text(VCF_HEAD + "".join(f"1\t{i}\tm{i}\tA\tG\t.\t.\t.\tGT\t0/1\n"
                                                      for i in range(1, 30001)))
    herdbook.GenotypeSet.readVcf(str(base / "long.vcf")).writeVcf(str(base / "long.vcf.gz"))  # BGZF blocks
    whole = (base / "long.vcf.gz").read_bytes()
    (base / "cut.vcf.gz").write_bytes(whole[: len(whole) * 2 // 3])
    (base / "cut_gzip.vcf.gz").write_bytes(gzip.compress((base / "long.vcf").read_bytes())[:40000])
    (base / "nogt.vcf").write_text(VCF_HEAD.replace("ID=GT", "ID=DS") + "1\t1\tm1\tA\tG\t.\t.\t.\tDS\t1\n")
    (base / "dup.map").write_text("1 m1 0 1\n1 m2 0 2\n1 m1 0 3\n")
    (base / "g.txt").write_text("A1 0 1 2\n")
    (base / "p.txt").write_text("A1 0 0\n")
    (base / "short.map").write_text("1 m1 0 1\n1 m2 0 2\n")
    return {
        "bed-magic": (["--bfile", base / "magic"], ["magic.bed", "not a PLINK .bed file"]),
        "bed-size": (["--bfile", base / "short"], ["short.bed", "does not match"]),
        "vcf-truncated": (["--pedigree", base / "p.txt", "--vcf", base / "cut.vcf.gz"],
                          ["cut.vcf.gz", "record", "truncated or corrupt"]),
        "gzip-truncated": (["--pedigree", base / "p.txt", "--vcf", base / "cut_gzip.vcf.gz"],
                           ["cut_gzip.vcf.gz", "record", "truncated or corrupt"]),
        "vcf-without-gt": (["--pedigree", base / "p.txt", "--vcf", base / "nogt.vcf"], ["nogt.vcf", "no GT"]),
        "map-duplicate-id": ([base / "p.txt", base / "g.txt", "--map", base / "dup.map"],
                             ["dup.map, line 3", "'m1' listed twice"]),
        "map-wrong-count": ([base / "p.txt", base / "g.txt", "--map", base / "short.map"],
                            ["g.txt", "sample 'A1' has 3 genotype codes but the marker map has 2"]),
    }


@pytest.mark.parametrize("case", ["bed-magic", "bed-size", "vcf-truncated", "gzip-truncated", "vcf-without-gt",
                                  "map-duplicate-id", "map-wrong-count"])
def test_bad_files_give_one_error_line(herd, tmp_path, capsys, case):
    args, named = bad_files(tmp_path, herd)[case]
    assert main(["run", *map(str, args), "--out", str(tmp_path / "out"), "--quiet"]) == 1
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 1 and err[0].startswith("quillmar run: error: "), err
    for fragment in named:
        assert fragment in err[0]
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("name", ["genotypes.bed", "genotypes.vcf.gz"])
def test_positional_genotypes_in_plink_or_vcf_format(herd, tmp_path, capsys, name):
    out = tmp_path / "out"
    assert main(["run", str(herd.pedigree_path), str(folder(herd) / name), "--out", str(out), "--quiet"]) == 0
    assert "not in the pedigree" not in capsys.readouterr().out
    imputed = codes(out / "imputed_genotypes.txt")
    assert "0" not in imputed  # the placeholder parent is no animal
    assert imputed.keys() == codes(herd.true_genotype_path).keys()


def test_run_fills_the_chromosomes_from_the_map(herd, tmp_path):
    from quillmarpython.formats import GenotypeInput
    from quillmarpython.pipeline import RunConfig, run

    source = GenotypeInput("vcf", str(folder(herd) / "genotypes.vcf.gz"))
    config = RunConfig(str(herd.pedigree_path), None, str(tmp_path / "out"), genotype_inputs=[source],
                       out_formats=("bed",))
    report = run(config)
    assert config.chromosomes == [str(c) for c in herd.marker_chromosomes]
    assert set(report.outputs) == {"bed", "sources", "mendel", "parentage", "qc markers", "qc animals", "pedigree",
                                   "report"}


def test_simulate_format_writes_the_herd_with_its_parents(tmp_path, capsys):
    out = tmp_path / "sim"
    assert main(["simulate", str(out), "--n-animals", "60", "--n-markers", "40", "--seed", "1",
                 "--format", "text,bed,vcf"]) == 0
    pedigree = [line.split() for line in (out / "pedigree.txt").read_text().splitlines()]
    fam = [line.split() for line in (out / "genotypes.fam").read_text().splitlines()]
    assert [row[1:4] for row in fam] == pedigree
    assert (out / "genotypes.bim").read_text().split("\n")[0].split("\t")[4:] == ["A", "G"]
    written = herdbook.GenotypeSet.readVcf(str(out / "genotypes.vcf.gz"))
    observed = codes(out / "genotypes.txt")
    for animal, row in zip(written.ids, written.matrix()):
        assert row.tolist() == observed.get(animal, [9] * 40)

    assert main(["simulate", str(tmp_path / "other"), "--format", "plink"]) == 1
    assert capsys.readouterr().err.strip().endswith("unknown --format plink: choose from text, bed, vcf")
    assert not (tmp_path / "other").exists()


# --- a second chip through the API ---------------------------------------------------------------

HD = herdbook.MarkerMap(["m1", "m2", "m3"], ["1"] * 3, [10, 20, 30], ["A"] * 3, ["G"] * 3)
LD = herdbook.MarkerMap(["m2", "m4"], ["1", "1"], [20, 40], ["A"] * 2, ["G"] * 2)


def chip(ids, rows, markers):
    return herdbook.GenotypeSet.fromMatrix(ids, np.array(rows, dtype=np.int8), markers)


def test_a_second_chip_is_merged_by_marker_id(write):
    pedigree = herdbook.PyPedigree(write("ped.txt", "A 0 0\nB 0 0\nC A B\n"))
    pedigree.attachGenotypes(chip(["A", "B"], [[0, 1, 2], [2, 2, 2]], HD))
    assert pedigree.attachGenotypes(chip(["C", "X"], [[1, 0], [0, 0]], LD)) == ["X"]
    ids, matrix = pedigree.genotypeMatrix()
    assert ids == ["A", "B", "C"]
    assert matrix.tolist() == [[0, 1, 2, 9], [2, 2, 2, 9], [9, 1, 9, 0]]
    assert all(m.shape == (3, 4) for m in pedigree.haplotypeMatrices()[1:])
    # The same markers again replace the calls of the animals named, as a first attach does.
    pedigree.attachGenotypes(chip(["A"], [[2, 2, 2, 2]], herdbook.MarkerMap(
        ["m1", "m2", "m3", "m4"], ["1"] * 4, [10, 20, 30, 40], ["A"] * 4, ["G"] * 4)))
    assert pedigree.genotypeMatrix()[1][0].tolist() == [2, 2, 2, 2]


def test_a_set_of_another_length_than_text_genotypes_is_refused(write):
    pedigree = herdbook.PyPedigree(write("ped.txt", "A 0 0\nB 0 0\nC A B\n"))
    pedigree.addGenotypesFromFile(write("g.txt", "A 0 1 2\n"), initAll=True)
    with pytest.raises(ValueError, match="3 loci read without marker ids"):
        pedigree.attachGenotypes(chip(["C"], [[1, 0]], LD))
    assert pedigree.genotypeMatrix()[1].tolist() == [[0, 1, 2], [9, 9, 9], [9, 9, 9]]


# --- PLINK .ped/.map ---------------------------------------------------------------------------------

PED_MAP = "1 m1 0 10\n1 m2 0 20\n2 m3 0 5\n"


def test_ped_calls_count_the_allele_that_sorts_last(tmp_path):
    (tmp_path / "x.map").write_text(PED_MAP)
    (tmp_path / "x.ped").write_text("F S 0 0 1 -9 G G\tC T 0 0\n"
                                    "F D 0 0 2 -9 A G T T A A\n"
                                    "F C S D 1 -9 A A C C 0 A\n")
    genotypes = herdbook.GenotypeSet.readPed(str(tmp_path / "x"))
    assert list(zip(genotypes.ids, genotypes.sires, genotypes.dams)) == [("S", "0", "0"), ("D", "0", "0"),
                                                                          ("C", "S", "D")]
    assert (genotypes.map.allele1, genotypes.map.allele2) == (["A", "C", "A"], ["G", "T", ""])
    assert genotypes.matrix().tolist() == [[2, 1, 9], [1, 2, 0], [0, 0, 9]]


@pytest.mark.parametrize("ped, message", [
    ("F S 0 0 1 -9 G G C T\n", r"x\.ped, line 1: expected 6 \+ 2 x 3 fields .* found 10"),
    ("F S 0 0 1 -9 G G C T A A\nF D 0 0 2 -9 A G C C T T\nF E 0 0 2 -9 C G C C A A\n",
     r"x\.ped, line 3: marker 'm1' shows a third allele 'C' after G and A"),
])
def test_bad_ped_lines_name_file_and_line(tmp_path, ped, message):
    (tmp_path / "x.map").write_text(PED_MAP)
    (tmp_path / "x.ped").write_text(ped)
    with pytest.raises(ValueError, match=message):
        herdbook.GenotypeSet.readPed(str(tmp_path / "x"))
