"""Methods of quillmarpython.herdbook.PyPedigree that are written in Python.

Importing quillmarpython.herdbook attaches them to PyPedigree through attach();
they are not meant to be used from here.
"""

import codecs
import io
import locale
import os
import stat
import sys

import numpy as np

from quillmarpython.allelic import PyGenotype
from quillmarpython.phased import PyHaplotype

# False makes the comparisons read true files with readlines, strip and split
# alone, as they did before the native reader; the tests check the two agree.
_nativeReading = True


def __iter__(self):
    """Iterates through individuals and yields individual items """
    for _, individual in self.individuals.items():
        yield individual


def compareToTrueFile(self, file, ids=None):
    """Returns yield and accuracy of genotype information for pedigree compared to a specified true file"""
    _requireStr(file)
    if ids is None:
        ids = _idsOfIndividuals(self)
    compared = nonMissing = differing = 0
    lines = {}
    for where, identifier, truth in _trueRecords(file, _trueGenotype, phase=False):
        if identifier in ids and identifier in self.individuals:
            if identifier in lines:
                raise ValueError(f"{where}: individual {identifier!r} is already on line {lines[identifier]}")
            lines[identifier] = where.rsplit(" ", 1)[1]
            genotype = self.individuals[identifier].getGenotype()
            if not genotype:
                raise ValueError(f"{where}: individual {identifier!r} has no genotype to compare")
            _requireSameLength(where, identifier, len(truth), len(genotype), "genotype")
            compared += len(genotype)
            nonMissing += genotype.countNotMissing()
            differing += genotype.countNotEqualExcludeMissing(truth)
    _requireCompared(file, compared)
    if nonMissing == 0:
        raise ZeroDivisionError(f"all {compared} loci compared against {file} are missing in the pedigree")
    return float(nonMissing) / compared, 1 - float(differing) / nonMissing


def compareToTrueFilePhase(self, file, ids=None):
    """Returns yield and accuracy of phase information for pedigree compared to a specified true phase file

    The file holds two lines per individual, one per true haplotype. Each
    individual's two haplotypes are matched to the two true ones in whichever
    pairing disagrees less. Accuracy is -1 when no compared locus is known.
    """
    _requireStr(file)
    if ids is None:
        ids = _idsOfIndividuals(self)
    compared = nonMissing = differing = 0
    pending = {}
    for where, identifier, truth in _trueRecords(file, PyHaplotype, phase=True):
        if identifier not in ids or identifier not in self.individuals:
            continue
        if identifier not in pending:
            pending[identifier] = truth
            continue
        first, second = pending.pop(identifier), truth
        h0, h1 = _twoHaplotypes(self.individuals[identifier], where, identifier)
        for haplotype in (h0, h1):
            for true in (first, second):
                _requireSameLength(where, identifier, len(true), len(haplotype), "haplotype")
        nonMissing += h0.countNotMissing()
        nonMissing += h1.countNotMissing()
        compared += len(h0) + len(h1)
        straight = h0.countNotEqualExcludeMissing(first) + h1.countNotEqualExcludeMissing(second)
        crossed = h0.countNotEqualExcludeMissing(second) + h1.countNotEqualExcludeMissing(first)
        differing += min(straight, crossed)
    _requireCompared(file, compared)
    if nonMissing == 0:
        return float(nonMissing) / compared, -1
    return float(nonMissing) / compared, 1 - float(differing) / nonMissing


def _requireStr(file):
    if type(file) is not str:
        raise TypeError(f"Argument 'file' has incorrect type (expected str, got {type(file).__name__})")


def _idsOfIndividuals(pedigree):
    ids = list(pedigree.individuals.keys())
    # Only str ids read from a file are looked up, and a set of str keys answers
    # that as the list would, without a scan per line.
    return frozenset(ids) if all(type(key) is str for key in ids) else ids


def _trueGenotype(codes):
    return PyGenotype(np.array(codes, dtype=int))


def _trueRecords(file, fromCodes, phase):
    """(where, id, true genotype or haplotype) of each line of `file`; `fromCodes` makes the last from code fields."""
    for lineNumber, (identifier, truth) in enumerate(_rawRecords(file, phase), 1):
        where = f"{file}, line {lineNumber}"
        if type(truth) is list:
            try:
                truth = fromCodes(truth)
            except ValueError as error:
                raise ValueError(f"{where}: {error}") from error
        yield where, identifier, truth


def _rawRecords(file, phase):
    """(id, true object or list of code fields) per line, natively when that reads the file as Python would."""
    records = _nativeRecords(file, phase) if _nativeReading else None
    if records is None:
        records = map(_fields, _readLines(file))
    return records


def _nativeRecords(file, phase):
    # The native reader takes ASCII files only, which open() reads as they are in
    # its default encoding when that is one of these.
    encoding = "utf-8" if sys.flags.utf8_mode else locale.getencoding()
    if codecs.lookup(encoding).name not in ("utf-8", "ascii"):
        return None
    try:
        path = os.fsencode(file)
        if not stat.S_ISREG(os.stat(path).st_mode):
            return None  # a FIFO or pipe can be opened once only: the Python reading takes it
    except (UnicodeError, OSError, ValueError):
        return None  # open() reports it
    from quillmarpython.herdbook import _openTrueFile

    return _openTrueFile(path, phase)


def _readLines(file):
    """The lines of `file` as open() in text mode reads them, less a UTF-8 byte-order
    mark; a file that does not decode raises ValueError naming the line."""
    with open(file, "rb") as handle:
        data = handle.read()
    if data.startswith(codecs.BOM_UTF8):
        data = data[len(codecs.BOM_UTF8):]
    if _looksLikeUtf16(data):
        raise ValueError(f"{file}, line 1: looks like UTF-16; save the file as UTF-8 or ASCII")
    nul = data.find(b"\0")
    if nul >= 0:  # as the native reader says it
        line = data.count(b"\n", 0, nul) + 1
        raise ValueError(f"{file}, line {line}: NUL byte in the line (not a text file?)")
    encoding = locale.getpreferredencoding(False)
    try:
        text = data.decode(encoding)
    except UnicodeDecodeError as error:
        line = data.count(b"\n", 0, error.start) + 1
        raise ValueError(f"{file}, line {line}: byte 0x{data[error.start]:02x} is not {encoding} text "
                         "(save the file as UTF-8 or ASCII)") from None
    return io.StringIO(text, newline=None).readlines()


def _looksLikeUtf16(data):
    head = data[:512]
    return head.startswith((codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE)) or (
        len(head) >= 2 and 3 * head.count(0) >= len(head))


def _fields(line):
    fields = line.strip().split(" ")
    return fields[0], fields[1:]


def _requireSameLength(where, identifier, trueLength, ownLength, kind):
    if trueLength != ownLength:
        raise ValueError(
            f"{where}: {trueLength} codes for individual {identifier!r}, whose {kind} has {ownLength} loci"
        )


def _requireCompared(file, compared):
    if compared == 0:
        raise ZeroDivisionError(f"no locus compared: no line of {file} names a compared individual of the pedigree")


def _twoHaplotypes(individual, where, identifier):
    try:
        return individual.getHaplotype(0), individual.getHaplotype(1)
    except IndexError as error:
        raise IndexError(f"{where}: individual {identifier!r} holds fewer than two haplotypes") from error


def attach(pedigreeType):
    """Makes the functions above methods of `pedigreeType` (PyPedigree)."""
    for function in (__iter__, compareToTrueFile, compareToTrueFilePhase):
        function.__module__ = pedigreeType.__module__
        function.__qualname__ = f"{pedigreeType.__name__}.{function.__name__}"
        setattr(pedigreeType, function.__name__, function)
