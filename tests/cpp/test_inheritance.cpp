// Tracking which parental haplotype an offspring received, with crossovers, wrong
// calls and chromosome boundaries.
#include <gtest/gtest.h>

#include <string>

#include <quillmarnative/imputation/Inheritance.h>

#include "AlleleText.h"
#include "ThrowsPointer.h"

using namespace quillmarpython;

namespace {

// '0' assigned to the parent's haplotype 0, '1' to haplotype 1, '.' unassigned.
std::string states(const InheritancePath& path) {
    std::string text;
    for (std::size_t l = 0; l < path.fromFirst.size(); ++l) {
        text += path.fromFirst[l] ? (path.fromSecond[l] ? '!' : '0') : (path.fromSecond[l] ? '1' : '.');
    }
    return text;
}

struct PathCase {
    const char* name;
    const char* first;        // parent haplotype 0
    const char* second;       // parent haplotype 1
    const char* transmitted;  // what the offspring received ('.' unknown)
    std::vector<LocusRange> chromosomes;
    const char* expected;     // assigned states
    int recombinations;
    int mismatches;
};

class PathCases : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathCases, AssignsStates) {
    const PathCase& c = GetParam();
    const InheritancePath path = trackInheritance(haplotypeOf(c.transmitted), haplotypeOf(c.first), haplotypeOf(c.second), c.chromosomes, {});
    EXPECT_EQ(states(path), c.expected);
    EXPECT_EQ(path.recombinations, c.recombinations);
    EXPECT_EQ(path.mismatches, c.mismatches);
}

// The parent is heterozygous at every locus, so every known allele is informative.
INSTANTIATE_TEST_SUITE_P(
    Inheritance, PathCases,
    ::testing::Values(
        PathCase{"no_crossover", "0000000000000000", "1111111111111111", "0000000000000000", {{0, 16}},
                 "0000000000000000", 0, 0},
        // The crossover between loci 7 and 8 leaves neither of them sure.
        PathCase{"crossover_in_the_middle", "0000000000000000", "1111111111111111", "0000000011111111", {{0, 16}},
                 "0000000..1111111", 1, 0},
        // A single wrong allele costs less than two crossovers; only the wrong locus stays open.
        PathCase{"wrong_call_is_no_crossover", "0000000000000000", "1111111111111111", "0000000100000000",
                 {{0, 16}}, "0000000.00000000", 0, 1},
        // Unknown alleles are bridged when both ends agree, and chromosome ends stay open.
        PathCase{"gaps_and_ends", "0000000000000000", "1111111111111111", "..0..0..0..0..0.", {{0, 16}},
                 "..0000000000000.", 0, 0},
        // The second chromosome starts afresh on the other haplotype: no crossover counted.
        PathCase{"restart_at_chromosome", "0000000000000000", "1111111111111111", "0000000011111111",
                 {{0, 8}, {8, 16}}, "0000000011111111", 0, 0},
        // Homozygous parental loci are not informative and are never assigned alone.
        PathCase{"homozygous_parent", "0000000000000000", "0000000011111111", "0000000000000000", {{0, 16}},
                 "........00000000", 0, 0}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

TEST(Inheritance, CopiesTheReceivedHaplotypeButNeverAgainstAKnownAllele) {
    const Haplotype first = haplotypeOf("0101010101");
    const Haplotype second = haplotypeOf("1010101011");
    const Haplotype received = haplotypeOf("0101.1.1.1");
    const InheritancePath path = trackInheritance(received, first, second, {{0, 10}}, {});
    // Locus 8 lies after the last informative locus and stays open; locus 9 is
    // homozygous in the parent and copied without a path.
    EXPECT_EQ(inheritedAlleles(path, received, first, second).toString(), "0 1 0 1 0 1 0 1 9 1");
    Haplotype contradicting = received;
    contradicting.setPhase(4, 1);  // the offspring's own call says 1 where the path copies 0
    const InheritancePath other = trackInheritance(contradicting, first, second, {{0, 10}}, {});
    EXPECT_EQ(inheritedAlleles(other, contradicting, first, second).getPhase(4), 9);
}

TEST(Inheritance, RejectsVectorsOfDifferentLengths) {
    EXPECT_THROWS_PTR(trackInheritance(haplotypeOf("01"), haplotypeOf("010"), haplotypeOf("101"), {{0, 3}}, {}),
                         DifferentLengthException);
}

}  // namespace
