#pragma once
// Writing a text output file so that readers never see half of it.
#include <cstddef>
#include <string>
#include <string_view>

namespace quillmarpython {

/// Writes a file through a buffer. A regular file (or a missing one) is written to
/// a temporary file beside it and renamed over it on commit(), so a failure leaves
/// the old file in place; a symbolic link to a regular file has its target replaced,
/// not the link. Anything else (a device such as /dev/stdout, a FIFO, a link to
/// one) cannot be replaced and is written through, as it is.
/// Throws FileException (as a pointer) naming the target when it cannot be opened,
/// written (ENOSPC, EPIPE, ...) or renamed. Without commit() the temporary file is
/// removed.
class OutputFile {
public:
    explicit OutputFile(std::string path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    /// Appends bytes (binary-safe).
    void write(std::string_view bytes) {
        buffer_.append(bytes);
        flushIfFull();
    }
    /// Text to append to; call flushIfFull() after each line.
    std::string& buffer() { return buffer_; }
    void flushIfFull() {
        if (buffer_.size() >= kFlushSize) flush();
    }
    /// Writes what is left and makes the file the target (renames, or closes a
    /// written-through target).
    void commit();

private:
    static constexpr std::size_t kFlushSize = std::size_t{1} << 20;

    [[noreturn]] void fail() const;
    void flush();

    std::string path_;      // as given, for messages
    std::string target_;    // the file replaced: path_, or the regular file a link points to
    std::string tempPath_;  // empty when writing through
    int fd_ = -1;
    std::string buffer_;
    bool committed_ = false;
};

}  // namespace quillmarpython
