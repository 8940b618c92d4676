"""A simulated herd written again in PLINK binary and VCF, through the package's writers,
so every input path can be tried on data with a known truth.

Alleles are fixed letters: A (the first allele: .bim A1, VCF REF) and G (the second,
counted by the codes: .bim A2, VCF ALT). Every animal of the pedigree is listed, in
pedigree-file order, with its recorded parents in the .fam; animals without genotypes
have all calls missing. With low-density animals, hd.* holds the other animals on all
markers and ld.* the low-density animals on the low-density panel only, in each kind
asked for (text: hd.txt with its text map hd.map.txt, and ld.txt, ld.map.txt).
"""

from __future__ import annotations

from pathlib import Path

import numpy as np

from quillmarpython import herdbook
from quillmarpython.formats import with_alleles, write_set

NOPARENT = "0"
ALLELE1, ALLELE2 = "A", "G"


def _pedigree_rows(path: Path) -> tuple[list[str], list[str], list[str]]:
    rows = [line.split() for line in path.read_text(encoding="utf-8").splitlines() if line.strip()]
    return [r[0] for r in rows], [r[1] for r in rows], [r[2] for r in rows]


def _subset(markers: herdbook.MarkerMap, columns: np.ndarray) -> herdbook.MarkerMap:
    pick = columns.tolist()
    return herdbook.MarkerMap([markers.ids[i] for i in pick], [markers.chromosomes[i] for i in pick],
                              [markers.positions[i] for i in pick], [markers.allele1[i] for i in pick],
                              [markers.allele2[i] for i in pick])


def write_formats(result, kinds: list[str]) -> list[str]:
    """Writes the herd of a SimulationResult as `kinds` ("bed", "vcf"; "text" only for the
    two chips); returns the paths written."""
    if not (set(kinds) - {"text"}) and not result.low_density_ids:
        return []
    out = Path(result.pedigree_path).parent
    observed = herdbook.GenotypeSet.readText(str(result.genotype_path), str(result.map_path))
    markers = with_alleles(observed.map, ALLELE1, ALLELE2)
    ids, sires, dams = _pedigree_rows(Path(result.pedigree_path))
    row_of = {animal: i for i, animal in enumerate(observed.ids)}
    matrix = np.full((len(ids), len(markers)), 9, dtype=np.int8)
    found = np.array([row_of.get(animal, -1) for animal in ids])
    matrix[found >= 0] = observed.matrix()[found[found >= 0]]
    male, female = set(sires) - {NOPARENT}, set(dams) - {NOPARENT}
    sexes = [1 if a in male else 2 if a in female else 0 for a in ids]

    def subset(rows: np.ndarray, columns: np.ndarray | None = None) -> herdbook.GenotypeSet:
        pick = rows.tolist()
        block = matrix[rows] if columns is None else matrix[np.ix_(rows, columns)]
        return herdbook.GenotypeSet.fromMatrix(
            [ids[i] for i in pick], np.ascontiguousarray(block), markers if columns is None else _subset(markers, columns),
            [sires[i] for i in pick], [dams[i] for i in pick], [sexes[i] for i in pick])

    sets = {"genotypes": subset(np.arange(len(ids)))}
    low = np.array([a in set(result.low_density_ids) for a in ids], dtype=bool)
    if low.any():
        from quillmarpython.simulate import low_density_panel

        sets["hd"] = subset(np.flatnonzero(~low))
        sets["ld"] = subset(np.flatnonzero(low), low_density_panel(result.config))
    written = []
    for name, genotypes in sets.items():
        if "text" in kinds and name != "genotypes":
            written += write_set(genotypes, str(out / f"{name}.txt"), "text")
        if "bed" in kinds:
            genotypes.writeBed(str(out / name))
            written += [str(out / f"{name}.{suffix}") for suffix in ("bed", "bim", "fam")]
        if "vcf" in kinds:
            genotypes.writeVcf(str(out / f"{name}.vcf.gz"))
            written.append(str(out / f"{name}.vcf.gz"))
    return written
