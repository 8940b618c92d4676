// Phasing a parent from what its offspring received.
#include <gtest/gtest.h>

#include <quillmarnative/imputation/ProgenyPhasing.h>

using namespace quillmarpython;

namespace {

Haplotype hap(const std::vector<int>& codes) { return Haplotype(codes, 0, 0); }

std::vector<int> phaseOf(const Haplotype& h) { return h.toIntArray(); }

}  // namespace

TEST(ProgenyPhasing, ChainsAHeterozygousParentFromOffspringAlleles) {
    // Parent truly 0101|1010 on its two haplotypes; three offspring, the third crossing over after locus 3.
    const Genotype parent({1, 1, 1, 1, 1, 1}, 0);
    const Haplotype empty(6, 9, 0, 0);
    const std::vector<Haplotype> received = {hap({0, 1, 0, 1, 0, 1}), hap({1, 0, 1, 0, 1, 0}),
                                             hap({0, 1, 0, 0, 1, 0})};
    std::vector<OffspringEvidence> evidence;
    for (const Haplotype& h : received) evidence.push_back({&h, nullptr});
    const ProgenyPhase phase = phaseFromProgeny(&parent, empty, empty, evidence, {{0, 6}});
    EXPECT_EQ(phaseOf(phase.first), (std::vector<int>{0, 1, 0, 1, 0, 1}));
    EXPECT_EQ(phaseOf(phase.second), (std::vector<int>{1, 0, 1, 0, 1, 0}));
}
