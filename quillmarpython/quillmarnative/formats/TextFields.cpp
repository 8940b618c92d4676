/*
 * Supplies the text layer of the genotype readers: buffered line reading, field splitting, integer
 * parsing and the messages of the file exceptions. LineReader fills one buffer and hands out views
 * into it, copying into carry_ when a line cannot be returned straight from the buffer. Line ends
 * and encoding are dealt with before the caller sees the line, and the splitters then return
 * pieces that still point into it. Such pieces therefore last only until the next call of next.
 */
#include <quillmarnative/formats/TextFields.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include <sys/stat.h>


#include <quillmarnative/Exceptions.h>

namespace quillmarpython {

FileException::FileException(std::string path, int errorNumber, const std::string& action)
    : path(std::move(path)), errorNumber(errorNumber) {
    // The parameter was moved from, so the text has to come from the member; the same holds in the
    // constructor below.
    message = action + ": " + this->path;
    if (errorNumber != 0) {
        message += ": ";
        message += std::strerror(errorNumber);
    }
}

FileFormatException::FileFormatException(std::string path, long line, std::string detail)
    : path(std::move(path)), line(line), detail(std::move(detail)) {
    message = this->path;
    // A line of 0 or less means the error concerns the file as a whole.
    if (line > 0) {
        message += ", line " + std::to_string(line);
    }
    message += ": " + this->detail;
    // The detail may quote raw file content, so the finished message is escaped; the path and
    // detail members keep the original bytes.
    message = escapeControlBytes(message);
}

std::string escapeControlBytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass as control bytes.
        // Unsigned, they are copied unchanged, so UTF-8 text survives, while a tab becomes \x09.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

// Large enough that a refill costs little against the parsing of what it brings.
constexpr std::size_t kBufferSize = std::size_t{1} << 21;

}  // namespace

LineReader::LineReader(std::string path) : path_(std::move(path)) {
    file_ = std::fopen(path_.c_str(), "rb");
    if (file_ == nullptr) {
        throw new FileException(path_, errno, "cannot open file");
    }
    struct stat status;
    bool known = fstat(fileno(file_), &status) == 0;
    if (known && S_ISDIR(status.st_mode)) {
        // A constructor that throws does not run the destructor, so the file is closed by hand.
        std::fclose(file_);
        throw new FileException(path_, EISDIR, "cannot open file");
    }
    // A small file needs no buffer larger than itself; a file growing meanwhile is
    // still read whole, its lines carried across refills.
    bool small = known && S_ISREG(status.st_mode) && status.st_size > 0 &&
                 static_cast<std::uintmax_t>(status.st_size) < kBufferSize;
    // A reported size of 0 takes the full buffer: an empty buffer would make fread return 0, which
    // refill treats as the end of the file.
    buffer_.resize(small ? static_cast<std::size_t>(status.st_size) : kBufferSize);
}

LineReader::~LineReader() { std::fclose(file_); }

bool LineReader::refill() {
    // Needs free space after end_, which next provides by moving or emptying the buffer first.
    std::size_t got = std::fread(buffer_.data() + end_, 1, buffer_.size() - end_, file_);
    if (got == 0) {
        if (std::ferror(file_)) {
            throw new FileException(path_, errno, "cannot read file");
        }
        // A short read does not end the file; a read of 0 bytes does.
        eof_ = true;
    }
    if (!nulSeen_ && got > 0 && std::memchr(buffer_.data() + end_, '\0', got) != nullptr) {
        // Stays set for the rest of the file, so files without NUL bytes skip the per-line scan in
        // checkEncoding.
        nulSeen_ = true;
    }
    end_ += got;
    return got > 0;
}

bool LineReader::next(std::string_view& line) {
    // This also ends the life of the view returned by the previous call, which may point into
    // carry_.
    carry_.clear();
    for (;;) {
        const char* start = buffer_.data() + begin_;
        std::size_t available = end_ - begin_;
        const void* feed = std::memchr(start, '\n', available);
        if (feed != nullptr) {
            std::size_t length = static_cast<const char*>(feed) - start;
            begin_ += length + 1;
            if (carry_.empty()) {
                line = std::string_view(start, length);
            } else {
                carry_.append(start, length);
                line = carry_;
            }
            break;
        }
        if (eof_) {
            // A file ending in a line feed yields no extra empty line: "a\n" gives one line,
            // "a\nb" gives two.
            if (available == 0 && carry_.empty()) {
                return false;
            }
            carry_.append(start, available);  // last line without a line feed
            begin_ = end_;
            line = carry_;
            break;
        }
        if (begin_ > 0) {
            // The unfinished line moves to the front to make room behind it; source and target may
            // overlap, hence memmove.
            std::memmove(buffer_.data(), start, available);
            begin_ = 0;
            end_ = available;
        }
        if (end_ == buffer_.size()) {  // a line longer than the buffer
            carry_.append(buffer_.data(), end_);
            begin_ = end_ = 0;
        }
        refill();
    }
    // Done on the assembled line, so a CR LF split between two reads is handled too.
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    // Runs before the count goes up, which is why checkEncoding adds 1 to it.
    checkEncoding(line);
    ++lineNumber_;
    return true;
}

namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
const char* const kUtf16Advice = "looks like UTF-16; save the file as UTF-8 or ASCII";

bool startsWith(std::string_view line, std::string_view prefix) { return line.substr(0, prefix.size()) == prefix; }

// UTF-16 text of ASCII characters has a NUL in every other byte.
bool looksLikeUtf16(std::string_view line) {
    std::size_t nuls = 0;
    for (char c : line) nuls += c == '\0';
    // The threshold is a third, not half, to leave room for some non-ASCII characters. "h\0i\0"
    // has 2 NULs in 4 bytes and passes; one NUL in 20 bytes does not.
    return 3 * nuls >= line.size();
}

}  // namespace

void LineReader::checkEncoding(std::string_view& line) const {
    long number = lineNumber_ + 1;
    if (number == 1) {
        if (startsWith(line, "\xFF\xFE") || startsWith(line, "\xFE\xFF")) {
            throw new FileFormatException(path_, number, kUtf16Advice);
        }
        if (startsWith(line, kUtf8Mark)) {
            line.remove_prefix(kUtf8Mark.size());
        }
    }
    if (nulSeen_ && !line.empty() && std::memchr(line.data(), '\0', line.size()) != nullptr) {
        throw new FileFormatException(path_, number,
                                      looksLikeUtf16(line) ? kUtf16Advice : "NUL byte in the line (not a text file?)");
    }
}

void rejectStraySeparators(std::string_view line, const std::string& path, long lineNumber) {
    if (line.empty()) {
        return;  // memchr must not see the null data() of an empty view
    }
    if (std::memchr(line.data(), '\t', line.size()) != nullptr) {
        throw new FileFormatException(path, lineNumber, "fields are separated by blanks, not tabs");
    }
    rejectCarriageReturn(line, path, lineNumber);
}

void rejectCarriageReturn(std::string_view line, const std::string& path, long lineNumber) {
    if (line.find('\r') != std::string_view::npos) {
        throw new FileFormatException(path, lineNumber,
                                      "carriage return inside a line (line ends must be LF or CR LF)");
    }
}

// A hand-written scan: boost::split cost thousands of instructions per line here
// (a type-erased finder and a fresh vector per call).
void splitFields(std::string_view line, std::vector<Field>& fields, const std::string& path, long lineNumber) {
    rejectStraySeparators(line, path, lineNumber);
    // Clearing keeps the capacity, so a vector reused across lines soon stops allocating.
    fields.clear();
    const char* p = line.data();
    const char* end = p + line.size();
    while (end != p && end[-1] == ' ') {
        --end;  // trailing blanks
    }
    while (true) {
        const char* stop =
            p == end ? nullptr : static_cast<const char*>(std::memchr(p, ' ', static_cast<std::size_t>(end - p)));
        if (stop == nullptr) {
            // An empty or all-blank line gives one empty field, unlike splitWhitespace, which
            // gives none. A leading blank also gives an empty first field, while runs between
            // fields count as one separator.
            fields.emplace_back(p, end);
            return;
        }
        fields.emplace_back(p, stop);
        p = stop;
        while (p != end && *p == ' ') {
            ++p;
        }
    }
}

namespace {

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

int parseCode(Field field, const std::string& path, long lineNumber, std::size_t fieldNumber, CodeRule rule) {
    const char* p = field.begin();
    const char* end = field.end();
    while (rule == CodeRule::leadingInteger && p != end && isSpace(*p)) {
        ++p;
    }
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    const char* digits = p;
    // One past the int32 range on either side, so the accumulation cannot overflow.
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 2;
    std::int64_t value = 0;
    while (p != end && *p >= '0' && *p <= '9') {
        value = value * 10 + (*p - '0');
        if (value > kLimit) {
            // The limit is 2147483649. One less would negate to exactly the int32 minimum and let
            // a huge negative number pass as valid; "-2147483648" itself stays below the limit and
            // is accepted.
            value = kLimit;
        }
        ++p;
    }
    auto fail = [&](const char* problem) {
        std::string text(field.begin(), field.end());
        throw new FileFormatException(path, lineNumber,
                                      "field " + std::to_string(fieldNumber) + " ('" + text + "'): " + problem);
    };
    // This rule refuses leading white space and trailing text. Under leadingInteger, " 12abc"
    // gives 12.
    if (rule == CodeRule::wholeInteger && (p == digits || p != end)) {
        fail("not a whole integer code");
    }
    if (p == digits) {
        fail("not an integer code");
    }
    if (negative) {
        value = -value;
    }
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        fail("outside the 32-bit integer range");
    }
    return static_cast<int>(value);
}

std::vector<std::string_view> splitWhitespace(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        // Trailing blanks leave i equal to start, so no empty field is added. A blank line gives
        // an empty vector, which readFam and readPed use to skip it.
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

}  // namespace quillmarpython
