/*
 * Builds pedigrees from text files and from in-memory rows, then checks the links between parents
 * and offspring, the numbering and the order by generation. Construction links the individuals and
 * fills the founders, while the sorted list and the generations stay empty until sortPedigree runs
 * or the pedigree is iterated. Most checks reduce individuals to their ids, so an expected list
 * fixes the order as well as the members. Bad input has to surface as an exception carrying the
 * path and the line or row.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <quillmarnative/pedigree/Pedigree.h>

#include "ScratchFiles.h"
#include "ThrowsPointer.h"

using namespace quillmarpython;
using quillmartest::caughtAs;
using quillmartest::ScratchDirectory;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Keeps the order of the input, so comparing the result checks order too. The overload below does
// the same for shared pointers.
std::vector<std::string> ids(const std::vector<Individual*>& individuals) {
    std::vector<std::string> result;
    for (const Individual* individual : individuals) {
        result.push_back(individual->id);
    }
    return result;
}

std::vector<std::string> ids(const std::vector<std::shared_ptr<Individual>>& individuals) {
    std::vector<std::string> result;
    for (const auto& individual : individuals) {
        result.push_back(individual->id);
    }
    return result;
}

// Iterating is enough to get the order: several tests call this without sortPedigree and still
// expect the full list, so the pedigree cannot be const here.
std::vector<std::string> sortedIds(Pedigree& pedigree) {
    std::vector<std::string> result;
    for (Individual* individual : pedigree) {
        result.push_back(individual->id);
    }
    return result;
}

using Ids = std::vector<std::string>;

// D names A as sire although B is listed first, and K's dam X has no line of its own.
const char* const kWorkedExample = "B 0 0\nA 0 0\nD A B\nO A D\nK D X\n";

}  // namespace

class PedigreeFile : public ::testing::Test {
protected:
    ScratchDirectory scratch;
};

// The example pedigree: parents after offspring, a missing parent turned placeholder.
TEST_F(PedigreeFile, WorkedExample) {
    Pedigree pedigree(scratch.write("ped.txt", kWorkedExample));

    // The "0" entry comes first, then founders in file order. X is last because a placeholder is
    // made only once no line has supplied that parent.
    EXPECT_EQ(ids(pedigree.founders), (Ids{"0", "B", "A", "X"}));
    // Five lines, the "0" entry and the placeholder X make 7.
    EXPECT_EQ(pedigree.getLength(), 7);
    EXPECT_TRUE(pedigree.sortedIndividuals.empty());
    EXPECT_TRUE(pedigree.generations.empty());

    // A null sire or dam here means the pointer itself must be null. An individual's generation is
    // one above its higher parent: O has A (0) and D (1), so it is in generation 2.
    struct Expected {
        const char* id;
        int recordIndex;
        const char* sire;
        const char* dam;
        Ids offsprings;
        int generation;
    } expected[] = {
        {"0", 0, nullptr, nullptr, {}, 0},         {"B", 1, nullptr, nullptr, {"D"}, 0},
        {"A", 2, nullptr, nullptr, {"D", "O"}, 0}, {"D", 3, "A", "B", {"O", "K"}, 1},
        {"O", 4, "A", "D", {}, 2},                 {"K", 5, "D", "X", {}, 2},
        {"X", 6, nullptr, nullptr, {"K"}, 0},
    };
    pedigree.sortPedigree();
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.id);
        Individual* individual = pedigree[e.id];
        ASSERT_NE(individual, nullptr);
        EXPECT_EQ(individual->recordIndex, e.recordIndex);
        // Compares addresses, so the link must lead to the very object that the lookup returns.
        EXPECT_EQ(individual->sire, e.sire ? pedigree[e.sire] : nullptr);
        EXPECT_EQ(individual->dam, e.dam ? pedigree[e.dam] : nullptr);
        EXPECT_EQ(ids(individual->offsprings), e.offsprings);
        EXPECT_EQ(individual->generation, e.generation);
    }
    EXPECT_TRUE(pedigree["X"]->founder);
    EXPECT_EQ(pedigree["X"]->sireId, NOPARENT);

    // Generation decides before record index: X has index 6 but stands ahead of D with index 3.
    const Ids order{"0", "B", "A", "X", "D", "O", "K"};
    EXPECT_EQ(ids(pedigree.sortedIndividuals), order);
    ASSERT_EQ(pedigree.generations.size(), 3u);
    EXPECT_EQ(ids(pedigree.generations[1]), Ids{"D"});
    EXPECT_EQ(ids(pedigree.generations[2]), (Ids{"O", "K"}));
    // An integer subscript is a position in the sorted list, counted from 0, and not a record
    // index: O is at position 5 but has record index 4.
    EXPECT_EQ(pedigree[5]->id, "O");
    EXPECT_TRUE(pedigree.unplacedIndividuals().empty());

    pedigree.sortPedigree();  // a second run rebuilds the same order, no duplicates
    EXPECT_EQ(ids(pedigree.sortedIndividuals), order);
}

TEST(Pedigree, RowsBuildLikeTheFile) {
    Pedigree pedigree(Rows{{"B", "0", "0"}, {"A", "0", "0"}, {"D", "A", "B"}, {"O", "A", "D"}, {"K", "D", "X"}});
    EXPECT_EQ(sortedIds(pedigree), (Ids{"0", "B", "A", "X", "D", "O", "K"}));
    EXPECT_EQ(pedigree["X"]->recordIndex, 6);
}

TEST(Pedigree, SingleFounder) {
    Pedigree pedigree(Rows{{"A", "0", "0"}});
    EXPECT_EQ(ids(pedigree.founders), (Ids{"0", "A"}));
    EXPECT_EQ(sortedIds(pedigree), (Ids{"0", "A"}));
    EXPECT_EQ(pedigree["A"]->recordIndex, 1);
    // With both parents given as "0" the pointers stay null instead of leading to the "0" entry.
    EXPECT_EQ(pedigree["A"]->sire, nullptr);
    EXPECT_EQ(pedigree["A"]->dam, nullptr);
}

TEST(Pedigree, OffspringListedBeforeItsParents) {
    // Parents can only be resolved after all rows are in. Otherwise A and B would first become
    // placeholders and the length would not be 4.
    Pedigree pedigree(Rows{{"X", "A", "B"}, {"A", "0", "0"}, {"B", "0", "0"}});
    EXPECT_EQ(pedigree["X"]->sire, pedigree["A"]);
    EXPECT_EQ(pedigree["X"]->dam, pedigree["B"]);
    EXPECT_EQ(pedigree.getLength(), 4);
    EXPECT_EQ(sortedIds(pedigree), (Ids{"0", "A", "B", "X"}));
}

TEST(Pedigree, OnePlaceholderPerMissingParentInPendingOrder) {
    // The rows take indices 1 to 3, so placeholders start at 4 in the order they are first asked
    // for. Q is dam of C and sire of D, yet gets one entry.
    Pedigree pedigree(Rows{{"C", "P", "Q"}, {"D", "Q", "R"}, {"E", "0", "R"}});
    EXPECT_EQ(ids(pedigree.founders), (Ids{"0", "P", "Q", "R"}));
    EXPECT_EQ(pedigree["P"]->recordIndex, 4);
    EXPECT_EQ(pedigree["Q"]->recordIndex, 5);
    EXPECT_EQ(pedigree["R"]->recordIndex, 6);
    EXPECT_EQ(ids(pedigree["Q"]->offsprings), (Ids{"C", "D"}));
    EXPECT_EQ(ids(pedigree["R"]->offsprings), (Ids{"D", "E"}));
    EXPECT_EQ(pedigree.getLength(), 7);
}

TEST(Pedigree, OneUnknownParentLinksToTheNoParentEntry) {
    // When just one parent is "0", that side points to the "0" entry, which then lists the
    // offspring. D has two unknown parents and so is missing from that list.
    Pedigree pedigree(Rows{{"D", "0", "0"}, {"E", "D", "0"}, {"A", "0", "E"}});
    Individual* noParent = pedigree[NOPARENT];
    EXPECT_EQ(pedigree["A"]->sire, noParent);
    EXPECT_EQ(ids(noParent->offsprings), (Ids{"E", "A"}));
    EXPECT_FALSE(pedigree["A"]->founder);
    pedigree.sortPedigree();
    EXPECT_EQ(pedigree["E"]->generation, 1);
    EXPECT_EQ(pedigree["A"]->generation, 2);
}

TEST(Pedigree, LookupOfUnknownIdAddsNothing) {
    Pedigree pedigree(Rows{{"A", "0", "0"}});
    // Unlike std::map, the subscript must not insert an entry for an id it does not find.
    EXPECT_EQ(pedigree["nobody"], nullptr);
    EXPECT_EQ(pedigree.getLength(), 2);
}

TEST(Pedigree, EmptyPedigreeIteratesNothing) {
    // A default-constructed pedigree lacks even the "0" entry, unlike one read from an empty file.
    Pedigree pedigree;
    EXPECT_EQ(pedigree.getLength(), 0);
    EXPECT_EQ(pedigree.begin(), pedigree.end());
    EXPECT_TRUE(pedigree.unplacedIndividuals().empty());
}

// Ancestry loops (own sire, a two-animal cycle) stay out of the order with their
// descendants; everything else is placed.
TEST(Pedigree, AncestryLoopsAreLeftOut) {
    // B is left out although its dam F is placed, because its sire A is its own sire. X and Y are
    // each other's sire.
    Pedigree pedigree(Rows{{"F", "0", "0"},
                           {"A", "A", "0"},
                           {"B", "A", "F"},
                           {"X", "Y", "F"},
                           {"Y", "X", "0"},
                           {"G", "F", "0"}});
    EXPECT_TRUE(pedigree.unplacedIndividuals().empty());  // nothing ordered yet
    EXPECT_EQ(sortedIds(pedigree), (Ids{"0", "F", "G"}));
    EXPECT_EQ(pedigree.unplacedIndividuals(), (Ids{"A", "B", "X", "Y"}));
}

// A cut parent link (as the Mendelian correction leaves it) counts as generation 0.
TEST(Pedigree, CutParentLinkDoesNotBreakTheOrdering) {
    // D would be in generation 2 through its sire A. With that link cut only its dam B counts,
    // which gives 1.
    Pedigree pedigree(Rows{{"S", "0", "0"}, {"A", "S", "0"}, {"B", "0", "0"}, {"D", "A", "B"}});
    pedigree["A"]->removeOffspring(pedigree["D"]);
    ASSERT_EQ(pedigree["D"]->sire, nullptr);
    EXPECT_EQ(sortedIds(pedigree), (Ids{"0", "S", "B", "A", "D"}));
    EXPECT_EQ(pedigree["D"]->generation, 1);
}

TEST(Pedigree, DeepChainIsOrderedWithoutRecursion) {
    // A recursive walk would need one stack frame per generation, which a chain this long could
    // overflow.
    const int depth = 200000;
    Rows rows{{"I0", "0", "0"}};
    for (int i = 1; i < depth; ++i) {
        rows.push_back({"I" + std::to_string(i), "I" + std::to_string(i - 1), "0"});
    }
    Pedigree pedigree(rows);
    pedigree.sortPedigree();
    // The "0" entry adds one individual but no generation, since it shares generation 0 with I0.
    // It also takes position 0, so the last animal, I199999, is at position 200000.
    ASSERT_EQ(pedigree.sortedIndividuals.size(), static_cast<std::size_t>(depth) + 1);
    EXPECT_EQ(pedigree.generations.size(), static_cast<std::size_t>(depth));
    EXPECT_EQ(pedigree[depth]->id, "I" + std::to_string(depth - 1));
    EXPECT_EQ(pedigree[depth]->generation, depth - 1);
}

TEST_F(PedigreeFile, LineRules) {
    // Each content must give the same three animals. Fields after the third are ignored, blank
    // lines use up no record index, and a carriage return kept on "B" would show as an extra
    // placeholder.
    struct Case {
        const char* name;
        const char* content;
    } cases[] = {
        {"single blanks", "A 0 0\nB 0 0\nC A B\n"},
        {"runs of blanks", "A  0   0\nB 0 0\nC    A B\n"},
        {"trailing blanks and extra fields", "A 0 0  \nB 0 0 x y\nC A B \n"},
        {"CR LF", "A 0 0\r\nB 0 0\r\nC A B\r\n"},
        {"no final line feed", "A 0 0\nB 0 0\nC A B"},
        {"blank lines", "\nA 0 0\n   \n\r\nB 0 0\n\nC A B\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pedigree pedigree(scratch.write("ped.txt", c.content));
        EXPECT_EQ(pedigree.getLength(), 4);
        EXPECT_EQ(ids(pedigree.founders), (Ids{"0", "A", "B"}));
        EXPECT_EQ(pedigree["C"]->sire, pedigree["A"]);
        EXPECT_EQ(pedigree["C"]->dam, pedigree["B"]);
        EXPECT_EQ(pedigree["C"]->recordIndex, 3);
    }
}

TEST_F(PedigreeFile, EmptyFileHoldsOnlyTheNoParentEntry) {
    Pedigree pedigree(scratch.write("empty.txt", ""));
    EXPECT_EQ(pedigree.getLength(), 1);
    ASSERT_NE(pedigree.begin(), pedigree.end());
    EXPECT_EQ((*pedigree.begin())->id, NOPARENT);
    EXPECT_EQ(pedigree.end() - pedigree.begin(), 1);
}

TEST_F(PedigreeFile, MalformedLinesNameFileAndLine) {
    struct Case {
        const char* content;
        long line;
        const char* problem;
    } cases[] = {
        {"A 0 0\nB 0\n", 2, "three fields"},
        {"A 0 0\n\nB\n", 3, "three fields"},
        {"A 0 0\nB 0 0\nA 0 0\n", 3, "already listed on line 1"},
        {"0 0 0\n", 1, "unknown parent"},
        {"A 0 0\nC A A\n", 2, "both sire and dam"},
        {"A\t0\t0\n", 1, "tabs"},
        {"A 0 0\n B 0 0\n", 2, "empty identifier"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        std::string path = scratch.write("bad.txt", c.content);
        auto error = caughtAs<FileFormatException>([&] { Pedigree pedigree(path); });
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->path, path);
        EXPECT_EQ(error->line, c.line);
        std::string message = error->what();
        EXPECT_NE(message.find(path + ", line " + std::to_string(c.line)), std::string::npos) << message;
        EXPECT_NE(message.find(c.problem), std::string::npos) << message;
    }
}

TEST(Pedigree, MalformedRowsNameTheRow) {
    // Rows are numbered from 1 and go through the same kinds of check, with "<rows>" standing in
    // for the path.
    struct Case {
        Rows rows;
        long row;
    } cases[] = {
        {{{"A", "0", "0"}, {"B", "0"}}, 2},
        {{{"A", "0", "0"}, {"B", "", "0"}}, 2},
        {{{"A", "0", "0"}, {"A", "0", "0"}}, 2},
        {{{"0", "0", "0"}}, 1},
        {{{"A", "0", "0"}, {"B", "0", "0"}, {"C", "B", "B"}}, 3},
    };
    for (const Case& c : cases) {
        auto error = caughtAs<FileFormatException>([&] { Pedigree pedigree(c.rows); });
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->path, "<rows>");
        EXPECT_EQ(error->line, c.row);
    }
}

TEST_F(PedigreeFile, UnopenableFileIsAnError) {
    std::string missing = scratch.path("missing.txt");
    auto error = caughtAs<FileException>([&] { Pedigree pedigree(missing); });
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->errorNumber, ENOENT);
    EXPECT_NE(std::string(error->what()).find(missing), std::string::npos);

    // An empty name gives the scratch directory itself. Linux lets a directory be opened for
    // reading and fails only on the read, with EISDIR.
    auto directory = caughtAs<FileException>([&] { Pedigree pedigree(scratch.path("")); });
    ASSERT_NE(directory, nullptr);
    EXPECT_EQ(directory->errorNumber, EISDIR);
}
