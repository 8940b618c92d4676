// libFuzzer target: VCF reader (htslib header, our record parser), with a write and read-back check.
#include "ReaderHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return quillmarfuzz::fuzzOneInput(quillmarfuzz::Reader::Vcf, data, size);
}
