// Genotype and phase files: readers that parse a whole file before applying it, and
// writers that replace their target atomically.
#include <quillmarnative/Pedigree.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
unsigned genotypeBits(int code) {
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

unsigned haplotypeBits(int code) {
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

// Splits at runs of blanks (as splitFields does) and converts the codes in the same
// pass, so a line costs no allocation once the word vectors have grown.
template <typename Encode>
void parseCodeLine(std::string_view line, const LineReader& reader, Encode encode, CodeLine& out) {
    if (std::memchr(line.data(), '\t', line.size()) != nullptr) {
        throw new FileFormatException(reader.path(), reader.lineNumber(), "fields are separated by blanks, not tabs");
    }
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
        throw new FileFormatException(reader.path(), reader.lineNumber(), "empty identifier (line starts with a blank)");
    }
    out.id = std::string_view(p, idEnd - p);
    out.lowWords.clear();
    out.highWords.clear();
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    unsigned bit = 0;
    std::size_t loci = 0;
    for (p = idEnd; p != end;) {
        while (*p == ' ') {  // stops before `end`: trailing blanks were cut
            ++p;
        }
        int code;
        if (static_cast<unsigned>(*p - '0') < 10 && (p + 1 == end || p[1] == ' ')) {
            code = *p++ - '0';  // the usual one-digit code
        } else {
            const char* start = p;
            while (p != end && *p != ' ') {
                ++p;
            }
            code = parseCode(Field(start, p), reader.path(), reader.lineNumber(), loci + 2);
        }
        unsigned bits = encode(code);
        low |= std::uint64_t{bits & 1u} << bit;
        high |= std::uint64_t{bits >> 1} << bit;
        ++loci;
        if (++bit == 64) {
            out.lowWords.push_back(low);
            out.highWords.push_back(high);
            low = high = 0;
            bit = 0;
        }
    }
    if (bit != 0) {
        out.lowWords.push_back(low);
        out.highWords.push_back(high);
    }
    out.loci = loci;
}

template <typename Encode, typename OnLine>
void readCodeFile(const std::string& path, Encode encode, OnLine onLine) {
    LineReader reader(path);
    std::string_view line;
    CodeLine parsed;
    while (reader.next(line)) {
        if (isBlankLine(line)) {
            continue;
        }
        parseCodeLine(line, reader, encode, parsed);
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

// Appends "id c1 c2 ...\n" lines, the code of each locus looked up from its two
// storage bits (low | high << 1) in a table of four characters.
class CodeLineFormatter {
public:
    void append(std::string& out, const std::string& id, const Bitset& low, const Bitset& high,
                const char (&codes)[4]) {
        if (low.size() != high.size()) {
            throw new InvalidDataException("cannot write individual '" + id + "': its two bitsets differ in length");
        }
        lowWords_.clear();
        highWords_.clear();
        boost::to_block_range(low, std::back_inserter(lowWords_));
        boost::to_block_range(high, std::back_inserter(highWords_));
        std::size_t loci = low.size();
        out += id;
        std::size_t position = out.size();
        out.resize(position + 2 * loci + 1);
        char* cursor = out.data() + position;
        for (std::size_t i = 0; i < loci; ++i) {
            unsigned bits = ((lowWords_[i / 64] >> (i % 64)) & 1u) | (((highWords_[i / 64] >> (i % 64)) & 1u) << 1);
            *cursor++ = ' ';
            *cursor++ = codes[bits];
        }
        *cursor = '\n';
    }

private:
    std::vector<std::uint64_t> lowWords_;
    std::vector<std::uint64_t> highWords_;
};

constexpr char kGenotypeCodes[4] = {'1', '0', '9', '2'};   // (homo, additional)
constexpr char kHaplotypeCodes[4] = {'0', '1', '9', '9'};  // (phase, missing)

bool holdsTwoHaplotypes(const Individual& individual) {
    return individual.haplotypes.size() >= 2 && individual.haplotypes[0] && individual.haplotypes[1];
}

}  // namespace

void Pedigree::addGenotypeInfoFromFile(const std::string& path, bool initAll) {
    std::vector<std::pair<Individual*, std::shared_ptr<Genotype>>> read;
    int locusCount = 0;  // set by the first line that carries a code
    readCodeFile(path, genotypeBits, [&](const CodeLine& line) {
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

void Pedigree::addPhaseInfoFromFile(const std::string& path) {
    std::vector<std::pair<Individual*, std::shared_ptr<Haplotype>>> read;
    readCodeFile(path, haplotypeBits, [&](const CodeLine& line) {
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
    CodeLineFormatter formatter;
    for (const auto& [id, individual] : individuals) {
        for (int which = 0; which < 2; ++which) {
            const Haplotype& haplotype = *individual->haplotypes[which];
            formatter.append(writer.buffer(), id, haplotype.phase, haplotype.missing, kHaplotypeCodes);
            writer.flushIfFull();
        }
    }
    writer.commit();
}

void Pedigree::writeOutGenotypes(const std::string& path) {
    AtomicFileWriter writer(path);
    CodeLineFormatter formatter;
    for (const auto& [id, individual] : individuals) {
        if (individual->genotype) {
            const Genotype& genotype = *individual->genotype;
            formatter.append(writer.buffer(), id, genotype.homo, genotype.additional, kGenotypeCodes);
            writer.flushIfFull();
        }
    }
    writer.commit();
}

}  // namespace quillmarpython
