// The population fill-in of haplotypes on small hand-made libraries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <quillmarnative/imputation/PopulationFill.h>

#include "AlleleText.h"

using namespace quillmarpython;

namespace {

const std::string LIBRARY_FIRST = "0011010100110101";
const std::string LIBRARY_SECOND = "1100101011001010";

struct HaplotypeCase {
    const char* name;
    std::string query[2];     // the two haplotypes of one animal
    std::string expected[2];
};

class PopulationHaplotypes : public ::testing::TestWithParam<HaplotypeCase> {};

TEST_P(PopulationHaplotypes, FillsOnlyFromAllelesThatTellTheHaplotype) {
    const HaplotypeCase& c = GetParam();
    Haplotype animal[2] = {haplotypeOf(c.query[0], 1), haplotypeOf(c.query[1], 1)};
    Haplotype first = haplotypeOf(LIBRARY_FIRST, 1), second = haplotypeOf(LIBRARY_SECOND, 1);
    PopulationOptions options;
    options.windowWords = {1};
    options.minOverlap = 4;
    fillHaplotypesFromPopulation({&animal[0], &animal[1], &first, &second}, {0, 0, 1, 1}, options);
    EXPECT_EQ(allelesOf(animal[0]), c.expected[0]);
    EXPECT_EQ(allelesOf(animal[1]), c.expected[1]);
    EXPECT_EQ(allelesOf(first), LIBRARY_FIRST);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PopulationHaplotypes,
    ::testing::Values(
        // Each haplotype agrees with its own library haplotype at loci its partner does not share.
        HaplotypeCase{"PhasedAllelesPickTheirMatch",
                      {"00110101001101..", "11001010........"},
                      {"0011010100110101", "1100101011001010"}},
        // Known only where the animal is homozygous, both haplotypes match the first library
        // haplotype alike: copying it into both would make every heterozygous locus homozygous.
        HaplotypeCase{"HomozygousLociTellNoHaplotype",
                      {"0011....0011....", "0011....0011...."},
                      {"0011....0011....", "0011....0011...."}}),
    [](const ::testing::TestParamInfo<HaplotypeCase>& info) { return std::string(info.param.name); });

}  // namespace
