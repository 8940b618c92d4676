// libFuzzer target: genotype file reader.
#include "ReaderHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return quillmarfuzz::fuzzOneInput(quillmarfuzz::Reader::Genotypes, data, size);
}
