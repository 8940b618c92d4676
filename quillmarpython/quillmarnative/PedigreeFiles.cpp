// Genotype and phase files: readers that parse a whole file before applying it, and
// writers that replace their target atomically.
#include <quillmarnative/Pedigree.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <quillmarnative/BitPairs.h>
#include <quillmarnative/TextFields.h>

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

// Splits at runs of blanks (as splitFields does) and converts the codes in the same
// pass, so a line costs no allocation once the word vectors have grown.
//
// The two fast paths accept only blanks and digits, so the whole-line scan for tabs
// and carriage returns runs only when the id holds one, before any error is raised
// and before any other field is converted: the same errors come in the same order,
// and the usual line is read once.
template <typename Coding>
void parseCodeLine(std::string_view line, const LineReader& reader, CodeLine& out) {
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
    for (p = idEnd; p != end;) {
#if defined(__SSE2__)
        unsigned lowBits;
        unsigned highBits;
        if (parseSixteenCodes<Coding>(p, end, lowBits, highBits)) {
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
            code = parseCode(Field(start, p), reader.path(), reader.lineNumber(), loci + 2);
        }
        unsigned bits = Coding::bits(code);
        packer.add(bits & 1u, bits >> 1, 1);
        ++loci;
    }
    packer.finish();
    out.loci = loci;
}

template <typename Coding, typename OnLine>
void readCodeFile(const std::string& path, OnLine onLine) {
    LineReader reader(path);
    std::string_view line;
    CodeLine parsed;
    while (reader.next(line)) {
        if (isBlankLine(line)) {
            continue;
        }
        parseCodeLine<Coding>(line, reader, parsed);
        onLine(parsed);
    }
}

Bitset toBitset(const std::vector<std::uint64_t>& words, std::size_t loci) {
    Bitset bits(loci);
    boost::from_block_range(words.begin(), words.end(), bits);
    return bits;
}

// --- writing ---------------------------------------------------------------------

// Writes into a temporary file beside the target and renames it over the target on
// commit, so readers never see a half-written file and a failure leaves the old
// one in place. The temporary file is removed unless committed.
class AtomicFileWriter {
public:
    explicit AtomicFileWriter(std::string path) : path_(std::move(path)), tempPath_(path_ + ".tmp.XXXXXX") {
        fd_ = mkstemp(tempPath_.data());
        if (fd_ < 0) {
            fail();
        }
        mode_t mask = umask(0);
        umask(mask);
        fchmod(fd_, 0666 & ~mask);  // mkstemp creates 0600; give the usual file mode
        buffer_.reserve(kFlushSize + (1 << 16));
    }
    ~AtomicFileWriter() {
        if (fd_ >= 0) {
            close(fd_);
        }
        if (!committed_) {
            std::remove(tempPath_.c_str());
        }
    }
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    /// Text to append to; call flushIfFull() after each line.
    std::string& buffer() { return buffer_; }

    void flushIfFull() {
        if (buffer_.size() >= kFlushSize) {
            flush();
        }
    }

    void commit() {
        flush();
        if (fsync(fd_) != 0) {
            fail();
        }
        int closed = close(fd_);
        fd_ = -1;
        if (closed != 0 || std::rename(tempPath_.c_str(), path_.c_str()) != 0) {
            fail();
        }
        committed_ = true;
    }

private:
    static constexpr std::size_t kFlushSize = std::size_t{1} << 20;

    [[noreturn]] void fail() const { throw new FileException(path_, errno, "cannot write file"); }

    void flush() {
        const char* data = buffer_.data();
        std::size_t left = buffer_.size();
        while (left > 0) {
            ssize_t written = write(fd_, data, left);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                fail();
            }
            data += written;
            left -= static_cast<std::size_t>(written);
        }
        buffer_.clear();
    }

    std::string path_;
    std::string tempPath_;
    int fd_ = -1;
    std::string buffer_;
    bool committed_ = false;
};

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

}  // namespace

void Pedigree::addGenotypeInfoFromFile(const std::string& path, bool initAll) {
    std::vector<std::pair<Individual*, std::shared_ptr<Genotype>>> read;
    int locusCount = 0;  // set by the first line that carries a code
    readCodeFile<GenotypeCoding>(path, [&](const CodeLine& line) {
        if (locusCount == 0) {
            locusCount = static_cast<int>(line.loci);
        }
        if (Individual* individual = (*this)[std::string(line.id)]) {
            read.emplace_back(individual, std::make_shared<Genotype>(toBitset(line.lowWords, line.loci),
                                                                     toBitset(line.highWords, line.loci), 0));
        }
    });
    for (auto& [individual, genotype] : read) {
        individual->genotype = std::move(genotype);
    }
    if (!initAll) {
        return;
    }
    for (auto& entry : individuals) {
        Individual& individual = *entry.second;
        if (!individual.genotype) {
            individual.genotype = std::make_shared<Genotype>(static_cast<std::uint64_t>(locusCount), 9u);
        }
        individual.initPhase(0);
    }
}

void Pedigree::addGenotypeColumnsFromFile(const std::string& path, bool initAll, std::size_t firstColumn,
                                          std::size_t endColumn) {
    if (endColumn < firstColumn) {
        throw new InvalidDataException("genotype columns " + std::to_string(firstColumn) + " to " +
                                       std::to_string(endColumn) + ": the end comes before the first");
    }
    const std::size_t width = endColumn - firstColumn;
    std::vector<std::pair<Individual*, std::shared_ptr<Genotype>>> read;
    readCodeFile<GenotypeCoding>(path, [&](const CodeLine& line) {
        Individual* individual = (*this)[std::string(line.id)];
        if (!individual) return;
        if (line.loci < endColumn) {
            throw new InvalidDataException(path + ": the line of '" + std::string(line.id) + "' has " +
                                           std::to_string(line.loci) + " codes, too few for columns " +
                                           std::to_string(firstColumn) + " to " + std::to_string(endColumn));
        }
        read.emplace_back(individual, std::make_shared<Genotype>(
                                          bitpairs::slice(toBitset(line.lowWords, line.loci), firstColumn, width),
                                          bitpairs::slice(toBitset(line.highWords, line.loci), firstColumn, width), 0));
    });
    for (auto& [individual, genotype] : read) {
        individual->genotype = std::move(genotype);
    }
    if (!initAll) {
        return;
    }
    for (auto& entry : individuals) {
        Individual& individual = *entry.second;
        if (!individual.genotype) {
            individual.genotype = std::make_shared<Genotype>(static_cast<std::uint64_t>(width), 9u);
        }
        individual.initPhase(0);
    }
}

void Pedigree::addPhaseInfoFromFile(const std::string& path) {
    std::vector<std::pair<Individual*, std::shared_ptr<Haplotype>>> read;
    readCodeFile<HaplotypeCoding>(path, [&](const CodeLine& line) {
        if (Individual* individual = (*this)[std::string(line.id)]) {
            read.emplace_back(individual, std::make_shared<Haplotype>(toBitset(line.lowWords, line.loci),
                                                                      toBitset(line.highWords, line.loci), 0, 0));
        }
    });
    for (auto& [individual, haplotype] : read) {
        individual->haplotypes.push_back(std::move(haplotype));
    }
}

void Pedigree::writeOutPhase(const std::string& path) {
    for (const auto& [id, individual] : individuals) {
        if (!holdsTwoHaplotypes(*individual)) {
            throw new InvalidDataException("cannot write phase: individual '" + id +
                                           "' holds fewer than two haplotypes");
        }
    }
    AtomicFileWriter writer(path);
    const CodeLineFormatter formatter(kHaplotypeCodes);
    for (const auto& [id, individual] : individuals) {
        for (int which = 0; which < 2; ++which) {
            const Haplotype& haplotype = *individual->haplotypes[which];
            formatter.append(writer.buffer(), id, haplotype.phase, haplotype.missing);
            writer.flushIfFull();
        }
    }
    writer.commit();
}

void Pedigree::writeOutGenotypes(const std::string& path) {
    AtomicFileWriter writer(path);
    const CodeLineFormatter formatter(kGenotypeCodes);
    for (const auto& [id, individual] : individuals) {
        if (individual->genotype) {
            const Genotype& genotype = *individual->genotype;
            formatter.append(writer.buffer(), id, genotype.homo, genotype.additional);
            writer.flushIfFull();
        }
    }
    writer.commit();
}

}  // namespace quillmarpython
