"""The contenders of the imputation benchmark and their files: our whole command, Beagle 5.4
(one joint run) and SHAPEIT4 (one run per chromosome), each on the same herd and threads;
the peers read an unphased GT-only VCF of the genotyped animals written here, with the
herd's genetic map. Every output is read back as haplotypes (animals x 2 x markers)."""

from __future__ import annotations

import gzip
import json
import re
import shutil
import subprocess
from pathlib import Path

import numpy as np

from harness import Ours, timed

MISSING = 9
BEAGLE_JAR = Path("/usr/share/beagle/beagle.jar")
PEERS = ("beagle", "shapeit4")


# ----------------------------------------------------------------------------- text files


def read_codes(path: Path) -> tuple[list[str], np.ndarray]:
    """An "id c1 c2 ..." file as ids and a uint8 matrix."""
    ids, rows = [], []
    with open(path, "rb") as handle:
        for line in handle:
            fields = line.split(None, 1)
            if len(fields) < 2:
                continue
            ids.append(fields[0].decode())
            rows.append(np.frombuffer(fields[1].replace(b" ", b"").strip(), dtype=np.uint8) - ord("0"))
    return ids, np.array(rows, dtype=np.uint8)


def read_map(path: Path) -> dict:
    """PLINK .map columns: chromosome, marker id, centimorgans, base-pair position."""
    columns = list(zip(*(line.split() for line in open(path, encoding="utf-8") if line.strip())))
    return {"chromosome": np.array(columns[0]), "id": list(columns[1]),
            "cm": np.array(columns[2], dtype=float), "position": np.array(columns[3], dtype=np.int64)}


def our_haplotypes(out: Path) -> tuple[list[str], np.ndarray]:
    """phase.txt: two lines per animal, the sire's haplotype first."""
    ids, phase = read_codes(out / "phase.txt")
    return ids[::2], phase.reshape(len(ids) // 2, 2, -1)


# ----------------------------------------------------------------------------- VCF


def write_vcf(path: Path, ids: list[str], codes: np.ndarray, markers: dict) -> None:
    """Unphased GT-only VCF of `codes` (animals x markers), bgzipped and indexed by bcftools."""
    text = np.array(["0/0", "0/1", "1/1"] + ["./."] * 253, dtype=object)
    plain = path.with_suffix("")
    with open(plain, "w", encoding="utf-8") as out:
        out.write("##fileformat=VCFv4.2\n")
        for c in dict.fromkeys(markers["chromosome"].tolist()):
            out.write(f"##contig=<ID={c}>\n")
        out.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        out.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + "\t".join(ids) + "\n")
        for j in range(codes.shape[1]):
            out.write(f"{markers['chromosome'][j]}\t{markers['position'][j]}\t{markers['id'][j]}\tA\tG\t.\tPASS\t.\t"
                      "GT\t" + "\t".join(text[codes[:, j]]) + "\n")
    subprocess.run(["bcftools", "view", "-Oz", "-o", str(path), str(plain)], check=True)
    subprocess.run(["bcftools", "index", "-f", str(path)], check=True)
    plain.unlink()


_WIDTHS = {"GT": 2, "DS": 1, "GP": 3}
_SEPARATORS = bytes.maketrans(b"|/:,\t", b"     ")
_LONE_DOT = re.compile(rb"(?<![0-9])\.(?![0-9])")


def read_vcf(path: Path, markers: list[str]) -> dict:
    """A VCF's GT (as haplotypes, MISSING where an allele is missing), and DS, GP and INFO DR2 when
    present, in the order of `markers`: {"ids", "haplotypes" (animals, 2, markers) uint8, "ds" and
    "max_gp" (animals, markers) float32 or None, "dr2" (markers) float or None}. Numbers are parsed
    a line at a time by numpy; a FORMAT other than GT[:DS][:GP] is refused."""
    where = {m: j for j, m in enumerate(markers)}
    result = {"ds": None, "max_gp": None, "dr2": None}
    opener = gzip.open if path.suffix == ".gz" else open
    with opener(path, "rb") as handle:
        for line in handle:
            if line.startswith(b"##"):
                continue
            if line.startswith(b"#CHROM"):
                ids = line.rstrip(b"\n").decode().split("\t")[9:]
                result["ids"] = ids
                haplotypes = np.full((len(ids), 2, len(markers)), MISSING, dtype=np.uint8)
                continue
            fields = line.rstrip(b"\n").split(b"\t", 9)
            j = where[fields[2].decode()]
            keys = fields[8].decode().split(":")
            if any(k not in _WIDTHS for k in keys) or keys[0] != "GT":
                raise ValueError(f"{path}: FORMAT {fields[8].decode()} is not GT[:DS][:GP]")
            samples = _LONE_DOT.sub(b"nan", fields[9].translate(_SEPARATORS))
            values = np.fromstring(samples, sep=" ").reshape(len(ids), -1)
            alleles = values[:, :2]
            haplotypes[:, :, j] = np.where(np.isnan(alleles), MISSING, np.nan_to_num(alleles)).astype(np.uint8)
            column = 2
            for key in keys[1:]:
                if key == "DS":
                    if result["ds"] is None:
                        result["ds"] = np.full((len(ids), len(markers)), np.nan, dtype=np.float32)
                    result["ds"][:, j] = values[:, column]
                elif key == "GP":
                    if result["max_gp"] is None:
                        result["max_gp"] = np.full((len(ids), len(markers)), np.nan, dtype=np.float32)
                    result["max_gp"][:, j] = values[:, column:column + 3].max(axis=1)
                column += _WIDTHS[key]
            dr2 = re.search(rb"(?:^|;)DR2=([^;]+)", fields[7])
            if dr2:
                if result["dr2"] is None:
                    result["dr2"] = np.full(len(markers), np.nan)
                result["dr2"][j] = float(dr2.group(1))
    result["haplotypes"] = haplotypes
    return result


# ----------------------------------------------------------------------------- contenders


def run_ours(ours: Ours, data: Path, work: Path, threads: int) -> dict:
    """Our whole command with text and VCF outputs (the VCF carries the probabilities)."""
    out = work / "ours"
    timing = timed(ours.argv(data, out, "--out-format", "text,vcf", threads=threads), work / "ours.time.log")
    return {**timing, "command": " ".join(ours.argv(data, Path("OUT"), "--out-format", "text,vcf", threads=threads))}


def ours_outputs(work: Path, markers: list[str]) -> tuple[list[str], np.ndarray, dict | None]:
    """Our haplotypes from phase.txt and the probabilities of imputed.vcf.gz, if any."""
    ids, haplotypes = our_haplotypes(work / "ours")
    vcf = work / "ours" / "imputed.vcf.gz"
    probabilities = None
    if vcf.exists():
        read = read_vcf(vcf, markers)
        if read["max_gp"] is not None:
            probabilities = read
    return ids, haplotypes, probabilities


def peer_input(data: Path, work: Path) -> Path:
    """The genotyped animals' VCF and per-chromosome genetic maps (PLINK's for Beagle,
    "pos chr cM" for SHAPEIT4), written once per herd."""
    vcf = work / "input.vcf.gz"
    if not vcf.exists():
        markers = read_map(data / "markers.map")
        ids, codes = read_codes(data / "genotypes.txt")
        write_vcf(vcf, ids, codes, markers)
        for c in dict.fromkeys(markers["chromosome"].tolist()):
            on = markers["chromosome"] == c
            with open(work / f"chr{c}.gmap", "w", encoding="utf-8") as out:
                out.write("pos\tchr\tcM\n")
                out.writelines(f"{p}\t{c}\t{cm:.6f}\n" for p, cm in zip(markers["position"][on], markers["cm"][on]))
    return vcf


def run_beagle(data: Path, work: Path, threads: int) -> dict:
    vcf = peer_input(data, work)
    command = ["java", "-Xmx8g", "-jar", str(BEAGLE_JAR), f"gt={vcf}", f"map={data / 'markers.map'}",
               f"nthreads={threads}", f"out={work / 'beagle'}"]
    return {**timed(command, work / "beagle.time.log"), "files": ["beagle.vcf.gz"],
            "command": f"java -jar beagle.jar gt=IN map=MAP nthreads={threads} out=OUT"}


def run_shapeit4(data: Path, work: Path, threads: int) -> dict:
    """One run per chromosome, their times and CPU summed, the largest peak kept."""
    vcf = peer_input(data, work)
    chromosomes = list(dict.fromkeys(read_map(data / "markers.map")["chromosome"].tolist()))
    total = {"wall_s": 0.0, "cpu_s": 0.0, "peak_mib": 0.0, "files": []}
    for c in chromosomes:
        out = f"shapeit4_chr{c}.vcf.gz"
        run = timed(["shapeit4", "--input", str(vcf), "--map", str(work / f"chr{c}.gmap"), "--region", str(c),
                     "--output", str(work / out), "--thread", str(threads)], work / f"shapeit4_chr{c}.time.log")
        total["wall_s"] += run["wall_s"]
        total["cpu_s"] += run["cpu_s"]
        total["peak_mib"] = max(total["peak_mib"], run["peak_mib"])
        total["files"].append(out)
    total["command"] = f"shapeit4 --input IN --map CHR.gmap --region CHR --output OUT --thread {threads} (per chromosome)"
    return total


RUNNERS = {"beagle": run_beagle, "shapeit4": run_shapeit4}


def available(peer: str) -> bool:
    return {"beagle": shutil.which("java") is not None and BEAGLE_JAR.exists(),
            "shapeit4": shutil.which("shapeit4") is not None}[peer]


def run_peer(peer: str, data: Path, work: Path, threads: int, reuse: bool) -> dict:
    """A peer's run, or with `reuse` the saved figures of an earlier run on the same herd."""
    saved = work / f"{peer}.json"
    if reuse and saved.exists():
        run = json.loads(saved.read_text())
        if all((work / f).exists() for f in run["files"]):
            return {**run, "reused": True}
    run = RUNNERS[peer](data, work, threads)
    saved.write_text(json.dumps(run))
    return run


def peer_haplotypes(work: Path, run: dict, markers: list[str]) -> tuple[list[str], np.ndarray]:
    """The peer's phased GT; SHAPEIT4's chromosomes put side by side."""
    parts = [read_vcf(work / f, markers) for f in run["files"]]
    ids = parts[0]["ids"]
    haplotypes = parts[0]["haplotypes"]
    for part in parts[1:]:
        if part["ids"] != ids:
            raise ValueError("the chromosomes' outputs list different animals")
        known = part["haplotypes"] != MISSING
        haplotypes[known] = part["haplotypes"][known]
    return ids, haplotypes
