/*
 * Reads VCF and BCF files into a GenotypeSet and writes marker maps with samples back out as
 * plain, bgzipped or BCF files. Both readers go through openVcf and readRecords, which picks a
 * text or a binary loop; each loop fills one bit row per variant, and the rows are turned into
 * per-sample bitsets at the end. Reading one chromosome follows the same path, with an index
 * iterator as the source of records. Writing goes the other way: per-sample bitsets become variant
 * rows, a lookup table turns bits into GT text, and VcfOutput replaces the target on commit.
 */
#include <quillmarnative/formats/Vcf.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/kstring.h>
#include <htslib/tbx.h>
#include <htslib/vcf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <quillmarnative/formats/CallMatrix.h>
#include <quillmarnative/Exceptions.h>

namespace quillmarpython {

namespace {

// htslib reports parse errors on standard error as well; ours name file and record.
class QuietHtslib {
public:
    // The log level is a global htslib setting, so the old value is kept and the destructor puts
    // it back, also when an exception leaves the scope.
    QuietHtslib() : previous_(hts_get_log_level()) { hts_set_log_level(HTS_LOG_OFF); }
    ~QuietHtslib() { hts_set_log_level(previous_); }
    QuietHtslib(const QuietHtslib&) = delete;
    QuietHtslib& operator=(const QuietHtslib&) = delete;

private:
    htsLogLevel previous_;
};

// One deleter for the three htslib handles owned by unique_ptr here. It drops the result of
// hts_close, which is why VcfOutput::commit closes its file itself.
struct HtsCloser {
    void operator()(htsFile* file) const { hts_close(file); }
    void operator()(bcf_hdr_t* header) const { bcf_hdr_destroy(header); }
    void operator()(bcf1_t* record) const { bcf_destroy(record); }
};

// htslib counts positions from 0 and VCF text from 1, so a stored position of 99 on contig 7 is
// named "7:100".
std::string recordName(long index, const bcf_hdr_t* header, const bcf1_t* record) {
    return "record " + std::to_string(index) + " (" + bcf_seqname_safe(header, record) + ":" +
           std::to_string(record->pos + 1) + ")";
}

// A compressed stream (BGZF or plain gzip) that failed to inflate a block: the file is cut short or
// damaged, whatever the half-read record then looked like.
bool streamBroken(htsFile* file) {
    // fp is a union in htslib: its bgzf member may be read only when the stream is compressed, so
    // that test has to come first in the condition.
    const bool compressed = file->format.compression == bgzf || file->format.compression == gzip;
    return compressed && file->fp.bgzf != nullptr && file->fp.bgzf->errcode != 0;
}

// Throws a pointer, so handlers must catch FileFormatException*. A broken stream takes precedence
// over `fault`, because a half-read record can look like almost any other error.
[[noreturn]] void recordError(const std::string& path, htsFile* file, const std::string& record,
                              const std::string& fault) {
    if (streamBroken(file)) {
        throw new FileFormatException(path, 0, record + " cannot be read (the file is truncated or corrupt)");
    }
    throw new FileFormatException(path, 0, record + " " + fault);
}

// The bits of one call in a variant row: (homo, additional) of codes 0/1/2/missing.
inline void setCall(std::vector<std::uint64_t>& homo, std::vector<std::uint64_t>& additional, std::size_t sample,
                    bool missing, std::uint64_t x, std::uint64_t y) {
    // Codes as (homo, additional): 0/0 gives (1,0), 0/1 gives (0,0), 1/1 gives (1,1) and missing
    // gives (0,1). For x=1, y=0 the xor is 1, so homozygous is 0, and x & y is 0 too. A missing
    // call gets homo 0 whatever x and y hold.
    const std::uint64_t homozygous = static_cast<std::uint64_t>(!missing) & ~(x ^ y) & 1u;
    const std::uint64_t secondBit = static_cast<std::uint64_t>(missing) | (x & y);
    // Bits are only ever set, so the row must have been cleared before the variant starts. Sample
    // 70 lands in word 1, bit 6.
    homo[sample / 64] |= homozygous << (sample % 64);
    additional[sample / 64] |= secondBit << (sample % 64);
}

Marker siteMarker(std::string chromosome, long long position, std::string_view id, std::string allele1,
                  std::string allele2) {
    Marker marker;
    marker.chromosome = std::move(chromosome);
    marker.position = position;
    // A site without an id is named from its place, such as "7:12345". The name is built from
    // marker.chromosome because the parameter has been moved from by now.
    marker.id = id.empty() || id == "." ? marker.chromosome + ":" + std::to_string(position) : std::string(id);
    marker.allele1 = std::move(allele1);
    marker.allele2 = std::move(allele2);
    return marker;
}

// The variant being read, one bit per sample in each of two planes, and the builder that collects
// the finished rows. The cycle for a variant is clear(), setCall for each sample, then add().
// `builder` must stay the first member, since the two vectors take their size from it.
struct Rows {
    SampleMajorBuilder builder;
    std::vector<std::uint64_t> homo;
    std::vector<std::uint64_t> additional;

    explicit Rows(std::size_t samples)
        : builder(samples), homo(builder.wordsPerRow()), additional(builder.wordsPerRow()) {}
    void clear() {
        std::fill(homo.begin(), homo.end(), 0);
        std::fill(additional.begin(), additional.end(), 0);
    }
    void add() { builder.addVariant(homo.data(), additional.data()); }
};

// BCF records, decoded by htslib; `next(record)` reads the next one (0), reaches the
// end (-1) or fails (below -1), as bcf_read does.
template <typename Next>
void readBinaryRecords(const std::string& path, htsFile* file, const bcf_hdr_t* header, GenotypeSet& set,
                       Rows& rows, Next next) {
    const int samples = bcf_hdr_nsamples(header);
    std::unique_ptr<bcf1_t, HtsCloser> record(bcf_init());
    // bcf_get_genotypes allocates and grows this buffer itself and reuses it from record to
    // record, so it has to be released with free, also when an error is thrown.
    struct Calls {
        int32_t* data = nullptr;
        int size = 0;
        ~Calls() { std::free(data); }
    } calls;
    long index = 0;
    int status = 0;
    while ((status = next(record.get())) == 0) {
        // Counted before the multiallelic test, so the number in a message is the record's place
        // among the records read, not its marker index.
        ++index;
        if (record->errcode != 0) recordError(path, file, recordName(index, header, record.get()), "is malformed");
        bcf_unpack(record.get(), BCF_UN_STR);
        // Sites with more than one ALT do not fit the two-allele codes. They are counted and left
        // out before their genotypes are decoded.
        if (record->n_allele > 2) {
            ++set.multiallelicSkipped;
            continue;
        }
        int found = samples == 0 ? 0 : bcf_get_genotypes(header, record.get(), &calls.data, &calls.size);
        if (samples > 0 && found <= 0) recordError(path, file, recordName(index, header, record.get()), "has no GT");
        // `found` counts the values of all samples together: 3 samples with 6 values give 2 per
        // sample. Shorter calls are padded with bcf_int32_vector_end.
        const int ploidy = samples == 0 ? 0 : found / samples;
        rows.clear();
        for (int s = 0; s < samples; ++s) {
            const int32_t* call = calls.data + static_cast<std::ptrdiff_t>(s) * ploidy;
            const int32_t first = ploidy > 0 ? call[0] : bcf_int32_vector_end;
            const int32_t second = ploidy > 1 ? call[1] : bcf_int32_vector_end;
            // A haploid call has the end marker, or no value at all, in second place; its one
            // allele is then used for both, so "1" is stored like 1/1.
            const bool haploid = second == bcf_int32_vector_end;
            // One missing allele makes the whole call missing: ./1 is stored as missing, not as
            // half a call.
            const bool missing = first == bcf_int32_vector_end || bcf_gt_is_missing(first) ||
                                 (!haploid && bcf_gt_is_missing(second));
            const std::uint64_t x = missing ? 0 : static_cast<std::uint64_t>(bcf_gt_allele(first) != 0);
            const std::uint64_t y = missing ? 0 : haploid ? x : static_cast<std::uint64_t>(bcf_gt_allele(second) != 0);
            setCall(rows.homo, rows.additional, static_cast<std::size_t>(s), missing, x, y);
        }
        rows.add();
        set.map.markers.push_back(siteMarker(bcf_seqname_safe(header, record.get()), record->pos + 1,
                                             record->d.id == nullptr ? "" : record->d.id,
                                             record->n_allele > 0 ? record->d.allele[0] : "",
                                             record->n_allele > 1 ? record->d.allele[1] : ""));
    }
    // A damaged compressed stream may also look like a normal end, so the stream's error state is
    // checked even when status is -1. The failing record is the one after the last counted.
    if (status < -1 || streamBroken(file)) {
        recordError(path, file, "record " + std::to_string(index + 1), "cannot be read (malformed)");
    }
}

// One allele index of a GT field: digits, or '.' for missing (-1). False when malformed.
inline bool parseAllele(const char*& p, const char* end, int& value) {
    if (p != end && *p == '.') {
        value = -1;
        ++p;
        return true;
    }
    // Characters below '0' wrap around to large unsigned values, so this one comparison rejects
    // them as well as those above '9'.
    if (p == end || static_cast<unsigned>(*p - '0') > 9) return false;
    // Reading stops once the value reaches 100000, which keeps it from overflowing. Digits left
    // over then fail the caller's separator check, and the value is beyond the allele count
    // anyway.
    value = 0;
    while (p != end && static_cast<unsigned>(*p - '0') <= 9 && value < 100000) value = value * 10 + (*p++ - '0');
    return true;
}

// VCF text lines parsed here: only the nine fixed columns and each sample's GT, which
// the format puts first, are looked at, where htslib would parse every field.
// `next(line)` reads the next line (>= 0), reaches the end (-1) or fails (below -1),
// as hts_getline does.
template <typename Next>
void readTextRecords(const std::string& path, htsFile* file, const bcf_hdr_t* header, GenotypeSet& set,
                     Rows& rows, Next next) {
    const std::size_t samples = static_cast<std::size_t>(bcf_hdr_nsamples(header));
    // The line buffer is grown by htslib and reused for each line; the string_views taken below
    // point into it and hold only until the next read.
    struct Line {
        kstring_t text = {0, 0, nullptr};
        ~Line() { std::free(text.s); }
    } line;
    long index = 0;
    int status = 0;
    while ((status = next(&line.text)) >= 0) {
        const char* p = line.text.s;
        const char* end = p + line.text.l;
        // Drops the carriage return of a CR LF line, which would otherwise become part of the last
        // column.
        if (end != p && end[-1] == '\r') --end;
        // Empty lines and header lines are passed over without being counted as records.
        if (p == end || *p == '#') continue;
        ++index;
        std::string_view fixed[9];
        std::size_t fields = 0;
        // A field ending at a tab leaves p after that tab; the last field of the line leaves p at
        // end + 1. So p == end still means one more, empty, column, and p > end means the line is
        // used up. The sample loop relies on the same convention.
        for (; fields < 9 && p <= end; ++fields) {
            const char* tab = static_cast<const char*>(std::memchr(p, '\t', static_cast<std::size_t>(end - p)));
            const char* stop = tab == nullptr ? end : tab;
            fixed[fields] = std::string_view(p, static_cast<std::size_t>(stop - p));
            p = tab == nullptr ? end + 1 : tab + 1;
        }
        std::string chromosome(fixed[0]);
        long long position = 0;
        auto [positionEnd, positionError] = std::from_chars(fixed[1].data(), fixed[1].data() + fixed[1].size(), position);
        // Captures by reference and is called only on errors. It must not be used after
        // `chromosome` is moved into the marker at the end of the loop.
        auto name = [&] { return "record " + std::to_string(index) + " (" + chromosome + ":" + std::string(fixed[1]) + ")"; };
        // FORMAT, the ninth column, is required only when the header names samples.
        if (fields < (samples == 0 ? 8u : 9u)) recordError(path, file, name(), "has too few fields");
        // The whole field must be digits that fit a long long: "12a" stops before the end of the
        // field, and a negative number is refused too.
        if (positionError != std::errc() || positionEnd != fixed[1].data() + fixed[1].size() || position < 0) {
            recordError(path, file, name(), "has a POS that is not a number >= 0");
        }
        if (fixed[0].empty() || fixed[2].empty() || fixed[3].empty() || fixed[4].empty()) {
            recordError(path, file, name(), "has an empty CHROM, ID, REF or ALT");
        }
        const std::string_view alt = fixed[4];
        // Skipped before FORMAT and the sample columns are looked at, so the calls of a
        // multiallelic line are not checked.
        if (alt.find(',') != std::string_view::npos) {
            ++set.multiallelicSkipped;
            continue;
        }
        // An ALT of "." means the site has only the REF allele, so 0 is then the highest index a
        // call may use.
        const int alleles = alt == "." ? 1 : 2;
        const std::string_view format = fixed[8];
        // Accepts "GT" alone or "GT:" followed by more keys; a key that merely starts with GT is
        // refused.
        if (samples > 0 && (format.substr(0, 2) != "GT" || (format.size() > 2 && format[2] != ':'))) {
            recordError(path, file, name(), format.find("GT") == std::string_view::npos ? "has no GT"
                                                                                        : "does not give GT first");
        }
        rows.clear();
        const unsigned highest = static_cast<unsigned>(alleles - 1);
        for (std::size_t s = 0; s < samples; ++s) {
            // The usual call, "a/b" or "a|b" with one-digit alleles and nothing after it.
            if (end - p >= 4 && (p[1] == '/' || p[1] == '|') && p[3] == '\t') {
                // A '.' minus '0' wraps to a large unsigned value and fails the comparison with
                // `highest`, so missing alleles drop through to the next test. An index that is
                // too high, or half a call such as "./1", goes on to the general path below.
                const unsigned a = static_cast<unsigned>(p[0] - '0'), b = static_cast<unsigned>(p[2] - '0');
                if (a <= highest && b <= highest) {
                    setCall(rows.homo, rows.additional, s, false, a, b);
                    p += 4;
                    continue;
                }
                if (p[0] == '.' && p[2] == '.') {
                    setCall(rows.homo, rows.additional, s, true, 0, 0);
                    p += 4;
                    continue;
                }
            }
            // Reached also by the last sample of a line, which has no tab after it and so cannot
            // take the short path. An empty last column has p == end, passes this test and is
            // refused as a malformed GT.
            if (p > end) recordError(path, file, name(), "has fewer sample columns than the header");
            int first = -1, second = -1;
            bool ok = parseAllele(p, end, first);
            bool haploid = true;
            if (ok && p != end && (*p == '/' || *p == '|')) {
                ++p;
                ok = parseAllele(p, end, second);
                haploid = false;
            }
            if (haploid) second = first;
            // After the alleles only a tab, a colon or the end of the line may follow, so "0/1/1"
            // is refused. With ALT "." a call of 0/1 fails here, because allele 1 does not exist.
            ok = ok && (p == end || *p == '\t' || *p == ':') && first < alleles && second < alleles;
            if (!ok) recordError(path, file, name(), "has a malformed GT for sample " + set.ids[s]);
            const bool missing = first < 0 || second < 0;
            setCall(rows.homo, rows.additional, s, missing, static_cast<std::uint64_t>(first == 1),
                    static_cast<std::uint64_t>(second == 1));
            // Skips the other values of the sample, such as ":35:12" after the GT, up to the next
            // tab.
            if (p != end && *p != '\t') {
                const char* tab = static_cast<const char*>(std::memchr(p, '\t', static_cast<std::size_t>(end - p)));
                p = tab == nullptr ? end : tab;
            }
            p = p == end ? end + 1 : p + 1;
        }
        // p is at end + 1 when the last sample used up the line; anything lower means another
        // column follows.
        if (samples > 0 && p <= end) recordError(path, file, name(), "has more sample columns than the header");
        rows.add();
        // A site without ALT gets an empty allele2, as in the binary reader. `chromosome` is moved
        // from here, after its last use in a message.
        set.map.markers.push_back(siteMarker(std::move(chromosome), position, fixed[2], std::string(fixed[3]),
                                             alleles == 2 ? std::string(alt) : std::string()));
    }
    if (status < -1 || streamBroken(file)) {
        recordError(path, file, "record " + std::to_string(index + 1), "cannot be read (malformed)");
    }
}

}  // namespace

namespace {

// An open file with its header already read, so the stream stands at the first record. The header
// is needed to decode each BCF record.
struct OpenVcf {
    std::unique_ptr<htsFile, HtsCloser> file;
    std::unique_ptr<bcf_hdr_t, HtsCloser> header;

    bool isText() const { return hts_get_format(file.get())->format == vcf; }
};

OpenVcf openVcf(const std::string& path) {
    struct stat status;
    // Checked before hts_open so that a missing path or a directory is reported with its own
    // errno.
    if (stat(path.c_str(), &status) != 0) throw new FileException(path, errno, "cannot open file");
    if (S_ISDIR(status.st_mode)) throw new FileException(path, EISDIR, "cannot open file");
    OpenVcf open;
    open.file.reset(hts_open(path.c_str(), "r"));
    if (!open.file) throw new FileException(path, errno, "cannot open file");
    open.header.reset(bcf_hdr_read(open.file.get()));
    // Going through recordError lets a damaged compressed file be reported as truncated or corrupt
    // rather than as the wrong format.
    if (!open.header) recordError(path, open.file.get(), "the header", "cannot be read (not a VCF or BCF file)");
    return open;
}

// The index of a bgzipped VCF (tabix: .tbi or .csi) or of a BCF (.csi).
struct VcfIndex {
    std::unique_ptr<tbx_t, void (*)(tbx_t*)> tabix{nullptr, tbx_destroy};
    std::unique_ptr<hts_idx_t, void (*)(hts_idx_t*)> binary{nullptr, hts_idx_destroy};

    const hts_idx_t* index() const { return tabix ? tabix->idx : binary.get(); }
};

// Loads the index silently, and a null result becomes an exception that tells the user which
// command creates one. Text files need BGZF compression, since an index points into compressed
// blocks; plain text and plain gzip get the longer advice.
VcfIndex loadIndex(const std::string& path, const OpenVcf& open) {
    VcfIndex index;
    if (open.isText()) {
        if (open.file->format.compression == bgzf) {
            index.tabix.reset(tbx_index_load3(path.c_str(), nullptr, HTS_IDX_SILENT_FAIL));
        }
    } else {
        index.binary.reset(hts_idx_load3(path.c_str(), nullptr, HTS_FMT_CSI, HTS_IDX_SILENT_FAIL));
    }
    if (index.index() == nullptr) {
        throw new FileFormatException(
            path, 0,
            open.isText() && open.file->format.compression != bgzf
                ? "has no index and cannot have one (not bgzipped): compress and index it with `bcftools view -Oz "
                  "-o FILE.vcf.gz " + path + "` and `bcftools index FILE.vcf.gz`"
                : "has no index (" + path + ".csi or " + path + ".tbi): create one with `bcftools index " + path + "`");
    }
    return index;
}

// Gives a negative number for a chromosome that is not known. Text files use the names in the
// tabix index, BCF files those in the header, and the two numberings are not interchangeable.
int contigId(const VcfIndex& index, const OpenVcf& open, const std::string& chromosome) {
    return index.tabix ? tbx_name2id(index.tabix.get(), chromosome.c_str())
                       : bcf_hdr_name2id(open.header.get(), chromosome.c_str());
}

void requireGt(const std::string& path, const bcf_hdr_t* header) {
    int gtId = bcf_hdr_id2int(header, BCF_DT_ID, "GT");
    // INFO, FILTER and FORMAT ids share one dictionary in htslib, so finding the name is not
    // enough: the second test asks whether it is declared as a FORMAT.
    if (gtId < 0 || !bcf_hdr_idinfo_exists(header, BCF_HL_FMT, gtId)) {
        throw new FileFormatException(path, 0, "the header declares no GT field (##FORMAT=<ID=GT,...>)");
    }
}

// Reads the records `region` gives (every record when it is null) into a set.
GenotypeSet readRecords(const std::string& path, OpenVcf& open, const VcfIndex* index, hts_itr_t* region) {
    // `open` must be fresh from openVcf. With a region on a text file `index` must be non-null,
    // because the tabix iterator needs it; a BCF region needs only the iterator.
    htsFile* file = open.file.get();
    bcf_hdr_t* header = open.header.get();
    requireGt(path, header);
    GenotypeSet set;
    set.source = path;
    const int samples = bcf_hdr_nsamples(header);
    for (int s = 0; s < samples; ++s) {
        // htslib keeps the carriage return of a CR LF header line in the last sample's name.
        std::string id(header->samples[s]);
        if (!id.empty() && id.back() == '\r') id.pop_back();
        // An empty name or one with control characters comes from a damaged header line;
        // htslib would let it through, renamed or cut, into ids no file could hold.
        if (id.empty() || std::any_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
            throw new FileFormatException(path, 0, "sample " + std::to_string(s + 1) +
                                                       " of the header has an empty name or one with control "
                                                       "characters");
        }
        // The ids are complete before any record is read, since readTextRecords names the faulty
        // sample from them.
        set.ids.push_back(std::move(id));
    }
    Rows rows(static_cast<std::size_t>(samples));
    if (open.isText()) {
        readTextRecords(path, file, header, set, rows, [&](kstring_t* line) {
            return region == nullptr ? hts_getline(file, '\n', line)
                                     : tbx_itr_next(file, index->tabix.get(), region, line);
        });
    } else {
        readBinaryRecords(path, file, header, set, rows, [&](bcf1_t* record) {
            return region == nullptr ? bcf_read(file, header, record) : bcf_itr_next(file, region, record);
        });
    }
    set.map.requireUniqueIds(path);
    // The rows were gathered by variant; the builder now gives one (homo, additional) pair of
    // bitsets per sample, in header order, which matches set.ids.
    std::vector<std::pair<Bitset, Bitset>> pairs = rows.builder.finish();
    for (auto& [h, a] : pairs) set.genotypes.push_back(std::make_shared<Genotype>(std::move(h), std::move(a), 0));
    return set;
}

}  // namespace

GenotypeSet readVcf(const std::string& path) {
    QuietHtslib quiet;
    OpenVcf open = openVcf(path);
    return readRecords(path, open, nullptr, nullptr);
}

// Lists chromosomes and record counts from the index alone, without reading a record. The counts
// include multiallelic sites, which readVcfChromosome drops, so it can return fewer markers than
// are counted here.
std::vector<IndexedChromosome> indexedChromosomes(const std::string& path) {
    QuietHtslib quiet;
    OpenVcf open = openVcf(path);
    VcfIndex index = loadIndex(path, open);
    int count = 0;
    // Only the array belongs to the caller; the strings in it belong to the index or the header.
    // Both are declared earlier and therefore outlive `names`.
    std::unique_ptr<const char*, decltype(&std::free)> names(
        index.tabix ? tbx_seqnames(index.tabix.get(), &count)
                    : bcf_index_seqnames(index.binary.get(), open.header.get(), &count),
        &std::free);
    std::vector<IndexedChromosome> chromosomes;
    for (int i = 0; i < count; ++i) {
        // The counts plan the shards: a chromosome counted 0 would be left out of the run.
        std::uint64_t mapped = 0, unmapped = 0;
        if (hts_idx_get_stat(index.index(), contigId(index, open, names.get()[i]), &mapped, &unmapped) < 0 ||
            mapped == 0) {
            throw new FileFormatException(path, 0,
                                          "the index holds no record count for chromosome " +
                                              std::string(names.get()[i]) + ": index the file again with "
                                              "`bcftools index -f " + path + "`");
        }
        chromosomes.push_back({names.get()[i], static_cast<long long>(mapped)});
    }
    // The index order need not be the program's chromosome order, so the list is sorted with
    // chromosomeBefore; names that compare equal keep their index order.
    std::stable_sort(chromosomes.begin(), chromosomes.end(),
                     [](const IndexedChromosome& a, const IndexedChromosome& b) {
                         return chromosomeBefore(a.name, b.name);
                     });
    return chromosomes;
}

// Reads one chromosome through the index, with the same checks and the same skipping of
// multiallelic sites as readVcf.
GenotypeSet readVcfChromosome(const std::string& path, const std::string& chromosome) {
    QuietHtslib quiet;
    OpenVcf open = openVcf(path);
    VcfIndex index = loadIndex(path, open);
    const int id = contigId(index, open, chromosome);
    // A negative id leaves the iterator null, and the check below reports it. Otherwise the range
    // from 0 to HTS_POS_MAX covers the whole chromosome. Being declared last, the iterator is
    // destroyed before the index and the file.
    std::unique_ptr<hts_itr_t, void (*)(hts_itr_t*)> region(
        id < 0 ? nullptr
               : index.tabix ? tbx_itr_queryi(index.tabix.get(), id, 0, HTS_POS_MAX)
                             : bcf_itr_queryi(index.binary.get(), id, 0, HTS_POS_MAX),
        hts_itr_destroy);
    if (!region) throw new FileFormatException(path, 0, "chromosome " + chromosome + " is not in the index");
    return readRecords(path, open, &index, region.get());
}

namespace {

// GT text of a call from its six storage bits: genotype (homo, additional) and the
// two haplotypes (phase, missing). Index bits: 0 homo, 1 additional, 2 sire phase,
// 3 sire missing, 4 dam phase, 5 dam missing.
struct GtTable {
    // Each entry is three characters of GT and a tab, without a terminating NUL, so it must be
    // copied by length and not used as a C string.
    char text[64][4];
    GtTable() {
        for (unsigned i = 0; i < 64; ++i) {
            const bool homo = i & 1u, additional = i & 2u;
            const bool sireAllele = i & 4u, sireMissing = i & 8u, damAllele = i & 16u, damMissing = i & 32u;
            // The genotype decides the call; the haplotypes only order it, and only when
            // they agree with it, so every output format carries the same calls.
            const int code = homo ? (additional ? 2 : 0) : (additional ? 9 : 1);
            // Index 4 has code 1 and only the sire allele set, so the sum matches and the text is
            // "1|0"; index 16 gives "0|1". Index 3 has code 2 while the haplotypes add up to 0, so
            // it falls back to "1/1". Code 9 can never equal a sum of at most 2, so a missing
            // genotype is written "./.".
            const bool phased = !sireMissing && !damMissing && code == int(sireAllele) + int(damAllele);
            static const char* phasedText[4] = {"0|0", "1|0", "0|1", "1|1"};
            static const char* unphasedText[3] = {"0/0", "0/1", "1/1"};
            const char* gt = phased ? phasedText[sireAllele + 2 * damAllele] : code == 9 ? "./." : unphasedText[code];
            std::memcpy(text[i], gt, 3);
            text[i][3] = '\t';
        }
    }
};

bool endsWith(const std::string& text, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// A temporary file beside `path`, with the permissions a new file would get.
std::string temporaryBeside(const std::string& path) {
    // Staying in the target's directory keeps the later rename within one file system, where it
    // replaces the target in one step. mkstemp fills in the X characters.
    std::string temporary = path + ".tmp.XXXXXX";
    int fd = mkstemp(temporary.data());
    if (fd < 0) throw new FileException(path, errno, "cannot write file");
    // The umask can be read only by setting it, so it is put back at once. mkstemp creates files
    // as 0600; a umask of 022 turns that into 0644 here.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    close(fd);
    return temporary;
}

// The VCF text of writeVcf into a plain, bgzipped or BCF file. The file and its index
// are written beside the target and renamed over it on commit(), so a failure leaves
// the old files in place.
class VcfOutput {
public:
    VcfOutput(const std::string& path, bool index)
        : path_(path), temporary_(temporaryBeside(path)), bcf_(endsWith(path, ".bcf")), index_(index) {
        const bool compressed = endsWith(path, ".gz") || endsWith(path, ".bgz");
        if (bcf_) {
            bcfFile_.reset(hts_open(temporary_.c_str(), "wb"));
            if (bcfFile_ == nullptr) fail();
        } else {
            // "wu" writes uncompressed through the same BGZF interface, so plain and bgzipped
            // output share one write path.
            file_ = bgzf_open(temporary_.c_str(), compressed ? "w1" : "wu");  // level 1: write speed first
            if (file_ == nullptr) fail();
        }
        // Plain text cannot be indexed, so the caller's request counts only for BCF and bgzipped
        // files. The caller must ask for an index only when the records are sorted.
        index_ = index && (bcf_ || compressed);
    }
    // Without a successful commit the temporary file and any index begun beside it are removed,
    // leaving the target untouched. The handles are closed first; commit has already cleared them
    // when it ran.
    ~VcfOutput() {
        if (file_ != nullptr) bgzf_close(file_);
        bcfFile_.reset();
        if (!committed_) {
            std::remove(temporary_.c_str());
            if (index_) std::remove((temporary_ + ".csi").c_str());
        }
    }
    VcfOutput(const VcfOutput&) = delete;
    VcfOutput& operator=(const VcfOutput&) = delete;

    /// The header's text, ending with the #CHROM line and its newline.
    void writeHeader(std::string text) {
        // Must be called once before any record: BCF records are encoded against this header, and
        // it has to precede them in the file. The text is taken by value because bcf_hdr_parse
        // works on a mutable buffer.
        if (!bcf_) return write(text);
        header_.reset(bcf_hdr_init("w"));
        if (header_ == nullptr || bcf_hdr_parse(header_.get(), text.data()) != 0 ||
            bcf_hdr_write(bcfFile_.get(), header_.get()) != 0) {
            fail();
        }
        record_.reset(bcf_init());
    }
    /// Whole records, each ending with a newline.
    void write(const std::string& text) {
        if (!bcf_) {
            if (bgzf_write(file_, text.data(), text.size()) < 0) fail();
            return;
        }
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            // vcf_parse changes its input, so each line is copied into a reused buffer. The search
            // for the newline depends on every record ending with one: otherwise `end` would be
            // npos and `start` would wrap to 0.
            line_.assign(text, start, end - start);
            kstring_t record = {line_.size(), line_.size() + 1, line_.data()};
            if (vcf_parse(&record, header_.get(), record_.get()) != 0 ||
                bcf_write(bcfFile_.get(), header_.get(), record_.get()) != 0) {
                fail();
            }
            start = end + 1;
        }
    }
    void commit() {
        // Closing writes the last buffered data, so a full disk may show only here. release() is
        // used so the result can be checked, and file_ is cleared before fail() so the destructor
        // does not close it again.
        const int closed = bcf_ ? hts_close(bcfFile_.release()) : bgzf_close(file_);
        file_ = nullptr;
        if (closed != 0) fail();
        const std::string index = path_ + ".csi", temporaryIndex = temporary_ + ".csi";
        // The index is built from the closed temporary file before anything is renamed, so a
        // failure here still leaves the old file and its index in place.
        if (index_ && bcf_index_build3(temporary_.c_str(), temporaryIndex.c_str(), kCsiMinShift, 0) != 0) {
            throw new FileException(index, 0, "cannot index the file written");
        }
        if (std::rename(temporary_.c_str(), path_.c_str()) != 0) fail();
        // Set as soon as the data file is in place: the temporary name no longer exists, so the
        // destructor has nothing to remove.
        committed_ = true;
        // An index left from an older file would point into the wrong blocks.
        const bool renamed = index_ ? std::rename(temporaryIndex.c_str(), index.c_str()) == 0
                                    : std::remove(index.c_str()) == 0 || errno == ENOENT;
        if (!renamed) throw new FileException(index, errno, "cannot write file");
    }

private:
    static constexpr int kCsiMinShift = 14;  // bcftools' default for CSI

    [[noreturn]] void fail() const { throw new FileException(path_, errno, "cannot write file"); }

    std::string path_;
    std::string temporary_;
    bool bcf_;
    bool index_;
    // Exactly one of file_ and bcfFile_ is in use, chosen by bcf_; header_ and record_ serve only
    // the BCF case.
    BGZF* file_ = nullptr;
    std::unique_ptr<htsFile, HtsCloser> bcfFile_;
    std::unique_ptr<bcf_hdr_t, HtsCloser> header_;
    std::unique_ptr<bcf1_t, HtsCloser> record_;
    std::string line_;
    bool committed_ = false;
};

}  // namespace

// Writes one record per marker and one column per sample, with bit v of each sample's bitsets
// belonging to marker v. Each sample needs a non-null id and genotype; haplotypes count only when
// both fromSire and fromDam are given. Errors in writing leave through VcfOutput, whose destructor
// discards the temporary file.
void writeVcf(const std::string& path, const MarkerMap& map, const std::vector<VcfSample>& samples) {
    const std::size_t variants = map.size();
    std::vector<std::pair<const Bitset*, const Bitset*>> genotypeBits, sireBits, damBits;
    // Used for phase and missing alike, so the missing bits make GtTable choose unphased text. The
    // vectors hold pointers to it, so it must live until toVariantRows has run.
    const Bitset noAlleles = Bitset(variants).set();  // an unphased sample: every allele missing
    for (const VcfSample& sample : samples) {
        genotypeBits.emplace_back(&sample.genotype->homo, &sample.genotype->additional);
        const bool phased = sample.fromSire != nullptr && sample.fromDam != nullptr;
        sireBits.emplace_back(phased ? &sample.fromSire->phase : &noAlleles,
                              phased ? &sample.fromSire->missing : &noAlleles);
        damBits.emplace_back(phased ? &sample.fromDam->phase : &noAlleles, phased ? &sample.fromDam->missing : &noAlleles);
    }
    // Turns the per-sample bitsets into rows per variant, so the loop below reads 64 samples from
    // one word instead of touching every sample's bitset for each marker.
    const VariantRows genotypes = toVariantRows(genotypeBits, variants);
    const VariantRows sire = toVariantRows(sireBits, variants);
    const VariantRows dam = toVariantRows(damBits, variants);

    QuietHtslib quiet;
    // An index is asked for only when the map is sorted, because a position index needs records in
    // order.
    VcfOutput out(path, map.isSorted());
    std::string text = "##fileformat=VCFv4.2\n##source=quillmarpython\n";
    std::vector<std::string> contigs;
    for (const Marker& marker : map.markers) {
        // Compares with the last contig only, giving one header line for each run of markers on
        // the same chromosome.
        if (contigs.empty() || contigs.back() != marker.chromosome) contigs.push_back(marker.chromosome);
    }
    for (const std::string& contig : contigs) text += "##contig=<ID=" + contig + ">\n";
    text +=
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype. Phased calls (a|b) give the haplotype "
        "received from the sire first, then the one received from the dam\">\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
    for (const VcfSample& sample : samples) text += "\t" + *sample.id;
    text += '\n';
    out.writeHeader(std::move(text));
    text.clear();

    static const GtTable table;
    const std::size_t words = genotypes.wordsPerRow;
    for (std::size_t v = 0; v < variants; ++v) {
        const Marker& marker = map.markers[v];
        // Empty alleles get placeholders, since an empty REF or ALT column would not be valid VCF
        // and readVcf refuses it.
        text += marker.chromosome + '\t' + std::to_string(marker.position) + '\t' + marker.id + '\t' +
                (marker.allele1.empty() ? "N" : marker.allele1) + '\t' +
                (marker.allele2.empty() ? "<ALT>" : marker.allele2) + "\t.\t.\t.\tGT\t";
        std::size_t start = text.size();
        // Makes room for exactly four bytes per sample, three of GT and a tab, which the loop
        // fills through `cursor` without further growth.
        text.resize(start + 4 * samples.size());
        char* cursor = text.data() + start;
        for (std::size_t w = 0; w < words; ++w) {
            const std::size_t at = v * words + w;
            const std::uint64_t h = genotypes.first[at], a = genotypes.second[at];
            const std::uint64_t sp = sire.first[at], sm = sire.second[at], dp = dam.first[at], dm = dam.second[at];
            // The last word may be partly used: with 100 samples, word 0 covers 64 and word 1
            // covers the remaining 36.
            const std::size_t count = std::min<std::size_t>(64, samples.size() - w * 64);
            for (std::size_t s = 0; s < count; ++s) {
                // The bit order must match the index bits that GtTable decodes: homo, additional,
                // sire phase, sire missing, dam phase, dam missing.
                const unsigned index = static_cast<unsigned>(((h >> s) & 1u) | (((a >> s) & 1u) << 1) |
                                                             (((sp >> s) & 1u) << 2) | (((sm >> s) & 1u) << 3) |
                                                             (((dp >> s) & 1u) << 4) | (((dm >> s) & 1u) << 5));
                std::memcpy(cursor, table.text[index], 4);
                cursor += 4;
            }
        }
        // With samples, the tab after the last call becomes the newline, so the line has no empty
        // trailing column.
        if (samples.empty()) text.pop_back();  // no tab after FORMAT without samples
        else text.back() = '\n';
        if (samples.empty()) text += '\n';
        // Text is handed over in pieces of about 1 MiB, and only after a complete line, because
        // VcfOutput::write expects whole records.
        if (text.size() >= (1u << 20)) {
            out.write(text);
            text.clear();
        }
    }
    // Writes what is left, which may be nothing. Only commit() after it makes the new file visible
    // under the target name.
    out.write(text);
    out.commit();
}

}  // namespace quillmarpython
