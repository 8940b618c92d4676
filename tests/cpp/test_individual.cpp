/*
 * Checks how an Individual is constructed, compared, printed and linked to its parents and
 * offspring. Constructor tests vary the trailing length argument, which decides whether absent
 * genotypes and haplotypes stay absent or become all-missing objects. Link tests pass raw pointers
 * to individuals on the test's own stack: a parent's offspring list and the child's sire and dam
 * pointers refer to each other without owning anything. Parent ids are set at construction, but
 * the pointers stay null until addOffspring runs on the parent. Which side gets linked or unlinked
 * follows from comparing the parent's id with the child's sireId and damId.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <quillmarnative/pedigree/Individual.h>

#include "ThrowsPointer.h"

using namespace quillmarpython;

namespace {

using Haplotypes = std::vector<std::shared_ptr<Haplotype>>;

Individual makeIndividual(std::string id, std::string sireId, std::string damId) {
    // Worked out before the ids are moved into the constructor call. One known parent is enough to
    // make the individual a non-founder.
    bool founder = sireId == NOPARENT && damId == NOPARENT;
    return Individual(std::move(id), std::move(sireId), std::move(damId), founder, 1, UNKNOWN, nullptr, {}, 0);
}

// Code 9 marks a missing value in genotypes and haplotypes alike, so one helper serves both.
std::vector<int> allMissing(std::size_t length) { return std::vector<int>(length, 9); }

}  // namespace

TEST(IndividualConstruction, StoresArgumentsAndStartsUnlinked) {
    auto genotype = std::make_shared<Genotype>(std::vector<int>{0, 1, 2}, 0);
    Individual individual("A", "S", "D", false, 4, FEMALE, genotype, {}, 0);
    EXPECT_EQ(individual.id, "A");
    EXPECT_EQ(individual.sireId, "S");
    EXPECT_EQ(individual.damId, "D");
    EXPECT_FALSE(individual.founder);
    EXPECT_EQ(individual.recordIndex, 4);
    EXPECT_EQ(individual.sex, FEMALE);
    // Compares addresses, so the individual must share the genotype it was given rather than copy
    // it.
    EXPECT_EQ(individual.genotype, genotype);
    // An empty vector stays empty because the length is 0.
    EXPECT_TRUE(individual.haplotypes.empty());
    EXPECT_EQ(individual.sire, nullptr);
    EXPECT_EQ(individual.dam, nullptr);
    EXPECT_TRUE(individual.offsprings.empty());
    EXPECT_EQ(individual.generation, 0);
    EXPECT_EQ(individual.inconsistencyCount, 0);
}

TEST(IndividualConstruction, LengthZeroLeavesGenotypeAndHaplotypesAsGiven) {
    // Haplotypes(2) holds two null pointers, which must survive as they are, without being filled
    // or dropped.
    Individual individual("A", "0", "0", true, 1, UNKNOWN, nullptr, Haplotypes(2), 0);
    EXPECT_EQ(individual.genotype, nullptr);
    ASSERT_EQ(individual.haplotypes.size(), 2u);
    EXPECT_EQ(individual.haplotypes[0], nullptr);
}

// With a length, empty haplotype slots 0 and 1 become separate all-missing haplotypes,
// growing a vector shorter than two; further slots stay as given.
TEST(IndividualConstruction, LengthFillsEmptyHaplotypeSlots) {
    struct Case {
        // Number of null slots passed in. With 3, the last lies beyond the sire and dam pair and
        // must still be null afterwards.
        std::size_t givenSlots;
        std::size_t expectedSlots;
    } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.givenSlots);
        Individual individual("A", "0", "0", true, 1, UNKNOWN, nullptr, Haplotypes(c.givenSlots), 3);
        ASSERT_EQ(individual.haplotypes.size(), c.expectedSlots);
        // These stop the test on a null slot, since the loop below dereferences both.
        ASSERT_NE(individual.haplotypes[0], nullptr);
        ASSERT_NE(individual.haplotypes[1], nullptr);
        // Two slots sharing one object would pass the content checks, yet an allele written for
        // one parent would then also appear for the other.
        EXPECT_NE(individual.haplotypes[0], individual.haplotypes[1]);
        for (int slot = 0; slot < 2; ++slot) {
            EXPECT_EQ(individual.haplotypes[slot]->toIntArray(), allMissing(3));
            EXPECT_EQ(individual.haplotypes[slot]->startPosition, 0u);
            EXPECT_EQ(individual.haplotypes[slot]->weight, 0);
        }
        if (c.givenSlots > 2) {
            EXPECT_EQ(individual.haplotypes[2], nullptr);
        }
        ASSERT_NE(individual.genotype, nullptr);
        EXPECT_EQ(individual.genotype->toIntArray(), allMissing(3));
    }
}

TEST(IndividualConstruction, LengthKeepsGivenHaplotypesAndGenotype) {
    auto first = std::make_shared<Haplotype>(std::vector<int>{0, 1}, 0, 0);
    // One filled slot is neither padded to two nor stretched: the haplotype keeps its two loci
    // although the length is 3. The genotype is absent, so it is created with the full three loci.
    Individual withHaplotype("A", "0", "0", true, 1, UNKNOWN, nullptr, Haplotypes{first}, 3);
    ASSERT_EQ(withHaplotype.haplotypes.size(), 1u);
    EXPECT_EQ(withHaplotype.haplotypes[0], first);
    ASSERT_NE(withHaplotype.genotype, nullptr);
    EXPECT_EQ(withHaplotype.genotype->toIntArray(), allMissing(3));

    auto genotype = std::make_shared<Genotype>(std::vector<int>{2, 2}, 0);
    // The reverse case: a given genotype of two loci is kept despite length 3, and the two
    // haplotype slots are still created. Each part is handled independently of the other.
    Individual withGenotype("B", "0", "0", true, 1, UNKNOWN, genotype, {}, 3);
    EXPECT_EQ(withGenotype.genotype, genotype);
    EXPECT_EQ(withGenotype.haplotypes.size(), 2u);
}

TEST(DummyIndividual, IsTheUnknownParentFounder) {
    DummyIndividual dummy;
    // The marker is the text "0", the same value other tests write directly as a parent id.
    EXPECT_EQ(NOPARENT, "0");
    EXPECT_EQ(dummy.id, NOPARENT);
    EXPECT_EQ(dummy.sireId, NOPARENT);
    EXPECT_EQ(dummy.damId, NOPARENT);
    EXPECT_TRUE(dummy.founder);
    EXPECT_EQ(dummy.recordIndex, 0);
    EXPECT_EQ(dummy.sex, UNKNOWN);
    EXPECT_EQ(dummy.genotype, nullptr);
    EXPECT_TRUE(dummy.haplotypes.empty());

    std::shared_ptr<Individual> shared(new DummyIndividual());  // the deleter knows the real type
    EXPECT_EQ(shared->id, NOPARENT);
}

TEST(Individual, EqualityComparesIdAndRecordIndex) {
    Individual a("A", "0", "0", true, 1, UNKNOWN, nullptr, {}, 0);
    // Differs from the first in parents, founder flag and sex but still compares equal, as id and
    // record index decide alone.
    Individual sameButParents("A", "S", "D", false, 1, MALE, nullptr, {}, 0);
    Individual otherIndex("A", "0", "0", true, 2, UNKNOWN, nullptr, {}, 0);
    Individual otherId("B", "0", "0", true, 1, UNKNOWN, nullptr, {}, 0);
    EXPECT_TRUE(a == sameButParents);
    EXPECT_FALSE(a == otherIndex);
    EXPECT_FALSE(a == otherId);
}

TEST(Individual, TextFormHasTwoBlanksBeforeTheDam) {
    EXPECT_EQ(makeIndividual("7", "0", "0").toString(), "7 0  0\n");
    EXPECT_EQ(makeIndividual("K", "S1", "D1").toString(), "K S1  D1\n");
}

TEST(Individual, ParentByIndex) {
    Individual sire = makeIndividual("S", "0", "0");
    Individual dam = makeIndividual("D", "0", "0");
    Individual child = makeIndividual("C", "S", "D");
    // Lookup by index follows the linked pointers, so both links have to be made before the loop.
    sire.addOffspring(&child);
    dam.addOffspring(&child);
    struct Case {
        int index;
        // Index 0 is the sire and 1 the dam; other values, negative ones included, give null
        // instead of throwing.
        Individual* expected;
    } cases[] = {{0, &sire}, {1, &dam}, {2, nullptr}, {-1, nullptr}};
    for (const Case& c : cases) {
        EXPECT_EQ(child.getParentBasedOnIndex(c.index), c.expected) << c.index;
    }
    // The sire was never linked to parents of its own, so valid indexes give null too.
    EXPECT_EQ(sire.getParentBasedOnIndex(0), nullptr);
    EXPECT_EQ(sire.getParentBasedOnIndex(1), nullptr);
}

TEST(IndividualLinks, AddOffspringLinksAsSireOrDamAndSetsSex) {
    Individual sire = makeIndividual("S", "0", "0");
    Individual dam = makeIndividual("D", "0", "0");
    Individual child = makeIndividual("C", "S", "D");
    sire.addOffspring(&child);
    dam.addOffspring(&child);
    EXPECT_EQ(child.sire, &sire);
    EXPECT_EQ(child.dam, &dam);
    // Sex is a side effect of linking: both parents began as UNKNOWN, and the side on which the id
    // matched decides the value.
    EXPECT_EQ(sire.sex, MALE);
    EXPECT_EQ(dam.sex, FEMALE);
    EXPECT_EQ(sire.offsprings, std::vector<Individual*>{&child});
    EXPECT_EQ(dam.offsprings, std::vector<Individual*>{&child});
}

TEST(IndividualLinks, AddOffspringTestsTheSireFirst) {
    Individual both = makeIndividual("P", "0", "0");
    // The same id stands on both sides, so the order of the id tests decides the result.
    Individual child = makeIndividual("C", "P", "P");
    both.addOffspring(&child);
    // A second call takes the sire branch again instead of moving on to the dam, and it appends
    // the child once more: the list is not checked for duplicates.
    both.addOffspring(&child);
    EXPECT_EQ(child.sire, &both);
    EXPECT_EQ(child.dam, nullptr);
    EXPECT_EQ(both.sex, MALE);
    EXPECT_EQ(both.offsprings.size(), 2u);
}

TEST(IndividualLinks, AddUnrelatedOffspringThrowsAfterAppending) {
    Individual parent = makeIndividual("P", "0", "0");
    Individual stranger = makeIndividual("C", "X", "Y");
    EXPECT_THROWS_PTR(parent.addOffspring(&stranger), UnrelatedOffspringException);
    // The child is appended before its ids are compared, so after the exception it is still
    // listed, while its links and the parent's sex are unchanged. Code that catches the exception
    // has to expect that entry.
    EXPECT_EQ(parent.offsprings, std::vector<Individual*>{&stranger});
    EXPECT_EQ(stranger.sire, nullptr);
    EXPECT_EQ(stranger.dam, nullptr);
    EXPECT_EQ(parent.sex, UNKNOWN);
}

TEST(IndividualLinks, RemoveOffspringRemovesEveryOccurrenceAndUnlinks) {
    Individual sire = makeIndividual("S", "0", "0");
    Individual other = makeIndividual("O", "S", "0");
    Individual child = makeIndividual("C", "S", "0");
    sire.addOffspring(&other);
    sire.addOffspring(&child);
    // Listed twice on purpose: one removal has to clear both entries and leave the other offspring
    // in place.
    sire.addOffspring(&child);
    sire.removeOffspring(&child);
    EXPECT_EQ(sire.offsprings, std::vector<Individual*>{&other});
    EXPECT_EQ(child.sire, nullptr);
    // Unlinking clears the pointer but keeps the id, so the child still names its sire and would
    // match it again in addOffspring.
    EXPECT_EQ(child.sireId, "S");
    EXPECT_EQ(sire.sex, MALE);
}

TEST(IndividualLinks, RemoveFromDamSetsFemaleEvenWhenNotListed) {
    Individual dam = makeIndividual("D", "0", "0");
    Individual child = makeIndividual("C", "0", "D");
    Individual placeholder = makeIndividual("X", "0", "0");
    // Points at an individual other than the dam, to show that the match is made on damId: the
    // pointer is cleared whatever it referred to.
    child.dam = &placeholder;
    dam.removeOffspring(&child);
    EXPECT_EQ(child.dam, nullptr);
    // The sex is set by the id match alone, though this dam never had the child in its list.
    EXPECT_EQ(dam.sex, FEMALE);
    EXPECT_TRUE(dam.offsprings.empty());
}

TEST(IndividualLinks, RemoveUnrelatedOffspringThrowsAfterRemoving) {
    Individual parent = makeIndividual("P", "0", "0");
    Individual stranger = makeIndividual("C", "X", "Y");
    // Pushed directly into the list, because addOffspring would throw for an unrelated child.
    parent.offsprings.push_back(&stranger);
    EXPECT_THROWS_PTR(parent.removeOffspring(&stranger), UnrelatedOffspringException);
    // Entries are erased before the ids are compared, so the exception does not bring the child
    // back.
    EXPECT_TRUE(parent.offsprings.empty());
}
