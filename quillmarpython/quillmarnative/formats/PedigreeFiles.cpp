// Genotype and phase files: readers that parse a whole file before applying it, and
// writers that replace their target atomically (OutputFile).
#include <quillmarnative/pedigree/Pedigree.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <quillmarnative/formats/GenotypeSet.h>
#include <quillmarnative/formats/OutputFile.h>
#include <quillmarnative/formats/TextFields.h>

namespace quillmarpython {

namespace {

// --- reading ---------------------------------------------------------------------

// One record of a genotype or phase file: the id and the two storage bits of every
// locus, 64 loci per word, in the layout of the bitsets they become.
struct CodeLine {
    std::string_view id;
    std::size_t loci = 0;
    std::vector<std::uint64_t> lowWords;   // first bitset (homo / phase)
    std::vector<std::uint64_t> highWords;  // second bitset (additional / missing)
};

// Storage bits of a code, low bit for the first bitset, high bit for the second.
// sixteenDigits does the same for sixteen one-digit codes at once (digit values
// 0..9 in the bytes of a vector), giving one mask bit per code.
struct GenotypeCoding {
    static unsigned bits(int code) {
        switch (code) {
            case 0:
                return 0b01;
            case 1:
                return 0b00;
            case 2:
                return 0b11;
            default:
                return 0b10;
        }
    }
#if defined(__SSE2__)
    static void sixteenDigits(__m128i digits, unsigned& low, unsigned& high) {
        const __m128i two = _mm_set1_epi8(2);
        __m128i homozygous = _mm_or_si128(_mm_cmpeq_epi8(digits, _mm_setzero_si128()), _mm_cmpeq_epi8(digits, two));
        low = static_cast<unsigned>(_mm_movemask_epi8(homozygous));
        high = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(digits, two), digits)));  // >= 2
    }
#endif
};

struct HaplotypeCoding {
    static unsigned bits(int code) {
        switch (code) {
            case 0:
                return 0b00;
            case 1:
                return 0b01;
            case 9:
                return 0b10;
            default:
                return 0b11;
        }
    }
#if defined(__SSE2__)
    static void sixteenDigits(__m128i digits, unsigned& low, unsigned& high) {
        const __m128i two = _mm_set1_epi8(2);
        __m128i zeroOrNine = _mm_or_si128(_mm_cmpeq_epi8(digits, _mm_setzero_si128()),
                                          _mm_cmpeq_epi8(digits, _mm_set1_epi8(9)));
        low = ~static_cast<unsigned>(_mm_movemask_epi8(zeroOrNine)) & 0xFFFFu;
        high = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(digits, two), digits)));  // >= 2
    }
#endif
};

// Collects the storage bits of consecutive loci into 64-bit words.
class WordPacker {
public:
    explicit WordPacker(CodeLine& out) : out_(out) {
        out_.lowWords.clear();
        out_.highWords.clear();
    }

    /// Appends `count` (1 to 63) loci, locus i in bit i of `lowBits` and `highBits`.
    void add(std::uint64_t lowBits, std::uint64_t highBits, unsigned count) {
        low_ |= lowBits << bit_;
        high_ |= highBits << bit_;
        bit_ += count;
        if (bit_ >= 64) {
            out_.lowWords.push_back(low_);
            out_.highWords.push_back(high_);
            bit_ -= 64;
            low_ = lowBits >> (count - bit_);  // the loci that did not fit
            high_ = highBits >> (count - bit_);
        }
    }

    void finish() {
        if (bit_ != 0) {
            out_.lowWords.push_back(low_);
            out_.highWords.push_back(high_);
        }
    }

private:
    CodeLine& out_;
    std::uint64_t low_ = 0;
    std::uint64_t high_ = 0;
    unsigned bit_ = 0;
};

#if defined(__SSE2__)
// The usual layout, " c c c ...", sixteen codes (32 bytes) at a time: `p` points at
// a blank followed by a digit, sixteen times over, and the last digit is followed
// by a blank or the end. Returns false, having read nothing past `end`, otherwise.
template <typename Coding>
bool parseSixteenCodes(const char* p, const char* end, unsigned& low, unsigned& high) {
    constexpr std::ptrdiff_t kBytes = 32;
    if (end - p < kBytes || (end - p > kBytes && p[kBytes] != ' ')) {
        return false;
    }
    __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    // Blanks in the even bytes, codes in the odd ones.
    const __m128i evenByte = _mm_set1_epi16(0x00FF);
    const __m128i blank = _mm_set1_epi16(' ');
    __m128i blanks = _mm_and_si128(_mm_cmpeq_epi16(_mm_and_si128(first, evenByte), blank),
                                   _mm_cmpeq_epi16(_mm_and_si128(second, evenByte), blank));
    __m128i characters = _mm_packus_epi16(_mm_srli_epi16(first, 8), _mm_srli_epi16(second, 8));
    __m128i digits = _mm_sub_epi8(characters, _mm_set1_epi8('0'));
    const __m128i nine = _mm_set1_epi8(9);
    __m128i isDigit = _mm_cmpeq_epi8(_mm_max_epu8(digits, nine), nine);  // 0..9 as unsigned bytes
    if (_mm_movemask_epi8(_mm_and_si128(blanks, isDigit)) != 0xFFFF) {
        return false;
    }
    Coding::sixteenDigits(digits, low, high);
    return true;
}
#endif

// Moves past `count` fields after `p` (the end of the id) without reading them as
// codes: a field starts at a non-blank after a blank. Returns the start of the next
// field, or `end`, with the number of fields passed in `skipped`.
const char* skipFields(const char* p, const char* end, std::size_t count, std::size_t& skipped) {
    skipped = 0;
    bool blankBefore = false;  // the last byte of the id
#if defined(__SSE2__)
    // Sixteen bytes hold at most eight field starts, so a whole block never passes too many.
    const __m128i blank = _mm_set1_epi8(' ');
    while (count - skipped >= 8 && end - p >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const unsigned blanks = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, blank)));
        const unsigned starts = ~blanks & ((blanks << 1) | static_cast<unsigned>(blankBefore)) & 0xFFFFu;
        skipped += static_cast<std::size_t>(__builtin_popcount(starts));
        blankBefore = (blanks >> 15) & 1u;
        p += 16;
    }
#endif
    for (; p != end; ++p) {
        const bool isBlank = *p == ' ';
        if (!isBlank && blankBefore) {
            if (skipped == count) break;
            ++skipped;
        }
        blankBefore = isBlank;
    }
    return p;
}

// Splits at runs of blanks (as splitFields does) and converts the codes in the same
// pass, so a line costs no allocation once the word vectors have grown. Only the codes
// of fields [first, first + limit) are converted and stored: the fields before are
// passed over by skipFields and the reading stops after the last one; out.loci counts
// the fields passed and read, and `rest` tells whether any field comes after them.
//
// The two fast paths accept only blanks and digits, so the whole-line scan for tabs
// and carriage returns runs only when the id holds one, before any error is raised
// and before any other field is converted: the same errors come in the same order,
// and the usual line is read once.
template <typename Coding>
void parseCodeLine(std::string_view line, const LineReader& reader, CodeLine& out, CodeRule rule,
                   std::size_t first = 0, std::size_t limit = SIZE_MAX, bool* rest = nullptr) {
    bool separatorsChecked = false;
    auto checkSeparators = [&] {
        if (!separatorsChecked) {
            rejectStraySeparators(line, reader.path(), reader.lineNumber());
            separatorsChecked = true;
        }
    };
    const char* p = line.data();
    const char* end = p + line.size();
    while (end != p && end[-1] == ' ') {
        --end;
    }
    const char* idEnd = p;
    while (idEnd != end && *idEnd != ' ') {
        ++idEnd;
    }
    if (idEnd == p) {
        checkSeparators();
        throw new FileFormatException(reader.path(), reader.lineNumber(), "empty identifier (line starts with a blank)");
    }
    out.id = std::string_view(p, idEnd - p);
    if (out.id.find_first_of("\t\r") != std::string_view::npos) {
        checkSeparators();
    }
    WordPacker packer(out);
    std::size_t loci = 0;
    std::size_t skipped = 0;
    p = first == 0 ? idEnd : skipFields(idEnd, end, first, skipped);
    for (; p != end && loci < limit;) {
#if defined(__SSE2__)
        unsigned lowBits;
        unsigned highBits;
        if (limit - loci >= 16 && parseSixteenCodes<Coding>(p, end, lowBits, highBits)) {
            packer.add(lowBits, highBits, 16);
            loci += 16;
            p += 32;
            continue;
        }
#endif
        while (*p == ' ') {  // stops before `end`: trailing blanks were cut
            ++p;
        }
        int code;
        if (static_cast<unsigned>(*p - '0') < 10 && (p + 1 == end || p[1] == ' ')) {
            code = *p++ - '0';  // the usual one-digit code
        } else {
            checkSeparators();
            const char* start = p;
            while (p != end && *p != ' ') {
                ++p;
            }
            code = parseCode(Field(start, p), reader.path(), reader.lineNumber(), loci + 2, rule);
        }
        unsigned bits = Coding::bits(code);
        packer.add(bits & 1u, bits >> 1, 1);
        ++loci;
    }
    packer.finish();
    out.loci = skipped + loci;
    if (rest != nullptr) {
        *rest = p != end;  // trailing blanks were cut, so what is left is a field
    }
}

template <typename Coding, typename OnLine>
void readCodeFile(const std::string& path, OnLine onLine, CodeRule rule = CodeRule::leadingInteger) {
    LineReader reader(path);
    std::string_view line;
    CodeLine parsed;
    while (reader.next(line)) {
        if (isBlankLine(line)) {
            continue;
        }
        parseCodeLine<Coding>(line, reader, parsed, rule);
        onLine(parsed, reader.lineNumber());
    }
}

// As readCodeFile, converting only the codes of fields [first, first + limit);
// onLine also learns whether a line has fields after them.
template <typename Coding, typename OnLine>
void readCodeColumns(const std::string& path, std::size_t first, std::size_t limit, OnLine onLine) {
    LineReader reader(path);
    std::string_view line;
    CodeLine parsed;
    bool rest = false;
    while (reader.next(line)) {
        if (isBlankLine(line)) {
            continue;
        }
        parseCodeLine<Coding>(line, reader, parsed, CodeRule::leadingInteger, first, limit, &rest);
        onLine(parsed, reader.lineNumber(), rest);
    }
}

// The strict reading's checks on the shape of a genotype file: every line holds as
// many codes as the first, no id comes twice, and there is at least one code.
class GenotypeShape {
public:
    explicit GenotypeShape(const std::string& path) : path_(path) {}

    void check(const CodeLine& line, long number) {
        if (firstLine_ == 0) {
            firstLine_ = number;
            loci_ = line.loci;
        } else if (line.loci != loci_) {
            throw new FileFormatException(path_, number,
                                          std::to_string(line.loci) + " codes, expected " + std::to_string(loci_) +
                                              " (as on line " + std::to_string(firstLine_) + ")");
        }
        auto [earlier, added] = lines_.emplace(std::string(line.id), number);
        if (!added) {
            throw new FileFormatException(path_, number,
                                          "identifier '" + earlier->first + "' already has a genotype line (line " +
                                              std::to_string(earlier->second) + ")");
        }
    }

    void finish() const {
        if (loci_ == 0) {
            throw new FileFormatException(path_, firstLine_, firstLine_ == 0 ? "no genotype lines (empty file?)"
                                                                             : "no genotype codes on the line");
        }
    }

private:
    const std::string& path_;
    long firstLine_ = 0;
    std::size_t loci_ = 0;
    std::unordered_map<std::string, long> lines_;
};

Bitset toBitset(const std::vector<std::uint64_t>& words, std::size_t loci) {
    Bitset bits(loci);
    boost::from_block_range(words.begin(), words.end(), bits);
    return bits;
}

// --- writing ---------------------------------------------------------------------

constexpr char kGenotypeCodes[4] = {'1', '0', '9', '2'};   // (homo, additional)
constexpr char kHaplotypeCodes[4] = {'0', '1', '9', '9'};  // (phase, missing)

// Appends "id c1 c2 ...\n" lines. The code of a locus comes from its two storage
// bits (low | high << 1) through a table of four characters; the formatter works four
// loci at a time, looking up the eight output bytes " c c c c" of each group by
// its four low and four high bits, sixteen lookups per 64-locus word read in place.
class CodeLineFormatter {
public:
    explicit CodeLineFormatter(const char (&codes)[4]) {
        for (unsigned index = 0; index < kGroups; ++index) {
            for (unsigned locus = 0; locus < kLociPerGroup; ++locus) {
                const unsigned bits = ((index >> locus) & 1u) | (((index >> (kLociPerGroup + locus)) & 1u) << 1);
                groups_[index][2 * locus] = ' ';
                groups_[index][2 * locus + 1] = codes[bits];
            }
        }
    }

    void append(std::string& out, const std::string& id, const Bitset& low, const Bitset& high) const {
        if (low.size() != high.size()) {
            throw new InvalidDataException("cannot write individual '" + id + "': its two bitsets differ in length");
        }
        const std::size_t loci = low.size();
        const std::size_t position = out.size() + id.size();
        out.resize(position + 2 * loci + 1);
        char* cursor = out.data() + position - id.size();
        std::memcpy(cursor, id.data(), id.size());
        cursor += id.size();
        const std::uint64_t* lowWords = low.m_bits.data();
        const std::uint64_t* highWords = high.m_bits.data();
        const std::size_t wholeGroups = loci / kLociPerGroup;
        for (std::size_t group = 0; group < wholeGroups; ++group, cursor += 2 * kLociPerGroup) {
            std::memcpy(cursor, groups_[groupIndex(lowWords, highWords, group)].data(), 2 * kLociPerGroup);
        }
        if (const std::size_t rest = loci % kLociPerGroup; rest != 0) {  // bits past the end are clear
            std::memcpy(cursor, groups_[groupIndex(lowWords, highWords, wholeGroups)].data(), 2 * rest);
            cursor += 2 * rest;
        }
        *cursor = '\n';
    }

private:
    static constexpr unsigned kLociPerGroup = 4;
    static constexpr unsigned kGroups = 1u << (2 * kLociPerGroup);
    static constexpr unsigned kGroupsPerWord = Bitset::bits_per_block / kLociPerGroup;

    static unsigned groupIndex(const std::uint64_t* lowWords, const std::uint64_t* highWords, std::size_t group) {
        const std::size_t word = group / kGroupsPerWord;
        const unsigned shift = static_cast<unsigned>(group % kGroupsPerWord) * kLociPerGroup;
        constexpr std::uint64_t mask = (1u << kLociPerGroup) - 1;
        return static_cast<unsigned>(((lowWords[word] >> shift) & mask) |
                                     (((highWords[word] >> shift) & mask) << kLociPerGroup));
    }

    std::array<std::array<char, 2 * kLociPerGroup>, kGroups> groups_{};
};

bool holdsTwoHaplotypes(const Individual& individual) {
    return individual.haplotypes.size() >= 2 && individual.haplotypes[0] && individual.haplotypes[1];
}

// Gives the individuals the genotypes read; with initAll every other individual an
// all-missing genotype of `missingLength` loci, and everyone two haplotypes.
void installGenotypes(const std::map<std::string, std::shared_ptr<Individual>>& individuals,
                      std::vector<std::pair<Individual*, std::shared_ptr<Genotype>>>& read, bool initAll,
                      std::uint64_t missingLength) {
    for (auto& [individual, genotype] : read) {
        individual->genotype = std::move(genotype);
    }
    if (!initAll) {
        return;
    }
    for (const auto& entry : individuals) {
        Individual& individual = *entry.second;
        if (!individual.genotype) {
            individual.genotype = std::make_shared<Genotype>(missingLength, 9u);
        }
        individual.initPhase(0);
    }
}

}  // namespace

void Pedigree::addGenotypeInfoFromFile(const std::string& path, bool initAll, bool strict) {
    std::vector<std::pair<Individual*, std::shared_ptr<Genotype>>> read;
    int locusCount = 0;  // set by the first line that carries a code
    GenotypeShape shape(path);
    auto onLine = [&](const CodeLine& line, long number) {
        if (strict) {
            shape.check(line, number);
        }
        if (locusCount == 0) {
            locusCount = static_cast<int>(line.loci);
        }
        if (Individual* individual = (*this)[std::string(line.id)]) {
            read.emplace_back(individual, std::make_shared<Genotype>(toBitset(line.lowWords, line.loci),
                                                                     toBitset(line.highWords, line.loci), 0));
        }
    };
    if (strict) {
        readCodeFile<GenotypeCoding>(path, onLine, CodeRule::wholeInteger);
        shape.finish();
    } else {
        readCodeFile<GenotypeCoding>(path, onLine);
    }
    installGenotypes(individuals, read, initAll, static_cast<std::uint64_t>(locusCount));
}

void Pedigree::addGenotypeColumnsFromFile(const std::string& path, bool initAll, std::size_t firstColumn,
                                          std::size_t endColumn, bool lastColumns) {
    if (endColumn < firstColumn) {
        throw new InvalidDataException("genotype columns " + std::to_string(firstColumn) + " to " +
                                       std::to_string(endColumn) + ": the end comes before the first");
    }
    const std::size_t width = endColumn - firstColumn;
    std::vector<std::pair<Individual*, std::shared_ptr<Genotype>>> read;
    readCodeColumns<GenotypeCoding>(path, firstColumn, width, [&](const CodeLine& line, long number, bool rest) {
        Individual* individual = (*this)[std::string(line.id)];
        if (!individual) return;
        if (line.loci < endColumn) {
            throw new InvalidDataException(path + ": the line of '" + std::string(line.id) + "' has " +
                                           std::to_string(line.loci) + " codes, too few for columns " +
                                           std::to_string(firstColumn) + " to " + std::to_string(endColumn));
        }
        if (rest && lastColumns) {
            throw new FileFormatException(path, number,
                                          "the line of '" + std::string(line.id) + "' has more than " +
                                              std::to_string(endColumn) + " codes, as many as the marker map has");
        }
        read.emplace_back(individual, std::make_shared<Genotype>(toBitset(line.lowWords, width),
                                                                 toBitset(line.highWords, width), 0));
    });
    installGenotypes(individuals, read, initAll, static_cast<std::uint64_t>(width));
}

void Pedigree::addPhaseInfoFromFile(const std::string& path) {
    std::vector<std::pair<Individual*, std::shared_ptr<Haplotype>>> read;
    readCodeFile<HaplotypeCoding>(path, [&](const CodeLine& line, long) {
        if (Individual* individual = (*this)[std::string(line.id)]) {
            read.emplace_back(individual, std::make_shared<Haplotype>(toBitset(line.lowWords, line.loci),
                                                                      toBitset(line.highWords, line.loci), 0, 0));
        }
    });
    for (auto& [individual, haplotype] : read) {
        individual->haplotypes.push_back(std::move(haplotype));
    }
}

void Pedigree::writeOutPhase(const std::string& path, bool withNoParent) {
    auto written = [&](const std::string& id) { return withNoParent || id != NOPARENT; };
    for (const auto& [id, individual] : individuals) {
        if (written(id) && !holdsTwoHaplotypes(*individual)) {
            throw new InvalidDataException("cannot write phase: individual '" + id +
                                           "' holds fewer than two haplotypes");
        }
    }
    OutputFile writer(path);
    const CodeLineFormatter formatter(kHaplotypeCodes);
    for (const auto& [id, individual] : individuals) {
        if (!written(id)) {
            continue;
        }
        for (int which = 0; which < 2; ++which) {
            const Haplotype& haplotype = *individual->haplotypes[which];
            formatter.append(writer.buffer(), id, haplotype.phase, haplotype.missing);
            writer.flushIfFull();
        }
    }
    writer.commit();
}

void Pedigree::writeOutGenotypes(const std::string& path, bool withNoParent) {
    OutputFile writer(path);
    const CodeLineFormatter formatter(kGenotypeCodes);
    for (const auto& [id, individual] : individuals) {
        if (individual->genotype && (withNoParent || id != NOPARENT)) {
            const Genotype& genotype = *individual->genotype;
            formatter.append(writer.buffer(), id, genotype.homo, genotype.additional);
            writer.flushIfFull();
        }
    }
    writer.commit();
}

}  // namespace quillmarpython

// --- records without a pedigree (GenotypeSet.h) ------------------------------------

namespace quillmarpython {

std::vector<std::pair<std::string, std::shared_ptr<Genotype>>> readGenotypeRecords(const std::string& path) {
    // Read strictly: a file read with a marker map is a command-line input, where a
    // dosage, a ragged line or a repeated animal must stop the run.
    std::vector<std::pair<std::string, std::shared_ptr<Genotype>>> records;
    GenotypeShape shape(path);
    readCodeFile<GenotypeCoding>(
        path,
        [&](const CodeLine& line, long number) {
            shape.check(line, number);
            records.emplace_back(std::string(line.id),
                                 std::make_shared<Genotype>(toBitset(line.lowWords, line.loci),
                                                            toBitset(line.highWords, line.loci), 0));
        },
        CodeRule::wholeInteger);
    shape.finish();
    return records;
}

}  // namespace quillmarpython
