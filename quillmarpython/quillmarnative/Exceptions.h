#pragma once
// Exceptions of the core library.
//
// The core throws every exception as a pointer to a newly allocated object:
//     throw new OutOfRangeException();
// A catch site catches the pointer (all classes derive from std::exception, so
// `catch (std::exception* e)` catches them all) and takes ownership of it, e.g.
//     catch (std::exception* e) { std::unique_ptr<std::exception> owned(e); ... }
#include <stdexcept>
#include <string>

namespace quillmarpython {

/// A single-locus accessor or a sub-range was given an index outside the vector.
class OutOfRangeException : public std::exception {
public:
    const char* what() const noexcept override { return "index given is out of range"; }
};

/// Two vectors that must have the same number of loci do not.
class DifferentLengthException : public std::exception {
public:
    const char* what() const noexcept override { return "Objects have different lengths"; }
};

/// addOffspring/removeOffspring with an offspring that names this individual as neither parent.
class UnrelatedOffspringException : public std::exception {
public:
    const char* what() const noexcept override { return "Offspring unrelated to animal"; }
};

/// A heuristic needs the individual's genotype and it has none.
class NoGenotypeException : public std::exception {
public:
    const char* what() const noexcept override { return "No Genotype given"; }
};

/// A heuristic needs the individual's haplotypes and it holds too few.
class NoHaplotypeException : public std::exception {
public:
    const char* what() const noexcept override { return "No Haplotype given!"; }
};

/// A file could not be opened, read or written. `errorNumber` is the errno value
/// of the failing call (0 when unknown), so callers can tell "not found" from
/// "permission denied" or "is a directory".
class FileException : public std::exception {
public:
    FileException(std::string path, int errorNumber, const std::string& action);
    const char* what() const noexcept override { return message.c_str(); }

    std::string path;
    int errorNumber;
    std::string message;
};

/// A file's content breaks its format. `line` counts from 1 (0 when the error
/// concerns the file as a whole); the message names the file and the line.
class FileFormatException : public std::exception {
public:
    FileFormatException(std::string path, long line, std::string detail);
    const char* what() const noexcept override { return message.c_str(); }

    std::string path;
    long line;
    std::string detail;
    std::string message;
};

/// The data held by a pedigree does not allow an operation (for example the
/// genotypes of a trio differ in length); the message names the individuals.
class InvalidDataException : public std::exception {
public:
    explicit InvalidDataException(std::string message) : message(std::move(message)) {}
    const char* what() const noexcept override { return message.c_str(); }

    std::string message;
};

}  // namespace quillmarpython
