#pragma once
// Test helpers for code that reads and writes files: a private temporary directory
// removed with everything in it, and access to a thrown exception's fields.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ThrowsPointer.h"

namespace quillmartest {

class ScratchDirectory {
public:
    ScratchDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillmar-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot create a temporary directory");
        }
        root_ = pattern;
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    std::string path(const std::string& name) const { return (root_ / name).string(); }

    /// Writes `content` byte for byte to `name` and returns its path.
    std::string write(const std::string& name, const std::string& content) const {
        std::ofstream out(path(name), std::ios::binary);
        out << content;
        return path(name);
    }

    std::string read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    /// Names of the entries in the directory.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(root_)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

private:
    std::filesystem::path root_;
};

/// The exception `action` threw as a pointer, if it is of type `Expected`; null otherwise.
template <typename Expected, typename Action>
std::unique_ptr<Expected> caughtAs(Action&& action) {
    std::unique_ptr<std::exception> thrown = caughtPointer(action);
    if (dynamic_cast<Expected*>(thrown.get()) == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<Expected>(static_cast<Expected*>(thrown.release()));
}

}  // namespace quillmartest
