/*
 * Checks text input and output around a Pedigree, from cutting bytes into lines, fields and
 * integer codes up to whole genotype and phase files. The first part exercises LineReader,
 * splitFields and parseCode alone, and the later tests load codes into a small pedigree and write
 * them out again. Genotype lines replace what an individual had, while phase lines append to it.
 * Two rules recur: a read that fails changes nothing in the pedigree, and a refused write leaves
 * the target file as it was. Most expected values come from plain per-code loops or literal
 * strings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <quillmarnative/pedigree/Pedigree.h>
#include <quillmarnative/formats/TextFields.h>

#include "RandomLengths.h"
#include "ScratchFiles.h"
#include "ThrowsPointer.h"

using namespace quillmarpython;
using quillmartest::caughtAs;
using quillmartest::ScratchDirectory;

namespace {

using Rows = std::vector<std::vector<std::string>>;
using Codes = std::vector<int>;

// Collects every line as an owned copy, because a string_view only refers to characters held
// elsewhere and must not be kept across calls to next.
std::vector<std::string> readAllLines(const std::string& path) {
    LineReader reader(path);
    std::vector<std::string> lines;
    std::string_view line;
    while (reader.next(line)) {
        lines.emplace_back(line);
        // Line numbers start at 1 and count empty lines too, so after each call the number equals
        // the lines read so far.
        EXPECT_EQ(reader.lineNumber(), static_cast<long>(lines.size()));
    }
    return lines;
}

std::vector<std::string> split(const std::string& line) {
    std::vector<Field> fields;
    splitFields(line, fields, "f", 1);
    std::vector<std::string> result;
    for (const Field& field : fields) {
        result.emplace_back(field.begin(), field.end());
    }
    return result;
}

// Cycles through the characters of code, one digit per locus: "A", 5 and "012" give "A 0 1 2 0 1"
// and a line feed. Codes of several digits cannot be made this way.
std::string repeatCodes(const std::string& id, std::size_t count, const char* code) {
    std::string line = id;
    for (std::size_t i = 0; i < count; ++i) {
        line += ' ';
        line += code[i % std::char_traits<char>::length(code)];
    }
    return line + "\n";
}

}  // namespace

// --- line and field reading ------------------------------------------------------

class TextFiles : public ::testing::Test {
protected:
    ScratchDirectory scratch;
};

TEST_F(TextFiles, LineReaderSplitsAtLineFeedsAndDropsOneCarriageReturn) {
    // A line feed ends a line and does not start another, so "\n" is one empty line and an empty
    // file has none. Only a single carriage return directly before the line feed is dropped, hence
    // "a\r\r\n" keeps one.
    struct Case {
        std::string content;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\nb", {"a", "b"}},
        {"a\nb\n", {"a", "b"}},
        {"\n", {""}},
        {"a\n\nb\n", {"a", "", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\r\r\n", {"a\r"}},
        {"a\rb\n", {"a\rb"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(readAllLines(scratch.write("lines.txt", c.content)), c.lines);
    }
}

// Lines straddling buffer refills, and one longer than the whole buffer.
TEST_F(TextFiles, LineReaderHandlesLinesOfAnyLength) {
    std::string longLine(5'000'000, 'x');
    // A distinct first character lets the comparison catch a long line whose start was lost or
    // shifted when the pieces were joined.
    longLine[0] = 'L';
    std::string content = "first\n" + longLine + "\r\nlast";
    for (int i = 0; i < 100000; ++i) {
        // The line feed comes first, so it closes "last" and leaves the final line without one.
        // With the three lines before the loop that makes 100003.
        content += "\nline" + std::to_string(i);
    }
    std::vector<std::string> lines = readAllLines(scratch.write("long.txt", content));
    ASSERT_EQ(lines.size(), 100003u);
    EXPECT_EQ(lines[0], "first");
    EXPECT_EQ(lines[1], longLine);
    EXPECT_EQ(lines[2], "last");
    EXPECT_EQ(lines[3], "line0");
    EXPECT_EQ(lines.back(), "line99999");
}

TEST_F(TextFiles, LineReaderRefusesMissingFilesAndDirectories) {
    auto missing = caughtAs<FileException>([&] { LineReader reader(scratch.path("none")); });
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->errorNumber, ENOENT);
    EXPECT_EQ(missing->path, scratch.path("none"));
    // The message joins the action, the path and the system's text for the error number. That last
    // part is the C library's wording.
    EXPECT_EQ(std::string(missing->what()), "cannot open file: " + scratch.path("none") + ": No such file or directory");

    auto directory = caughtAs<FileException>([&] { LineReader reader(scratch.path("")); });
    ASSERT_NE(directory, nullptr);
    EXPECT_EQ(directory->errorNumber, EISDIR);
}

TEST(TextFields, SplitFieldsAtRunsOfBlanks) {
    // Blanks at the end add no field, but a blank at the start gives an empty first field, which
    // the file readers report as an empty identifier. An empty line gives one empty field, not
    // zero.
    struct Case {
        std::string line;
        std::vector<std::string> fields;
    } cases[] = {
        {"a b c", {"a", "b", "c"}},  {"a   b  c", {"a", "b", "c"}}, {"a b c   ", {"a", "b", "c"}},
        {" a b", {"", "a", "b"}},    {"a", {"a"}},                  {"", {""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(split(c.line), c.fields) << '"' << c.line << '"';
    }
}

TEST(TextFields, TabOrCarriageReturnInsideALineIsAFormatError) {
    // LineReader passes on a carriage return in the middle of a line, so it is splitFields that
    // has to refuse it.
    struct Case {
        std::string line;
        std::string message;
    } cases[] = {
        {"a\tb c", "in.txt, line 7: fields are separated by blanks, not tabs"},
        {"a 0 1\rb 1 1", "in.txt, line 7: carriage return inside a line (line ends must be LF or CR LF)"},
    };
    std::vector<Field> fields;
    for (const Case& c : cases) {
        auto error = caughtAs<FileFormatException>([&] { splitFields(c.line, fields, "in.txt", 7); });
        ASSERT_NE(error, nullptr) << c.line;
        EXPECT_EQ(std::string(error->what()), c.message);
    }
}

TEST(TextFields, ParseCodeFollowsStringToIntRules) {
    // As with std::stoi, leading blanks, one sign and leading zeros are accepted, and reading
    // stops at the first character that is not a digit. The lowest int is written as a subtraction
    // because 2147483648 does not fit an int literal.
    struct Case {
        const char* text;
        int value;
    } cases[] = {
        {"0", 0},   {"9", 9},     {"12", 12},         {"-1", -1},          {"+2", 2},
        {" 7", 7},  {"007", 7},   {"2x", 2},          {"1\r", 1},          {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(parseCode(Field(text.data(), text.data() + text.size()), "f", 1, 2), c.value) << c.text;
    }
}

TEST(TextFields, ParseCodeRejectsNonNumbersAndOverflow) {
    // Covers text without digits, a double sign, the first values beyond either end of int, and a
    // number too large even for 64 bits.
    const char* bad[] = {"", "x", "-", "+", "+-1", "2147483648", "-2147483649", "99999999999999999999"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        std::string field = text;
        auto error = caughtAs<FileFormatException>(
            [&] { parseCode(Field(field.data(), field.data() + field.size()), "g.txt", 4, 3); });
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->line, 4);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The reason that follows differs between non-numbers and overflow and is left open.
        EXPECT_EQ(std::string(error->what()).rfind("g.txt, line 4: field 3 ('" + field + "')", 0), 0u)
            << error->what();
    }
}

TEST(FileExceptions, MessagesNameThePath) {
    FileException withErrno("out/a.txt", ENOENT, "cannot write file");
    EXPECT_EQ(std::string(withErrno.what()), "cannot write file: out/a.txt: No such file or directory");
    FileException withoutErrno("a.txt", 0, "cannot read file");
    EXPECT_EQ(std::string(withoutErrno.what()), "cannot read file: a.txt");
    FileFormatException wholeFile("a.txt", 0, "empty");
    EXPECT_EQ(std::string(wholeFile.what()), "a.txt: empty");
}

// --- genotype and phase files ----------------------------------------------------

class PedigreeFiles : public ::testing::Test {
protected:
    // P has no row of its own, so C's dam becomes a placeholder that can take codes like the
    // others.
    PedigreeFiles() : pedigree(Rows{{"A", "0", "0"}, {"B", "0", "0"}, {"C", "A", "P"}}) {}

    // Returns {-1} when the individual or its genotype is missing. Stored codes are 0, 1, 2 or 9,
    // so this cannot be mistaken for a real genotype, and an empty genotype still shows as {}.
    Codes genotypeOf(const std::string& id) {
        Individual* individual = pedigree[id];
        return individual && individual->genotype ? individual->genotype->toIntArray() : Codes{-1};
    }

    // The id must be in the pedigree and its haplotypes non-null, as neither is checked here.
    std::vector<Codes> haplotypesOf(const std::string& id) {
        std::vector<Codes> result;
        for (const auto& haplotype : pedigree[id]->haplotypes) {
            result.push_back(haplotype->toIntArray());
        }
        return result;
    }

    ScratchDirectory scratch;
    Pedigree pedigree;  // entries 0, A, B, C and the placeholder P
};

TEST_F(PedigreeFiles, GenotypeFileGivesNamedIndividualsTheirCodes) {
    // Set beforehand to show that reading genotypes without initAll leaves existing haplotypes
    // alone.
    pedigree["A"]->haplotypes.push_back(std::make_shared<Haplotype>(Codes{1, 1, 1}, 0, 0));
    // Z is not in the pedigree and is skipped. Integers other than 0, 1 and 2 are stored as
    // missing, so C's 5 and -1 become 9, while +1 reads as 1. The "0" entry accepts codes too.
    pedigree.addGenotypeInfoFromFile(scratch.write("g.txt", "A 0 1 2\nZ 1 1 1 1\nC 2 9 5 -1 +1\n0 1\n"), false);
    EXPECT_EQ(genotypeOf("A"), (Codes{0, 1, 2}));
    EXPECT_EQ(genotypeOf("C"), (Codes{2, 9, 9, 9, 1}));
    EXPECT_EQ(genotypeOf("0"), (Codes{1}));
    EXPECT_EQ(genotypeOf("B"), Codes{-1});
    EXPECT_EQ(pedigree["A"]->genotype->startPosition, 0);
    EXPECT_EQ(haplotypesOf("A"), (std::vector<Codes>{{1, 1, 1}}));
    EXPECT_TRUE(pedigree["C"]->haplotypes.empty());
}

TEST_F(PedigreeFiles, GenotypeLineRules) {
    struct Case {
        const char* name;
        const char* content;
    } cases[] = {
        {"single blanks", "A 0 1 2\nB 2 2 9\n"},
        {"runs of blanks", "A   0 1    2\nB 2  2 9\n"},
        {"trailing blanks", "A 0 1 2   \nB 2 2 9 \n"},
        {"CR LF", "A 0 1 2\r\nB 2 2 9\r\n"},
        {"no final line feed", "A 0 1 2\nB 2 2 9"},
        {"blank lines", "\n  \nA 0 1 2\n\r\n\nB 2 2 9\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pedigree for each layout keeps a genotype from an earlier case from hiding a line
        // that was not read.
        Pedigree fresh(Rows{{"A", "0", "0"}, {"B", "0", "0"}});
        fresh.addGenotypeInfoFromFile(scratch.write("g.txt", c.content), false);
        EXPECT_EQ(fresh["A"]->genotype->toIntArray(), (Codes{0, 1, 2}));
        EXPECT_EQ(fresh["B"]->genotype->toIntArray(), (Codes{2, 2, 9}));
    }
}

// An id alone on its line (also CR LF) gives zero loci.
TEST_F(PedigreeFiles, IdWithoutCodesGivesAnEmptyGenotype) {
    pedigree.addGenotypeInfoFromFile(scratch.write("g.txt", "A\r\nB 1 2\r\n"), false);
    EXPECT_EQ(genotypeOf("A"), Codes{});
    EXPECT_EQ(genotypeOf("B"), (Codes{1, 2}));
}

TEST_F(PedigreeFiles, LaterGenotypeLinesAndFilesWin) {
    // A later line replaces the whole genotype, length included, so A goes from two loci to three.
    // The second file does not name A and leaves it as it was.
    pedigree.addGenotypeInfoFromFile(scratch.write("one.txt", "A 0 0\nB 1 1\nA 2 2 2\n"), false);
    EXPECT_EQ(genotypeOf("A"), (Codes{2, 2, 2}));
    pedigree.addGenotypeInfoFromFile(scratch.write("two.txt", "B 0 1 2 1\n"), false);
    EXPECT_EQ(genotypeOf("A"), (Codes{2, 2, 2}));
    EXPECT_EQ(genotypeOf("B"), (Codes{0, 1, 2, 1}));
}

// 50 000 loci cross many 64-locus words; 300 lines of them cross buffer refills.
TEST_F(PedigreeFiles, LargeGenotypeFile) {
    Rows rows;
    std::string content;
    for (int i = 0; i < 300; ++i) {
        rows.push_back({"I" + std::to_string(i), "0", "0"});
        // Odd and even individuals get different patterns, so codes that end up with a neighbour
        // show. Each line is about 100 KB, which makes the file about 30 MB.
        content += repeatCodes("I" + std::to_string(i), 50001, i % 2 ? "0129" : "21");
    }
    Pedigree large(rows);
    large.addGenotypeInfoFromFile(scratch.write("large.txt", content), false);
    for (int i : {0, 1, 150, 299}) {
        Codes codes = large["I" + std::to_string(i)]->genotype->toIntArray();
        ASSERT_EQ(codes.size(), 50001u);
        Codes expected = i % 2 ? Codes{0, 1, 2, 9} : Codes{2, 1};
        // Looks at the start, both sides of the first word boundary at 64, and the last two loci.
        // For an odd individual locus 65 is entry 65 % 4 = 1 of the cycle, so code 1.
        for (std::size_t locus : {0u, 1u, 2u, 3u, 63u, 64u, 65u, 49999u, 50000u}) {
            EXPECT_EQ(codes[locus], expected[locus % expected.size()]) << i << " locus " << locus;
        }
    }
}

TEST_F(PedigreeFiles, InitAllCompletesEveryIndividual) {
    // One haplotype is enough to count as present: initAll fills only empty lists, so B must still
    // have just this one at the end.
    pedigree["B"]->haplotypes = {std::make_shared<Haplotype>(Codes{1}, 0, 0)};
    // The locus count comes from the first line carrying codes, whoever it names.
    pedigree.addGenotypeInfoFromFile(scratch.write("g.txt", "C\nZ 0 1 2 1 0\nA 0 1 2\n"), true);
    EXPECT_EQ(genotypeOf("A"), (Codes{0, 1, 2}));
    // A line with only the id still counts as a genotype, so initAll does not replace it with
    // missing codes.
    EXPECT_EQ(genotypeOf("C"), Codes{});
    const Codes missing5(5, 9);
    for (const char* id : {"0", "B", "P"}) {
        EXPECT_EQ(genotypeOf(id), missing5) << id;
    }
    // New haplotypes are all missing and take the length of the individual's own genotype: 3 for
    // A, 5 for P and 0 for C.
    EXPECT_EQ(haplotypesOf("A"), (std::vector<Codes>{{9, 9, 9}, {9, 9, 9}}));
    EXPECT_EQ(haplotypesOf("P"), (std::vector<Codes>{missing5, missing5}));
    EXPECT_EQ(haplotypesOf("C"), (std::vector<Codes>{{}, {}}));
    EXPECT_EQ(haplotypesOf("B"), (std::vector<Codes>{{1}}));
}

// A failed read changes nothing: neither lines before the bad one nor initAll.
TEST_F(PedigreeFiles, MalformedGenotypeFileLeavesThePedigreeAsItWas) {
    pedigree.addGenotypeInfoFromFile(scratch.write("good.txt", "A 1 1\n"), false);
    // Every bad line follows a valid one for B, so a B without genotype proves that nothing is
    // applied before the whole file is read. Codes are checked even for Z, which is not in the
    // pedigree. Field numbers count the id as field 1.
    struct Case {
        const char* content;
        long line;
        const char* problem;
    } cases[] = {
        {"B 0 1\nA 0 x 1\n", 2, "field 3 ('x'): not an integer code"},
        {"B 0 1\nA 0 1 99999999999\n", 2, "field 4 ('99999999999'): outside"},
        {"B 0 1\n\nA\t0\t1\n", 3, "tabs"},
        {"B 0 1\n A 0 1\n", 2, "empty identifier"},
        {"B 0 1\nZ 0 - 1\n", 2, "field 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        std::string path = scratch.write("bad.txt", c.content);
        // initAll is on, so the empty haplotypes checked below show that the filling step was not
        // reached either.
        auto error = caughtAs<FileFormatException>([&] { pedigree.addGenotypeInfoFromFile(path, true); });
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->line, c.line);
        std::string message = error->what();
        EXPECT_NE(message.find(path + ", line " + std::to_string(c.line)), std::string::npos) << message;
        EXPECT_NE(message.find(c.problem), std::string::npos) << message;
        EXPECT_EQ(genotypeOf("A"), (Codes{1, 1}));
        EXPECT_EQ(genotypeOf("B"), Codes{-1});
        EXPECT_TRUE(pedigree["A"]->haplotypes.empty());
    }
}

TEST_F(PedigreeFiles, UnopenableGenotypeFileChangesNothing) {
    auto error = caughtAs<FileException>([&] { pedigree.addGenotypeInfoFromFile(scratch.path("none"), true); });
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->errorNumber, ENOENT);
    // Goes through all entries, because initAll would have filled the ones no file names as well.
    for (const auto& [id, individual] : pedigree.individuals) {
        EXPECT_EQ(individual->genotype, nullptr) << id;
        EXPECT_TRUE(individual->haplotypes.empty()) << id;
    }
}

TEST_F(PedigreeFiles, PhaseLinesAppendHaplotypes) {
    // A haplotype holds 0, 1 or missing, so the 2 and the 5 on A's second line both become 9. B's
    // bare id appends a haplotype of zero loci.
    std::string path = scratch.write("p.txt", "A 0 1 9\nZ 1 1\nA 1 2 5\r\nB\nC 1\nC 0\nC 9\n");
    pedigree.addPhaseInfoFromFile(path);
    EXPECT_EQ(haplotypesOf("A"), (std::vector<Codes>{{0, 1, 9}, {1, 9, 9}}));
    EXPECT_EQ(haplotypesOf("B"), (std::vector<Codes>{{}}));
    EXPECT_EQ(haplotypesOf("C"), (std::vector<Codes>{{1}, {0}, {9}}));
    EXPECT_EQ(pedigree["A"]->haplotypes[1]->startPosition, 0u);
    EXPECT_EQ(pedigree["A"]->haplotypes[1]->weight, 0);
    EXPECT_EQ(pedigree["A"]->genotype, nullptr);

    // Reading the same file twice doubles the haplotypes. A caller who wants to replace them has
    // to clear the lists first.
    pedigree.addPhaseInfoFromFile(path);
    EXPECT_EQ(haplotypesOf("A"), (std::vector<Codes>{{0, 1, 9}, {1, 9, 9}, {0, 1, 9}, {1, 9, 9}}));
}

TEST_F(PedigreeFiles, MalformedOrMissingPhaseFileChangesNothing) {
    pedigree.addPhaseInfoFromFile(scratch.write("good.txt", "A 1\n"));
    // The lines for A and B before the bad third line are valid, yet they must not be appended, so
    // A keeps only the haplotype from the good file.
    auto format = caughtAs<FileFormatException>(
        [&] { pedigree.addPhaseInfoFromFile(scratch.write("bad.txt", "A 0\nB 1\nB 1 one\n")); });
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(format->line, 3);
    auto missing = caughtAs<FileException>([&] { pedigree.addPhaseInfoFromFile(scratch.path("none")); });
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(haplotypesOf("A"), (std::vector<Codes>{{1}}));
    EXPECT_TRUE(pedigree["B"]->haplotypes.empty());
}

TEST_F(PedigreeFiles, WriteOutPhaseWritesTwoLinesPerIndividualInKeyOrder) {
    // Key order compares bytes, so "0" comes before "B" and "B" before "b", although the rows list
    // "b" first.
    Pedigree small(Rows{{"b", "0", "0"}, {"B", "0", "0"}});
    small["0"]->haplotypes = {std::make_shared<Haplotype>(Codes{}, 0, 0), std::make_shared<Haplotype>(Codes{}, 0, 0)};
    // Only the first two haplotypes are written, so the third must not appear in the output.
    small["B"]->haplotypes = {std::make_shared<Haplotype>(Codes{0, 1}, 0, 0),
                              std::make_shared<Haplotype>(Codes{9, 2}, 0, 0),
                              std::make_shared<Haplotype>(Codes{1, 1}, 0, 0)};
    small["b"]->haplotypes = {std::make_shared<Haplotype>(Codes{1, 0}, 0, 0),
                              std::make_shared<Haplotype>(Codes{5, 0}, 3, 0)};
    small.writeOutPhase(scratch.path("out.txt"));
    EXPECT_EQ(scratch.read("out.txt"), "0\n0\nB 0 1\nB 9 9\nb 1 0\nb 9 0\n");
    // The directory must hold only the result, with no temporary file left beside it.
    EXPECT_EQ(scratch.entries(), std::vector<std::string>{"out.txt"});

    // Written with the mode any newly created file gets.
    std::string reference = scratch.write("reference.txt", "");
    // Comparing with a file created the ordinary way avoids assuming a umask. A file made through
    // mkstemp, for example, would normally keep mode 0600 and differ here.
    struct stat written, expected;
    ASSERT_EQ(stat(scratch.path("out.txt").c_str(), &written), 0);
    ASSERT_EQ(stat(reference.c_str(), &expected), 0);
    EXPECT_EQ(written.st_mode, expected.st_mode);
}

// Checked before writing: an existing file stays intact and nothing else is left behind.
TEST_F(PedigreeFiles, WriteOutPhaseRefusesIndividualsWithoutTwoHaplotypes) {
    std::string path = scratch.write("phase.txt", "old content\n");
    pedigree.addGenotypeInfoFromFile(scratch.write("g.txt", "A 0 1\n"), true);
    // initAll gave every entry two haplotypes, so C is now the only one that is short and the
    // message has to name it.
    pedigree["C"]->haplotypes.pop_back();
    auto error = caughtAs<InvalidDataException>([&] { pedigree.writeOutPhase(path); });
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error->what()).find("'C'"), std::string::npos) << error->what();
    EXPECT_EQ(scratch.read("phase.txt"), "old content\n");

    // The list has the right size again but its second entry is null, which must be refused just
    // like a short list.
    pedigree["C"]->haplotypes = {pedigree["A"]->haplotypes[0], nullptr};
    EXPECT_THROWS_PTR(pedigree.writeOutPhase(path), InvalidDataException);
    EXPECT_EQ(scratch.read("phase.txt"), "old content\n");
    std::vector<std::string> entries = scratch.entries();
    // The order of a directory listing is not fixed, so it is sorted before the comparison.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"g.txt", "phase.txt"}));
}

TEST_F(PedigreeFiles, WritingToAnUnwritablePathIsAFileError) {
    pedigree.addGenotypeInfoFromFile(scratch.write("g.txt", "A 0 1\n"), true);
    // The first path lies in a directory that does not exist, the second is a directory itself.
    // Both must fail with a system error number and the path the caller gave.
    for (const std::string& path : {scratch.path("no/such/dir/out.txt"), scratch.path("")}) {
        SCOPED_TRACE(path);
        auto phase = caughtAs<FileException>([&] { pedigree.writeOutPhase(path); });
        ASSERT_NE(phase, nullptr);
        EXPECT_EQ(phase->path, path);
        EXPECT_NE(phase->errorNumber, 0);
        EXPECT_THROWS_PTR(pedigree.writeOutGenotypes(path), FileException);
    }
    EXPECT_EQ(scratch.entries(), std::vector<std::string>{"g.txt"});
}

TEST_F(PedigreeFiles, WriteOutGenotypesWritesEachGenotypeInKeyOrder) {
    std::string existing = scratch.write("out.txt", "previous\n");
    // B and P get no genotype and are simply left out, whereas writeOutPhase refuses an individual
    // without haplotypes. The bare "0" line has an empty genotype, so its id is written alone.
    pedigree.addGenotypeInfoFromFile(scratch.write("g.txt", "C 2 9 1 0\nA 0 1\n0\n"), false);
    pedigree.writeOutGenotypes(existing);
    EXPECT_EQ(scratch.read("out.txt"), "0\nA 0 1\nC 2 9 1 0\n");
}

TEST_F(PedigreeFiles, GenotypesSurviveAWriteAndReadBack) {
    // The lines are already in key order with single blanks, so the output can match byte for
    // byte. With 64 loci to a word, 130 loci run into a third word and 64 fill exactly one.
    std::string content = repeatCodes("A", 130, "01292") + repeatCodes("C", 64, "2") + repeatCodes("P", 1, "9");
    pedigree.addGenotypeInfoFromFile(scratch.write("g.txt", content), false);
    pedigree.writeOutGenotypes(scratch.path("out.txt"));
    EXPECT_EQ(scratch.read("out.txt"), content);
}

// The writers format four loci per table lookup: random vectors of every length
// around the word and group boundaries, against the codes joined one by one.
TEST_F(PedigreeFiles, WrittenLinesMatchTheCodesJoinedOneByOne) {
    // The fixed seed gives the same sequence of random numbers on every run, so a failing length
    // can be reproduced.
    std::mt19937 random(6);
    for (const std::size_t length : testLengths(random)) {
        SCOPED_TRACE(length);
        Pedigree one(Rows{{"animal", "0", "0"}});
        Individual& animal = *one["animal"];
        // Draws one code per locus from the given choices. The lists differ because a genotype can
        // also be 2, which a haplotype would store as missing.
        auto draw = [&](std::vector<int> choices) {
            Codes codes(length);
            for (int& code : codes) code = choices[random() % choices.size()];
            return codes;
        };
        const Codes genotype = draw({0, 1, 2, 9});
        const Codes sire = draw({0, 1, 9});
        const Codes dam = draw({0, 1, 9});
        animal.genotype = std::make_shared<Genotype>(genotype, 0);
        animal.haplotypes = {std::make_shared<Haplotype>(sire, 0, 0), std::make_shared<Haplotype>(dam, 0, 0)};
        // The "0" entry has no haplotypes, so writeOutPhase would otherwise refuse this pedigree.
        one.individuals.erase("0");  // keep only the animal under test
        // Builds the expected line one code at a time, independent of the table lookup in the
        // writers.
        auto line = [](const Codes& codes) {
            std::string text = "animal";
            for (int code : codes) text += " " + std::to_string(code);
            return text + "\n";
        };
        one.writeOutGenotypes(scratch.path("g.txt"));
        one.writeOutPhase(scratch.path("p.txt"));
        EXPECT_EQ(scratch.read("g.txt"), line(genotype));
        // The first haplotype in the list gives the first of the two lines, so sire comes before
        // dam.
        EXPECT_EQ(scratch.read("p.txt"), line(sire) + line(dam));
    }
}

// Column ranges across the word boundaries give the slice of what the whole read gives.
TEST_F(PedigreeFiles, GenotypeColumnsAreTheSliceOfTheWholeLine) {
    const std::string path = scratch.write("g.txt", repeatCodes("A", 150, "01292") + repeatCodes("C", 150, "2109"));
    Pedigree whole(Rows{{"A", "0", "0"}, {"B", "0", "0"}, {"C", "A", "P"}});
    whole.addGenotypeInfoFromFile(path, false);
    // Ranges include first and exclude end. 63 to 65 straddles a word boundary, 64 to 128 is
    // exactly one word, and 70 to 70 is an empty range that must give zero loci without an error.
    for (const auto& [first, end] : std::vector<std::pair<std::size_t, std::size_t>>{
             {0, 150}, {0, 1}, {63, 65}, {64, 128}, {1, 149}, {149, 150}, {70, 70}}) {
        SCOPED_TRACE(std::to_string(first) + ".." + std::to_string(end));
        Pedigree part(Rows{{"A", "0", "0"}, {"B", "0", "0"}, {"C", "A", "P"}});
        part.addGenotypeColumnsFromFile(path, true, first, end);
        for (const char* id : {"A", "C"}) {
            const Codes all = whole[id]->genotype->toIntArray();
            EXPECT_EQ(part[id]->genotype->toIntArray(), Codes(all.begin() + first, all.begin() + end));
        }
        // B has no line in the file, so initAll fills it with missing codes for the width of the
        // range and not of the whole line.
        EXPECT_EQ(part["B"]->genotype->toIntArray(), Codes(end - first, 9));
        EXPECT_EQ(part["B"]->haplotypes.size(), 2u);
    }
}

// Fields passed over unread are counted right whatever their layout: runs of blanks and
// codes of several characters, around the sixteen-byte blocks of the fast skip.
TEST_F(PedigreeFiles, GenotypeColumnsSkipIrregularFields) {
    const char* fields[] = {"0", "12", "1", "-3", "2", "007", "9", "2x"};
    std::string irregular = "C";
    // One to three blanks alternate with the eight fields, and since 5 and 8 share no factor all
    // of them come up. The line starts "C 0  007   1 2x  2   12".
    for (std::size_t i = 0; i < 150; ++i) irregular += std::string(1 + i % 3, ' ') + fields[(i * 5) % 8];
    const std::string path = scratch.write("g.txt", repeatCodes("A", 150, "01292") + irregular + "   \n");
    Pedigree whole(Rows{{"A", "0", "0"}, {"C", "A", "0"}});
    whole.addGenotypeInfoFromFile(path, false);
    for (const auto& [first, end] : std::vector<std::pair<std::size_t, std::size_t>>{
             {1, 150}, {7, 9}, {8, 40}, {17, 150}, {33, 34}, {100, 150}, {149, 150}}) {
        SCOPED_TRACE(std::to_string(first) + ".." + std::to_string(end));
        Pedigree part(Rows{{"A", "0", "0"}, {"C", "A", "0"}});
        // The last argument says that the range ends at the last marker. C's line ends in blanks,
        // which must not be counted as a further code when end is 150.
        part.addGenotypeColumnsFromFile(path, true, first, end, end == 150);
        for (const char* id : {"A", "C"}) {
            const Codes all = whole[id]->genotype->toIntArray();
            EXPECT_EQ(part[id]->genotype->toIntArray(), Codes(all.begin() + first, all.begin() + end)) << id;
        }
    }
}

// The last shard's range ends at the last marker: a longer line is an error there only.
TEST_F(PedigreeFiles, GenotypeColumnsOfTheLastMarkersRefuseLongerLines) {
    const std::string path = scratch.write("g.txt", repeatCodes("A", 100, "012") + repeatCodes("C", 101, "2"));
    Pedigree part(Rows{{"A", "0", "0"}, {"C", "A", "0"}});
    // Without the last-range flag the 101st code of C lies beyond the range and is ignored,
    // leaving ten codes for loci 90 to 99.
    part.addGenotypeColumnsFromFile(path, true, 90, 100, false);
    EXPECT_EQ(part["C"]->genotype->toIntArray(), Codes(10, 2));
    Pedigree last(Rows{{"A", "0", "0"}, {"C", "A", "0"}});
    auto error = caughtAs<FileFormatException>([&] { last.addGenotypeColumnsFromFile(path, true, 90, 100, true); });
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->line, 2);
    EXPECT_NE(error->message.find("'C' has more than 100 codes"), std::string::npos) << error->message;
    EXPECT_EQ(last["A"]->genotype, nullptr);
}

TEST_F(PedigreeFiles, GenotypeColumnsPastTheLineOrReversedChangeNothing) {
    const std::string path = scratch.write("g.txt", repeatCodes("A", 150, "012") + repeatCodes("C", 100, "2"));
    // 0 to 101 fits A but is one more than C's 100 codes, 120 to 151 runs past A's 150, and 5 to 4
    // is reversed.
    for (const auto& [first, end] : std::vector<std::pair<std::size_t, std::size_t>>{{0, 101}, {120, 151}, {5, 4}}) {
        SCOPED_TRACE(std::to_string(first) + ".." + std::to_string(end));
        EXPECT_THROWS_PTR(pedigree.addGenotypeColumnsFromFile(path, true, first, end), InvalidDataException);
        EXPECT_EQ(pedigree["A"]->genotype, nullptr);
    }
}

// genotype file -> pedigree with initAll -> some phase -> phase file -> fresh pedigree.
TEST_F(PedigreeFiles, PhaseSurvivesAWriteAndReadBack) {
    std::string genotypes = repeatCodes("A", 150, "0122") + repeatCodes("C", 150, "2109");
    pedigree.addGenotypeInfoFromFile(scratch.write("g.txt", genotypes), true);
    // References into the pedigree, so the phases set below change the haplotypes that
    // writeOutPhase will write.
    Haplotype& a0 = *pedigree["A"]->haplotypes[0];
    Haplotype& c1 = *pedigree["C"]->haplotypes[1];
    // Sets every seventh locus, from the front for A and from the back for C: at locus 7, A gets 1
    // there and C gets 1 at 142. Loci that are not reached stay missing.
    for (int locus = 0; locus < 150; locus += 7) {
        a0.setPhase(locus, locus % 2);
        c1.setPhase(149 - locus, (locus / 7) % 2);
    }
    pedigree.writeOutPhase(scratch.path("phase.txt"));

    Pedigree fresh(Rows{{"A", "0", "0"}, {"B", "0", "0"}, {"C", "A", "P"}});
    // Phase lines append, so the pedigree must start without haplotypes to end up with exactly the
    // two that were written.
    fresh.addPhaseInfoFromFile(scratch.path("phase.txt"));
    ASSERT_EQ(fresh.individuals.size(), pedigree.individuals.size());
    for (const auto& [id, individual] : pedigree.individuals) {
        SCOPED_TRACE(id);
        const auto& restored = fresh[id]->haplotypes;
        ASSERT_EQ(restored.size(), 2u);
        for (int which = 0; which < 2; ++which) {
            EXPECT_TRUE(restored[which]->checkEqual(individual->haplotypes[which].get()));
            EXPECT_EQ(restored[which]->getLength(), individual->haplotypes[which]->getLength());
        }
    }
}

// Long lines mixing the one-digit layout the readers convert sixteen codes at a time
// with fields that leave it (several digits, signs, leading zeros, runs of blanks)
// at random places, against codes read field by field.
TEST_F(PedigreeFiles, LongMixedLinesReadLikeFieldByField) {
    // All of these are valid under the string-to-int rules: "2x" reads as 2, "0001" as 1 and "-0"
    // as 0, while "12", "10" and "007" turn into missing codes.
    const std::vector<std::string> unusual = {"12", "-1", "+2", "007", "10", "-0", "2x", "0001"};
    std::mt19937 random(2024);
    for (int round = 0; round < 40; ++round) {
        std::uniform_int_distribution<int> pickLength(1, 300);
        std::uniform_int_distribution<int> pickDigit(0, 3);
        // 0 comes up once in 31 draws. The field and the blanks before it are drawn separately, so
        // the regular layout breaks about once in sixteen fields, leaving stretches of varying
        // length between breaks.
        std::uniform_int_distribution<int> pickOdd(0, 30);
        std::uniform_int_distribution<std::size_t> pickUnusual(0, unusual.size() - 1);
        const std::string digits[] = {"0", "1", "2", "9"};
        std::string line = "A";
        Codes values;
        for (int i = 0, length = pickLength(random); i < length; ++i) {
            std::string field = pickOdd(random) == 0 ? unusual[pickUnusual(random)] : digits[pickDigit(random)];
            line += pickOdd(random) == 0 ? "   " : " ";
            line += field;
            values.push_back(std::stoi(field));  // the string-to-int rules: trailing letters ignored
        }
        line += pickOdd(random) < 3 ? "  \n" : "\n";
        const std::string path = scratch.write("mixed.txt", line);

        pedigree.addGenotypeInfoFromFile(path, false);
        Codes genotype;
        // The same line is read under two rules: a 2 stays 2 as a genotype but becomes 9 as a
        // phase.
        for (int value : values) genotype.push_back(value == 0 || value == 1 || value == 2 ? value : 9);
        ASSERT_EQ(genotypeOf("A"), genotype) << line;

        // The genotype is replaced in each round, but phase lines append, so the haplotype of the
        // previous round has to go first.
        pedigree["A"]->haplotypes.clear();
        pedigree.addPhaseInfoFromFile(path);
        Codes phase;
        for (int value : values) phase.push_back(value == 0 || value == 1 ? value : 9);
        ASSERT_EQ(haplotypesOf("A"), std::vector<Codes>{phase}) << line;
    }
}

// --- encodings and strict reading ------------------------------------------------

// Every reader goes through LineReader: a UTF-8 byte-order mark is dropped, UTF-16
// and NUL bytes are refused on the line where they show, with a message that no
// raw byte cuts short.
TEST_F(TextFiles, LineReaderDropsAUtf8MarkAndRefusesUtf16AndNulBytes) {
    struct Case {
        // Contents with NUL bytes are given an explicit length, since a plain literal would stop
        // at the first one. The literal after the UTF-8 mark is split because an A directly after
        // \xBF would be read as part of the hex escape.
        std::string content;
        std::vector<std::string> lines;  // when read
        long line;                       // of the error otherwise
        const char* problem;
    } cases[] = {
        {"\xEF\xBB\xBF" "A 0 0\nB 0 0\n", {"A 0 0", "B 0 0"}, 0, ""},
        {"A \xEF\xBB\xBF\n", {"A \xEF\xBB\xBF"}, 0, ""},  // only at the start of the file
        {std::string("\xFF\xFE" "A\0 \0" "0\0\n\0", 10), {}, 1, "looks like UTF-16; save the file as UTF-8 or ASCII"},
        {std::string("\xFE\xFF\0A\0 \0" "0\0\n", 10), {}, 1, "looks like UTF-16"},
        {std::string("A\0 \0" "0\0\n\0", 8), {}, 1, "looks like UTF-16"},
        {std::string("A 0 0\nB 0\0 0\n", 13), {}, 2, "NUL byte in the line"},
    };
    for (const Case& c : cases) {
        // PrintToString shows NUL and other unprintable bytes in escaped form, so the trace
        // identifies the case.
        SCOPED_TRACE(testing::PrintToString(c.content));
        std::string path = scratch.write("f.txt", c.content);
        if (c.line == 0) {
            EXPECT_EQ(readAllLines(path), c.lines);
            continue;
        }
        auto error = caughtAs<FileFormatException>([&] { readAllLines(path); });
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->line, c.line);
        std::string message = error->what();
        EXPECT_EQ(message.rfind(path + ", line " + std::to_string(c.line) + ": " + c.problem, 0), 0u) << message;
        EXPECT_EQ(std::strlen(error->what()), message.size());
    }
}

TEST(TextFields, MessagesShowControlBytesEscaped) {
    // The three bytes are 1, 0 and the digit 7. The digit stands in its own literal because \x007
    // would be a single escape, and in the message it follows the two-digit escape \x00 as itself.
    std::string field("\x01\x00" "7", 3);
    auto error = caughtAs<FileFormatException>(
        [&] { parseCode(Field(field.data(), field.data() + field.size()), "g.txt", 2, 3); });
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(std::string(error->what()), "g.txt, line 2: field 3 ('\\x01\\x007'): not an integer code");
    // Tab and DEL are escaped, but the two bytes of a UTF-8 letter pass through, so names with
    // accents stay readable.
    EXPECT_EQ(escapeControlBytes("a\tb\x7f\xC3\xA9"), "a\\x09b\\x7f\xC3\xA9");
}

TEST(TextFields, WholeIntegerRuleRefusesWhatTheLeadingIntegerRuleTruncates) {
    for (const char* text : {"1.5", "2x", "1e5", " 7", "0x1", "1 "}) {
        SCOPED_TRACE(text);
        std::string field = text;
        Field range(field.data(), field.data() + field.size());
        // The default rule accepts the same text by stopping at the first odd character, so "1.5"
        // would count as 1. Only the stricter rule reports it.
        EXPECT_NO_THROW(parseCode(range, "g.txt", 1, 2));
        auto error = caughtAs<FileFormatException>([&] { parseCode(range, "g.txt", 1, 2, CodeRule::wholeInteger); });
        ASSERT_NE(error, nullptr);
        EXPECT_NE(std::string(error->what()).find("not a whole integer code"), std::string::npos) << error->what();
    }
    for (const char* text : {"0", "9", "-1", "+2", "12"}) {
        std::string field = text;
        Field range(field.data(), field.data() + field.size());
        // For whole integers, signed ones included, both rules must give the same value.
        EXPECT_EQ(parseCode(range, "g.txt", 1, 2, CodeRule::wholeInteger), parseCode(range, "g.txt", 1, 2)) << text;
    }
}

TEST_F(PedigreeFiles, StrictGenotypeReadingRefusesWhatAPipelineCannotUse) {
    // Gives A a known genotype, so every failing case can show that it was neither replaced nor
    // completed.
    pedigree.addGenotypeInfoFromFile(scratch.write("good.txt", "A 1 1\n"), false);
    std::string longLine = repeatCodes("B", 70, "012");
    struct Case {
        std::string content;
        long line;
        const char* problem;
    } cases[] = {
        {"A 0 1 2\nB 0 1\nC 1 1 1\n", 2, "2 codes, expected 3 (as on line 1)"},
        {"\nA 0 1 2\n\nZ 0 1 2 2\n", 4, "4 codes, expected 3 (as on line 2)"},
        {"A 0 1 2\n" + longLine, 2, "70 codes, expected 3"},
        {"A 0 1 2\nB 0 1 2\nA 1 1 1\n", 3, "identifier 'A' already has a genotype line (line 1)"},
        {"A 0 1.5 2\n", 1, "field 3 ('1.5'): not a whole integer code"},
        {"A 0 1 2\nB 0 1 2x\n", 2, "field 4 ('2x'): not a whole integer code"},
        {"", 0, "no genotype lines (empty file?)"},
        {"\n  \n", 0, "no genotype lines"},
        {"A\nB\n", 1, "no genotype codes on the line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        std::string path = scratch.write("bad.txt", c.content);
        // The second true turns on strict reading. The first is initAll, which must not run after
        // an error.
        auto error = caughtAs<FileFormatException>([&] { pedigree.addGenotypeInfoFromFile(path, true, true); });
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->line, c.line);
        std::string message = error->what();
        EXPECT_NE(message.find(c.problem), std::string::npos) << message;
        EXPECT_EQ(genotypeOf("A"), (Codes{1, 1}));
        EXPECT_TRUE(pedigree["A"]->haplotypes.empty());
    }
    // Strict reading still turns whole integers outside 0 to 2 into missing, so A's -1 becomes 9.
    // Z is accepted and ignored because its count agrees.
    pedigree.addGenotypeInfoFromFile(scratch.write("ok.txt", "C 2 9 1\nA 0 1 -1\nZ 1 1 1\n"), true, true);
    EXPECT_EQ(genotypeOf("A"), (Codes{0, 1, 9}));
    EXPECT_EQ(genotypeOf("B"), (Codes{9, 9, 9}));
}

TEST_F(PedigreeFiles, WritersCanLeaveOutTheUnknownParentEntry) {
    pedigree.addGenotypeInfoFromFile(scratch.write("g.txt", "C 2 9\nA 0 1\n"), true);
    pedigree.writeOutGenotypes(scratch.path("g_out.txt"), false);
    // Only the "0" entry is left out. The placeholder P and B, which the file does not name, are
    // written with the missing codes initAll gave them.
    EXPECT_EQ(scratch.read("g_out.txt"), "A 0 1\nB 9 9\nC 2 9\nP 9 9\n");
    pedigree["0"]->haplotypes.clear();  // only the left-out entry lacks haplotypes
    pedigree.writeOutPhase(scratch.path("p_out.txt"), false);
    // initAll creates haplotypes with every locus missing and derives nothing from the genotype,
    // so A shows 9 9 despite its codes 0 1.
    EXPECT_EQ(scratch.read("p_out.txt"), "A 9 9\nA 9 9\nB 9 9\nB 9 9\nC 9 9\nC 9 9\nP 9 9\nP 9 9\n");
    // By default the "0" entry is included, and with its haplotypes cleared the write is refused.
    EXPECT_THROWS_PTR(pedigree.writeOutPhase(scratch.path("p_out.txt")), InvalidDataException);
}
