// libFuzzer target: PLINK .bed/.bim/.fam reader; the input is .fam NUL .bim NUL .bed.
#include "ReaderHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return quillmarfuzz::fuzzOneInput(quillmarfuzz::Reader::Bed, data, size);
}
