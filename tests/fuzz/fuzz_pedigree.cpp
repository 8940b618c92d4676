// libFuzzer target: pedigree file reader.
#include "ReaderHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return quillmarfuzz::fuzzOneInput(quillmarfuzz::Reader::Pedigree, data, size);
}
