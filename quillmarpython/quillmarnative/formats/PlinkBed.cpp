/*
 * Converts between PLINK binary triples and the in-memory GenotypeSet. Reading runs through
 * readBedColumns: the .fam and .bim come first, because their counts fix the size the .bed must
 * have; the wanted rows are then read in batches, their two-bit calls split into two bit planes,
 * and a builder turns variant rows into one genotype per sample. Naming and linking of samples
 * sits in samplesOf, which works on parsed rows and so serves .ped input too. Writing runs the
 * same bit arithmetic backwards, from sample bitsets to variant rows to packed bytes.
 */
#include <quillmarnative/formats/PlinkBed.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <sys/stat.h>

#include <quillmarnative/formats/CallMatrix.h>
#include <quillmarnative/Exceptions.h>
#include <quillmarnative/formats/OutputFile.h>
#include <quillmarnative/formats/TextFields.h>

namespace quillmarpython {

namespace {

constexpr unsigned char kMagic[3] = {0x6c, 0x1b, 0x01};

// The even bits of a word (32 two-bit calls) packed into its low half.
std::uint64_t evenBits(std::uint64_t x) {
    x &= 0x5555555555555555ull;
    // Each step closes the gaps by doubling the width of the packed groups. For 0x51 (bits 0, 4
    // and 6) the steps give 0x31 and then 0x0D: bits 0, 2 and 3, half the old positions.
    x = (x | (x >> 1)) & 0x3333333333333333ull;
    x = (x | (x >> 2)) & 0x0F0F0F0F0F0F0F0Full;
    x = (x | (x >> 4)) & 0x00FF00FF00FF00FFull;
    x = (x | (x >> 8)) & 0x0000FFFF0000FFFFull;
    x = (x | (x >> 16)) & 0x00000000FFFFFFFFull;
    return x;
}

// The low half of a word spread onto the even bits.
std::uint64_t spreadEven(std::uint64_t x) {
    x &= 0x00000000FFFFFFFFull;
    // The steps of evenBits in reverse: groups of 16, 8, 4, 2 and 1 bits are moved apart, so 0x0D
    // becomes 0x31 and then 0x51.
    x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
    x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
    x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0Full;
    x = (x | (x << 2)) & 0x3333333333333333ull;
    x = (x | (x << 1)) & 0x5555555555555555ull;
    return x;
}

std::uint64_t loadWord(const unsigned char* bytes) {
    std::uint64_t word;
    // Copying the bytes avoids reading a byte array through a 64-bit pointer, which would need
    // alignment and break the aliasing rules.
    std::memcpy(&word, bytes, sizeof word);  // .bed is little-endian, as is the host
    return word;
}

std::string siblingPath(const std::string& prefix, const char* extension) { return prefix + extension; }

struct FileCloser {
    // unique_ptr does not call its deleter for a null pointer, so fclose is not reached when fopen
    // failed.
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

GenotypeSet readFam(const std::string& path) {
    std::vector<FamRow> rows;
    LineReader reader(path);
    std::string_view line;
    while (reader.next(line)) {
        rejectCarriageReturn(line, path, reader.lineNumber());
        std::vector<std::string_view> f = splitWhitespace(line);
        if (f.empty()) continue;
        // famRow reads fields 0 to 4 without checking, so a shorter line has to stop here. Blank
        // lines were skipped above but still count in the line number.
        if (f.size() < 5) {
            throw new FileFormatException(path, reader.lineNumber(),
                                          "expected 6 fields (FID, IID, father, mother, sex, phenotype), found " +
                                              std::to_string(f.size()));
        }
        rows.push_back(famRow(f, reader.lineNumber()));
    }
    return samplesOf(rows, path);
}

FamRow famRow(const std::vector<std::string_view>& fields, std::size_t line) {
    // The text is compared exactly, so "01" or "M" gives 0 (unknown) and not an error.
    const int sex = fields[4] == "1" ? 1 : fields[4] == "2" ? 2 : 0;
    return {std::string(fields[0]), std::string(fields[1]), std::string(fields[2]), std::string(fields[3]), sex, line};
}

GenotypeSet samplesOf(const std::vector<FamRow>& rows, const std::string& path) {
    // A family id opening with a byte-order mark would open a .fam written from these
    // samples, which every reader then drops (UTF-8) or takes for UTF-16.
    for (const FamRow& row : rows) {
        for (const char* mark : {"\xef\xbb\xbf", "\xff\xfe", "\xfe\xff"}) {
            // rfind with position 0 tests the start of the string alone. LineReader removes one
            // UTF-8 mark from the first line of a file, so this catches marks left elsewhere, such
            // as on a later line.
            if (row.family.rfind(mark, 0) == 0) {
                throw new FileFormatException(path, static_cast<long>(row.line),
                                              "family id starts with a byte-order mark; save the file as UTF-8 "
                                              "without one, or ASCII");
            }
        }
    }
    std::unordered_set<std::string> seen;
    bool repeated = false;
    // Once a repeat is found the short circuit stops further inserts, so seen may be incomplete
    // afterwards; the code below uses the flag alone.
    for (const FamRow& row : rows) repeated = repeated || !seen.insert(row.individual).second;
    GenotypeSet set;
    set.source = path;
    // With distinct IIDs the parent ids are copied as written, without checking that they occur in
    // the file.
    if (!repeated) {
        for (const FamRow& row : rows) {
            set.ids.push_back(row.individual);
            set.sires.push_back(row.sire);
            set.dams.push_back(row.dam);
            set.families.push_back(row.family);
            set.sexes.push_back(row.sex);
        }
        return set;
    }
    // Repeated IIDs: every sample is FID_IID. A parent is the sample of its own family
    // with that IID, else the one sample of any family with it; several are ambiguous.
    std::unordered_set<std::string> qualified;
    std::unordered_map<std::string, std::vector<std::size_t>> byIndividual;
    // This pass must finish before parents are resolved, since a parent may be listed after its
    // offspring. One id is pushed per row, so a row index is also an index into set.ids.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::string id = rows[i].family + "_" + rows[i].individual;
        // The joined name can clash without a repeated row: family A_B with IID C and family A
        // with IID B_C both give A_B_C.
        if (!qualified.insert(id).second) {
            throw new FileFormatException(path, 0, "sample '" + id + "' (FID_IID) listed twice");
        }
        byIndividual[rows[i].individual].push_back(i);
        set.ids.push_back(std::move(id));
    }
    auto parent = [&](const FamRow& row, const std::string& individual, std::size_t line) -> std::string {
        // The unknown-parent marker must stay as it is; with a family prefix it would read as a
        // real animal.
        if (individual == NOPARENT) return individual;
        std::string own = row.family + "_" + individual;
        // Suppose the file holds F1 7, F2 7 and F2 8. Sire 7 of a sample in F2 becomes F2_7, and
        // sire 8 of a sample in F3 becomes F2_8, the single match. Sire 7 of a sample in F3
        // matches two rows and throws below.
        if (qualified.count(own) != 0) return own;
        auto found = byIndividual.find(individual);
        if (found == byIndividual.end()) return own;
        if (found->second.size() > 1) {
            throw new FileFormatException(path, line, "parent '" + individual + "' of sample '" + row.individual +
                                                          "' is not in its family " + row.family + " and names " +
                                                          std::to_string(found->second.size()) +
                                                          " samples of other families; give each animal its own IID");
        }
        return set.ids[found->second.front()];
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        set.sires.push_back(parent(rows[i], rows[i].sire, rows[i].line));
        set.dams.push_back(parent(rows[i], rows[i].dam, rows[i].line));
        set.families.push_back(rows[i].family);
        set.sexes.push_back(rows[i].sex);
    }
    return set;
}

GenotypeSet readBed(const std::string& prefix) {
    return readBed(siblingPath(prefix, ".bed"), siblingPath(prefix, ".bim"), siblingPath(prefix, ".fam"));
}

GenotypeSet readBed(const std::string& bedPath, const std::string& bimPath, const std::string& famPath) {
    // The largest size_t is cut to the variant count by the callee, so this range is the whole
    // file.
    return readBedColumns(bedPath, bimPath, famPath, 0, std::numeric_limits<std::size_t>::max());
}

GenotypeSet readBedColumns(const std::string& prefix, std::size_t firstVariant, std::size_t endVariant) {
    return readBedColumns(siblingPath(prefix, ".bed"), siblingPath(prefix, ".bim"), siblingPath(prefix, ".fam"),
                          firstVariant, endVariant);
}

GenotypeSet readBedColumns(const std::string& bedPath, const std::string& bimPath, const std::string& famPath,
                           std::size_t firstVariant, std::size_t endVariant) {
    GenotypeSet set = readFam(famPath);
    set.map = MarkerMap::readBim(bimPath);
    // Replaces the .fam path that samplesOf stored as the source.
    set.source = bedPath;
    const std::size_t samples = set.ids.size();
    const std::size_t variants = set.map.size();
    // Cutting the end first lets one comparison also reject a start past the last variant. With 10
    // variants, a start of 12 fails against the end of 10, while a start of 10 is an empty range
    // and passes.
    endVariant = std::min(endVariant, variants);
    if (firstVariant > endVariant) {
        throw new InvalidDataException(bedPath + ": variants " + std::to_string(firstVariant) + " to " +
                                       std::to_string(endVariant) + " are not a range within the " +
                                       std::to_string(variants) + " variants of " + bimPath);
    }
    // Four samples share a byte and each row starts on a new byte, so 5 samples take 2 bytes.
    const std::size_t rowBytes = (samples + 3) / 4;

    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(bedPath.c_str(), "rb"));
    if (!file) throw new FileException(bedPath, errno, "cannot open file");
    struct stat status;
    if (fstat(fileno(file.get()), &status) != 0) throw new FileException(bedPath, errno, "cannot read file");
    // On Linux fopen can open a directory for reading, so it is rejected here by name and not
    // later as bad content.
    if (S_ISDIR(status.st_mode)) throw new FileException(bedPath, EISDIR, "cannot open file");
    unsigned char magic[3] = {0, 0, 0};
    std::size_t got = std::fread(magic, 1, 3, file.get());
    if (got < 2 || magic[0] != kMagic[0] || magic[1] != kMagic[1]) {
        throw new FileFormatException(bedPath, 0, "not a PLINK .bed file (the first bytes are not 6c 1b)");
    }
    if (got < 3 || magic[2] != kMagic[2]) {
        throw new FileFormatException(bedPath, 0, "sample-major .bed files are not supported (third byte is not 01)");
    }
    const auto expected = static_cast<unsigned long long>(3 + variants * rowBytes);
    // With 5 samples and 10 variants the size must be 3 + 10 x 2 = 23 bytes. Pipes and other
    // special files have no meaningful st_size, so they skip this check and a short one is caught
    // while reading.
    if (S_ISREG(status.st_mode) && static_cast<unsigned long long>(status.st_size) != expected) {
        throw new FileFormatException(bedPath, 0,
                                      "size " + std::to_string(status.st_size) + " bytes does not match " +
                                          std::to_string(variants) + " variants (" + bimPath + ") x " +
                                          std::to_string(samples) + " samples (" + famPath + "): expected " +
                                          std::to_string(expected));
    }

    // Rows are variant-major, so the range is one stretch of the file.
    if (firstVariant > 0 && fseeko(file.get(), static_cast<off_t>(firstVariant * rowBytes), SEEK_CUR) != 0) {
        // The offset counts from the current position, just past the three leading bytes. An input
        // that cannot seek, such as a pipe, fails here unless the range starts at variant 0.
        throw new FileException(bedPath, errno, "cannot seek to variant " + std::to_string(firstVariant + 1));
    }
    // The tail goes first, because erasing the front would shift the position endVariant refers
    // to. Afterwards markers[0] is variant firstVariant, which the error message below relies on.
    set.map.markers.erase(set.map.markers.begin() + static_cast<std::ptrdiff_t>(endVariant), set.map.markers.end());
    set.map.markers.erase(set.map.markers.begin(), set.map.markers.begin() + static_cast<std::ptrdiff_t>(firstVariant));
    const std::size_t wanted = endVariant - firstVariant;
    SampleMajorBuilder builder(samples, wanted);
    const std::size_t words = builder.wordsPerRow();
    const std::size_t paddedRow = words * 16;  // 64 samples = 16 bytes per row word
    constexpr std::size_t kRowsPerRead = 64;
    std::vector<unsigned char> chunk(kRowsPerRead * rowBytes);
    // Bytes past rowBytes keep this initial zero, so whole words can be loaded even when a row
    // ends inside one.
    std::vector<unsigned char> row(paddedRow, 0);
    std::vector<std::uint64_t> homo(words), additional(words);
    for (std::size_t done = 0; done < wanted;) {
        const std::size_t count = std::min(kRowsPerRead, wanted - done);
        // Without samples both sides are 0 and the check passes.
        if (std::fread(chunk.data(), 1, count * rowBytes, file.get()) != count * rowBytes) {
            throw new FileFormatException(bedPath, 0,
                                          "file ends inside variant " + std::to_string(firstVariant + done + 1) + " (" +
                                              set.map.markers[done].id + ")");
        }
        for (std::size_t r = 0; r < count; ++r) {
            if (rowBytes != 0) std::memcpy(row.data(), chunk.data() + r * rowBytes, rowBytes);  // none without samples
            for (std::size_t w = 0; w < words; ++w) {
                const std::uint64_t low = loadWord(row.data() + 16 * w);
                const std::uint64_t high = loadWord(row.data() + 16 * w + 8);
                // The low word holds samples 0 to 31 and the high word samples 32 to 63. Here
                // first gathers the lower bit of each call and second the upper one, with sample k
                // at bit k.
                const std::uint64_t first = evenBits(low) | (evenBits(high) << 32);
                const std::uint64_t second = evenBits(low >> 1) | (evenBits(high >> 1) << 32);
                // As (homo, additional) the calls become: 00 to (1, 0), 11 to (1, 1), 10 to (0, 0)
                // and 01 to (0, 1), which are codes 0, 2, 1 and 9. writeBedFile depends on this
                // mapping.
                homo[w] = ~(first ^ second);
                additional[w] = first;
            }
            builder.addVariant(homo.data(), additional.data());
        }
        done += count;
    }
    // One pair of bitsets per sample, in .fam order, so genotypes line up with set.ids.
    std::vector<std::pair<Bitset, Bitset>> pairs = builder.finish();
    set.genotypes.reserve(samples);
    for (auto& [h, a] : pairs) set.genotypes.push_back(std::make_shared<Genotype>(std::move(h), std::move(a), 0));
    return set;
}

void writeBedFile(const std::string& path, const std::vector<const Genotype*>& genotypes, std::size_t variants) {
    std::vector<std::pair<const Bitset*, const Bitset*>> samples;
    samples.reserve(genotypes.size());
    for (const Genotype* genotype : genotypes) samples.emplace_back(&genotype->homo, &genotype->additional);
    // The genotypes are stored per sample but the file wants one row per variant, so the bits are
    // transposed before packing.
    VariantRows rows = toVariantRows(samples, variants);
    const std::size_t rowBytes = (genotypes.size() + 3) / 4;
    const std::size_t lastWordSamples = genotypes.size() % 64;
    // With 70 samples the last word holds 6, giving the mask 0x3f. A remainder of 0 means the last
    // word is full; the shift formula would give 0 there and wipe it.
    const std::uint64_t lastMask = lastWordSamples == 0 ? ~0ull : (1ull << lastWordSamples) - 1;

    OutputFile file(path);
    file.write(std::string_view(reinterpret_cast<const char*>(kMagic), 3));
    std::string buffer;
    std::vector<unsigned char> row(rows.wordsPerRow * 16);
    for (std::size_t v = 0; v < variants; ++v) {
        for (std::size_t w = 0; w < rows.wordsPerRow; ++w) {
            const std::uint64_t h = rows.first[v * rows.wordsPerRow + w];
            const std::uint64_t a = rows.second[v * rows.wordsPerRow + w];
            const std::uint64_t mask = w + 1 == rows.wordsPerRow ? lastMask : ~0ull;
            const std::uint64_t first = a & mask;
            // Inverse of the reading step: equal bits set the upper bit. Unused positions with h
            // and a both 0 would become 10, so the mask clears them and the padding in the last
            // byte stays zero.
            const std::uint64_t second = ~(h ^ a) & mask;
            const std::uint64_t low = spreadEven(first) | (spreadEven(second) << 1);
            const std::uint64_t high = spreadEven(first >> 32) | (spreadEven(second >> 32) << 1);
            std::memcpy(row.data() + 16 * w, &low, 8);
            std::memcpy(row.data() + 16 * w + 8, &high, 8);
        }
        // The row buffer is a multiple of 16 bytes, but the file takes rowBytes of it: 18 of 32
        // for 70 samples.
        buffer.append(reinterpret_cast<const char*>(row.data()), rowBytes);
        if (buffer.size() >= (1u << 20)) {
            file.write(buffer);
            buffer.clear();
        }
    }
    // Writes what is left below the 1 MiB threshold; it has to come before commit.
    file.write(buffer);
    file.commit();
}

void writeFam(const std::string& path, const std::vector<std::string>& ids, const std::vector<std::string>& sires,
              const std::vector<std::string>& dams, const std::vector<int>& sexes,
              const std::vector<std::string>& families) {
    OutputFile file(path);
    std::string text;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // The parallel vectors may be shorter than ids, or empty; missing entries fall back to
        // defaults, so ids alone sets the number of lines.
        const std::string& family = i < families.size() && !families[i].empty() ? families[i] : kHerdFamily;
        const std::string& sire = i < sires.size() ? sires[i] : NOPARENT;
        const std::string& dam = i < dams.size() ? dams[i] : NOPARENT;
        const int sex = i < sexes.size() ? sexes[i] : 0;
        // An id already in FID_IID form is written whole as the IID. Reading the file back then
        // finds distinct IIDs and keeps the names.
        text += family + '\t' + ids[i] + '\t' + sire + '\t' + dam + '\t' + std::to_string(sex) + "\t-9\n";
        if (text.size() >= (1u << 20)) {
            file.write(text);
            text.clear();
        }
    }
    file.write(text);
    file.commit();
}

void writeBed(const std::string& prefix, const GenotypeSet& set) {
    std::vector<const Genotype*> genotypes;
    genotypes.reserve(set.genotypes.size());
    // These are borrowed pointers, so the set must stay alive and unchanged until writeBedFile
    // returns.
    for (const auto& genotype : set.genotypes) genotypes.push_back(genotype.get());
    writeBedFile(siblingPath(prefix, ".bed"), genotypes, set.map.size());
    set.map.writeBim(siblingPath(prefix, ".bim"));
    writeFam(siblingPath(prefix, ".fam"), set.ids, set.sires, set.dams, set.sexes, set.families);
}

}  // namespace quillmarpython
