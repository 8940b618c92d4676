#pragma once
// Line and field reading shared by the pedigree, genotype and phase readers.
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <boost/range/iterator_range.hpp>

namespace quillmarpython {

using Field = boost::iterator_range<const char*>;

/// Reads a text file line by line through a large buffer. Each line comes without
/// its line feed and without one trailing carriage return.
class LineReader {
public:
    /// Throws FileException (as a pointer) when the file cannot be opened or is a directory.
    explicit LineReader(std::string path);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    /// Next line; false at end of file. Throws FileException on a read error.
    bool next(std::string_view& line);
    /// Number of the line last returned, from 1.
    long lineNumber() const { return lineNumber_; }
    const std::string& path() const { return path_; }

private:
    bool refill();

    std::string path_;
    std::FILE* file_ = nullptr;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
    long lineNumber_ = 0;
    std::string carry_;  // a line longer than the buffer
};

/// True for a line holding nothing but blanks; readers skip such lines.
inline bool isBlankLine(std::string_view line) { return line.find_first_not_of(' ') == std::string_view::npos; }

/// Throws FileFormatException for a tab or a carriage return inside a line: fields
/// are separated by blanks, and a file with CR-only line ends would otherwise read
/// as one long line of garbage.
void rejectStraySeparators(std::string_view line, const std::string& path, long lineNumber);

/// Splits `line` into fields at runs of blanks; trailing blanks are ignored and a
/// leading blank gives an empty first field (which the readers reject as an empty
/// identifier). `fields` is reused so no string is allocated per field.
/// Throws FileFormatException when the line holds a tab.
void splitFields(std::string_view line, std::vector<Field>& fields, const std::string& path, long lineNumber);

/// Converts a code field like the standard string-to-int conversion (optional
/// leading white space, optional sign, digits, trailing characters ignored).
/// Throws FileFormatException naming the file, line and field (from 1) when there
/// are no digits or the value lies outside the signed 32-bit range.
int parseCode(Field field, const std::string& path, long lineNumber, std::size_t fieldNumber);

}  // namespace quillmarpython
