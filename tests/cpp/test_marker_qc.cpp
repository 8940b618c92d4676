// Marker and animal quality control: per-marker counts, Mendelian errors per marker
// and per animal, the Hardy-Weinberg exact test, setting loci missing.
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include <quillmarnative/checks/MarkerQc.h>

#include "ThrowsPointer.h"

using namespace quillmarpython;

namespace {

using Codes = std::vector<int>;
using Rows = std::vector<std::vector<std::string>>;

std::unique_ptr<Pedigree> pedigreeWith(const Rows& rows, const std::map<std::string, Codes>& genotypes) {
    auto pedigree = std::make_unique<Pedigree>(rows);
    for (const auto& [id, codes] : genotypes) (*pedigree)[id]->genotype = std::make_shared<Genotype>(codes, 0);
    return pedigree;
}

// One trio (S x D -> O) with an error of every kind, and P whose dam X has no
// genotype, so P forms no trio. X has an all-missing genotype: not genotyped either.
const Rows family = {{"S", "0", "0"}, {"D", "0", "0"}, {"O", "S", "D"}, {"P", "S", "X"}};
const std::map<std::string, Codes> familyCodes = {
    //        like homozygotes -> het | dam opposes | both oppose | fine | dam opposes, sire missing | fine
    {"S", {2, 0, 0, 1, 9, 2}},
    {"D", {2, 2, 0, 1, 2, 0}},
    {"O", {1, 0, 2, 1, 0, 1}},
    {"P", {0, 0, 0, 0, 0, 9}},
    {"X", {9, 9, 9, 9, 9, 9}},
};

const AnimalQcRow& rowOf(const QualityControl& qc, const std::string& id) {
    for (const AnimalQcRow& row : qc.animals) {
        if (row.id == id) return row;
    }
    throw std::out_of_range(id);
}

/// P(heterozygote count = h | n genotypes, rare allele count) from the closed form.
double heterozygoteProbability(std::int64_t h, std::int64_t n, std::int64_t rare) {
    const std::int64_t rareHom = (rare - h) / 2;
    const std::int64_t commonHom = n - h - rareHom;
    return std::exp(std::lgamma(n + 1.0) - std::lgamma(rareHom + 1.0) - std::lgamma(h + 1.0) -
                    std::lgamma(commonHom + 1.0) + h * std::log(2.0) + std::lgamma(rare + 1.0) +
                    std::lgamma(2.0 * n - rare + 1.0) - std::lgamma(2.0 * n + 1.0));
}

double referenceHardyWeinberg(std::int64_t het, std::int64_t hom1, std::int64_t hom2) {
    const std::int64_t n = het + hom1 + hom2;
    const std::int64_t rare = std::min(2 * hom1 + het, 2 * hom2 + het);
    const double observed = heterozygoteProbability(het, n, rare);
    double p = 0;
    for (std::int64_t h = rare % 2; h <= rare && h <= n; h += 2) {
        const double q = heterozygoteProbability(h, n, rare);
        if (q <= observed * (1 + 1e-7)) p += q;
    }
    return std::min(1.0, p);
}

}  // namespace

TEST(MarkerQc, CountsMarkersAndMendelianErrorsOfTrios) {
    auto pedigree = pedigreeWith(family, familyCodes);
    const QualityControl qc = qualityControl(*pedigree);
    const MarkerQcTable& m = qc.markers;
    EXPECT_EQ(m.animals, 4);
    EXPECT_EQ(m.trios, 1);
    EXPECT_EQ(m.founders, 2);
    EXPECT_EQ(m.mendelErrors, (std::vector<std::int64_t>{1, 1, 1, 0, 1, 0}));
    EXPECT_EQ(m.called, (std::vector<std::int64_t>{4, 4, 4, 4, 3, 3}));
    EXPECT_EQ(m.secondAlleles, (std::vector<std::int64_t>{5, 2, 2, 3, 2, 3}));
    EXPECT_EQ(m.founderHom0, (std::vector<std::int64_t>{0, 1, 2, 0, 0, 1}));
    EXPECT_EQ(m.founderHet, (std::vector<std::int64_t>{0, 0, 0, 2, 0, 0}));
    EXPECT_EQ(m.founderHom2, (std::vector<std::int64_t>{2, 1, 0, 0, 1, 1}));

    struct AnimalCase {
        const char* id;
        bool genotyped;
        std::int64_t called, heterozygous, mendelErrors;
    };
    // Per animal as plink counts it: the offspring every error of its trio, each parent
    // the errors that involve it.
    const AnimalCase animals[] = {
        {"S", true, 5, 1, 2}, {"D", true, 6, 1, 4}, {"O", true, 6, 3, 4}, {"P", true, 5, 0, 0}, {"X", false, 0, 0, 0},
    };
    for (const AnimalCase& a : animals) {
        SCOPED_TRACE(a.id);
        const AnimalQcRow& row = rowOf(qc, a.id);
        EXPECT_EQ(row.genotyped, a.genotyped);
        EXPECT_EQ(row.called, a.called);
        EXPECT_EQ(row.heterozygous, a.heterozygous);
        EXPECT_EQ(row.mendelErrors, a.mendelErrors);
        EXPECT_EQ(row.loci, 6);
    }
    EXPECT_EQ(qc.animals.size(), 5u);  // NOPARENT is not an animal
}

TEST(MarkerQc, NamedGenotypedAnimalsReplaceTheCalledRule) {
    // A run split into parts decides who is genotyped on the whole genome: X, all
    // missing here, then is a genotyped founder and makes P's trio (P's code 0 opposes
    // its sire's 2 at locus 1); naming only S and O leaves no trio; a named id without a
    // genotype never counts.
    struct Case {
        const char* name;
        std::unordered_set<std::string> genotyped;
        std::int64_t animals, trios, founders;
        std::vector<std::int64_t> mendelErrors;
    };
    const Case cases[] = {
        {"X too", {"S", "D", "O", "P", "X"}, 5, 2, 3, {2, 1, 1, 0, 1, 0}},
        {"S and O only", {"S", "O"}, 2, 0, 1, {0, 0, 0, 0, 0, 0}},
        {"unknown and ungenotyped names", {"S", "D", "O", "P", "nobody"}, 4, 1, 2, {1, 1, 1, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pedigree = pedigreeWith(family, familyCodes);
        const QualityControl qc = qualityControl(*pedigree, &c.genotyped);
        EXPECT_EQ(qc.markers.animals, c.animals);
        EXPECT_EQ(qc.markers.trios, c.trios);
        EXPECT_EQ(qc.markers.founders, c.founders);
        EXPECT_EQ(qc.markers.mendelErrors, c.mendelErrors);
        EXPECT_EQ(qc.markers.called.size(), 6u);
    }
}

TEST(MarkerQc, ChipPanelsGiveEachFigureItsOwnChip) {
    // Two chips: hd carries all six loci, ld loci 0, 2 and 4. S and D are on hd, O and P
    // on ld; O's call at locus 5 lies outside its chip and counts in no call rate. X is
    // not genotyped.
    std::map<std::string, Codes> codes = {
        {"S", {2, 0, 0, 1, 9, 2}}, {"D", {2, 2, 0, 1, 2, 0}}, {"O", {1, 9, 2, 9, 0, 1}},
        {"P", {0, 9, 0, 9, 0, 9}}, {"X", {9, 9, 9, 9, 9, 9}},
    };
    auto pedigree = pedigreeWith(family, codes);
    ChipPanels chips;
    chips.panels = {Bitset(std::string("010101")), Bitset(std::string("111111"))};  // bit 0 is the last character
    chips.panelOf = {{"O", 0}, {"P", 0}, {"S", 1}, {"D", 1}};
    const QualityControl qc = qualityControl(*pedigree, nullptr, &chips);
    const MarkerQcTable& m = qc.markers;
    EXPECT_EQ(m.typed, (std::vector<std::int64_t>{4, 2, 4, 2, 4, 2}));
    EXPECT_EQ(m.called, (std::vector<std::int64_t>{4, 2, 4, 2, 3, 2}));
    EXPECT_EQ(m.panelAnimals, (std::vector<std::int64_t>{2, 2, 0}));
    EXPECT_EQ(m.panelCalled[0], (std::vector<std::int64_t>{2, 0, 2, 0, 2, 0}));
    EXPECT_EQ(m.panelCalled[1], (std::vector<std::int64_t>{2, 2, 2, 2, 1, 2}));
    // O's trio is typed where both chips are: loci 0, 2, 4, each with an error.
    EXPECT_EQ(m.trios, 1);
    EXPECT_EQ(m.triosTyped, (std::vector<std::int64_t>{1, 0, 1, 0, 1, 0}));
    EXPECT_EQ(m.mendelErrors, (std::vector<std::int64_t>{1, 0, 1, 0, 1, 0}));
    EXPECT_EQ(m.secondAlleles, (std::vector<std::int64_t>{5, 2, 2, 2, 2, 2}));

    struct AnimalCase {
        const char* id;
        std::int64_t panel, loci, called, mendelErrors;
    };
    const AnimalCase animals[] = {{"O", 0, 3, 3, 3}, {"P", 0, 3, 3, 0}, {"S", 1, 6, 5, 2}, {"X", -1, 6, 0, 0}};
    for (const AnimalCase& a : animals) {
        SCOPED_TRACE(a.id);
        const AnimalQcRow& row = rowOf(qc, a.id);
        EXPECT_EQ(row.panel, a.panel);
        EXPECT_EQ(row.loci, a.loci);
        EXPECT_EQ(row.called, a.called);
        EXPECT_EQ(row.mendelErrors, a.mendelErrors);
    }

    // Without panels every animal was typed everywhere: the old figures.
    const QualityControl plain = qualityControl(*pedigree);
    EXPECT_EQ(plain.markers.typed, (std::vector<std::int64_t>(6, 4)));
    EXPECT_EQ(plain.markers.triosTyped, (std::vector<std::int64_t>(6, 1)));
    EXPECT_EQ(plain.markers.called, (std::vector<std::int64_t>{4, 2, 4, 2, 3, 3}));
    EXPECT_EQ(plain.markers.mendelErrors, m.mendelErrors);

    ChipPanels shorter;
    shorter.panels = {Bitset(5)};
    shorter.panelOf = {{"O", 0}};
    EXPECT_THROWS_PTR(qualityControl(*pedigree, nullptr, &shorter), InvalidDataException);
    ChipPanels unknown;
    unknown.panels = {Bitset(6)};
    unknown.panelOf = {{"O", 3}};
    EXPECT_THROWS_PTR(qualityControl(*pedigree, nullptr, &unknown), InvalidDataException);
}

TEST(MarkerQc, RejectsGenotypesOfDifferentLengths) {
    std::map<std::string, Codes> codes = familyCodes;
    codes["P"] = {0, 0, 0};
    auto pedigree = pedigreeWith(family, codes);
    EXPECT_THROWS_PTR(qualityControl(*pedigree), InvalidDataException);
}

TEST(HardyWeinberg, ExactTestMatchesClosedForm) {
    struct Case {
        std::int64_t het, hom1, hom2;
    };
    const Case cases[] = {{0, 0, 0}, {0, 10, 0}, {50, 25, 25}, {0, 50, 50}, {100, 0, 0}, {3, 90, 7},
                          {57, 14, 29}, {1, 0, 0}, {21, 70, 9}, {400, 300, 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.het) + "," + std::to_string(c.hom1) + "," + std::to_string(c.hom2));
        const double expected = c.het + c.hom1 + c.hom2 == 0 ? 1.0 : referenceHardyWeinberg(c.het, c.hom1, c.hom2);
        EXPECT_NEAR(hardyWeinbergExact(c.het, c.hom1, c.hom2), expected, 1e-9 + 1e-6 * expected);
        EXPECT_DOUBLE_EQ(hardyWeinbergExact(c.het, c.hom1, c.hom2), hardyWeinbergExact(c.het, c.hom2, c.hom1));
    }
    EXPECT_LT(hardyWeinbergExact(0, 50, 50), 1e-25);  // no heterozygotes at p = 0.5
    EXPECT_THROW(hardyWeinbergExact(-1, 1, 1), std::invalid_argument);
}

TEST(SetLociMissing, WholeMarkersOrNothing) {
    auto pedigree = pedigreeWith(family, familyCodes);
    setLociMissing(*pedigree, {1, 4});
    EXPECT_EQ((*pedigree)["S"]->genotype->toIntArray(), (Codes{2, 9, 0, 1, 9, 2}));
    EXPECT_EQ((*pedigree)["O"]->genotype->toIntArray(), (Codes{1, 9, 2, 1, 9, 1}));
    EXPECT_THROWS_PTR(setLociMissing(*pedigree, {0, 6}), OutOfRangeException);
    EXPECT_THROWS_PTR(setLociMissing(*pedigree, {-1}), OutOfRangeException);
    EXPECT_EQ((*pedigree)["D"]->genotype->toIntArray(), (Codes{2, 9, 0, 1, 9, 0}));
}
