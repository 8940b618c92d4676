#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <quillmarnative/Exceptions.h>
#include <quillmarnative/formats/OutputFile.h>

#include "ScratchFiles.h"
#include "ThrowsPointer.h"

using namespace quillmarpython;
using quillmartest::caughtAs;
using quillmartest::ScratchDirectory;

namespace {

void writeWhole(const std::string& path, const std::string& text) {
    OutputFile file(path);
    file.buffer() += text;
    file.commit();
}

bool isSymlink(const std::string& path) { return std::filesystem::is_symlink(path); }

}  // namespace

TEST(OutputFile, ReplacesARegularFileAndLeavesNothingElse) {
    ScratchDirectory scratch;
    std::string path = scratch.write("out.txt", "old\n");
    {
        OutputFile unfinished(path);
        unfinished.buffer() += "half";
    }  // no commit: the old content stays
    EXPECT_EQ(scratch.read("out.txt"), "old\n");
    writeWhole(path, "new\n");
    EXPECT_EQ(scratch.read("out.txt"), "new\n");
    EXPECT_EQ(scratch.entries(), std::vector<std::string>{"out.txt"});
}

// The link stays a link; the file it leads to gets the new content, replaced beside it.
TEST(OutputFile, ReplacesTheRegularFileALinkLeadsTo) {
    ScratchDirectory scratch;
    std::filesystem::create_directory(scratch.path("real"));
    scratch.write("real/out.txt", "old\n");
    std::filesystem::create_symlink(scratch.path("real/out.txt"), scratch.path("link.txt"));
    writeWhole(scratch.path("link.txt"), "new\n");
    EXPECT_TRUE(isSymlink(scratch.path("link.txt")));
    EXPECT_EQ(scratch.read("real/out.txt"), "new\n");
    EXPECT_EQ(scratch.entries().size(), 2u);
}

// A FIFO, directly or through a link, is written through: it is still a FIFO and
// the reader at its other end gets the text.
TEST(OutputFile, WritesThroughAFifoAndALinkToOne) {
    ScratchDirectory scratch;
    std::string fifo = scratch.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink(fifo, scratch.path("link"));
    for (const std::string& path : {fifo, scratch.path("link")}) {
        SCOPED_TRACE(path);
        std::string received;
        std::thread reader([&] {
            std::ifstream in(fifo, std::ios::binary);
            received.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        });
        writeWhole(path, "A 0 1\n");
        reader.join();
        EXPECT_EQ(received, "A 0 1\n");
        struct stat status;
        ASSERT_EQ(stat(fifo.c_str(), &status), 0);
        EXPECT_TRUE(S_ISFIFO(status.st_mode));
    }
    EXPECT_TRUE(isSymlink(scratch.path("link")));
    EXPECT_EQ(scratch.entries().size(), 2u);
}

// Through a link in the scratch folder, so a writer that replaced links could not
// touch the device itself.
TEST(OutputFile, AFullDeviceIsAWriteErrorNamingThePath) {
    struct stat device;
    if (stat("/dev/full", &device) != 0 || !S_ISCHR(device.st_mode) || access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no writable /dev/full device";
    }
    ScratchDirectory scratch;
    std::string link = scratch.path("full");
    std::filesystem::create_symlink("/dev/full", link);
    auto error = caughtAs<FileException>([&] { writeWhole(link, std::string(1 << 16, 'x')); });
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->errorNumber, ENOSPC);
    EXPECT_EQ(error->path, link);
    EXPECT_TRUE(isSymlink(link));
    EXPECT_EQ(scratch.entries(), std::vector<std::string>{"full"});
}

TEST(OutputFile, ADirectoryIsRefused) {
    ScratchDirectory scratch;
    auto error = caughtAs<FileException>([&] { writeWhole(scratch.path(""), "x"); });
    ASSERT_NE(error, nullptr);
    EXPECT_NE(error->errorNumber, 0);
}
