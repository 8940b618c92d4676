// libFuzzer target: PLINK .ped reader (with a fixed .map).
#include "ReaderHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return quillmarfuzz::fuzzOneInput(quillmarfuzz::Reader::Ped, data, size);
}
