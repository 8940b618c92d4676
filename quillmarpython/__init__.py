"""Pedigree, genotype and phase handling for animal-breeding genomics.

The work is done by a C++ core; the extension modules are
``quillmarpython.herdbook`` (pedigrees and individuals), ``allelic``
(genotypes), ``phased`` (haplotypes), ``phasebank`` (haplotype libraries) and
``OverlapTally`` (overlap comparison counters).
"""

__version__ = "0.1.0"
