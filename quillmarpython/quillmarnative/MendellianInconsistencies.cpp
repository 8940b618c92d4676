// Mendelian classification of a trio and the pedigree-wide check and correction.
#include <quillmarnative/MendellianInconsistencies.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <quillmarnative/Exceptions.h>
#include <quillmarnative/Individual.h>
#include <quillmarnative/Pedigree.h>

namespace quillmarpython {

namespace {

/// Set where the genotype reads 0, 1 or 2.
Bitset known(const Genotype& g) { return g.homo | ~g.additional; }

}  // namespace

// Works on the two storage bits of all loci at once: homo alone is 0, neither bit is 1, both are
// 2, and additional alone is missing. All three pointers are dereferenced, so none may be null,
// and the lengths must agree before the bitsets are combined.
MendellianInconsistencies::MendellianInconsistencies(const Genotype* offspring, const Genotype* sire,
                                                     const Genotype* dam) {
    const int length = offspring->getLength();
    if (sire->getLength() != length || dam->getLength() != length) throw new DifferentLengthException();

    const Bitset& oh = offspring->homo;
    const Bitset& oa = offspring->additional;
    const Bitset& sh = sire->homo;
    const Bitset& sa = sire->additional;
    const Bitset& dh = dam->homo;
    const Bitset& da = dam->additional;

    // A heterozygous offspring of two parents homozygous for the same allele is
    // held against both parents.
    const Bitset hetOfLikeHomozygotes = ~(oh | oa) & sh & dh & ~(sa ^ da);
    // Two homozygotes with different additional bits carry opposite alleles, such as offspring 0
    // and dam 2. This test needs only one parent, whereas the heterozygous case above needs both
    // parents known.
    maternalInconsistent = hetOfLikeHomozygotes | (oh & dh & (oa ^ da));
    paternalInconsistent = hetOfLikeHomozygotes | (oh & sh & (oa ^ sa));
    individualInconsistent = paternalInconsistent | maternalInconsistent;

    const Bitset offspringKnown = known(*offspring);
    const Bitset sireKnown = known(*sire);
    const Bitset damKnown = known(*dam);
    // Each parent's set asks only for that parent and the offspring to be known, so a missing dam
    // leaves the paternal sets usable. A locus missing in either of the two is in neither the
    // consistent nor the inconsistent set.
    paternalConsistent = offspringKnown & sireKnown & ~paternalInconsistent;
    maternalConsistent = offspringKnown & damKnown & ~maternalInconsistent;
    individualConsistent = offspringKnown & sireKnown & damKnown & ~individualInconsistent;
}

namespace {

std::string describeLength(const std::string& role, const Individual& individual, int length) {
    return role + " '" + individual.id + "' (" + std::to_string(length) + " loci)";
}

/// The trio of `offspring` against `sire` and `dam`; a parent that is not linked
/// or has no genotype counts as all missing. Null when the offspring has no genotype.
std::shared_ptr<MendellianInconsistencies> classifyTrio(const Individual& offspring, const Individual* sire,
                                                        const Individual* dam) {
    if (!offspring.genotype) return nullptr;
    const Genotype& own = *offspring.genotype;
    const int length = own.getLength();
    std::unique_ptr<Genotype> allMissing;

    // Builds the all-missing genotype on first need, sized to the offspring so that it passes the
    // length check, and lets both parents share it. The enclosing function owns it, so the
    // returned pointer stays valid until the classification is built.
    auto parentGenotype = [&](const Individual* parent) -> const Genotype* {
        if (parent && parent->genotype) return parent->genotype.get();
        if (!allMissing) allMissing = std::make_unique<Genotype>(static_cast<std::uint64_t>(length), 9u);
        return allMissing.get();
    };
    const Genotype* sireGenotype = parentGenotype(sire);
    const Genotype* damGenotype = parentGenotype(dam);
    if (sireGenotype->getLength() != length || damGenotype->getLength() != length) {
        throw new InvalidDataException(
            "genotype lengths differ within a trio: " + describeLength("offspring", offspring, length) + ", " +
            (sire ? describeLength("sire", *sire, sireGenotype->getLength()) : std::string("no sire")) + ", " +
            (dam ? describeLength("dam", *dam, damGenotype->getLength()) : std::string("no dam")));
    }
    return std::make_shared<MendellianInconsistencies>(&own, sireGenotype, damGenotype);
}

}  // namespace

std::shared_ptr<MendellianInconsistencies> Individual::getInconsistencies() const {
    // Both parents must be linked, but a linked parent without a genotype still yields a result,
    // in which its side is neither consistent nor inconsistent.
    if (!genotype || sire == nullptr || dam == nullptr) return nullptr;
    return classifyTrio(*this, sire, dam);
}

namespace {

// Holds the classification made before any link or genotype changes. Later steps read it instead
// of classifying again, so blanking a code for one trio does not alter the verdict on another.
struct Trio {
    Individual* offspring;
    std::shared_ptr<MendellianInconsistencies> classes;  ///< null for an ungenotyped offspring
};

/// Per-parent, per-locus balance of inconsistent (+1) against consistent (-1) offspring.
class ParentTallies {
public:
    // A locus in neither set keeps its balance. Three inconsistent offspring and one consistent
    // leave 2; a negative value means more offspring fit the parent than contradict it. The vector
    // grows when a longer bitset arrives.
    void record(const Individual* parent, const Bitset& inconsistent, const Bitset& consistent) {
        std::vector<std::int64_t>& tally = tallies[parent];
        if (tally.size() < inconsistent.size()) tally.resize(inconsistent.size(), 0);
        for (auto k = inconsistent.find_first(); k != Bitset::npos; k = inconsistent.find_next(k)) ++tally[k];
        for (auto k = consistent.find_first(); k != Bitset::npos; k = consistent.find_next(k)) --tally[k];
    }

    std::int64_t at(const Individual* parent, std::size_t locus) const {
        const auto found = tallies.find(parent);
        if (found == tallies.end() || locus >= found->second.size()) return 0;
        return found->second[locus];
    }

private:
    std::unordered_map<const Individual*, std::vector<std::int64_t>> tallies;
};

/// Rejects links that do not match the identifiers they stand for, so that
/// cutting a link later cannot fail half-way.
void checkLinks(const Individual& offspring) {
    // An absent link passes even when an identifier is recorded; only a present link must match.
    // The same individual as both sire and dam is rejected.
    const bool sireMatches = offspring.sire == nullptr || offspring.sire->id == offspring.sireId;
    const bool damMatches = offspring.dam == nullptr || offspring.dam->id == offspring.damId;
    const bool distinct = offspring.sire == nullptr || offspring.sire != offspring.dam;
    if (!sireMatches || !damMatches || !distinct) {
        throw new InvalidDataException("parent links of '" + offspring.id + "' do not match its sire '" +
                                       offspring.sireId + "' and dam '" + offspring.damId + "'");
    }
}

std::vector<Trio> classifyAll(const std::vector<Individual*>& sorted) {
    std::vector<Trio> trios;
    for (Individual* offspring : sorted) {
        if (offspring->founder) continue;
        checkLinks(*offspring);
        trios.push_back({offspring, classifyTrio(*offspring, offspring->sire, offspring->dam)});
    }
    return trios;
}

bool exceedsThreshold(std::size_t inconsistent, int loci, float threshold) {
    // The comparison is strict: with threshold 0.5, 5 of 10 loci keep the link and 6 cut it. The
    // divisor is the whole genotype length, missing loci included. With no loci, 0/0 is NaN, the
    // comparison is false and nothing is cut.
    return static_cast<float>(inconsistent) / static_cast<float>(loci) > threshold;
}

MendelianOffspringResult countAndUnlink(const Trio& trio, float threshold, ParentTallies& tallies) {
    Individual& offspring = *trio.offspring;
    MendelianOffspringResult result;
    // The identifiers are copied before a link can be cut, so the result names the parents the
    // offspring had on entry.
    result.id = offspring.id;
    result.sireId = offspring.sireId;
    result.damId = offspring.damId;
    if (!trio.classes) return result;

    const MendellianInconsistencies& classes = *trio.classes;
    const std::size_t p = classes.paternalInconsistent.count();
    const std::size_t m = classes.maternalInconsistent.count();
    result.paternalInconsistent = static_cast<int>(p);
    result.maternalInconsistent = static_cast<int>(m);
    Individual* sire = offspring.sire;
    Individual* dam = offspring.dam;
    // Added to what the parent already holds, with no reset here, and counted even when the link
    // is cut just below.
    if (sire) sire->inconsistencyCount += static_cast<int>(p);
    if (dam) dam->inconsistencyCount += static_cast<int>(m);

    const int loci = offspring.genotype->getLength();
    if (sire && exceedsThreshold(p, loci, threshold)) {
        sire->removeOffspring(&offspring);
        result.sireUnlinked = true;
    }
    if (dam && exceedsThreshold(m, loci, threshold)) {
        dam->removeOffspring(&offspring);
        result.damUnlinked = true;
    }
    // Reads the links again rather than the saved pointers, so that a parent cut above is left out
    // of the tallies.
    if (offspring.sire) tallies.record(offspring.sire, classes.paternalInconsistent, classes.paternalConsistent);
    if (offspring.dam) tallies.record(offspring.dam, classes.maternalInconsistent, classes.maternalConsistent);
    return result;
}

/// Sets loci missing and counts the codes that were not missing before.
class MissingSetter {
public:
    void operator()(Individual* individual, std::size_t locus) {
        if (individual == nullptr || !individual->genotype) return;
        Genotype& genotype = *individual->genotype;
        const int index = static_cast<int>(locus);
        // A code already missing is not counted again, so a parent blanked at one locus through
        // several offspring adds 1.
        if (index >= genotype.getLength() || genotype.isMissing(index)) return;
        genotype.setGenotype(index, 9);
        ++count;
    }

    long long count = 0;
};

// The offspring loses its code at each inconsistent locus, and so does the parent with the higher
// balance: sire 3 against dam -5 blanks the sire, 2 against 2 blanks both. The loci are the union
// of both parents' sets, so the balances alone pick the parent, not which side disagreed.
void blameByTallies(const Trio& trio, const ParentTallies& tallies, MissingSetter& setMissing) {
    Individual* offspring = trio.offspring;
    Individual* sire = offspring->sire;
    Individual* dam = offspring->dam;
    const Bitset& loci = trio.classes->individualInconsistent;
    for (auto j = loci.find_first(); j != Bitset::npos; j = loci.find_next(j)) {
        const std::int64_t sireTally = tallies.at(sire, j);
        const std::int64_t damTally = tallies.at(dam, j);
        setMissing(offspring, j);
        if (sireTally > damTally) {
            setMissing(sire, j);
        } else if (damTally > sireTally) {
            setMissing(dam, j);
        } else {
            setMissing(dam, j);
            setMissing(sire, j);
        }
    }
}

/// With one parent left, that parent and the offspring share the blame at the
/// loci where they disagree.
void blameRemainingParent(Individual* offspring, Individual* parent, const Bitset& inconsistent,
                          MissingSetter& setMissing) {
    for (auto j = inconsistent.find_first(); j != Bitset::npos; j = inconsistent.find_next(j)) {
        setMissing(offspring, j);
        setMissing(parent, j);
    }
}

void resolveInconsistentLoci(const Trio& trio, const ParentTallies& tallies, MissingSetter& setMissing) {
    if (!trio.classes) return;
    Individual* offspring = trio.offspring;
    // Uses the links left after the cutting pass, so a trio that lost one parent is judged only by
    // the remaining parent's set.
    if (offspring->sire && offspring->dam) {
        blameByTallies(trio, tallies, setMissing);
    } else if (offspring->sire) {
        blameRemainingParent(offspring, offspring->sire, trio.classes->paternalInconsistent, setMissing);
    } else if (offspring->dam) {
        blameRemainingParent(offspring, offspring->dam, trio.classes->maternalInconsistent, setMissing);
    }
    // With both parents cut off, the wrong parentage explains the errors.
}

}  // namespace

MendelianSummary Pedigree::findMendelianInconsistencies(float threshold, const std::string& /*path*/) {
    MendelianSummary summary;
    if (sortedIndividuals.empty()) sortPedigree();
    if (getLength() == 0) return summary;

    // Everything that can fail is done before the first change.
    const std::vector<Trio> trios = classifyAll(sortedIndividuals);

    ParentTallies tallies;
    // This pass must finish for all trios before any code is blanked, because a parent's balance
    // depends on all its offspring, including those later in the list.
    for (const Trio& trio : trios) summary.offspring.push_back(countAndUnlink(trio, threshold, tallies));

    MissingSetter setMissing;
    for (const Trio& trio : trios) resolveInconsistentLoci(trio, tallies, setMissing);
    summary.lociSetMissing = setMissing.count;
    return summary;
}

}  // namespace quillmarpython
