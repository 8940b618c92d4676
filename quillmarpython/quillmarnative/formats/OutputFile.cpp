/*
 * Gathers output in memory and drains it to a descriptor the constructor opens by one of two
 * routes: a temporary file, or the target itself when that exists and is not regular. An empty
 * tempPath_ marks the second route for commit() and the destructor. Bytes still buffered are lost
 * unless commit() runs. fail() reports errno, so it must directly follow the failed call.
 */
#include <quillmarnative/formats/OutputFile.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <quillmarnative/Exceptions.h>

namespace quillmarpython {

namespace {

// The regular file `path` names through any links, or `path` itself when it does
// not exist yet (or is a dangling link, which is then replaced).
std::string replacedFile(const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) return resolved;
    return path;
}

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
    struct stat status;
    if (stat(path_.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        if (S_ISDIR(status.st_mode)) {
            errno = EISDIR;
            fail();
        }
        fd_ = open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd_ < 0) fail();
    } else {
        target_ = replacedFile(path_);
        // Staying in the target's directory keeps the later rename within one file system.
        tempPath_ = target_ + ".tmp.XXXXXX";
        fd_ = mkstemp(tempPath_.data());
        if (fd_ < 0) fail();
        // The mask can only be read by setting it, so it is restored at once.
        mode_t mask = umask(0);
        umask(mask);
        fchmod(fd_, 0666 & ~mask);  // mkstemp creates 0600; give the usual file mode
    }
    buffer_.reserve(kFlushSize + (1 << 16));
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) close(fd_);
    if (!committed_ && !tempPath_.empty()) std::remove(tempPath_.c_str());
}

void OutputFile::fail() const { throw new FileException(path_, errno, "cannot write file"); }

void OutputFile::flush() {
    const char* data = buffer_.data();
    std::size_t left = buffer_.size();
    while (left > 0) {
        ssize_t written = ::write(fd_, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            fail();
        }
        // A write may take fewer bytes than asked; the loop resumes after them.
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    buffer_.clear();
}

void OutputFile::commit() {
    flush();
    if (tempPath_.empty()) {
        int closed = close(fd_);
        // Cleared before fail() can throw, so the destructor does not close it again.
        fd_ = -1;
        if (closed != 0) fail();
        committed_ = true;
        return;
    }
    // Without this before the rename, a crash could leave the target name on incomplete data.
    if (fsync(fd_) != 0) fail();
    int closed = close(fd_);
    fd_ = -1;
    if (closed != 0 || std::rename(tempPath_.c_str(), target_.c_str()) != 0) fail();
    committed_ = true;
}

}  // namespace quillmarpython
