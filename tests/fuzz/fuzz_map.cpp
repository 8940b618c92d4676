// libFuzzer target: marker-map readers (.bim, PLINK .map, text map), with a write and read-back check.
#include "ReaderHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return quillmarfuzz::fuzzOneInput(quillmarfuzz::Reader::Map, data, size);
}
