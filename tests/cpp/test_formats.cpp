// PLINK .bed/.bim/.fam, VCF, the marker map and chip merging on small hand-made files.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <htslib/bgzf.h>
#include <htslib/tbx.h>

#include <quillmarnative/formats/CallMatrix.h>
#include <quillmarnative/formats/ChipMerge.h>
#include <quillmarnative/formats/GenotypeSet.h>
#include <quillmarnative/formats/MarkerMap.h>
#include <quillmarnative/formats/PlinkBed.h>
#include <quillmarnative/formats/PlinkPed.h>
#include <quillmarnative/formats/Vcf.h>

#include "ScratchFiles.h"

using namespace quillmarpython;
using quillmartest::caughtAs;
using quillmartest::ScratchDirectory;

namespace {

using Codes = std::vector<std::vector<int>>;  // [sample][variant]

// .bed bytes of `codes` written call by call, the obvious way.
std::string referenceBed(const Codes& codes, std::size_t variants) {
    // Magic bytes 6c 1b, then 01 for the variant-major layout, in which each variant's calls form
    // one row. BadFilesNameTheFileAndTheFault spoils these bytes one at a time.
    std::string bytes = {'\x6c', '\x1b', '\x01'};
    const std::size_t samples = codes.size();
    for (std::size_t v = 0; v < variants; ++v) {
        // Every row starts on a fresh byte, so the sample count is rounded up to whole bytes: 5
        // samples take 2 bytes, and the unused high bits of the last one stay zero.
        std::string row((samples + 3) / 4, '\0');
        for (std::size_t s = 0; s < samples; ++s) {
            int code = codes[s][v];
            // The code counts copies of the second .bim allele, and any code other than 0, 1 or 2
            // becomes 01, which is missing. The first sample sits in the lowest two bits: codes 0,
            // 1, 2, 9 give 0 + 8 + 48 + 64 = 0x78.
            unsigned bits = code == 0 ? 0b00 : code == 1 ? 0b10 : code == 2 ? 0b11 : 0b01;
            row[s / 4] = static_cast<char>(row[s / 4] | (bits << (2 * (s % 4))));
        }
        bytes += row;
    }
    return bytes;
}

// Marker v is named m<v> and lies at 100 * (v + 1) on chromosome 1, so the map is already sorted
// and a marker's id tells its column. The slice and round-trip tests rely on the ids and on G as
// second allele.
std::string bim(std::size_t variants) {
    std::string text;
    for (std::size_t v = 0; v < variants; ++v) {
        text += "1\tm" + std::to_string(v) + "\t0\t" + std::to_string(100 * (v + 1)) + "\tA\tG\n";
    }
    return text;
}

// Individual ids a0, a1, ... never repeat, so they stand as sample ids without the family prefix.
std::string fam(std::size_t samples) {
    std::string text;
    for (std::size_t s = 0; s < samples; ++s) text += "F a" + std::to_string(s) + " 0 0 1 -9\n";
    return text;
}

// The engine is reduced with % 4 and not with a standard distribution, whose output differs
// between libraries; a seed therefore gives the same codes everywhere. 9 is the missing call.
Codes randomCodes(std::size_t samples, std::size_t variants, unsigned seed) {
    std::mt19937 random(seed);
    const int choices[4] = {0, 1, 2, 9};
    Codes codes(samples, std::vector<int>(variants));
    for (auto& sample : codes)
        for (int& code : sample) code = choices[random() % 4];
    return codes;
}

// When caughtAs hands back nothing, a fixed text is returned. Callers search the result for an
// expected phrase, so an action that was not refused fails that search and the text shows up in
// the test output.
std::string failureMessage(const std::function<void()>& action) {
    auto error = caughtAs<FileFormatException>(action);
    return error ? error->message : std::string("no FileFormatException");
}

}  // namespace

TEST(CallMatrix, Transpose64MovesEveryBitToItsMirror) {
    std::mt19937_64 random(7);
    std::uint64_t block[64], original[64];
    for (auto& word : block) word = random();
    // transpose64 works in place, so the input has to be kept aside for the bit by bit comparison.
    std::copy(block, block + 64, original);
    transpose64(block);
    for (int r = 0; r < 64; ++r)
        for (int c = 0; c < 64; ++c) ASSERT_EQ((block[r] >> c) & 1u, (original[c] >> r) & 1u) << r << "," << c;
}

// Shapes that put samples and variants on both sides of the 64-bit word and 4-call byte boundaries.
class BedShapes : public ::testing::TestWithParam<std::pair<std::size_t, std::size_t>> {};

TEST_P(BedShapes, ReadsEveryCallAndWritesTheSameBytes) {
    auto [samples, variants] = GetParam();
    ScratchDirectory dir;
    // The seed is built from the shape, so each shape has its own repeatable calls: 3 by 70 uses
    // 3070, and 70 by 3 uses 70003.
    Codes codes = randomCodes(samples, variants, static_cast<unsigned>(samples * 1000 + variants));
    std::string bytes = referenceBed(codes, variants);
    dir.write("in.bed", bytes);
    dir.write("in.bim", bim(variants));
    dir.write("in.fam", fam(samples));
    GenotypeSet set = readBed(dir.path("in"));
    ASSERT_EQ(set.ids.size(), samples);
    ASSERT_EQ(set.map.size(), variants);
    // toIntArray gives one sample across all variants, while the .bed rows hold one variant across
    // all samples, so this also checks the turn from one layout to the other.
    for (std::size_t s = 0; s < samples; ++s) ASSERT_EQ(set.genotypes[s]->toIntArray(), codes[s]) << "sample " << s;
    writeBed(dir.path("out"), set);
    // Comparing whole files covers the three header bytes and the zero padding bits at the end of
    // each row, which reading the calls back would not show.
    EXPECT_EQ(dir.read("out.bed"), bytes);
    EXPECT_EQ(MarkerMap::readBim(dir.path("out.bim")).markers[variants - 1].allele2, "G");
}

// With 129 samples a row takes 33 bytes and the last byte holds a single call; 64 by 64 ends
// exactly on both boundaries, and 1 by 1 is the smallest case.
INSTANTIATE_TEST_SUITE_P(Formats, BedShapes,
                         ::testing::Values(std::make_pair(1, 1), std::make_pair(3, 70), std::make_pair(70, 3),
                                           std::make_pair(64, 64), std::make_pair(129, 130)));

// A column range reads the rows of its variants only and gives the slice of the whole read.
TEST(PlinkBed, ColumnRangesAreSlicesOfTheWholeRead) {
    // 200 variants span four 64-bit words with the last one partly filled, and 70 samples leave
    // two calls in the last byte of each row.
    const std::size_t samples = 70, variants = 200;
    ScratchDirectory dir;
    Codes codes = randomCodes(samples, variants, 11);
    dir.write("in.bed", referenceBed(codes, variants));
    dir.write("in.bim", bim(variants));
    dir.write("in.fam", fam(samples));
    // Ranges are half open. 63..65 straddles a word boundary, 64..128 is exactly one word,
    // 130..200 starts inside a word, 70..70 is empty and 150..999 runs past the last variant.
    for (const auto& [first, end] : std::vector<std::pair<std::size_t, std::size_t>>{
             {0, 200}, {0, 1}, {63, 65}, {64, 128}, {130, 200}, {199, 200}, {70, 70}, {150, 999}}) {
        SCOPED_TRACE(std::to_string(first) + ".." + std::to_string(end));
        GenotypeSet part = readBedColumns(dir.path("in"), first, end);
        // An end beyond the file is cut back to the variant count and is not an error: 150..999
        // must give the 50 variants from 150 to 199.
        const std::size_t stop = std::min(end, variants);
        ASSERT_EQ(part.map.size(), stop - first);
        // An empty range is valid and yields no markers, so there is no first marker to look at.
        if (stop > first) {
            EXPECT_EQ(part.map.markers[0].id, "m" + std::to_string(first));
        }
        for (std::size_t s = 0; s < samples; ++s) {
            EXPECT_EQ(part.genotypes[s]->toIntArray(),
                      std::vector<int>(codes[s].begin() + first, codes[s].begin() + stop)) << "sample " << s;
        }
    }
    // Unlike the end, a start past the last variant is refused. It is the request that is wrong
    // and not the file, hence InvalidDataException and not FileFormatException.
    EXPECT_NE(caughtAs<InvalidDataException>([&] { readBedColumns(dir.path("in"), 201, 300); }), nullptr);
}

TEST(PlinkBed, BadFilesNameTheFileAndTheFault) {
    struct Case {
        const char* name;
        std::string bed;
        const char* expected;
    };
    // Five samples need 2 bytes per row, so three variants make a file of 3 + 3 * 2 = 9 bytes. The
    // two length cases have 8 and 10 bytes.
    std::string good = referenceBed(randomCodes(5, 3, 1), 3);
    // The zero bytes are added as characters because a string literal appended to a std::string
    // ends at its first zero byte, and the zero would be lost.
    const Case cases[] = {
        {"wrong magic", "\x6c\x1c\x01" + good.substr(3), "not a PLINK .bed file"},
        {"sample-major", good.substr(0, 2) + '\0' + good.substr(3), "sample-major"},
        {"one byte short", good.substr(0, good.size() - 1), "does not match 3 variants"},
        {"one byte long", good + '\0', "does not match 3 variants"},
    };
    for (const Case& c : cases) {
        ScratchDirectory dir;
        dir.write("x.bed", c.bed);
        dir.write("x.bim", bim(3));
        dir.write("x.fam", fam(5));
        std::string message = failureMessage([&] { readBed(dir.path("x")); });
        // The full path must appear in the message, together with the phrase for the particular
        // fault checked next.
        EXPECT_NE(message.find(dir.path("x.bed")), std::string::npos) << c.name << ": " << message;
        EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
    }
}

TEST(PlinkBed, FamIdsAreIidUnlessAnIidRepeats) {
    ScratchDirectory dir;
    GenotypeSet unique = readFam(dir.write("u.fam", "F1 a 0 0 1 -9\nF1 b a 0 2 -9\n"));
    EXPECT_EQ(unique.ids, (std::vector<std::string>{"a", "b"}));
    // A parent given as 0 is unknown and stays "0"; any other parent is named in the same form as
    // the sample ids.
    EXPECT_EQ(unique.sires, (std::vector<std::string>{"0", "a"}));
    EXPECT_EQ(unique.sexes, (std::vector<int>{1, 2}));
    // Individual a occurs in both F1 and F2, so every id in the file gets its family prefix, even
    // b, which is unique. The sire of b is looked for in b's own family and becomes F2_a.
    GenotypeSet repeated = readFam(dir.write("r.fam", "F1 a 0 0 1 -9\nF2 a 0 0 0 -9\nF2 b a 0 2 -9\n"));
    EXPECT_EQ(repeated.ids, (std::vector<std::string>{"F1_a", "F2_a", "F2_b"}));
    EXPECT_EQ(repeated.sires[2], "F2_a");
}

TEST(MarkerMap, ReadsEachLayoutAndRejectsDuplicateIds) {
    ScratchDirectory dir;
    // In this layout the columns are id, chromosome, position and optional alleles, either joined
    // as A/G or in two columns. A marker without alleles keeps them empty.
    MarkerMap text = MarkerMap::read(dir.write("m.txt", "s1 2 500 A/G\ns2 1 900\ns3 1 100 C T\n"));
    ASSERT_EQ(text.size(), 3u);
    EXPECT_EQ(text.markers[0].allele2, "G");
    EXPECT_EQ(text.markers[1].allele1, "");
    EXPECT_EQ(text.markers[2].allele1, "C");
    // The order lists file indexes by chromosome and then position: s3 at 1:100, s2 at 1:900, s1
    // at 2:500, hence 2, 1, 0.
    EXPECT_EQ(text.sortOrder(), (std::vector<std::size_t>{2, 1, 0}));
    // The .map layout puts the chromosome first and the id second, with the position in the fourth
    // column. Spaces and tabs both separate fields.
    MarkerMap plink = MarkerMap::read(dir.write("m.map", "1 s1 0 10\n1\ts2\t0\t20\n"));
    EXPECT_TRUE(plink.isSorted());
    EXPECT_EQ(plink.markers[1].id, "s2");

    // The line named is the one that repeats the id, here the third, not the one that had it
    // first.
    std::string message = failureMessage([&] { MarkerMap::read(dir.write("d.map", "1 a 0 1\n1 b 0 2\n1 a 0 3\n")); });
    EXPECT_NE(message.find("d.map, line 3: marker id 'a' listed twice"), std::string::npos) << message;
    message = failureMessage([&] { MarkerMap::read(dir.write("p.map", "1 a 0 x\n")); });
    EXPECT_NE(message.find("p.map, line 1"), std::string::npos) << message;
}

// Lines that would read unlike the ones written (or write .bim lines that do), and a
// repeated id after a blank line: each is refused naming its line.
TEST(MarkerMap, RefusesLinesThatWouldNotReadBackAsWritten) {
    const auto readMap = [](const std::string& path) { MarkerMap::read(path); };
    const auto readSamples = [](const std::string& path) { readFam(path); };
    // readPed takes a prefix and needs the marker map next to the .ped, so one is written first.
    // The stream is a temporary that is closed at the end of its statement, so the map is on disk
    // before readPed opens it.
    const auto readPedWithOneMarker = [](const std::string& path) {
        const std::string prefix = path.substr(0, path.size() - std::string(".ped").size());
        std::ofstream(prefix + ".map") << "1 m1 0 10\n";
        readPed(prefix);
    };
    struct Case {
        const char* file;
        const char* content;
        std::function<void(const std::string&)> read;
        const char* expected;
    };
    const Case cases[] = {
        {"blank.map", "1 a 0 1\n\n1 a 0 3\n", readMap, "blank.map, line 3: marker id 'a' listed twice (lines 1 and 3)"},
        {"cr.map", "1 a 0 1\r1 b 0 2\r\n", readMap, "cr.map, line 1: carriage return inside a line"},
        {"cr.fam", "F a 0 0 1 -9\rF b 0 0 2 -9\n", readSamples, "cr.fam, line 1: carriage return inside a line"},
        {"cr.ped", "F a 0 0 1 -9 A\rG G\n", readPedWithOneMarker, "cr.ped, line 1: carriage return inside a line"},
        {"mark.ped", "\xEF\xBB\xBF\xEF\xBB\xBF F a 0 0 1 A G\n", readPedWithOneMarker,
         "mark.ped, line 1: family id starts with a byte-order mark"},
        {"mark.txt", "a 1 5\n \xEF\xBB\xBF" "b 1 6\n", readMap, "mark.txt, line 2: the line starts with a byte-order mark"},
        {"slash.txt", "a 1 5 A/G T\n", readMap, "slash.txt, line 1: allele 'A/G' holds a '/' or ','"},
    };
    for (const Case& c : cases) {
        ScratchDirectory dir;
        const std::string path = dir.write(c.file, c.content);
        std::string message = failureMessage([&] { c.read(path); });
        EXPECT_NE(message.find(c.expected), std::string::npos) << c.file << ": " << message;
    }
}

TEST(MarkerMap, ChromosomesSortByNumberThenName) {
    // Numbers compare by value; as text "10" would come before "2". A chr prefix does not count,
    // and names such as X come after all numbers.
    EXPECT_TRUE(chromosomeBefore("2", "10"));
    EXPECT_TRUE(chromosomeBefore("chr2", "10"));
    EXPECT_TRUE(chromosomeBefore("29", "X"));
    EXPECT_TRUE(chromosomeBefore("X", "Y"));
    EXPECT_FALSE(chromosomeBefore("10", "2"));
}

TEST(GenotypeSet, SortingMovesTheCallsWithTheMarkers) {
    ScratchDirectory dir;
    // Calls stand in map file order: w, x, y, z. Sorted by position the order is y, x, z, w, so
    // the calls 0 1 2 9 of sample a must become 2 1 9 0.
    dir.write("g.txt", "a 0 1 2 9\nb 2 2 0 1\n");
    dir.write("g.map", "2 w 0 5\n1 x 0 30\n1 y 0 10\n2 z 0 1\n");
    GenotypeSet set = readTextGenotypes(dir.path("g.txt"), dir.path("g.map"));
    set.sortByMap();
    std::vector<std::string> ids;
    for (const Marker& m : set.map.markers) ids.push_back(m.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"y", "x", "z", "w"}));
    EXPECT_EQ(set.genotypes[0]->toIntArray(), (std::vector<int>{2, 1, 9, 0}));
    EXPECT_EQ(set.genotypes[1]->toIntArray(), (std::vector<int>{0, 2, 1, 2}));

    // A row with more codes than the map has markers must be refused, since its calls could not be
    // matched to markers.
    dir.write("short.map", "1 x 0 1\n1 y 0 2\n");
    std::string message = failureMessage([&] { readTextGenotypes(dir.path("g.txt"), dir.path("short.map")); });
    EXPECT_NE(message.find("sample 'a' has 4 genotype codes but the marker map has 2"), std::string::npos) << message;
}

TEST(Vcf, ReadsGtWithMissingHaploidAndMultiallelicCalls) {
    ScratchDirectory dir;
    // The records cover a phased call, a haploid call that counts as two copies (1 reads as 2),
    // half-missing calls that read as 9, an id of "." and a record with two ALT alleles.
    std::string vcf =
        "##fileformat=VCFv4.2\n##contig=<ID=1>\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\ts2\ts3\n"
        "1\t10\trs1\tA\tG\t.\t.\t.\tGT\t0/0\t0|1\t1/1\n"
        "1\t20\t.\tC\tT\t.\t.\t.\tGT\t./.\t1\t0/.\n"
        "1\t30\trs3\tA\tC,G\t.\t.\t.\tGT\t0/1\t1/2\t0/0\n"
        "1\t40\trs4\tG\tA\t.\t.\t.\tGT\t1|0\t0\t./1\n";
    GenotypeSet set = readVcf(dir.write("in.vcf", vcf));
    EXPECT_EQ(set.ids, (std::vector<std::string>{"s1", "s2", "s3"}));
    // The record at 1:30 is left out and counted, so three of four records remain and rs4 becomes
    // marker 2. The marker without an id is named from its place, 1:20.
    EXPECT_EQ(set.multiallelicSkipped, 1);
    ASSERT_EQ(set.map.size(), 3u);
    EXPECT_EQ(set.map.markers[1].id, "1:20");
    EXPECT_EQ(set.map.markers[2].allele1, "G");
    EXPECT_EQ(set.genotypes[0]->toIntArray(), (std::vector<int>{0, 9, 1}));
    EXPECT_EQ(set.genotypes[1]->toIntArray(), (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(set.genotypes[2]->toIntArray(), (std::vector<int>{2, 9, 9}));

    // A file with CR LF line ends reads the same.
    std::string crlf;
    for (char c : vcf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    GenotypeSet windows = readVcf(dir.write("crlf.vcf", crlf));
    EXPECT_EQ(windows.ids, set.ids);
    for (std::size_t s = 0; s < 3; ++s) EXPECT_EQ(windows.genotypes[s]->toIntArray(), set.genotypes[s]->toIntArray());

    // The genotype decides each call; phased where both haplotypes are known and agree with it.
    Haplotype sire(std::vector<int>{0, 1, 1}, 0, 0), dam(std::vector<int>{0, 1, 1}, 0, 0);
    // Each entry points into set and at the haplotypes above, so these must stay alive and unmoved
    // until both writes are done. The two samples with null haplotypes are written unphased.
    std::vector<VcfSample> samples = {{&set.ids[0], set.genotypes[0].get(), &sire, &dam},
                                      {&set.ids[1], set.genotypes[1].get(), nullptr, nullptr},
                                      {&set.ids[2], set.genotypes[2].get(), nullptr, nullptr}};
    writeVcf(dir.path("out.vcf.gz"), set.map, samples);
    GenotypeSet back = readVcf(dir.path("out.vcf.gz"));
    for (std::size_t s = 0; s < 3; ++s) EXPECT_EQ(back.genotypes[s]->toIntArray(), set.genotypes[s]->toIntArray());
    // The same data is written uncompressed so that whole record lines can be compared as text.
    writeVcf(dir.path("out.vcf"), set.map, samples);
    std::string text = dir.read("out.vcf");
    // For s1 both haplotypes carry 0 and the genotype is 0, so the call is phased, 0|0. The other
    // samples have no haplotypes and get a slash.
    EXPECT_NE(text.find("1\t10\trs1\tA\tG\t.\t.\t.\tGT\t0|0\t0/1\t1/1\n"), std::string::npos) << text;
    // For s1 the haplotypes add up to 1 + 1 = 2 but the genotype is 1, so 0/1 is written without
    // phase. The half-missing ./1 of s3 was read as 9 and comes out as ./.
    EXPECT_NE(text.find("1\t40\trs4\tG\tA\t.\t.\t.\tGT\t0/1\t0/0\t./.\n"), std::string::npos) << text;
    // A missing genotype stays missing for s1 although both haplotypes are known here. The haploid
    // 1 of s2 comes out as the diploid 1/1, and the id made from the position is now written to
    // the file.
    EXPECT_NE(text.find("1\t20\t1:20\tC\tT\t.\t.\t.\tGT\t./.\t1/1\t./.\n"), std::string::npos) << text;
}

TEST(Vcf, BadFilesNameTheFileAndTheRecord) {
    ScratchDirectory dir;
    // The header is kept in three parts so that the first case can declare another FORMAT field in
    // place of GT.
    std::string head = "##fileformat=VCFv4.2\n##contig=<ID=1>\n";
    std::string format = "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";
    std::string columns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\n";
    std::string message = failureMessage([&] {
        readVcf(dir.write("nogt.vcf", head + "##FORMAT=<ID=DS,Number=1,Type=Float,Description=\"d\">\n" + columns +
                                          "1\t10\trs1\tA\tG\t.\t.\t.\tDS\t0.5\n"));
    });
    EXPECT_NE(message.find("nogt.vcf: the header declares no GT field"), std::string::npos) << message;
    struct Case {
        const char* name;
        std::string records;
        const char* expected;
    };
    // Records are counted from 1 and named with chromosome and position. In allele-2 the call 0/2
    // is malformed because the record has a single ALT allele.
    const Case cases[] = {
        {"dup", "1\t10\trs1\tA\tG\t.\t.\t.\tGT\t0/1\n1\t20\trs1\tA\tG\t.\t.\t.\tGT\t0/1\n",
         "marker id 'rs1' listed twice"},
        {"gt-second", "1\t10\trs1\tA\tG\t.\t.\t.\tDP:GT\t3:0/1\n", "record 1 (1:10) does not give GT first"},
        {"no-gt", "1\t10\trs1\tA\tG\t.\t.\t.\tDP\t3\n", "record 1 (1:10) has no GT"},
        {"bad-gt", "1\t10\trs1\tA\tG\t.\t.\t.\tGT\t0/1\n1\t20\trs2\tA\tG\t.\t.\t.\tGT\t0/x\n",
         "record 2 (1:20) has a malformed GT for sample s1"},
        {"allele-2", "1\t10\trs1\tA\tG\t.\t.\t.\tGT\t0/2\n", "malformed GT for sample s1"},
        {"extra-column", "1\t10\trs1\tA\tG\t.\t.\t.\tGT\t0/1\t1/1\n", "more sample columns than the header"},
        {"short-line", "1\t10\trs1\tA\tG\n", "record 1 (1:10) has too few fields"},
        {"bad-pos", "1\tten\trs1\tA\tG\t.\t.\t.\tGT\t0/1\n", "POS that is not a number"},
        {"empty-ref", "1\t10\trs1\t\tG\t.\t.\t.\tGT\t0/1\n", "record 1 (1:10) has an empty CHROM, ID, REF or ALT"},
    };
    for (const Case& c : cases) {
        message = failureMessage([&] { readVcf(dir.write(std::string(c.name) + ".vcf", head + format + columns + c.records)); });
        EXPECT_NE(message.find(std::string(c.name) + ".vcf: "), std::string::npos) << c.name << ": " << message;
        EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
    }

    // A bgzipped file cut inside its last block.
    std::string body = head + format + columns;
    // 20000 records make over 600,000 bytes, and a BGZF block holds at most 64 KiB, so the file
    // has many blocks. Cut at three quarters, it still has a readable header, and the failure
    // comes at a record.
    for (int i = 1; i <= 20000; ++i) body += "1\t" + std::to_string(i) + "\tm" + std::to_string(i) + "\tA\tG\t.\t.\t.\tGT\t0/1\n";
    BGZF* out = bgzf_open(dir.path("whole.vcf.gz").c_str(), "w");
    ASSERT_EQ(bgzf_write(out, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    // Closing writes out the last buffered block and the end-of-file marker, so it has to come
    // before the file is read back.
    ASSERT_EQ(bgzf_close(out), 0);
    std::string whole = dir.read("whole.vcf.gz");
    dir.write("cut.vcf.gz", whole.substr(0, whole.size() * 3 / 4));
    message = failureMessage([&] { readVcf(dir.path("cut.vcf.gz")); });
    EXPECT_NE(message.find("cut.vcf.gz: record"), std::string::npos) << message;
    EXPECT_NE(message.find("truncated or corrupt"), std::string::npos) << message;
}

// Chromosomes of a bgzipped VCF found through a tabix (.tbi) or CSI index, in map order,
// each read alone as the records of the whole read on that chromosome.
TEST(Vcf, IndexedChromosomesReadAlone) {
    ScratchDirectory dir;
    std::string text = "##fileformat=VCFv4.2\n##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\ts2\n";
    const char* chromosomes[] = {"10", "2", "X", "1"};
    const char* calls[] = {"0/0\t0/1", "1|1\t./.", "0/1\t1/1"};
    // Chromosome number c in the list gets 3 + c records: 3 for 10, 4 for 2, 5 for X and 6 for 1.
    // Shifting the calls by c makes neighbouring chromosomes start with different calls.
    for (int c = 0; c < 4; ++c) {
        for (int i = 0; i < 3 + c; ++i) {
            text += std::string(chromosomes[c]) + "\t" + std::to_string(100 * (i + 1)) + "\tc" + chromosomes[c] + "_" +
                    std::to_string(i) + "\tA\tG\t.\t.\t.\tGT\t" + calls[(i + c) % 3] + "\n";
        }
    }
    BGZF* out = bgzf_open(dir.path("in.vcf.gz").c_str(), "w");
    ASSERT_EQ(bgzf_write(out, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(bgzf_close(out), 0);
    GenotypeSet whole = readVcf(dir.path("in.vcf.gz"));

    // This must run before any index is built below; the message has to name the command that
    // makes one.
    std::string message = failureMessage([&] { indexedChromosomes(dir.path("in.vcf.gz")); });
    EXPECT_NE(message.find("has no index"), std::string::npos) << message;
    EXPECT_NE(message.find("bcftools index " + dir.path("in.vcf.gz")), std::string::npos) << message;
    message = failureMessage([&] { readVcfChromosome(dir.write("plain.vcf", text), "1"); });
    EXPECT_NE(message.find("not bgzipped"), std::string::npos) << message;

    for (int minShift : {0, 14}) {  // 0 makes a .tbi, 14 a .csi
        SCOPED_TRACE(minShift);
        // In the second round the .tbi of the first is removed, so that only the .csi can be
        // found. In the first round there is nothing to remove and the failed call does no harm.
        std::remove((dir.path("in.vcf.gz") + ".tbi").c_str());
        ASSERT_EQ(tbx_index_build(dir.path("in.vcf.gz").c_str(), minShift, &tbx_conf_vcf), 0);
        std::vector<IndexedChromosome> found = indexedChromosomes(dir.path("in.vcf.gz"));
        ASSERT_EQ(found.size(), 4u);
        // Chromosomes come back in map order and not in file order, which is 10, 2, X, 1; the
        // record counts are listed to match.
        const char* ordered[] = {"1", "2", "10", "X"};
        const long long records[] = {6, 4, 3, 5};
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(found[k].name, ordered[k]);
            EXPECT_EQ(found[k].records, records[k]);
            GenotypeSet part = readVcfChromosome(dir.path("in.vcf.gz"), ordered[k]);
            ASSERT_EQ(part.map.size(), static_cast<std::size_t>(records[k]));
            EXPECT_EQ(part.ids, whole.ids);
            // The whole read keeps file order and the records of a chromosome stand together, so
            // its first marker gives the offset of the slice: 12 for chromosome 1, 3 for 2, 0 for
            // 10 and 7 for X.
            std::size_t first = 0;
            while (whole.map.markers[first].chromosome != ordered[k]) ++first;
            for (std::size_t m = 0; m < part.map.size(); ++m) {
                EXPECT_EQ(part.map.markers[m].id, whole.map.markers[first + m].id);
            }
            for (std::size_t s = 0; s < 2; ++s) {
                const std::vector<int> all = whole.genotypes[s]->toIntArray();
                EXPECT_EQ(part.genotypes[s]->toIntArray(),
                          std::vector<int>(all.begin() + first, all.begin() + first + part.map.size()));
            }
        }
        message = failureMessage([&] { readVcfChromosome(dir.path("in.vcf.gz"), "7"); });
        EXPECT_NE(message.find("chromosome 7 is not in the index"), std::string::npos) << message;
    }
}

TEST(ChipMerge, UnionMapFlipsDropsAndConflicts) {
    ScratchDirectory dir;
    // High density: markers a b c d; low density: c (alleles swapped) d (unmatched) e.
    dir.write("hd.txt", "x 0 1 2 1\ny 2 2 0 9\n");
    // Sample y is in both sets, x only in this one and z only in the other. Marker c has its
    // alleles swapped between the maps, and d has A/C here against A/G there.
    dir.write("hd_map.txt", "a 1 10 A/G\nb 1 20 A/G\nc 1 30 A/C\nd 1 40 A/C\n");
    dir.write("ld.txt", "y 2 1 2\nz 1 1 0\n");
    dir.write("ld_map.txt", "c 1 30 C/A\nd 1 40 A/G\ne 1 5 A/T\n");
    GenotypeSet hd = readTextGenotypes(dir.path("hd.txt"), dir.path("hd_map.txt"));
    GenotypeSet ld = readTextGenotypes(dir.path("ld.txt"), dir.path("ld_map.txt"));
    MergeReport report;
    GenotypeSet merged = mergeGenotypeSets({&hd, &ld}, report);
    std::vector<std::string> ids;
    for (const Marker& m : merged.map.markers) ids.push_back(m.id);
    // The merged map is sorted by position, so e at 5 comes first although only the second input
    // has it; d is gone.
    EXPECT_EQ(ids, (std::vector<std::string>{"e", "a", "b", "c"}));
    EXPECT_EQ(merged.ids, (std::vector<std::string>{"x", "y", "z"}));
    // Sample x was not typed for e, so that call is 9; its code for the dropped marker d
    // disappears as well.
    EXPECT_EQ(merged.genotypes[0]->toIntArray(), (std::vector<int>{9, 0, 1, 2}));
    // y: c is 0 (A/A) on hd and 2 in the C/A coding of ld, 0 again once flipped.
    EXPECT_EQ(merged.genotypes[1]->toIntArray(), (std::vector<int>{2, 2, 2, 0}));
    // Marker c of z is 1 in the C/A coding, and flipping gives 2 - 1 = 1, so a heterozygous call
    // does not change. Markers a and b are not in the low density set and are missing.
    EXPECT_EQ(merged.genotypes[2]->toIntArray(), (std::vector<int>{0, 9, 9, 1}));
    EXPECT_EQ(report.markersDropped, 1u);
    EXPECT_EQ(report.markersFlipped, 1u);
    EXPECT_EQ(report.samplesOnSeveralInputs, 1u);
    // The two calls of y at c are compared after the flip, so they agree and do not count as a
    // conflict.
    EXPECT_EQ(report.conflictingCalls, 0);
    ASSERT_EQ(report.lines.size(), 1u);
    EXPECT_NE(report.lines[0].find("marker d dropped: alleles A/C against A/G"), std::string::npos);

    dir.write("ld2.txt", "x 2 9 9 9\n");
    GenotypeSet again = readTextGenotypes(dir.path("ld2.txt"), dir.path("hd_map.txt"));
    MergeReport conflicts;
    GenotypeSet both = mergeGenotypeSets({&hd, &again}, conflicts);
    // Sample x has 0 against 2 at marker a, and the disagreement makes the call missing. At b, c
    // and d the second input has 9, which is no conflict, so the known calls 1, 2, 1 are kept.
    EXPECT_EQ(both.genotypes[0]->toIntArray(), (std::vector<int>{9, 1, 2, 1}));
    EXPECT_EQ(conflicts.conflictingCalls, 1);
}
