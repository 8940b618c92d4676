// The fuzz targets' seed inputs and every input a fuzzer once failed on, run through
// the same reader checks the fuzz targets use (tests/fuzz/ReaderHarness.h), plus
// lines too long for a fuzzer to make.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../fuzz/ReaderHarness.h"

namespace {

namespace fs = std::filesystem;
using quillmarfuzz::Reader;

const fs::path kFuzzDirectory = fs::path(__FILE__).parent_path().parent_path() / "fuzz";

// A file of tests/fuzz/<collection>/<target>/.
struct SavedInput {
    std::string collection;
    std::string target;
    fs::path file;
};

// Names the file in failure messages (gtest would otherwise dump the struct's bytes).
void PrintTo(const SavedInput& input, std::ostream* out) { *out << input.file; }

// Collects the files two levels below each collection. A collection that does not exist is passed
// over, so a tree without regressions still works.
std::vector<SavedInput> savedInputs() {
    std::vector<SavedInput> inputs;
    for (const char* collection : {"corpus", "regressions"}) {
        fs::path root = kFuzzDirectory / collection;
        if (!fs::is_directory(root)) {
            continue;
        }
        for (const auto& targetDirectory : fs::directory_iterator(root)) {
            if (!targetDirectory.is_directory()) {
                continue;
            }
            for (const auto& file : fs::directory_iterator(targetDirectory)) {
                if (file.is_regular_file()) {
                    inputs.push_back({collection, targetDirectory.path().filename().string(), file.path()});
                }
            }
        }
    }
    // A directory iterator gives no fixed order; sorting by path keeps the order of the tests
    // stable between runs and machines.
    std::sort(inputs.begin(), inputs.end(), [](const SavedInput& a, const SavedInput& b) { return a.file < b.file; });
    return inputs;
}

// gtest takes only letters, digits and underscores in a parameter name, and names must be unique.
// Saved files of one target must therefore differ in more than their punctuation.
std::string testName(const ::testing::TestParamInfo<SavedInput>& info) {
    std::string name = info.param.collection + "_" + info.param.target + "_" + info.param.file.filename().string();
    std::replace_if(
        name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) == 0; }, '_');
    return name;
}

std::string run(Reader reader, const std::string& content) {
    return quillmarfuzz::runReaderInput(reader, reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
}

// Guards the parameterized suite below: a directory that is missing or was not found would
// otherwise just mean fewer tests, with nothing failing.
TEST(ReaderRegressions, FindsTheSeedInputsOfEveryTarget) {
    std::vector<SavedInput> inputs = savedInputs();
    for (const char* target :
         {"fuzz_pedigree", "fuzz_genotypes", "fuzz_phase", "fuzz_vcf", "fuzz_ped", "fuzz_map", "fuzz_bed"}) {
        EXPECT_TRUE(std::any_of(inputs.begin(), inputs.end(),
                                [&](const SavedInput& input) { return input.target == target; }))
            << "no saved input for " << target << " under " << kFuzzDirectory;
    }
}

class SavedReaderInput : public ::testing::TestWithParam<SavedInput> {};

TEST_P(SavedReaderInput, PassesTheReaderChecks) {
    const SavedInput& input = GetParam();
    std::optional<Reader> reader = quillmarfuzz::readerForTarget(input.target);
    ASSERT_TRUE(reader.has_value()) << "directory of no fuzz target: " << input.target;
    // Binary mode keeps carriage returns and NUL bytes as saved, since the reader checks depend on
    // them.
    std::ifstream in(input.file, std::ios::binary);
    ASSERT_TRUE(in) << input.file;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(run(*reader, content), "") << input.file;
}

// The directories are listed when gtest registers its tests, so a newly saved input becomes a test
// without a change here.
INSTANTIATE_TEST_SUITE_P(Saved, SavedReaderInput, ::testing::ValuesIn(savedInputs()), testName);

// The line reader fills a 2 MiB buffer; these lines cross its end.
constexpr std::size_t kReaderBuffer = std::size_t{1} << 21;

std::string repeated(const std::string& piece, std::size_t times) {
    std::string text;
    text.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

struct LongInput {
    const char* name;
    Reader reader;
    std::string content;
};

std::vector<LongInput> longInputs() {
    // Sized so that "A 0 " and the padding fill 2097151 bytes. The next byte, a carriage return or
    // an X, is then the last of the 2 MiB buffer, and the line feed after it is the first of the
    // next.
    std::string padding(kReaderBuffer - std::string("A 0 ").size() - 1, 'D');
    // The repeated pieces are four bytes each, and 699050 of them make 2796200 bytes, a third more
    // than the buffer holds.
    return {
        {"GenotypeLineLongerThanTheBuffer", Reader::Genotypes, "A" + repeated(" 1 2", kReaderBuffer / 3) + "\nB 0\n"},
        {"CarriageReturnLastInTheBuffer", Reader::Pedigree, "A 0 " + padding + "\r\nB 0 0\r\n"},
        {"LineFeedFirstInTheNextBuffer", Reader::Pedigree, "A 0 " + padding + "X\nB A 0\n"},
        {"LastPhaseLineLongerThanTheBufferWithoutLineFeed", Reader::Phase,
         "A 0\nB 1\nA" + repeated(" 9 1", kReaderBuffer / 3)},
    };
}

TEST(ReaderRegressions, LinesAcrossTheReadBufferReadWhole) {
    for (const LongInput& input : longInputs()) {
        EXPECT_EQ(run(input.reader, input.content), "") << input.name;
    }
}

}  // namespace
