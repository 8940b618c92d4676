// Whole-vector operations against a plain per-locus model written from the code
// tables, on random operands: random lengths across 64-locus block boundaries,
// random start positions, and every written code, out-of-set values included.
// Haplotype results are compared as raw bit pairs, so a locus stored as (1, 1)
// (written with a value other than 0, 1 and 9) is told apart from a 9.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <quillmarnative/Exceptions.h>
#include <quillmarnative/genotypes/Genotype.h>
#include <quillmarnative/genotypes/Haplotype.h>
#include <quillmarnative/imputation/HaplotypeLibrary.h>
#include <quillmarnative/imputation/Imputation.h>
#include <quillmarnative/pedigree/Individual.h>
#include <quillmarnative/genotypes/IntersectCompare.h>
#include <quillmarnative/checks/MendellianInconsistencies.h>

#include "ThrowsPointer.h"

using namespace quillmarpython;

namespace {

using Codes = std::vector<int>;

// --- the model ----------------------------------------------------------------------

// A haplotype locus as stored: (phase, missing).
struct Locus {
    bool phase;
    bool missing;

    // Both bits take part, so (1, 1) and (0, 1) differ here although read() gives 9 for each.
    // Comparing read-back codes instead would hide which missing pattern was stored.
    bool operator==(const Locus& other) const { return phase == other.phase && missing == other.missing; }
    bool known() const { return !missing; }
    // Missing wins over phase, so the phase bit of a (1, 1) locus never reaches a caller of
    // read().
    int read() const { return missing ? 9 : int(phase); }
};

const Locus allele0{false, false};
const Locus allele1{true, false};
const Locus missingNine{false, true};

// The haplotype code table: 0 -> (0, 0), 1 -> (1, 0), 9 -> (0, 1), anything else -> (1, 1).
Locus stored(int written) {
    switch (written) {
        case 0: return allele0;
        case 1: return allele1;
        case 9: return missingNine;
        default: return {true, true};
    }
}

std::vector<Locus> stored(const Codes& written) {
    std::vector<Locus> loci;
    for (int value : written) loci.push_back(stored(value));
    return loci;
}

// The genotype code table: 0, 1 and 2 read back as written, anything else as 9.
int genotypeRead(int written) { return written == 0 || written == 1 || written == 2 ? written : 9; }

Codes genotypeRead(const Codes& written) {
    Codes codes;
    for (int value : written) codes.push_back(genotypeRead(value));
    return codes;
}

// Reads the two bitsets directly instead of going through the integer codes, which would fold (1,
// 1) and (0, 1) into one 9. The loop is bounded by the phase size alone, so `missing` must be at
// least as long.
std::vector<Locus> rawLoci(const Haplotype& h) {
    std::vector<Locus> loci;
    for (std::size_t i = 0; i < h.phase.size(); ++i) loci.push_back({bool(h.phase[i]), bool(h.missing[i])});
    return loci;
}

// Two alleles make up this genotype code; 9 when either is missing.
int implied(Locus a, Locus b) { return a.missing || b.missing ? 9 : int(a.phase) + int(b.phase); }

// A missing haplotype locus where the genotype is homozygous takes its allele.
Locus filledFromGenotype(Locus h, int code) {
    // A known allele is returned even when it contradicts a homozygous code; only missing loci are
    // filled here. homozygousFill below differs in that it overwrites known alleles too.
    if (h.known()) return h;
    if (code == 0) return allele0;
    if (code == 2) return allele1;
    // Reached for codes 1 and 9. A locus that came in as (1, 1) therefore leaves as (0, 1):
    // nothing is filled, yet the stored bits change.
    return missingNine;  // stays missing, stored as the 9 pattern
}

// The allele that with h's makes up `code`; missing where h or the genotype is
// missing or h contradicts a homozygous code. A missing h keeps its own bits.
Locus complementOf(int code, Locus h) {
    // This test has to precede the code checks: a (1, 1) locus comes back as (1, 1) even when the
    // code is 9, where the next line would have turned it into (0, 1).
    if (h.missing) return h;
    if (code == 9 || (code == 0 && h.phase) || (code == 2 && !h.phase)) return missingNine;
    if (code == 1) return h.phase ? allele0 : allele1;
    // Only code 0 with allele 0 and code 2 with allele 1 get this far, and there the other allele
    // equals h's. For example code 2 and h = 1 need a second 1.
    return h;
}

// --- random operands --------------------------------------------------------------

class RandomOperands {
public:
    // A fixed seed makes a failing trial repeat within one build. Every draw advances the shared
    // engine, so adding, removing or reordering draws in a test changes all operands that come
    // after them.
    explicit RandomOperands(unsigned seed) : random_(seed) {}

    // Both ends are included, and `low` must not exceed `high`, which uniform_int_distribution
    // requires. Callers with a computed range have to keep that order themselves.
    int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    bool chance(int percent) { return between(0, 99) < percent; }

    // Mostly around the block boundaries, otherwise anywhere up to five blocks.
    int length() {
        static const int boundaries[] = {0, 1, 63, 64, 65, 127, 128, 129, 191, 192, 193};
        // The upper index is 11 - 1 = 10, because between() includes its high end. Three draws in
        // ten come from this table; the rest are spread over 0 to 320, that is 5 * 64, and may hit
        // a boundary too.
        if (chance(30)) return boundaries[between(0, std::size(boundaries) - 1)];
        return between(0, 320);
    }

    // Codes as files and callers write them; the mix leans towards one kind at times
    // so that long runs of missing or known loci occur too.
    Codes haplotypeCodes(int length) {
        // Repeating 0, 1 and 9 gives them six of the ten slots. The remaining four values, 2 among
        // them, are outside the haplotype table and are stored as (1, 1).
        static const int written[] = {0, 1, 9, 0, 1, 9, 2, 5, -1, 10};
        return codes(length, written, std::size(written));
    }
    Codes genotypeCodes(int length) {
        // Here 2 is a proper code. Four of the twelve slots (3, 5, -1 and 10) are outside the set
        // and read back as 9, so a uniform vector reads as missing at about half its loci: 2 + 4
        // slots of 12.
        static const int written[] = {0, 1, 2, 9, 0, 1, 2, 9, 3, 5, -1, 10};
        return codes(length, written, std::size(written));
    }

private:
    Codes codes(int length, const int* written, int kinds) {
        // Drawn once per vector, so a whole operand leans one way. Under either lean about 30
        // percent of the loci still come from the full table, which keeps out-of-set values in the
        // mix.
        const int bias = between(0, 2);  // 0: uniform, 1: mostly missing, 2: mostly known
        Codes result(static_cast<std::size_t>(length));
        for (int& code : result) {
            if (bias == 1 && chance(70)) {
                code = 9;
            } else if (bias == 2 && chance(70)) {
                // Only 0 and 1 are drawn here, for genotypes as well; in a vector leaning this way
                // a genotype code of 2 comes from the table branch alone.
                code = between(0, 1);
            } else {
                code = written[between(0, kinds - 1)];
            }
        }
        return result;
    }

    std::mt19937 random_;
};

std::string describe(const Codes& codes) {
    std::string text;
    for (int code : codes) text += std::to_string(code) + " ";
    return text;
}

}  // namespace

// --- sub-ranges ------------------------------------------------------------------

// Every (start, end) in and around the vector: inside it the result holds exactly the
// source's bit pairs from `start`; outside it OutOfRangeException, nothing allocated.
TEST(DifferentialSubRanges, HaplotypeLocalAndGlobalExtraction) {
    RandomOperands random(101);
    for (int trial = 0; trial < 300; ++trial) {
        const int length = random.length();
        // The near-top start leaves room for the largest `end` drawn below: with start INT_MAX -
        // length - 3 and end length + 3 the global end is exactly INT_MAX. Widening the +3 margin
        // of the ranges without changing this line would overflow.
        const int startPosition =
            random.chance(10) ? INT_MAX - length - 3 - random.between(0, 3) : random.between(0, 5000);
        const Codes written = random.haplotypeCodes(length);
        // The source gets a random weight from -5 to 5 so that the check for weight 0 on the
        // extracted part means something.
        const Haplotype source(written, startPosition, random.between(-5, 5));
        const std::vector<Locus> model = stored(written);
        const int start = random.between(-3, length + 3);
        // Clamping keeps the bounds of the draw in order when `start` lies outside the vector.
        // Such ranges stay invalid: with length 64 and start 66 the clamp gives 64, so end is 64
        // and start exceeds it.
        const int end = random.chance(20) ? random.between(-3, length + 3)
                                          : random.between(std::clamp(start, 0, length), length);
        SCOPED_TRACE(testing::Message() << "length " << length << " at " << startPosition << ", range " << start
                                        << ".." << end << ", codes " << describe(written));

        // An empty range is valid anywhere from 0 to length. start = end = length must give a
        // haplotype of no loci, not an exception.
        const bool valid = 0 <= start && start <= end && end <= length;
        const int globalStart = startPosition + start;  // both stay inside int by construction
        const int globalEnd = startPosition + end;
        if (!valid) {
            // The call returns an owning raw pointer. The delete frees the part if the call
            // returns after all, so a failed expectation does not leak as well.
            EXPECT_THROWS_PTR(delete source.getSubsetHaplotype(start, end), OutOfRangeException);
            EXPECT_THROWS_PTR(delete source.getSubsetHaplotypeGlobal(globalStart, globalEnd), OutOfRangeException);
            continue;
        }
        const std::vector<Locus> expected(model.begin() + start, model.begin() + end);
        // Both entry points must give the same result for the same loci. The loop takes references
        // because elements of an initializer list are const and a unique_ptr cannot be copied.
        for (const auto& sub : {std::unique_ptr<Haplotype>(source.getSubsetHaplotype(start, end)),
                                std::unique_ptr<Haplotype>(source.getSubsetHaplotypeGlobal(globalStart, globalEnd))}) {
            EXPECT_EQ(rawLoci(*sub), expected);
            // In a valid range globalStart is not negative, as neither startPosition nor start is,
            // so the cast keeps its value.
            EXPECT_EQ(sub->startPosition, static_cast<std::uint32_t>(globalStart));
            EXPECT_EQ(sub->weight, 0);
        }
        // Extraction must leave the source's own bits as they were, out-of-set patterns included.
        EXPECT_EQ(rawLoci(source), model);
    }
}

TEST(DifferentialSubRanges, GenotypeExtractionAndRangeTests) {
    RandomOperands random(102);
    for (int trial = 0; trial < 300; ++trial) {
        const int length = random.length();
        // Genotype positions may be negative, unlike the haplotype starts above, which is why the
        // result's startPosition is compared below without an unsigned cast.
        const int startPosition = random.between(-2000, 2000);
        const Codes written = random.genotypeCodes(length);
        const Genotype source(written, startPosition);
        const Codes model = genotypeRead(written);
        const int start = random.between(-3, length + 3);
        const int end = random.chance(20) ? random.between(-3, length + 3)
                                          : random.between(std::clamp(start, 0, length), length);
        SCOPED_TRACE(testing::Message() << "length " << length << " at " << startPosition << ", range " << start
                                        << ".." << end);

        const bool valid = 0 <= start && start <= end && end <= length;
        if (!valid) {
            EXPECT_THROWS_PTR(delete source.getSubsetGenotype(start, end), OutOfRangeException);
        } else {
            const std::unique_ptr<Genotype> sub(source.getSubsetGenotype(start, end));
            EXPECT_EQ(sub->toIntArray(), Codes(model.begin() + start, model.begin() + end));
            EXPECT_EQ(sub->startPosition, startPosition + start);
        }
        // The end is the last covered locus, not one past it. An empty genotype at 10 therefore
        // ends at 9.
        EXPECT_EQ(source.getEnd(), startPosition + length - 1);
        // The probes sit on both edges and one step outside each, plus the random start of the
        // range. With length 0 every probe must be refused, since no position satisfies
        // startPosition <= probe < startPosition.
        for (int probe : {startPosition - 1, startPosition, startPosition + start, startPosition + length - 1,
                          startPosition + length}) {
            EXPECT_EQ(source.containsIndex(probe), startPosition <= probe && probe < startPosition + length)
                << "probe " << probe;
        }
    }
}

// --- overlap comparison ----------------------------------------------------------

// Random ranges that overlap, nest, touch or lie apart, near 0 and near the top of
// the int range; the model walks the global loci both cover.
TEST(DifferentialIntersect, CountsOnTheGlobalOverlap) {
    RandomOperands random(103);
    for (int trial = 0; trial < 400; ++trial) {
        // The furthest end is INT_MAX - 700 + 350 + 320 = INT_MAX - 30, so these operands lie near
        // the top of the range while their own end positions still fit an int.
        const int base = random.chance(10) ? INT_MAX - 700 : 0;
        const int aLength = random.length();
        const int bLength = random.length();
        const int aStart = base + random.between(0, 350);
        // Equal starts are forced in a fifth of the trials, because independent draws from 351
        // positions would seldom meet.
        const int bStart = random.chance(20) ? aStart : base + random.between(0, 350);
        const Codes aCodes = random.haplotypeCodes(aLength);
        const Codes bCodes = random.haplotypeCodes(bLength);
        const Haplotype a(aCodes, aStart, 0);
        const Haplotype b(bCodes, bStart, 0);
        SCOPED_TRACE(testing::Message() << aLength << " loci at " << aStart << " against " << bLength << " at "
                                        << bStart);

        // The overlap is half open, from `first` up to but not including `last`. With 64 loci at 0
        // and 65 at 60 it runs from 60 to min(64, 125) = 64, four loci. For ranges that lie apart,
        // first is at or beyond last and all counts stay 0.
        const std::int64_t first = std::max<std::int64_t>(aStart, bStart);
        const std::int64_t last = std::min<std::int64_t>(std::int64_t{aStart} + aLength, std::int64_t{bStart} + bLength);
        int total = 0, nonMissing = 0, matching = 0;
        for (std::int64_t global = first; global < last; ++global) {
            const Locus x = stored(aCodes[static_cast<std::size_t>(global - aStart)]);
            const Locus y = stored(bCodes[static_cast<std::size_t>(global - bStart)]);
            ++total;
            // A locus missing on either side still counts towards the total but is neither
            // matching nor non-matching.
            if (x.known() && y.known()) {
                ++nonMissing;
                matching += x.phase == y.phase ? 1 : 0;
            }
        }

        // Swapping receiver and argument must not change any count, whichever of the two starts
        // first or is longer.
        for (const auto& [receiver, other] : {std::make_pair(&a, &b), std::make_pair(&b, &a)}) {
            const std::unique_ptr<IntersectCompare> result(receiver->compareHapsOnIntersect(other));
            EXPECT_EQ(result->total, total);
            EXPECT_EQ(result->matching, matching);
            EXPECT_EQ(result->nonMissing, nonMissing);
            EXPECT_EQ(result->nonMatching, nonMissing - matching);
        }
    }
}

// --- Mendelian classification ----------------------------------------------------

// The rule over read-back codes: offspring 0 (2) is inconsistent with a parent of 2
// (0); a heterozygous offspring with two parents of the same homozygous code is
// inconsistent with both; a missing offspring with nobody.
TEST(DifferentialMendelian, SixBitsetsOfRandomTrios) {
    RandomOperands random(104);
    for (int trial = 0; trial < 300; ++trial) {
        const int length = random.length();
        const Codes oWritten = random.genotypeCodes(length);
        const Codes sWritten = random.genotypeCodes(length);
        const Codes dWritten = random.genotypeCodes(length);
        // The sire's start position varies while the others stay at 0. The model below pairs loci
        // by index, so the positions must have no influence on the classification.
        const Genotype offspring(oWritten, 0), sire(sWritten, random.between(0, 9)), dam(dWritten, 0);
        SCOPED_TRACE(testing::Message() << "length " << length);

        const MendellianInconsistencies trio(&offspring, &sire, &dam);

        const Codes o = genotypeRead(oWritten), s = genotypeRead(sWritten), d = genotypeRead(dWritten);
        // Sizes are asserted before any bit is read, since the loop indexes all six sets up to
        // length - 1; a failed ASSERT leaves the test here.
        for (const Bitset* bits : {&trio.maternalInconsistent, &trio.paternalInconsistent, &trio.individualInconsistent,
                                   &trio.paternalConsistent, &trio.maternalConsistent, &trio.individualConsistent}) {
            ASSERT_EQ(bits->size(), static_cast<std::size_t>(length));
        }
        for (int i = 0; i < length; ++i) {
            // With offspring 1 and both parents 2 neither parent could have given the 0, and
            // nothing tells which one is wrong, so both are flagged. With parents 0 and 2 the same
            // offspring is consistent.
            const bool sameHomozygousParents = o[i] == 1 && s[i] == d[i] && (s[i] == 0 || s[i] == 2);
            const bool paternal = sameHomozygousParents || (o[i] == 0 && s[i] == 2) || (o[i] == 2 && s[i] == 0);
            const bool maternal = sameHomozygousParents || (o[i] == 0 && d[i] == 2) || (o[i] == 2 && d[i] == 0);
            // Consistent is not the negation of inconsistent: a pair with a missing member is in
            // neither set.
            const bool oKnown = o[i] != 9, sKnown = s[i] != 9, dKnown = d[i] != 9;
            SCOPED_TRACE(testing::Message() << "locus " << i << ": " << o[i] << " of " << s[i] << " x " << d[i]);
            EXPECT_EQ(trio.paternalInconsistent[i], paternal);
            EXPECT_EQ(trio.maternalInconsistent[i], maternal);
            // One conflicting parent is enough, even if the other is missing. Offspring 0, sire 2
            // and dam 9 is individually inconsistent, whereas 0, 0 and 9 is in neither individual
            // set.
            EXPECT_EQ(trio.individualInconsistent[i], paternal || maternal);
            EXPECT_EQ(trio.paternalConsistent[i], oKnown && sKnown && !paternal);
            EXPECT_EQ(trio.maternalConsistent[i], oKnown && dKnown && !maternal);
            EXPECT_EQ(trio.individualConsistent[i], oKnown && sKnown && dKnown && !(paternal || maternal));
        }
    }
}

// --- per-individual heuristics ------------------------------------------------------

namespace {

// An individual with a random genotype (or none) and two random haplotypes, and its
// model: read-back genotype codes and raw haplotype loci.
struct RandomAnimal {
    std::shared_ptr<Genotype> genotype;
    std::shared_ptr<Haplotype> fromSire;
    std::shared_ptr<Haplotype> fromDam;
    Codes genotypeModel;
    std::vector<Locus> sireModel;
    std::vector<Locus> damModel;

    RandomAnimal(RandomOperands& random, int length, bool withGenotype) {
        const Codes h0 = random.haplotypeCodes(length), h1 = random.haplotypeCodes(length);
        fromSire = std::make_shared<Haplotype>(h0, 0, 0);
        fromDam = std::make_shared<Haplotype>(h1, 0, 0);
        sireModel = stored(h0);
        damModel = stored(h1);
        // Without a genotype the pointer stays null and genotypeModel stays empty, so the model
        // must not be indexed before the pointer has been tested.
        if (withGenotype) {
            const Codes g = random.genotypeCodes(length);
            genotype = std::make_shared<Genotype>(g, 0);
            genotypeModel = genotypeRead(g);
        }
    }

    // The order of the pair matters: index 0 is the sire's haplotype and index 1 the dam's, as the
    // parent fill and the anchor walk expect.
    Individual individual(const std::string& id, bool founder) const {
        return Individual(id, founder ? NOPARENT : "S", founder ? NOPARENT : "D", founder, 1, UNKNOWN, genotype,
                          {fromSire, fromDam}, 0);
    }

    // The genotype after filling its missing loci from the (model) haplotypes.
    Codes genotypeFromPhase(const std::vector<Locus>& h0, const std::vector<Locus>& h1) const {
        Codes result;
        for (std::size_t i = 0; i < h0.size(); ++i) {
            // An absent genotype is treated as missing at every locus, so the result is then
            // derived from the haplotypes alone.
            const int code = genotype ? genotypeModel[i] : 9;
            // Only a 9 is replaced. A known code stays even against the haplotypes: code 0 with
            // two 1 alleles remains 0.
            result.push_back(code == 9 ? implied(h0[i], h1[i]) : code);
        }
        return result;
    }
};

// Homozygous codes overwrite whatever is stored, known alleles included: (1, 0) under code 0
// becomes (0, 0). Under codes 1 and 9 the bits are left alone, so a (1, 1) survives there.
std::vector<Locus> homozygousFill(const std::vector<Locus>& h, const Codes& g) {
    std::vector<Locus> result = h;
    for (std::size_t i = 0; i < g.size(); ++i) {
        if (g[i] == 0) result[i] = allele0;
        if (g[i] == 2) result[i] = allele1;
    }
    return result;
}

// Each haplotype's missing loci from the complement of the other one as it was on entry.
void complementFill(std::vector<Locus>& h0, std::vector<Locus>& h1, const Codes& g) {
    // The copies matter where both loci are missing. complementOf then returns the other side's
    // bits unchanged, so (0, 1) and (1, 1) trade places; reading h0 after its update would leave
    // both sides with h1's pattern.
    const std::vector<Locus> entry0 = h0, entry1 = h1;
    for (std::size_t i = 0; i < g.size(); ++i) {
        // With code 1 and the other haplotype at 0 this locus becomes 1. With code 9, or a known
        // allele that contradicts a homozygous code, it stays missing as (0, 1).
        if (entry0[i].missing) h0[i] = complementOf(g[i], entry1[i]);
        if (entry1[i].missing) h1[i] = complementOf(g[i], entry0[i]);
    }
}

}  // namespace

TEST(DifferentialHeuristics, HomozygousFillComplementAndGenotypeFromPhase) {
    RandomOperands random(105);
    for (int trial = 0; trial < 200; ++trial) {
        const int length = random.length();
        SCOPED_TRACE(testing::Message() << "length " << length);
        {
            SCOPED_TRACE("indivHomoFillIn");
            const RandomAnimal animal(random, length, true);
            Individual individual = animal.individual("I", true);
            individual.indivHomoFillIn();
            EXPECT_EQ(rawLoci(*animal.fromSire), homozygousFill(animal.sireModel, animal.genotypeModel));
            EXPECT_EQ(rawLoci(*animal.fromDam), homozygousFill(animal.damModel, animal.genotypeModel));
            // The homozygous fill only reads the genotype; its codes must come out as they went
            // in.
            EXPECT_EQ(animal.genotype->toIntArray(), animal.genotypeModel);
        }
        {
            SCOPED_TRACE("makeIndividualPhaseCompliment");
            const RandomAnimal animal(random, length, true);
            Individual individual = animal.individual("I", true);
            individual.makeIndividualPhaseCompliment();
            std::vector<Locus> h0 = animal.sireModel, h1 = animal.damModel;
            complementFill(h0, h1, animal.genotypeModel);
            EXPECT_EQ(rawLoci(*animal.fromSire), h0);
            EXPECT_EQ(rawLoci(*animal.fromDam), h1);
        }
        // The second round starts with a null genotype, which the call has to create. The result
        // is therefore read through the individual, as the animal's own pointer would still be
        // null.
        for (bool withGenotype : {true, false}) {
            SCOPED_TRACE(testing::Message() << "makeIndividualGenotypeFromPhase, genotype " << withGenotype);
            const RandomAnimal animal(random, length, withGenotype);
            Individual individual = animal.individual("I", true);
            individual.makeIndividualGenotypeFromPhase();
            ASSERT_TRUE(individual.genotype);
            EXPECT_EQ(individual.genotype->toIntArray(), animal.genotypeFromPhase(animal.sireModel, animal.damModel));
            EXPECT_EQ(rawLoci(*animal.fromSire), animal.sireModel);
            EXPECT_EQ(rawLoci(*animal.fromDam), animal.damModel);
        }
        {
            SCOPED_TRACE("alignPhaseAndGenotypes");
            const RandomAnimal animal(random, length, true);
            Individual individual = animal.individual("I", true);
            alignPhaseAndGenotypes(individual);
            // The order of the model's steps is part of what is checked: homozygous loci are
            // settled first, the complement then works on those filled haplotypes, and the
            // genotype is derived last. After the first step the complement can only change loci
            // with code 1 or 9.
            std::vector<Locus> h0 = homozygousFill(animal.sireModel, animal.genotypeModel);
            std::vector<Locus> h1 = homozygousFill(animal.damModel, animal.genotypeModel);
            complementFill(h0, h1, animal.genotypeModel);
            EXPECT_EQ(rawLoci(*animal.fromSire), h0);
            EXPECT_EQ(rawLoci(*animal.fromDam), h1);
            EXPECT_EQ(individual.genotype->toIntArray(), animal.genotypeFromPhase(h0, h1));
        }
    }
}

// The sire's phased genotype fills haplotype 0, the dam's haplotype 1; a parent that
// is unknown or holds no haplotypes fills nothing; then the genotype follows the phase.
TEST(DifferentialHeuristics, ParentHomozygousFillIn) {
    RandomOperands random(106);
    for (int trial = 0; trial < 200; ++trial) {
        const int length = random.length();
        const RandomAnimal child(random, length, random.chance(70));
        // The parents carry no genotype, so what fills the child can only come from their two
        // haplotypes, combined by implied() in the model.
        const RandomAnimal sireAnimal(random, length, false), damAnimal(random, length, false);
        Individual sire = sireAnimal.individual("S", true);
        Individual dam = damAnimal.individual("D", true);
        DummyIndividual unknown;
        const bool sireKnown = random.chance(80);
        const bool damPhased = random.chance(80);
        // Clearing the list detaches the haplotypes from the dam only; damAnimal still owns them.
        if (!damPhased) dam.haplotypes.clear();
        Individual individual = child.individual("O", false);
        // The child holds plain pointers to these locals, so the parents and the dummy must
        // outlive every use of the child.
        individual.sire = sireKnown ? &sire : &unknown;
        individual.dam = &dam;
        SCOPED_TRACE(testing::Message() << "length " << length << ", sire known " << sireKnown << ", dam phased "
                                        << damPhased);

        individual.indivParentHomozygoticFillIn();

        std::vector<Locus> h0 = child.sireModel, h1 = child.damModel;
        for (int i = 0; i < length; ++i) {
            // Sire alleles 1 and 1 imply code 2, so a missing locus becomes 1. Alleles 0 and 1
            // imply 1 and fill nothing, though a (1, 1) locus is still rewritten as (0, 1). When
            // the sire is unknown the step is skipped and those bits stay.
            if (sireKnown) h0[i] = filledFromGenotype(h0[i], implied(sireAnimal.sireModel[i], sireAnimal.damModel[i]));
            if (damPhased) h1[i] = filledFromGenotype(h1[i], implied(damAnimal.sireModel[i], damAnimal.damModel[i]));
        }
        EXPECT_EQ(rawLoci(*child.fromSire), h0);
        EXPECT_EQ(rawLoci(*child.fromDam), h1);
        ASSERT_TRUE(individual.genotype);
        // The genotype is taken from the haplotypes after the parental fill, so a locus filled
        // just now can complete a missing code.
        EXPECT_EQ(individual.genotype->toIntArray(), child.genotypeFromPhase(h0, h1));
        EXPECT_EQ(rawLoci(*sireAnimal.fromSire), sireAnimal.sireModel);
    }
}

// The anchor walk as an explicit search over the read-back codes.
TEST(DifferentialHeuristics, MidPointAnchor) {
    RandomOperands random(107);
    for (int trial = 0; trial < 300; ++trial) {
        // Lengths 0 to 8 get extra weight because the ends of the walk, and the vectors too short
        // to have one, show up there.
        const int length = random.chance(30) ? random.between(0, 8) : random.length();
        const RandomAnimal animal(random, length, true);
        Individual individual = animal.individual("I", true);
        SCOPED_TRACE(testing::Message() << "genotype " << describe(animal.genotypeModel));

        individual.randomlyPhasedMidPoint();

        std::vector<Locus> h0 = animal.sireModel, h1 = animal.damModel;
        const int mid = length / 2;
        // The walk goes outwards from the middle and stops before the last locus. Length 5 tries
        // 2, then 3, then 1; length 6 tries 3, 4, 2; lengths 0 to 2 try nothing. The same bound
        // keeps mid - distance at 1 or more, so the lower index cannot go negative.
        for (int distance = 0; mid + distance <= length - 2; ++distance) {
            // At equal distance the upper locus wins over the lower one.
            const int chosen = animal.genotypeModel[mid + distance] == 1   ? mid + distance
                               : animal.genotypeModel[mid - distance] == 1 ? mid - distance
                                                                           : -1;
            if (chosen >= 0) {
                // The anchor replaces whatever both haplotypes held at the locus, known alleles
                // included. Only the first heterozygous locus found is phased; without one nothing
                // changes.
                h0[chosen] = allele0;
                h1[chosen] = allele1;
                break;
            }
        }
        EXPECT_EQ(rawLoci(*animal.fromSire), h0);
        EXPECT_EQ(rawLoci(*animal.fromDam), h1);
    }
}

// --- haplotype library and consensus -------------------------------------------------

namespace {

struct ModelHaplotype {
    std::vector<Locus> loci;
    int start;
    int weight;

    // The known allele at a global locus, or 9 when missing or not covered.
    int at(std::int64_t global) const {
        // The offset is computed in 64 bits, and a locus before the start gives a negative value
        // that the next line turns into 9.
        const std::int64_t local = global - start;
        if (local < 0 || local >= static_cast<std::int64_t>(loci.size())) return 9;
        return loci[static_cast<std::size_t>(local)].read();
    }
};

ModelHaplotype randomModelHaplotype(RandomOperands& random, int length, int start, int weight) {
    return {stored(random.haplotypeCodes(length)), start, weight};
}

// Built from the two bitsets instead of integer codes, so each stored pair, (1, 1) included, is
// carried over bit for bit.
std::shared_ptr<Haplotype> realHaplotype(const ModelHaplotype& m) {
    Bitset phase(m.loci.size()), missing(m.loci.size());
    for (std::size_t i = 0; i < m.loci.size(); ++i) {
        phase[i] = m.loci[i].phase;
        missing[i] = m.loci[i].missing;
    }
    return std::make_shared<Haplotype>(phase, missing, m.start, m.weight);
}

}  // namespace

// Library haplotypes that agree with the target (at least two matching known loci on
// the overlap, none differing) vote with their weights at the loci they share with it;
// a missing target locus takes the majority when it is positive, strictly larger than
// the minority, and the minority is at most 10.
TEST(DifferentialLibrary, FillInByWeightedVotes) {
    RandomOperands random(108);
    for (int trial = 0; trial < 300; ++trial) {
        const int length = random.length();
        ModelHaplotype target = randomModelHaplotype(random, length, random.chance(80) ? 0 : random.between(1, 40), 0);
        HaplotypeLibrary library;
        std::vector<ModelHaplotype> entries;
        const int count = random.between(0, 8);
        for (int k = 0; k < count; ++k) {
            // Copies of the target with a few changes agree often enough to vote.
            const int entryLength = random.chance(50) ? length : random.between(0, length + 20);
            const int entryStart = random.chance(50) ? target.start : target.start + random.between(-20, length);
            // The start is raised to 0 where the draw falls below it. Some weights may be
            // negative, so a vote can also lower an allele's sum.
            ModelHaplotype entry = randomModelHaplotype(random, entryLength, std::max(entryStart, 0),
                                                        random.chance(20) ? random.between(-3, 40) : random.between(0, 6));
            for (std::size_t j = 0; j < entry.loci.size(); ++j) {
                const int known = target.at(entry.start + static_cast<std::int64_t>(j));
                // Copying the target's known alleles at 85 percent leaves some conflicts in place.
                // Purely random entries would almost always differ somewhere and rarely vote.
                if (known != 9 && random.chance(85)) entry.loci[j] = stored(known);
            }
            entries.push_back(entry);
            library.addHaplotype(realHaplotype(entry));
        }
        auto haplotype = realHaplotype(target);
        // The companion haplotype is missing throughout and sits at index 0, while the target sits
        // at index 1, the index passed to the call. Any allele appearing in the companion would
        // mean the wrong haplotype was filled.
        auto other = std::make_shared<Haplotype>(static_cast<std::uint64_t>(length), 9u, 0, 0);
        Individual individual("I", NOPARENT, NOPARENT, true, 1, UNKNOWN, nullptr, {other, haplotype}, 0);
        SCOPED_TRACE(testing::Message() << "length " << length << ", " << count << " library haplotypes");

        individual.fillInhaplotypeBasedOnHaplotypeLibrary(&library, 1);

        // Votes are indexed from the target's own start, not by global position.
        std::vector<std::int64_t> zeros(static_cast<std::size_t>(length)), ones(static_cast<std::size_t>(length));
        for (const ModelHaplotype& entry : entries) {
            int matching = 0, differing = 0;
            for (int i = 0; i < length; ++i) {
                const int mine = target.at(target.start + i), theirs = entry.at(target.start + i);
                if (mine != 9 && theirs != 9) (mine == theirs ? matching : differing) += 1;
            }
            // The decision is made over the whole overlap before any vote is added, so a single
            // differing locus silences the entry everywhere.
            if (matching < 2 || differing > 0) continue;
            for (int i = 0; i < length; ++i) {
                const int allele = entry.at(target.start + i);
                if (allele != 9) (allele == 0 ? zeros : ones)[static_cast<std::size_t>(i)] += entry.weight;
            }
        }
        std::vector<Locus> expected = target.loci;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (expected[i].known()) continue;
            // Sums of 12 for 0 and 10 for 1 give allele 0, while 40 against 11 fills nothing
            // because the minority is above 10. Ties stay missing with their original bits. The
            // test for a positive sum matters with negative weights: 0 against -2 is larger but
            // still no majority.
            if (ones[i] <= 10 && zeros[i] > 0 && zeros[i] > ones[i]) expected[i] = allele0;
            else if (zeros[i] <= 10 && ones[i] > zeros[i] && ones[i] > 0) expected[i] = allele1;
        }
        EXPECT_EQ(rawLoci(*haplotype), expected);
        EXPECT_EQ(haplotype->startPosition, static_cast<std::uint32_t>(target.start));
        EXPECT_EQ(other->countMissing(), length);
    }
}

// A single weight-1 library haplotype fills every missing target locus it knows
// exactly when compareHapsOnIntersect's record says it agrees (matching >= 2,
// nonMatching <= 0), for overlaps at any bit offset on either side.
TEST(DifferentialLibrary, LoneVoterFillsExactlyWhenTheIntersectRecordAgrees) {
    RandomOperands random(109);
    int agreeing = 0;
    for (int trial = 0; trial < 1000; ++trial) {
        const int length = random.length();
        const ModelHaplotype target = randomModelHaplotype(random, length, random.between(0, 200), 0);
        ModelHaplotype entry =
            randomModelHaplotype(random, random.length(), std::max(0, target.start + random.between(-150, length)), 1);
        // Half the voters copy every known target allele they cover and so cannot conflict; the
        // others copy 80 to 99 percent, which often leaves a differing locus.
        const int copyPercent = random.chance(50) ? 100 : random.between(80, 99);
        for (std::size_t j = 0; j < entry.loci.size(); ++j) {
            const int known = target.at(entry.start + static_cast<std::int64_t>(j));
            if (known != 9 && random.chance(copyPercent)) entry.loci[j] = stored(known);
        }
        const auto voter = realHaplotype(entry);
        auto haplotype = realHaplotype(target);
        // The record has to be taken before the fill, which writes into this same haplotype and
        // would change the counts.
        const std::unique_ptr<IntersectCompare> record(haplotype->compareHapsOnIntersect(voter.get()));
        const bool agrees = record->matching >= 2 && record->nonMatching <= 0;
        agreeing += agrees;
        HaplotypeLibrary library;
        library.addHaplotype(voter);
        auto other = std::make_shared<Haplotype>(static_cast<std::uint64_t>(length), 9u, 0, 0);
        Individual individual("I", NOPARENT, NOPARENT, true, 1, UNKNOWN, nullptr, {other, haplotype}, 0);
        SCOPED_TRACE(testing::Message() << "target " << target.start << "+" << length << ", voter " << entry.start
                                        << "+" << entry.loci.size() << ", agrees " << agrees);

        individual.fillInhaplotypeBasedOnHaplotypeLibrary(&library, 1);

        std::vector<Locus> expected = target.loci;
        // Without agreement the loop does not run and the target must come back bit for bit. With
        // it, one vote of weight 1 against 0 passes the majority rule, so every missing locus the
        // voter knows is filled.
        for (std::size_t i = 0; agrees && i < expected.size(); ++i) {
            const int allele = entry.at(target.start + static_cast<std::int64_t>(i));
            if (!expected[i].known() && allele != 9) expected[i] = stored(allele);
        }
        EXPECT_EQ(rawLoci(*haplotype), expected);
    }
    // Of the 1000 trials both outcomes must be well represented; otherwise the comparison above
    // could pass while exercising just one of them. Changes to the operand mix may need these
    // bounds revisited.
    EXPECT_GT(agreeing, 200);
    EXPECT_LT(agreeing, 800);
}

// Per global locus: 1 when at least `threshold` haplotypes carry 1 and at most
// `tolerance` carry 0; then 0 under the mirrored test (0 wins when both hold); then
// the override's known allele.
TEST(DifferentialConsensus, PerLocusCountsThenOverride) {
    RandomOperands random(109);
    for (int trial = 0; trial < 300; ++trial) {
        const int nLoci = random.length();
        std::vector<ModelHaplotype> models;
        // `owned` keeps the haplotypes alive for the raw pointers that getConsensus takes, so it
        // has to outlive the call.
        std::vector<std::shared_ptr<Haplotype>> owned;
        std::vector<Haplotype*> haplotypes;
        const int count = random.between(0, 7);
        for (int k = 0; k < count; ++k) {
            // Ranges may begin at nLoci or run past it. Loci outside a haplotype count for neither
            // allele, and loci beyond nLoci do not appear in the result.
            models.push_back(randomModelHaplotype(random, random.between(0, nLoci + 10), random.between(0, nLoci), 0));
            owned.push_back(realHaplotype(models.back()));
            haplotypes.push_back(owned.back().get());
        }
        const bool overridden = random.chance(40);
        // The override starts at 0 and is never shorter than nLoci, which the direct indexing in
        // the model below relies on.
        const ModelHaplotype overrideModel = randomModelHaplotype(random, nLoci + random.between(0, 3), 0, 0);
        const auto override = realHaplotype(overrideModel);
        // The -1 settings reach the extremes: a threshold of 0 or less is met even by no
        // haplotypes, and a tolerance of -1 can never be met, so only the override can then supply
        // an allele.
        const int threshold = random.between(-1, 4);
        const int tolerance = random.between(-1, 4);
        SCOPED_TRACE(testing::Message() << nLoci << " loci, " << count << " haplotypes, threshold " << threshold
                                        << ", tolerance " << tolerance << ", override " << overridden);

        const std::unique_ptr<Haplotype> result(Individual::getConsensus(
            haplotypes, static_cast<std::uint64_t>(nLoci), overridden ? override.get() : nullptr, threshold, tolerance));

        std::vector<Locus> expected;
        for (int i = 0; i < nLoci; ++i) {
            int ones = 0, zeros = 0;
            for (const ModelHaplotype& m : models) {
                const int allele = m.at(i);
                if (allele != 9) (allele == 1 ? ones : zeros) += 1;
            }
            Locus locus = missingNine;
            if (ones >= threshold && zeros <= tolerance) locus = allele1;
            // Comes second so that 0 wins when both tests hold. One 1 and one 0 with threshold 1
            // and tolerance 1 pass both, and the result is 0. With threshold 0 and tolerance 0
            // even a locus that nobody covers becomes 0.
            if (ones <= tolerance && zeros >= threshold) locus = allele0;
            // A missing override locus leaves the counted result standing; a known one replaces
            // it, whatever the counts say.
            if (overridden && overrideModel.loci[static_cast<std::size_t>(i)].known()) {
                locus = overrideModel.loci[static_cast<std::size_t>(i)];
            }
            expected.push_back(locus);
        }
        EXPECT_EQ(rawLoci(*result), expected);
        EXPECT_EQ(result->startPosition, 0u);
        EXPECT_EQ(result->weight, 0);
    }
}
