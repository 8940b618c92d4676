#pragma once
// Runs one input through a text reader of the core and checks what it can about
// the result. Shared by the fuzz targets and the reader regression tests, so a
// crashing input kept as a regression file goes down exactly the fuzzed path.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quillmarfuzz {

enum class Reader { Pedigree, Genotypes, Phase, Vcf, Ped, Map, Bed };

/// The reader a fuzz target exercises, from the target's name ("fuzz_pedigree",
/// "fuzz_genotypes", "fuzz_phase", "fuzz_vcf", "fuzz_ped", "fuzz_map", "fuzz_bed"); empty
/// for any other name.
std::optional<Reader> readerForTarget(const std::string& target);

/// Writes `data` to this process's input file (reused between calls) and reads it
/// with `reader`. Errors the reader throws as pointers are expected and deleted.
/// After a successful read the result is checked: pedigree links and generation
/// order, and for genotype and phase files that writing the data out and reading
/// it back gives the same data; after a failed read, that nothing changed. A VCF
/// that reads is written out and read back, and must give the same samples,
/// markers and calls. A map is read as a .bim, a PLINK .map and a text map, each
/// checked against an independent reading of its lines and written back. A PLINK
/// input is the .fam, a NUL byte, the .bim, a NUL byte and the .bed; a set that
/// reads must hold the calls of the .bed bytes and survive writing and reading back.
/// Returns a description of the first broken check, or "" when all hold.
std::string runReaderInput(Reader reader, const std::uint8_t* data, std::size_t size);

/// The body of a fuzz target: runReaderInput, aborting with the description when a
/// check fails so the fuzzer keeps the input as a crash.
int fuzzOneInput(Reader reader, const std::uint8_t* data, std::size_t size);

}  // namespace quillmarfuzz
