// Native reading of the true files of the accuracy comparisons. Each line becomes
// the record that Python's readlines, strip and split(" ") would give: the id and
// the code fields. Codes that are single allowed digits at single blanks, which is
// what true files hold, are packed straight into a PyGenotype or PyHaplotype;
// anything else comes back as the list of fields, for Python to convert exactly
// as it does for the files it reads itself.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nanobind/nanobind.h>

#include <quillmarnative/formats/TextFields.h>

#include "CoreErrors.h"
#include "HerdbookBindings.h"

namespace quillmarpython::bindings {

namespace {

enum class Kind { genotype, phase };

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Python decodes the whole file before it looks at a line, so a file is read here
// only when every encoding that keeps ASCII as it is reads it the same: a regular
// file (read twice) of ASCII bytes only.
bool isAsciiRegularFile(const std::string& path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return false;
    struct stat status;
    if (fstat(fileno(file.get()), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    std::vector<char> buffer(std::size_t{1} << 20);
    std::uint64_t seen = 0;
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) {
        std::size_t k = 0;
        for (; k + 8 <= got; k += 8) {
            std::uint64_t word;
            std::memcpy(&word, buffer.data() + k, 8);
            seen |= word;
        }
        for (; k < got; ++k) seen |= static_cast<unsigned char>(buffer[k]);
        if (seen & 0x8080808080808080u) return false;
    }
    return !std::ferror(file.get());
}

// The ASCII characters Python's str.strip() removes.
bool isPythonSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

std::string_view stripped(std::string_view text) {
    while (!text.empty() && isPythonSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isPythonSpace(text.back())) text.remove_suffix(1);
    return text;
}

nb::str asciiStr(std::string_view text) {
    PyObject* decoded = PyUnicode_DecodeASCII(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    if (decoded == nullptr) throw nb::python_error();
    return nb::steal<nb::str>(decoded);
}

// The fields of `text` split at every single blank, as str.split(" ") gives them.
nb::list fieldList(std::string_view text) {
    nb::list fields;
    for (;;) {
        std::size_t blank = text.find(' ');
        fields.append(asciiStr(text.substr(0, blank)));
        if (blank == std::string_view::npos) return fields;
        text.remove_prefix(blank + 1);
    }
}

// Which of up to 16 consecutive codes are 0, 1, 2 and 9 (bit k for code k), and
// whether every blank that should separate them is one.
struct CodeGroup {
    std::uint32_t zero = 0;
    std::uint32_t one = 0;
    std::uint32_t two = 0;
    std::uint32_t nine = 0;
    bool separated = true;
};

constexpr std::size_t kGroupSize = 16;

#if defined(__SSE2__)
// 16 codes from the 32 bytes "c c ... c ", each code followed by a blank.
CodeGroup wideGroup(const char* text) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16));
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    const __m128i codes = _mm_packus_epi16(_mm_and_si128(low, lowBytes), _mm_and_si128(high, lowBytes));
    const __m128i blanks = _mm_packus_epi16(_mm_srli_epi16(low, 8), _mm_srli_epi16(high, 8));
    auto positionsOf = [](__m128i bytes, char c) {
        return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(c))));
    };
    CodeGroup group;
    group.zero = positionsOf(codes, '0');
    group.one = positionsOf(codes, '1');
    group.two = positionsOf(codes, '2');
    group.nine = positionsOf(codes, '9');
    group.separated = positionsOf(blanks, ' ') == 0xFFFF;
    return group;
}
#endif

// `count` codes read one at a time; `endsLine` when nothing follows the last one.
CodeGroup narrowGroup(const char* text, std::size_t count, bool endsLine) {
    CodeGroup group;
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t bit = std::uint32_t{1} << k;
        switch (text[2 * k]) {
            case '0': group.zero |= bit; break;
            case '1': group.one |= bit; break;
            case '2': group.two |= bit; break;
            case '9': group.nine |= bit; break;
            default: break;
        }
        if ((k + 1 < count || !endsLine) && text[2 * k + 1] != ' ') group.separated = false;
    }
    return group;
}

CodeGroup codeGroup(const char* text, std::size_t count, bool endsLine) {
#if defined(__SSE2__)
    if (count == kGroupSize && !endsLine) return wideGroup(text);
#endif
    return narrowGroup(text, count, endsLine);
}

// The two bit words of a group in the kind's encoding; false for a code the kind
// does not have or a group that is not cleanly separated.
bool encodeGroup(const CodeGroup& group, std::size_t count, Kind kind, std::uint32_t& first,
                 std::uint32_t& second) {
    const std::uint32_t all = (std::uint32_t{1} << count) - 1;
    if (!group.separated || (group.zero | group.one | group.two | group.nine) != all) return false;
    if (kind == Kind::genotype) {  // 0 -> (1, 0), 1 -> (0, 0), 2 -> (1, 1), 9 -> (0, 1)
        first = group.zero | group.two;
        second = group.two | group.nine;
        return true;
    }
    first = group.one;  // 0 -> (0, 0), 1 -> (1, 0), 9 -> (0, 1)
    second = group.nine;
    return group.two == 0;
}

// Packs "c c ... c" into the kind's two bitsets; false unless every field is a
// single code of the kind and every separator a single blank.
bool packCodes(std::string_view text, Kind kind, Bitset& first, Bitset& second) {
    if (text.size() % 2 == 0) return false;
    const std::size_t count = text.size() / 2 + 1;
    if (count > static_cast<std::size_t>(INT_MAX)) return false;
    constexpr std::size_t bitsPerBlock = Bitset::bits_per_block;
    std::vector<Bitset::block_type> firstBlocks((count + bitsPerBlock - 1) / bitsPerBlock);
    std::vector<Bitset::block_type> secondBlocks(firstBlocks.size());
    for (std::size_t start = 0; start < count; start += kGroupSize) {
        const std::size_t size = std::min(kGroupSize, count - start);
        const CodeGroup group = codeGroup(text.data() + 2 * start, size, start + size == count);
        std::uint32_t firstBits = 0;
        std::uint32_t secondBits = 0;
        if (!encodeGroup(group, size, kind, firstBits, secondBits)) return false;
        const std::size_t shift = start % bitsPerBlock;
        firstBlocks[start / bitsPerBlock] |= Bitset::block_type{firstBits} << shift;
        secondBlocks[start / bitsPerBlock] |= Bitset::block_type{secondBits} << shift;
    }
    first = Bitset(firstBlocks.begin(), firstBlocks.end());
    second = Bitset(secondBlocks.begin(), secondBlocks.end());
    first.resize(count);
    second.resize(count);
    return true;
}

nb::object packedTruth(std::string_view codes, Kind kind) {
    Bitset first;
    Bitset second;
    bool packed;
    {
        nb::gil_scoped_release release;  // the codes are plain bytes owned by the reader
        packed = packCodes(codes, kind, first, second);
    }
    if (!packed) return fieldList(codes);
    if (kind == Kind::genotype) {
        return newGenotypeWrapper(std::make_shared<Genotype>(std::move(first), std::move(second), 0));
    }
    return newHaplotypeWrapper(std::make_shared<Haplotype>(std::move(first), std::move(second), 0, 0));
}

// Iterates over (id, truth) per line of a true file, lines as Python's text mode
// splits them: a lone carriage return ends a line too.
class TrueFileRecords {
public:
    TrueFileRecords(const std::string& path, Kind kind) : reader_(path), kind_(kind) {}

    nb::object next() {
        std::string_view line;
        if (!nextLine(line)) throw nb::stop_iteration();
        return record(stripped(line));
    }

private:
    bool nextLine(std::string_view& line) {
        if (!midLine_) {
            if (!releasedCoreCall([&] { return reader_.next(rest_); })) return false;
            midLine_ = true;
        }
        const std::size_t carriageReturn = rest_.find('\r');
        line = rest_.substr(0, carriageReturn);
        if (carriageReturn == std::string_view::npos) {
            midLine_ = false;
        } else {
            rest_.remove_prefix(carriageReturn + 1);
        }
        return true;
    }

    nb::object record(std::string_view line) const {
        const std::size_t blank = line.find(' ');
        nb::str identifier = asciiStr(line.substr(0, blank));
        if (blank == std::string_view::npos) return nb::make_tuple(identifier, nb::list());
        return nb::make_tuple(identifier, packedTruth(line.substr(blank + 1), kind_));
    }

    LineReader reader_;
    Kind kind_;
    std::string_view rest_;  // what is left of the reader's line after a carriage return
    bool midLine_ = false;
};

// The records of `path` (file system bytes), or None when Python's own reading
// could differ from this one or fail: then the caller reads the file itself.
nb::object openTrueFile(nb::bytes path, bool phase) {
    std::string name(path.c_str(), path.size());
    if (name.find('\0') != std::string::npos || !isAsciiRegularFile(name)) return nb::none();
    Kind kind = phase ? Kind::phase : Kind::genotype;
    auto* records = coreCall([&] { return new TrueFileRecords(name, kind); });
    return nb::cast(records, nb::rv_policy::take_ownership);
}

}  // namespace

void bindTrueFileReader(nb::module_& module) {
    nb::class_<TrueFileRecords>(module, "_TrueFileRecords",
                                "(id, true genotype or haplotype, or list of code fields) per line of a true file.")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &TrueFileRecords::next);
    module.def("_openTrueFile", &openTrueFile, nb::arg("path"), nb::arg("phase"),
               "Records of a true file for the accuracy comparisons, or None when the file is\n"
               "not a regular file of ASCII text.");
}

}  // namespace quillmarpython::bindings
