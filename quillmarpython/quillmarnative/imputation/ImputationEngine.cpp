#include <quillmarnative/imputation/ImputationEngine.h>

#include <algorithm>
#include <array>

#include <quillmarnative/bits/BitPairs.h>
#include <quillmarnative/imputation/ProgenyPhasing.h>

namespace quillmarpython {

namespace {

Haplotype missingHaplotype(int loci) { return Haplotype(static_cast<std::uint64_t>(loci), 9, 0, 0); }

Bitset observedKnown(const Genotype& g) { return g.homo | ~g.additional; }

/// Code at a locus: 0, 1, 2 or 9.
int codeAt(const Genotype& g, std::size_t locus) {
    if (g.homo[locus]) return g.additional[locus] ? 2 : 0;
    return g.additional[locus] ? 9 : 1;
}

void setCode(Genotype& g, std::size_t locus, int code) {
    g.homo[locus] = code == 0 || code == 2;
    g.additional[locus] = code == 2 || code == 9;
}

long long changedCells(const Haplotype& before, const Haplotype& after) {
    return static_cast<long long>(((before.phase ^ after.phase) | (before.missing ^ after.missing)).count());
}

long long changedCells(const Genotype& before, const Genotype& after) {
    return static_cast<long long>(((before.homo ^ after.homo) | (before.additional ^ after.additional)).count());
}

// At heterozygous loci where one haplotype is known, the other takes the other allele.
void completeHeterozygous(Haplotype (&h)[2], const Bitset& het) {
    const Bitset only0 = het & ~h[0].missing & h[1].missing;
    h[1].phase = (h[1].phase & ~only0) | (~h[0].phase & only0);
    h[1].missing &= ~only0;
    const Bitset only1 = het & h[0].missing & ~h[1].missing;
    h[0].phase = (h[0].phase & ~only1) | (~h[1].phase & only1);
    h[0].missing &= ~only1;
}

}  // namespace

struct ImputationEngine::Animal {
    Individual* individual;
    int parent[2] = {-1, -1};
    std::vector<std::pair<int, int>> offspring;  // (animal index, side of this parent in it)
    bool genotyped;
    Genotype original;   // the input calls
    Genotype observed;   // the input calls with corrections
    Bitset corrected;    // observed calls changed
    Bitset familyKnown;  // known after the family rounds
    Bitset familyFilled;  // filled in the family rounds, sure or not
    Bitset populationKnown;
    Bitset phaseAnchored;  // loci whose parent of origin is known (a parent's allele reached them)
    Bitset phaseSure;      // heterozygous loci whose phase hangs on nobody's guess
    Genotype genotype;
    Haplotype haplotype[2];
    Haplotype fromParent[2];
    Haplotype fromProgeny[2];
    Bitset confirmed[2];  // fromProgeny alleles backed by at least two offspring
    InheritancePath path[2];
    bool pathUsable[2] = {false, false};

    Animal(Individual* individual, const Genotype& calls, bool genotyped, int loci)
        : individual(individual),
          genotyped(genotyped),
          original(calls),
          observed(calls),
          corrected(loci),
          familyKnown(loci),
          familyFilled(loci),
          populationKnown(loci),
          phaseAnchored(loci),
          phaseSure(loci),
          genotype(calls),
          haplotype{missingHaplotype(loci), missingHaplotype(loci)},
          fromParent{missingHaplotype(loci), missingHaplotype(loci)},
          fromProgeny{missingHaplotype(loci), missingHaplotype(loci)},
          confirmed{Bitset(loci), Bitset(loci)} {}
};

ImputationEngine::ImputationEngine(Pedigree& pedigree, const std::vector<std::string>& chromosomes)
    : pedigree(pedigree) {
    for (const auto& [id, individual] : pedigree.individuals) {
        if (id == NOPARENT || !individual->genotype || individual->genotype->getLength() == 0) continue;
        const int length = individual->genotype->getLength();
        if (lociCount == 0) lociCount = length;
        if (length != lociCount) {
            throw new InvalidDataException("imputation: genotype of " + id + " has " + std::to_string(length) +
                                           " loci, others have " + std::to_string(lociCount));
        }
        observedCalls.emplace(id, Genotype(individual->genotype->homo, individual->genotype->additional, 0));
    }
    ranges = chromosomeRanges(chromosomes, lociCount);
}

ImputationEngine::~ImputationEngine() = default;

void ImputationEngine::buildAnimals() {
    animals.clear();
    indexOf.clear();
    if (pedigree.sortedIndividuals.empty()) pedigree.sortPedigree();
    const Genotype nothing(static_cast<std::uint64_t>(lociCount), 9);
    for (Individual* individual : pedigree.sortedIndividuals) {
        if (individual->id == NOPARENT) continue;
        const auto calls = observedCalls.find(individual->id);
        const bool genotyped = calls != observedCalls.end() && calls->second.countNotMissing() > 0;
        indexOf[individual->id] = animals.size();
        animals.push_back(std::make_unique<Animal>(individual, genotyped ? calls->second : nothing, genotyped,
                                                   lociCount));
    }
    for (std::size_t i = 0; i < animals.size(); ++i) {
        Animal& animal = *animals[i];
        Individual* parents[2] = {animal.individual->sire, animal.individual->dam};
        for (int side = 0; side < 2; ++side) {
            if (parents[side] == nullptr || parents[side]->id == NOPARENT) continue;
            const auto found = indexOf.find(parents[side]->id);
            if (found == indexOf.end()) continue;
            animal.parent[side] = static_cast<int>(found->second);
            animals[found->second]->offspring.emplace_back(static_cast<int>(i), side);
        }
    }
}

// Only evidence that does not depend on this child's own phase: a homozygous call,
// a heterozygous call where the other parent is homozygous, or, where the child has
// no call, what its offspring show. (Inferring the allele of a heterozygous call from
// the other parent's path would let both paths agree on a swapped phase.)
Haplotype ImputationEngine::transmitted(const Animal& child, int side) const {
    const Genotype& g = child.observed;
    const Haplotype& progeny = child.fromProgeny[side];
    const Bitset het = ~g.homo & ~g.additional;
    const Bitset unobserved = ~g.homo & g.additional;
    Bitset viaOther(lociCount);
    Bitset otherAllele(lociCount);
    if (child.parent[1 - side] >= 0) {
        const Haplotype (&other)[2] = animals[child.parent[1 - side]]->haplotype;
        viaOther = het & ~other[0].missing & ~other[1].missing & ~(other[0].phase ^ other[1].phase);
        otherAllele = other[0].phase;
    }
    const Bitset viaProgeny = unobserved & ~progeny.missing;
    const Bitset known = g.homo | viaOther | viaProgeny;
    Bitset allele = (g.homo & g.additional) | (viaOther & ~otherAllele) | (viaProgeny & progeny.phase);
    return Haplotype(allele, ~known, 0, 0);
}

// At a heterozygous call where the other parent is heterozygous and phased, and the
// path from it is sure, this side received the allele the other parent did not pass.
// It hangs on the other parent's phase and path, so it only adds weight to the votes.
Haplotype ImputationEngine::viaMate(const Animal& child, int side) const {
    const int mate = child.parent[1 - side];
    if (mate < 0 || !child.pathUsable[1 - side]) return missingHaplotype(lociCount);
    const Haplotype (&m)[2] = animals[mate]->haplotype;
    const InheritancePath& path = child.path[1 - side];
    const Genotype& g = child.observed;
    const Bitset usable = ~g.homo & ~g.additional & ~m[0].missing & ~m[1].missing & (m[0].phase ^ m[1].phase);
    const Bitset fromFirst = usable & path.fromFirst;
    const Bitset fromSecond = usable & path.fromSecond & ~path.fromFirst;
    return Haplotype((fromFirst & ~m[0].phase) | (fromSecond & ~m[1].phase), ~(fromFirst | fromSecond), 0, 0);
}

// A call is corrected once, except that both parents together may overrule what the
// parent's own offspring decided earlier.
long long ImputationEngine::correctCall(Animal& animal, int locus, int code, bool bothParents) {
    if ((animal.corrected[locus] && !bothParents) || codeAt(animal.observed, locus) == code) return 0;
    if (codeAt(animal.original, locus) == 9) return 0;
    const long long counted = animal.corrected[locus] ? 0 : 1;
    setCode(animal.observed, locus, code);
    animal.corrected[locus] = true;
    return counted;
}

// Progeny haplotypes are oriented by parent of origin: per chromosome, the
// orientation that agrees better with the alleles of the animal's own parents at
// their homozygous loci (evidence that does not depend on the orientation itself).
void ImputationEngine::orientProgenyPhase(Animal& animal) {
    Haplotype& a = animal.fromProgeny[0];
    Haplotype& b = animal.fromProgeny[1];
    Haplotype reference[2] = {missingHaplotype(lociCount), missingHaplotype(lociCount)};
    for (int side = 0; side < 2; ++side) {
        if (animal.parent[side] < 0) continue;
        const Haplotype (&h)[2] = animals[animal.parent[side]]->haplotype;
        reference[side].phase = h[0].phase;
        reference[side].missing = h[0].missing | h[1].missing | (h[0].phase ^ h[1].phase);
    }
    if (animal.parent[0] < 0 && animal.parent[1] < 0) return;
    auto agreement = [](const Haplotype& x, const Haplotype& y) {
        const Bitset both = ~x.missing & ~y.missing;
        return std::array<Bitset, 2>{both & ~(x.phase ^ y.phase), both & (x.phase ^ y.phase)};
    };
    const auto aSire = agreement(a, reference[0]), bDam = agreement(b, reference[1]);
    const auto aDam = agreement(a, reference[1]), bSire = agreement(b, reference[0]);
    for (const LocusRange& range : ranges) {
        Bitset mask(lociCount);
        mask.set(range.begin, range.end - range.begin, true);
        const long long straight = static_cast<long long>((aSire[0] & mask).count() + (bDam[0] & mask).count()) -
                                   static_cast<long long>((aSire[1] & mask).count() + (bDam[1] & mask).count());
        const long long crossed = static_cast<long long>((aDam[0] & mask).count() + (bSire[0] & mask).count()) -
                                  static_cast<long long>((aDam[1] & mask).count() + (bSire[1] & mask).count());
        if (crossed > straight) {
            swapOn(a, b, mask);
            Bitset swapped = (animal.confirmed[0] ^ animal.confirmed[1]) & mask;
            animal.confirmed[0] ^= swapped;
            animal.confirmed[1] ^= swapped;
        }
    }
}

long long ImputationEngine::phaseParentFromProgeny(Animal& parent, int& leftOut) {
    std::vector<Haplotype> received, throughMate;
    received.reserve(parent.offspring.size());
    throughMate.reserve(parent.offspring.size());
    for (const auto& [child, side] : parent.offspring) {
        received.push_back(transmitted(*animals[child], side));
        throughMate.push_back(viaMate(*animals[child], side));
    }
    std::vector<OffspringEvidence> evidence;
    for (std::size_t c = 0; c < parent.offspring.size(); ++c) {
        const auto& [child, side] = parent.offspring[c];
        const Animal& offspring = *animals[child];
        evidence.push_back({&received[c], offspring.pathUsable[side] ? &offspring.path[side] : nullptr, &throughMate[c]});
    }
    ProgenyPhase phase = phaseFromProgeny(parent.genotyped ? &parent.observed : nullptr, parent.haplotype[0],
                                          parent.haplotype[1], evidence, ranges);
    leftOut += phase.leftOut;
    parent.fromProgeny[0] = std::move(phase.first);
    parent.fromProgeny[1] = std::move(phase.second);
    parent.confirmed[0] = std::move(phase.confirmedFirst);
    parent.confirmed[1] = std::move(phase.confirmedSecond);
    orientProgenyPhase(parent);

    long long corrections = 0;
    // The parent's own calls that its offspring contradict: only where both alleles are
    // backed by at least two offspring each and next to none against. A single known allele
    // against a homozygous call was wrong as often as right (a path or phase error).
    if (parent.genotyped) {
        const Bitset doubtful = parent.confirmed[0] & parent.confirmed[1] & observedKnown(parent.observed);
        for (std::size_t l = doubtful.find_first(); l != Bitset::npos; l = doubtful.find_next(l)) {
            const int code = static_cast<int>(parent.fromProgeny[0].phase[l]) + parent.fromProgeny[1].phase[l];
            if (code != codeAt(parent.observed, l)) corrections += correctCall(parent, static_cast<int>(l), code);
        }
    }
    for (const Blame& blame : phase.blames) {
        const auto& [child, side] = parent.offspring[blame.offspring];
        auto& alleles = blamed.try_emplace({child, blame.locus}, std::array<int, 2>{-1, -1}).first->second;
        alleles[side] = blame.allele;
    }
    return corrections;
}

// Offspring calls that the other offspring of one or both parents contradict.
long long ImputationEngine::applyBlames() {
    long long corrections = 0;
    for (const auto& [key, alleles] : blamed) {
        Animal& child = *animals[key.first];
        const int locus = key.second;
        const int code = codeAt(child.observed, locus);
        // A heterozygous call is left: where it was blamed it was mostly right, the
        // parent's homozygous call or its phase being wrong instead.
        if (code == 1) continue;
        if (alleles[0] >= 0 && alleles[1] >= 0) {
            corrections += correctCall(child, locus, alleles[0] + alleles[1], true);
            continue;
        }
        // One parent's offspring alone do not overrule a homozygous call: the other
        // side is unknown, and a wrong call there is as likely as a wrong path.
    }
    blamed.clear();
    return corrections;
}

long long ImputationEngine::assemble(Animal& animal) {
    const Genotype& g = animal.observed;
    const Bitset het = ~g.homo & ~g.additional;
    Haplotype next[2] = {missingHaplotype(lociCount), missingHaplotype(lociCount)};
    for (int k = 0; k < 2; ++k) {
        const Haplotype& parent = animal.fromParent[k];
        const Haplotype& progeny = animal.fromProgeny[k];
        const Bitset confirmed = animal.confirmed[k] & ~progeny.missing & ~g.homo;
        const Bitset fromParent = ~parent.missing & ~g.homo & ~confirmed;
        const Bitset fromProgeny = ~progeny.missing & ~g.homo & ~confirmed & ~fromParent;
        next[k].phase = (g.homo & g.additional) | (confirmed & progeny.phase) | (fromParent & parent.phase) |
                        (fromProgeny & progeny.phase);
        next[k].missing = ~(g.homo | confirmed | fromParent | fromProgeny);
    }
    // A heterozygous call: the haplotype missing (or contradicting) takes the other's complement.
    const Bitset known0 = ~next[0].missing, known1 = ~next[1].missing;
    const Bitset fill1 = het & known0 & (next[1].missing | ~(next[0].phase ^ next[1].phase));
    const Bitset fill0 = het & known1 & next[0].missing;
    next[1].phase = (next[1].phase & ~fill1) | (~next[0].phase & fill1);
    next[1].missing &= ~fill1;
    next[0].phase = (next[0].phase & ~fill0) | (~next[1].phase & fill0);
    next[0].missing &= ~fill0;

    Genotype genotype(g);
    genotype.setFromHaplotypesIfMissing(&next[0], &next[1]);
    long long changes = changedCells(animal.haplotype[0], next[0]) + changedCells(animal.haplotype[1], next[1]) +
                        changedCells(animal.genotype, genotype);
    animal.haplotype[0] = std::move(next[0]);
    animal.haplotype[1] = std::move(next[1]);
    animal.genotype = std::move(genotype);
    return changes;
}

// Loci where the allele from one side does not hang on anybody's phase: the parent's
// own input call is homozygous, or at least two offspring agree on it next to unopposed.
Bitset ImputationEngine::sureAlleles(const Animal& animal, int side) const {
    Bitset sure = animal.confirmed[side] & ~animal.fromProgeny[side].missing;
    if (animal.parent[side] >= 0) sure |= animals[animal.parent[side]]->original.homo;
    return sure;
}

// In generation order: an allele's parent of origin is sure where that parent's call is
// homozygous, or where the inheritance path is sure and so is the parent's own phase
// (anchored in turn, or backed on both haplotypes by two offspring next to unopposed).
void ImputationEngine::anchorPhase(Animal& animal) {
    const Genotype& g = animal.genotype;
    const Bitset het = ~g.homo & ~g.additional;
    Bitset anchored(lociCount);
    for (int side = 0; side < 2; ++side) {
        if (animal.parent[side] < 0) continue;
        const Animal& parent = *animals[animal.parent[side]];
        Bitset sure = parent.observed.homo;
        if (animal.pathUsable[side]) sure |= (animal.path[side].fromFirst | animal.path[side].fromSecond) & parent.phaseSure;
        const Haplotype& inherited = animal.fromParent[side];
        anchored |= sure & ~inherited.missing & ~(inherited.phase ^ animal.haplotype[side].phase);
    }
    animal.phaseAnchored = anchored;
    animal.phaseSure = het & (anchored | (animal.confirmed[0] & animal.confirmed[1]));
}

long long ImputationEngine::familyRound(const EngineOptions& options, EngineSummary& summary) {
    long long changes = 0;
    summary.leftOutSegments = 0;
    for (auto& parent : animals) {
        if (!parent->offspring.empty()) changes += phaseParentFromProgeny(*parent, summary.leftOutSegments);
    }
    changes += applyBlames();
    summary.corrected += changes;
    summary.ignoredLinks = 0;
    for (auto& animal : animals) {
        for (int side = 0; side < 2; ++side) {
            if (animal->parent[side] < 0) continue;
            const Animal& parent = *animals[animal->parent[side]];
            const Haplotype received = transmitted(*animal, side);
            InheritancePath path =
                trackInheritance(received, parent.haplotype[0], parent.haplotype[1], ranges, options.costs);
            const bool usable = path.informative < options.minLinkInformative ||
                                path.mismatches + path.recombinations <= options.maxLinkErrorRate * path.informative;
            if (usable) {
                animal->fromParent[side] = inheritedAlleles(path, received, parent.haplotype[0], parent.haplotype[1]);
            } else {
                animal->fromParent[side] = missingHaplotype(lociCount);
                ++summary.ignoredLinks;
            }
            animal->path[side] = std::move(path);
            animal->pathUsable[side] = usable;
        }
        changes += assemble(*animal);
    }
    return changes;
}

// Haplotypes filled one at a time may disagree with a known call: a heterozygous
// call takes the complement of a single known allele, and alleles that contradict
// the call are dropped.
void ImputationEngine::reconcile(Animal& animal) {
    const Genotype& g = animal.genotype;
    Haplotype (&h)[2] = animal.haplotype;
    const Bitset het = ~g.homo & ~g.additional;
    const Bitset both = ~h[0].missing & ~h[1].missing;
    const Bitset clash = (het & both & ~(h[0].phase ^ h[1].phase)) |
                         (g.homo & ((~h[0].missing & (h[0].phase ^ g.additional)) |
                                    (~h[1].missing & (h[1].phase ^ g.additional))));
    for (int k = 0; k < 2; ++k) h[k].missing |= clash;
    completeHeterozygous(h, het);
}

void ImputationEngine::populationFill(const EngineOptions& options, EngineSummary& summary) {
    std::vector<Haplotype*> haplotypes;
    std::vector<int> owner;
    // Only animals typed at most loci take part, as library and as queries: an untyped
    // animal's haplotypes are known mostly where its parents are homozygous, which does
    // not tell which parental haplotype it carries (such fills scored about 0.6).
    std::vector<std::size_t> typed;
    for (std::size_t i = 0; i < animals.size(); ++i) {
        if (animals[i]->original.countNotMissing() >= options.libraryMinObserved * lociCount) typed.push_back(i);
    }
    for (std::size_t i : typed) {
        for (int k = 0; k < 2; ++k) {
            haplotypes.push_back(&animals[i]->haplotype[k]);
            owner.push_back(static_cast<int>(i));
        }
    }
    fillHaplotypesFromPopulation(haplotypes, owner, options.populationOptions);
    for (auto& animal : animals) reconcile(*animal);
    std::vector<PhasedAnimal> open;
    for (std::size_t i : typed) {
        Animal& animal = *animals[i];
        animal.genotype.setFromHaplotypesIfMissing(&animal.haplotype[0], &animal.haplotype[1]);
        if (animal.haplotype[0].missing.any() || animal.haplotype[1].missing.any()) {
            open.push_back({&animal.genotype, &animal.haplotype[0], &animal.haplotype[1], static_cast<int>(i)});
        }
    }
    const std::vector<const Haplotype*> library(haplotypes.begin(), haplotypes.end());
    fillPairsFromPopulation(open, library, owner, options.populationOptions);
    for (auto& animal : animals) reconcile(*animal);
    for (auto& animal : animals) {
        animal->populationKnown = observedKnown(animal->genotype) & ~animal->familyKnown & ~animal->familyFilled;
        summary.population += static_cast<long long>(animal->populationKnown.count());
    }
}

long long ImputationEngine::fillFromModel(const EngineOptions& options) {
    std::vector<std::size_t> typed, others;
    for (std::size_t i = 0; i < animals.size(); ++i) {
        Animal& animal = *animals[i];
        // A genotyped animal's family fills that hang on somebody's phase are left to
        // the model, which sees its own calls around them (they scored better so).
        if (animal.genotyped) {
            const Bitset doubtful = animal.familyFilled & ~animal.familyKnown;
            animal.genotype.homo &= ~doubtful;
            animal.genotype.additional |= doubtful;
            for (Haplotype& h : animal.haplotype) h.missing |= doubtful;
            animal.familyFilled &= ~doubtful;
        }
        const bool wellTyped = animal.original.countNotMissing() >= options.libraryMinObserved * lociCount;
        (wellTyped ? typed : others).push_back(i);
    }
    std::vector<const Haplotype*> reference;
    std::vector<int> owner;
    for (std::size_t i : typed) {
        for (const Haplotype& h : animals[i]->haplotype) {
            reference.push_back(&h);
            owner.push_back(static_cast<int>(i));
        }
    }
    // The well-typed animals are phased by the model from their sure phase only, each
    // round against the reference the previous round phased; then they are the
    // reference of the others.
    struct Calls {
        Genotype genotype;
        Haplotype haplotype[2];
    };
    std::vector<Calls> start;
    for (std::size_t i : typed) {
        const Animal& animal = *animals[i];
        Calls calls{animal.genotype, {animal.haplotype[0], animal.haplotype[1]}};
        const Bitset unsure = ~calls.genotype.homo & ~calls.genotype.additional & ~animal.phaseSure;
        for (Haplotype& h : calls.haplotype) h.missing |= unsure;
        start.push_back(std::move(calls));
    }
    long long filled = 0;
    for (int round = 0; round < options.modelPhasingRounds; ++round) {
        std::vector<Calls> work(start);
        std::vector<HmmTarget> targets;
        for (std::size_t t = 0; t < typed.size(); ++t) {
            const Animal& animal = *animals[typed[t]];
            targets.push_back({&work[t].genotype, &work[t].haplotype[0], &work[t].haplotype[1], static_cast<int>(typed[t]),
                               {animal.parent[0], animal.parent[1]}});
        }
        filled = imputeFromPopulation(targets, reference, owner, ranges, options.hmmOptions);
        for (std::size_t t = 0; t < typed.size(); ++t) {
            Animal& animal = *animals[typed[t]];
            animal.genotype = std::move(work[t].genotype);
            animal.haplotype[0] = std::move(work[t].haplotype[0]);
            animal.haplotype[1] = std::move(work[t].haplotype[1]);
        }
    }
    std::vector<HmmTarget> targets;
    for (std::size_t i : others) {
        Animal& animal = *animals[i];
        targets.push_back({&animal.genotype, &animal.haplotype[0], &animal.haplotype[1], static_cast<int>(i),
                           {animal.parent[0], animal.parent[1]}});
    }
    return filled + imputeFromPopulation(targets, reference, owner, ranges, options.hmmOptions);
}

void ImputationEngine::bestGuess(EngineSummary& summary) {
    // The most frequent observed code of each locus.
    std::vector<std::array<int, 3>> counts(lociCount, std::array<int, 3>{0, 0, 0});
    for (const auto& animal : animals) {
        const Bitset known = observedKnown(animal->observed);
        for (std::size_t l = known.find_first(); l != Bitset::npos; l = known.find_next(l)) {
            ++counts[l][codeAt(animal->observed, l)];
        }
    }
    std::vector<int> common(lociCount);
    for (int l = 0; l < lociCount; ++l) {
        common[l] = static_cast<int>(std::max_element(counts[l].begin(), counts[l].end()) - counts[l].begin());
    }
    for (auto& animal : animals) {
        Genotype& g = animal->genotype;
        Haplotype (&h)[2] = animal->haplotype;
        const Bitset open = ~g.homo & g.additional;
        summary.guessed += static_cast<long long>(open.count());
        for (std::size_t l = open.find_first(); l != Bitset::npos; l = open.find_next(l)) {
            const int code = common[l];
            const int known = !h[0].missing[l] ? 0 : (!h[1].missing[l] ? 1 : -1);
            if (known >= 0 && code == 1) {
                setCode(g, l, 1);
            } else if (known >= 0) {
                // One allele is known: the common code's allele completes it.
                setCode(g, l, static_cast<int>(h[known].phase[l]) + (code == 2 ? 1 : 0));
            } else {
                setCode(g, l, code);
            }
        }
        // Haplotypes complete and consistent with the genotype.
        const Bitset hom = g.homo;
        const Bitset het = ~g.homo & ~g.additional;
        for (int k = 0; k < 2; ++k) {
            const Bitset fill = hom & h[k].missing;
            h[k].phase = (h[k].phase & ~fill) | (g.additional & fill);
            h[k].missing &= ~fill;
        }
        completeHeterozygous(h, het);
        const Bitset neither = het & h[0].missing & h[1].missing;
        h[0].phase &= ~neither;
        h[1].phase |= neither;
        h[0].missing &= ~neither;
        h[1].missing &= ~neither;
    }
}

EngineSummary ImputationEngine::run(const EngineOptions& options) {
    EngineSummary summary;
    buildAnimals();
    for (int round = 0; round < options.maxRounds; ++round) {
        const long long changes = familyRound(options, summary);
        summary.changesPerRound.push_back(changes);
        ++summary.rounds;
        if (changes == 0) {
            summary.converged = true;
            break;
        }
    }
    for (auto& animal : animals) {
        animal->familyFilled = observedKnown(animal->genotype) & ~observedKnown(animal->original);
        animal->familyKnown = animal->familyFilled & sureAlleles(*animal, 0) & sureAlleles(*animal, 1);
        summary.family += static_cast<long long>(animal->familyKnown.count());
        animal->familyKnown |= observedKnown(animal->original);
    }
    for (auto& animal : animals) anchorPhase(*animal);
    if (options.population) populationFill(options, summary);
    if (options.populationModel) summary.modelled = fillFromModel(options);
    bestGuess(summary);
    for (auto& animal : animals) {
        Individual& individual = *animal->individual;
        individual.genotype = std::make_shared<Genotype>(animal->genotype);
        individual.haplotypes.resize(2);
        individual.haplotypes[0] = std::make_shared<Haplotype>(animal->haplotype[0]);
        individual.haplotypes[1] = std::make_shared<Haplotype>(animal->haplotype[1]);
    }
    return summary;
}

void ImputationEngine::dropGuesses() {
    for (const auto& animal : animals) {
        const Bitset guessed = ~(observedKnown(animal->original) | animal->familyKnown | animal->populationKnown);
        Individual& individual = *animal->individual;
        if (!individual.genotype || individual.haplotypes.size() < 2) continue;
        individual.genotype->homo &= ~guessed;
        individual.genotype->additional |= guessed;
        // A heterozygous call whose parent of origin no parent's allele shows has an
        // arbitrary phase (a founder's, say): its alleles are not confident either.
        const Genotype& g = *individual.genotype;
        const Bitset unanchored = guessed | (~g.homo & ~g.additional & ~animal->phaseAnchored);
        for (int k = 0; k < 2; ++k) {
            Haplotype& h = *individual.haplotypes[k];
            h.phase &= ~unanchored;
            h.missing |= unanchored;
        }
    }
}

std::vector<std::string> ImputationEngine::ids() const {
    std::vector<std::string> result;
    for (const auto& animal : animals) result.push_back(animal->individual->id);
    return result;
}

std::vector<std::uint8_t> ImputationEngine::sources(const std::string& id) const {
    const auto found = indexOf.find(id);
    if (found == indexOf.end()) return {};
    const Animal& animal = *animals[found->second];
    const Bitset observed = observedKnown(animal.original);
    std::vector<std::uint8_t> codes(lociCount, static_cast<std::uint8_t>(CellSource::Guess));
    for (int l = 0; l < lociCount; ++l) {
        CellSource source = CellSource::Guess;
        if (animal.corrected[l]) source = CellSource::Corrected;
        else if (observed[l]) source = CellSource::Observed;
        else if (animal.familyKnown[l]) source = CellSource::Family;
        else if (animal.populationKnown[l]) source = CellSource::Population;
        codes[l] = static_cast<std::uint8_t>(source);
    }
    return codes;
}

}  // namespace quillmarpython
