// Mendelian classification of a trio and the pedigree-wide check and correction.
#include <quillmarnative/checks/MendellianInconsistencies.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <quillmarnative/bits/BitCounter.h>
#include <quillmarnative/Exceptions.h>
#include <quillmarnative/genotypes/GenotypeLoci.h>
#include <quillmarnative/pedigree/Individual.h>
#include <quillmarnative/pedigree/Pedigree.h>
#include <quillmarnative/bits/Popcount.h>

namespace quillmarpython {

namespace {

/// Set where offspring and parent are homozygous for different alleles.
Bitset opposedHomozygotes(const Bitset& oh, const Bitset& oa, const Bitset& ph, const Bitset& pa) {
    Bitset bits = oa;
    bits ^= pa;
    bits &= oh;
    bits &= ph;
    return bits;
}

/// Set where neither `bits` nor `more` is set.
Bitset neither(Bitset bits, const Bitset& more) {
    bits |= more;
    bits.flip();
    return bits;
}

}  // namespace

// Compound assignments throughout: each binary bitset operator copies twice, which
// made up most of the cost of a trio.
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
    // held against both parents. (a -= b keeps the bits of a that b leaves clear.)
    Bitset hetOfLikeHomozygotes = sh;
    hetOfLikeHomozygotes &= dh;
    hetOfLikeHomozygotes -= oh;
    hetOfLikeHomozygotes -= oa;
    hetOfLikeHomozygotes -= sa ^ da;
    maternalInconsistent = opposedHomozygotes(oh, oa, dh, da);
    maternalInconsistent |= hetOfLikeHomozygotes;
    paternalInconsistent = opposedHomozygotes(oh, oa, sh, sa);
    paternalInconsistent |= hetOfLikeHomozygotes;
    individualInconsistent = paternalInconsistent;
    individualInconsistent |= maternalInconsistent;

    const Bitset offspringMissing = loci::missing(*offspring);
    Bitset sireOrOffspringMissing = loci::missing(*sire);
    sireOrOffspringMissing |= offspringMissing;
    Bitset damOrOffspringMissing = loci::missing(*dam);
    damOrOffspringMissing |= offspringMissing;
    paternalConsistent = neither(sireOrOffspringMissing, paternalInconsistent);
    maternalConsistent = neither(damOrOffspringMissing, maternalInconsistent);
    sireOrOffspringMissing |= damOrOffspringMissing;
    individualConsistent = neither(std::move(sireOrOffspringMissing), individualInconsistent);
}

namespace {

std::string describeLength(const std::string& role, const Individual& individual, int length) {
    return role + " '" + individual.id + "' (" + std::to_string(length) + " loci)";
}

/// Throws InvalidDataException when a genotyped parent's length differs from the
/// genotyped offspring's; a parent without genotype fits any length.
void checkTrioLengths(const Individual& offspring, const Individual* sire, const Individual* dam) {
    const int length = offspring.genotype->getLength();
    auto lengthOf = [&](const Individual* parent) {
        return parent && parent->genotype ? parent->genotype->getLength() : length;
    };
    if (lengthOf(sire) == length && lengthOf(dam) == length) return;
    throw new InvalidDataException(
        "genotype lengths differ within a trio: " + describeLength("offspring", offspring, length) + ", " +
        (sire ? describeLength("sire", *sire, lengthOf(sire)) : std::string("no sire")) + ", " +
        (dam ? describeLength("dam", *dam, lengthOf(dam)) : std::string("no dam")));
}

/// The trio of `offspring` against `sire` and `dam`; a parent that is not linked
/// or has no genotype counts as all missing. Null when the offspring has no genotype.
std::shared_ptr<MendellianInconsistencies> classifyTrio(const Individual& offspring, const Individual* sire,
                                                        const Individual* dam) {
    if (!offspring.genotype) return nullptr;
    checkTrioLengths(offspring, sire, dam);
    const Genotype& own = *offspring.genotype;
    std::unique_ptr<Genotype> allMissing;
    auto parentGenotype = [&](const Individual* parent) -> const Genotype* {
        if (parent && parent->genotype) return parent->genotype.get();
        if (!allMissing) allMissing = std::make_unique<Genotype>(static_cast<std::uint64_t>(own.getLength()), 9u);
        return allMissing.get();
    };
    const Genotype* sireGenotype = parentGenotype(sire);
    return std::make_shared<MendellianInconsistencies>(&own, sireGenotype, parentGenotype(dam));
}

}  // namespace

std::shared_ptr<MendellianInconsistencies> Individual::getInconsistencies() const {
    if (!genotype || sire == nullptr || dam == nullptr) return nullptr;
    return classifyTrio(*this, sire, dam);
}

namespace {

/// Per-parent, per-locus balance of offspring inconsistent with the parent (+1)
/// against offspring consistent with it (-1). Each offspring adds 2 where it is
/// inconsistent, 1 where it or the parent is missing and 0 where consistent, so the
/// balance is that count less the number of offspring added; the count stays small
/// and bit-sliced, and only the loci the second pass asks for are decoded.
class ParentTallies {
public:
    class Tally {
    public:
        std::int64_t at(std::size_t locus) const {
            if (locus >= loci) return 0;
            return static_cast<std::int64_t>(counts.at(locus)) - offspring;
        }

    private:
        friend class ParentTallies;
        BitCounter counts;
        std::size_t loci = 0;
        std::int64_t offspring = 0;
    };

    void record(const Individual* parent, const Bitset& inconsistent, const Bitset& consistent) {
        if (inconsistent.none() && consistent.none()) return;  // a balance of 0 everywhere
        Tally& tally = tallies[parent];
        Bitset unknown = inconsistent;
        unknown |= consistent;
        unknown.flip();
        tally.counts.add(unknown, inconsistent);
        tally.loci = std::max(tally.loci, inconsistent.size());
        ++tally.offspring;
    }

    /// The tally of `parent`; null for a parent with a balance of 0 everywhere.
    const Tally* of(const Individual* parent) const {
        const auto found = tallies.find(parent);
        return found == tallies.end() ? nullptr : &found->second;
    }

private:
    std::unordered_map<const Individual*, Tally> tallies;
};

std::int64_t balanceAt(const ParentTallies::Tally* tally, std::size_t locus) {
    return tally ? tally->at(locus) : 0;
}

/// The set loci of a bitset, as a list of indexes when that is smaller.
class LocusSet {
public:
    explicit LocusSet(const Bitset& bits) {
        forEachSetBit(bits, [&](std::size_t k) { sparse.push_back(static_cast<std::uint32_t>(k)); });
        if (sparse.size() * indexBits >= bits.size()) {
            sparse = {};
            dense = bits;
        }
    }

    template <typename Visit>
    void forEach(Visit visit) const {
        for (const std::uint32_t k : sparse) visit(k);
        forEachSetBit(dense, visit);
    }

private:
    static constexpr std::size_t indexBits = 32;
    std::vector<std::uint32_t> sparse;
    Bitset dense;
};

/// What the second pass resolves for one offspring: the links left after the
/// first pass and the loci to set missing.
struct PendingTrio {
    Individual* offspring;
    Individual* sire;  ///< null once cut
    Individual* dam;   ///< null once cut
    LocusSet loci;
};

/// Rejects links that do not match the identifiers they stand for, so that
/// cutting a link later cannot fail half-way.
void checkLinks(const Individual& offspring) {
    const bool sireMatches = offspring.sire == nullptr || offspring.sire->id == offspring.sireId;
    const bool damMatches = offspring.dam == nullptr || offspring.dam->id == offspring.damId;
    const bool distinct = offspring.sire == nullptr || offspring.sire != offspring.dam;
    if (!sireMatches || !damMatches || !distinct) {
        throw new InvalidDataException("parent links of '" + offspring.id + "' do not match its sire '" +
                                       offspring.sireId + "' and dam '" + offspring.damId + "'");
    }
}

/// The non-founders in generation order, once everything that can fail about them
/// has been checked, so the passes below change nothing half-way.
std::vector<Individual*> checkedOffspring(const std::vector<Individual*>& sorted) {
    std::vector<Individual*> offspring;
    for (Individual* individual : sorted) {
        if (individual->founder) continue;
        checkLinks(*individual);
        if (individual->genotype) checkTrioLengths(*individual, individual->sire, individual->dam);
        offspring.push_back(individual);
    }
    return offspring;
}

bool exceedsThreshold(std::size_t inconsistent, int loci, float threshold) {
    return static_cast<float>(inconsistent) / static_cast<float>(loci) > threshold;
}

/// The loci the second pass sets missing: those of the whole trio while both links
/// hold, those of the remaining parent once one is cut, none once both are.
const Bitset* lociToResolve(const Individual& offspring, const MendellianInconsistencies& classes) {
    if (offspring.sire && offspring.dam) return &classes.individualInconsistent;
    if (offspring.sire) return &classes.paternalInconsistent;
    if (offspring.dam) return &classes.maternalInconsistent;
    return nullptr;
}

MendelianOffspringResult describeOffspring(const Individual& offspring) {
    MendelianOffspringResult result;
    result.id = offspring.id;
    result.sireId = offspring.sireId;
    result.damId = offspring.damId;
    result.sireLinked = offspring.sire != nullptr;
    result.damLinked = offspring.dam != nullptr;
    return result;
}

void countLoci(MendelianOffspringResult& result, const Individual& offspring, const MendellianInconsistencies& classes) {
    result.paternalInconsistent = static_cast<int>(popcount::count(classes.paternalInconsistent));
    result.maternalInconsistent = static_cast<int>(popcount::count(classes.maternalInconsistent));
    result.loci = offspring.genotype->getLength();
}

/// Counts the trio of `offspring`, cuts the links `decide(result)` names (a
/// MendelianCut), records the parents' tallies and the loci left to resolve.
template <class Decide>
MendelianOffspringResult countAndUnlink(Individual& offspring, Decide decide, ParentTallies& tallies,
                                        std::vector<PendingTrio>& pending) {
    MendelianOffspringResult result = describeOffspring(offspring);
    const auto trio = classifyTrio(offspring, offspring.sire, offspring.dam);
    if (!trio) return result;

    const MendellianInconsistencies& classes = *trio;
    countLoci(result, offspring, classes);
    Individual* sire = offspring.sire;
    Individual* dam = offspring.dam;
    if (sire) sire->inconsistencyCount += result.paternalInconsistent;
    if (dam) dam->inconsistencyCount += result.maternalInconsistent;

    const MendelianCut cut = decide(result);
    if (sire && cut.sire) {
        sire->removeOffspring(&offspring);
        result.sireUnlinked = true;
    }
    if (dam && cut.dam) {
        dam->removeOffspring(&offspring);
        result.damUnlinked = true;
    }
    if (offspring.sire) tallies.record(offspring.sire, classes.paternalInconsistent, classes.paternalConsistent);
    if (offspring.dam) tallies.record(offspring.dam, classes.maternalInconsistent, classes.maternalConsistent);
    const Bitset* loci = lociToResolve(offspring, classes);
    if (loci && loci->any()) {
        pending.push_back({&offspring, offspring.sire, offspring.dam, LocusSet(*loci)});
    }
    return result;
}

/// Sets loci missing and counts the codes that were not missing before.
class MissingSetter {
public:
    void operator()(Individual* individual, std::size_t locus) {
        if (individual == nullptr || !individual->genotype) return;
        Genotype& genotype = *individual->genotype;
        const int index = static_cast<int>(locus);
        if (index >= genotype.getLength() || genotype.isMissing(index)) return;
        genotype.setGenotype(index, 9);
        ++count;
    }

    long long count = 0;
};

void blameByTallies(const PendingTrio& trio, const ParentTallies& tallies, MissingSetter& setMissing) {
    const ParentTallies::Tally* sireTallies = tallies.of(trio.sire);
    const ParentTallies::Tally* damTallies = tallies.of(trio.dam);
    trio.loci.forEach([&](std::size_t j) {
        const std::int64_t sireTally = balanceAt(sireTallies, j);
        const std::int64_t damTally = balanceAt(damTallies, j);
        setMissing(trio.offspring, j);
        if (sireTally > damTally) {
            setMissing(trio.sire, j);
        } else if (damTally > sireTally) {
            setMissing(trio.dam, j);
        } else {
            setMissing(trio.dam, j);
            setMissing(trio.sire, j);
        }
    });
}

/// With one parent left, that parent and the offspring share the blame at the
/// loci where they disagree.
void blameRemainingParent(const PendingTrio& trio, Individual* parent, MissingSetter& setMissing) {
    trio.loci.forEach([&](std::size_t j) {
        setMissing(trio.offspring, j);
        setMissing(parent, j);
    });
}

void resolveInconsistentLoci(const PendingTrio& trio, const ParentTallies& tallies, MissingSetter& setMissing) {
    if (trio.sire && trio.dam) {
        blameByTallies(trio, tallies, setMissing);
    } else {
        blameRemainingParent(trio, trio.sire ? trio.sire : trio.dam, setMissing);
    }
}

}  // namespace

namespace {

template <class Decide>
MendelianSummary checkAndCorrect(const std::vector<Individual*>& offspring, Decide decide) {
    MendelianSummary summary;
    // Trios are classified as they come: an offspring's links change only at its own turn.
    ParentTallies tallies;
    std::vector<PendingTrio> pending;
    for (std::size_t i = 0; i < offspring.size(); ++i) {
        summary.offspring.push_back(countAndUnlink(
            *offspring[i], [&](const MendelianOffspringResult& counts) { return decide(i, counts); }, tallies,
            pending));
    }

    MissingSetter setMissing;
    for (const PendingTrio& trio : pending) resolveInconsistentLoci(trio, tallies, setMissing);
    summary.lociSetMissing = setMissing.count;
    return summary;
}

std::vector<Individual*> offspringToCheck(Pedigree& pedigree) {
    if (pedigree.sortedIndividuals.empty()) pedigree.sortPedigree();
    if (pedigree.getLength() == 0) return {};
    return checkedOffspring(pedigree.sortedIndividuals);
}

}  // namespace

MendelianSummary Pedigree::findMendelianInconsistencies(float threshold, const std::string& /*path*/) {
    const std::vector<Individual*> offspring = offspringToCheck(*this);
    return checkAndCorrect(offspring, [&](std::size_t, const MendelianOffspringResult& counts) {
        return MendelianCut{exceedsThreshold(static_cast<std::size_t>(counts.paternalInconsistent), counts.loci, threshold),
                            exceedsThreshold(static_cast<std::size_t>(counts.maternalInconsistent), counts.loci, threshold)};
    });
}

std::vector<MendelianOffspringResult> Pedigree::countMendelianInconsistencies() {
    std::vector<MendelianOffspringResult> counts;
    for (const Individual* individual : offspringToCheck(*this)) {
        MendelianOffspringResult& result = counts.emplace_back(describeOffspring(*individual));
        if (const auto trio = classifyTrio(*individual, individual->sire, individual->dam)) {
            countLoci(result, *individual, *trio);
        }
    }
    return counts;
}

MendelianSummary Pedigree::applyMendelianCuts(const std::vector<MendelianCut>& cuts) {
    const std::vector<Individual*> offspring = offspringToCheck(*this);
    if (cuts.size() != offspring.size()) {
        throw new InvalidDataException("Mendelian cuts given for " + std::to_string(cuts.size()) +
                                       " offspring, the pedigree has " + std::to_string(offspring.size()));
    }
    return checkAndCorrect(offspring, [&](std::size_t i, const MendelianOffspringResult&) { return cuts[i]; });
}

}  // namespace quillmarpython
