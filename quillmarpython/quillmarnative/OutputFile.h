#pragma once
// A file written through a temporary file beside its target and renamed over it on
// commit(), so a failed write leaves the old file in place. Binary-safe.
// Errors are thrown as pointers to FileException naming the target.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarpython {

class OutputFile {
public:
    explicit OutputFile(std::string path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(std::string_view bytes);
    void commit();
    const std::string& temporaryPath() const { return temporary_; }

private:
    [[noreturn]] void fail() const;

    std::string path_;
    std::string temporary_;
    std::FILE* file_ = nullptr;
    bool committed_ = false;
};

/// Splits a line at runs of blanks and tabs (the PLINK text files allow both).
std::vector<std::string_view> splitWhitespace(std::string_view line);

}  // namespace quillmarpython
