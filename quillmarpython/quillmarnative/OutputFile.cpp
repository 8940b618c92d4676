/*
 * Writes bytes to a uniquely named temporary file that takes the target's name only in commit(),
 * after a flush and a close have succeeded. The destructor closes a file still open and removes
 * the temporary one unless commit() completed. A separate helper cuts text lines into views of the
 * caller's buffer.
 */
#include <quillmarnative/OutputFile.h>

#include <cerrno>
#include <cstdlib>
#include <unistd.h>
#include <sys/stat.h>

#include <quillmarnative/Exceptions.h>

namespace quillmarpython {

OutputFile::OutputFile(std::string path) : path_(std::move(path)), temporary_(path_ + ".tmp.XXXXXX") {
    int fd = mkstemp(temporary_.data());
    if (fd < 0) fail();
    // The process mask can only be read by setting it, so it is set to 0 and put back at once.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);  // mkstemp creates 0600; give the usual file mode
    file_ = fdopen(fd, "wb");
    if (file_ == nullptr) {
        close(fd);
        fail();
    }
}

OutputFile::~OutputFile() {
    if (file_ != nullptr) std::fclose(file_);
    if (!committed_) std::remove(temporary_.c_str());
}

void OutputFile::write(std::string_view bytes) {
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) fail();
}

void OutputFile::commit() {
    if (std::fflush(file_) != 0) fail();
    int closed = std::fclose(file_);
    // Cleared before the result is checked, so the destructor does not close the stream a second
    // time.
    file_ = nullptr;
    if (closed != 0 || std::rename(temporary_.c_str(), path_.c_str()) != 0) fail();
    committed_ = true;
}

void OutputFile::fail() const { throw new FileException(path_, errno, "cannot write file"); }

std::vector<std::string_view> splitWhitespace(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

}  // namespace quillmarpython
