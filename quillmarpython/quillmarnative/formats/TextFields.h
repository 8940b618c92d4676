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
/// its line feed and without one trailing carriage return; a UTF-8 byte-order mark
/// at the start of the file is dropped. A file starting with a UTF-16 byte-order
/// mark, or a line holding a NUL byte, is refused with FileFormatException ("looks
/// like UTF-16" when the NULs fall between ASCII characters), since its lines would
/// otherwise read as ids and codes with bytes no text editor shows.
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
    void checkEncoding(std::string_view& line) const;

    std::string path_;
    std::FILE* file_ = nullptr;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
    long lineNumber_ = 0;
    bool nulSeen_ = false;  // some byte read so far is NUL: lines are checked for one
    std::string carry_;  // a line longer than the buffer
};

/// True for a line holding nothing but blanks; readers skip such lines.
inline bool isBlankLine(std::string_view line) { return line.find_first_not_of(' ') == std::string_view::npos; }

/// Throws FileFormatException for a tab or a carriage return inside a line: fields
/// are separated by blanks, and a file with CR-only line ends would otherwise read
/// as one long line of garbage.
void rejectStraySeparators(std::string_view line, const std::string& path, long lineNumber);

/// Throws FileFormatException for a carriage return inside a line (the PLINK text
/// files, where tabs separate fields too).
void rejectCarriageReturn(std::string_view line, const std::string& path, long lineNumber);

/// Splits `line` into fields at runs of blanks; trailing blanks are ignored and a
/// leading blank gives an empty first field (which the readers reject as an empty
/// identifier). `fields` is reused so no string is allocated per field.
/// Throws FileFormatException when the line holds a tab.
void splitFields(std::string_view line, std::vector<Field>& fields, const std::string& path, long lineNumber);

/// Splits a line at runs of blanks and tabs, as the PLINK text files (.bim, .fam, .map)
/// allow both; the views point into `line`.
std::vector<std::string_view> splitWhitespace(std::string_view line);

/// How parseCode reads a field: `leadingInteger` like the standard string-to-int
/// conversion (optional leading white space, optional sign, digits, trailing
/// characters ignored: "1.5" reads as 1), `wholeInteger` only an optional sign and
/// digits, so a dosage or a typo is refused instead of read as a truncated call.
enum class CodeRule { leadingInteger, wholeInteger };

/// Converts a code field under `rule`. Throws FileFormatException naming the file,
/// line and field (from 1) when there are no digits, when `wholeInteger` meets
/// anything else, or when the value lies outside the signed 32-bit range.
int parseCode(Field field, const std::string& path, long lineNumber, std::size_t fieldNumber,
              CodeRule rule = CodeRule::leadingInteger);

/// `text` with control bytes (below 0x20, and 0x7f) written as \xNN, so a message
/// quoting input cannot be cut by a NUL or broken over lines.
std::string escapeControlBytes(std::string_view text);

}  // namespace quillmarpython
