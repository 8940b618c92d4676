// Phasing a parent from what its offspring received.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <quillmarnative/imputation/ProgenyPhasing.h>

#include "Gametes.h"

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

namespace {

constexpr int SITES = 200;

std::vector<int> randomAlleles(unsigned seed, int percentOnes = 50) {
    std::vector<int> alleles(SITES);
    unsigned state = seed * 2654435761u + 7u;
    for (int& a : alleles) {
        state = state * 1103515245u + 12345u;
        a = static_cast<int>((state >> 16) % 100) < percentOnes;
    }
    return alleles;
}

/// An offspring as the parent sees it: the alleles it shows and the path tracked for it.
struct Child {
    Haplotype shown{static_cast<std::uint64_t>(SITES), 9, 0, 0};
    InheritancePath path;
};

/// An offspring that received `alleles` (missing where `hidden` says so) along a path
/// that starts on `start` and switches at each of `switches`; the loci right around a
/// switch are left unassigned, as the tracking leaves them.
Child childOf(const std::vector<int>& alleles, unsigned hidden, int start, const std::vector<int>& switches) {
    Child child;
    const std::vector<int> mask = randomAlleles(hidden, 40);
    for (int l = 0; l < SITES; ++l) {
        if (!mask[l]) {
            child.shown.phase[l] = alleles[l] == 1;
            child.shown.missing[l] = false;
        }
    }
    child.path.fromFirst = Bitset(SITES);
    child.path.fromSecond = Bitset(SITES);
    int state = start;
    std::size_t next = 0;
    for (int l = 0; l < SITES; ++l) {
        if (next < switches.size() && l == switches[next]) state = 1 - state, ++next;
        const bool nearSwitch = std::any_of(switches.begin(), switches.end(), [l](int s) { return l >= s - 2 && l < s + 2; });
        if (!nearSwitch) (state == 0 ? child.path.fromFirst : child.path.fromSecond)[l] = true;
    }
    for (int s : switches) child.path.crossovers.emplace_back(s - 3, s + 2);
    child.path.informative = SITES / 2;
    return child;
}

}  // namespace

// Forty offspring of one sire: two have another sire (their paths claim one of this
// sire's haplotypes all along), one carries its other parent's alleles on a stretch its
// path puts on this sire's second haplotype, and two genuine ones have a wrong call. The
// sire comes out exactly, whether its own calls are known or not; the three are left out
// of their contradicting segments and only the wrong calls are blamed.
TEST(ProgenyPhasing, OneWrongOffspringAmongManyChangesNothing) {
    const std::vector<int> sire[2] = {randomAlleles(1), randomAlleles(2)};
    const std::vector<std::pair<int, int>> wrongCalls = {{4, 50}, {11, 120}};  // (offspring, locus)
    std::vector<Child> children;
    for (int k = 0; k < 37; ++k) {
        const std::vector<int> switches = k % 3 == 0 ? std::vector<int>{} : std::vector<int>{20 + (k * 37) % 160};
        std::vector<int> received = gameteOf(sire, k % 2, switches);
        children.push_back(childOf(received, 100 + k, k % 2, switches));
        for (const auto& [wrong, l] : wrongCalls) {
            if (wrong != k) continue;
            children.back().shown.phase[l] = received[l] == 0;
            children.back().shown.missing[l] = false;
        }
    }
    for (unsigned other : {7u, 8u}) children.push_back(childOf(randomAlleles(other), 200 + other, 0, {}));
    std::vector<int> misphased = gameteOf(sire, 0, {});
    const std::vector<int> mate = randomAlleles(9);
    std::copy(mate.begin() + 80, mate.begin() + 130, misphased.begin() + 80);
    children.push_back(childOf(misphased, 300, 0, {80, 130}));

    std::vector<int> codes(SITES);
    for (int l = 0; l < SITES; ++l) codes[l] = sire[0][l] + sire[1][l];
    const Genotype calls(codes, 0);
    // The engine's first round: a genotyped sire's homozygous calls are known, an
    // ungenotyped sire's nothing.
    std::vector<int> homozygous(SITES, 9);
    for (int l = 0; l < SITES; ++l) homozygous[l] = codes[l] == 1 ? 9 : sire[0][l];
    std::vector<OffspringEvidence> evidence;
    for (const Child& child : children) evidence.push_back({&child.shown, &child.path});
    for (const bool genotyped : {true, false}) {
        const Haplotype current = genotyped ? hap(homozygous) : Haplotype(SITES, 9, 0, 0);
        const ProgenyPhase phase = phaseFromProgeny(genotyped ? &calls : nullptr, current, current, evidence, {{0, SITES}});
        EXPECT_EQ(phaseOf(phase.first), sire[0]) << "genotyped " << genotyped;
        EXPECT_EQ(phaseOf(phase.second), sire[1]) << "genotyped " << genotyped;
        EXPECT_EQ(phase.leftOut, 3) << "genotyped " << genotyped;
        std::set<std::pair<int, int>> blamed;
        for (const Blame& blame : phase.blames) blamed.insert({blame.offspring, blame.locus});
        EXPECT_EQ(blamed, (std::set<std::pair<int, int>>(wrongCalls.begin(), wrongCalls.end())))
            << "genotyped " << genotyped;
    }
}
