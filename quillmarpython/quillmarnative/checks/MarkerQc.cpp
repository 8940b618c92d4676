// Marker and animal quality control: bit-sliced per-locus counts over the animals,
// Mendelian errors over the trios, Hardy-Weinberg exact test on the founders.
#include <quillmarnative/checks/MarkerQc.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <stdexcept>
#include <unordered_map>

#include <quillmarnative/bits/BitCounter.h>
#include <quillmarnative/Exceptions.h>
#include <quillmarnative/genotypes/GenotypeLoci.h>
#include <quillmarnative/checks/MendellianInconsistencies.h>

namespace quillmarpython {

namespace {

// The tests run in this order so that a missing parent or an individual without a genotype gives
// false instead of a null dereference.
bool hasCall(const Individual* individual) {
    return individual != nullptr && individual->genotype && individual->genotype->countNotMissing() > 0;
}

// BitCounter::at gives 0 past its own width, so a counter nothing was added to still decodes to
// `loci` zeros.
std::vector<std::int64_t> decode(const BitCounter& counter, std::size_t loci) {
    std::vector<std::int64_t> counts(loci);
    for (std::size_t k = 0; k < loci; ++k) counts[k] = static_cast<std::int64_t>(counter.at(k));
    return counts;
}

/// The common length of the genotyped animals; InvalidDataException naming the first that differs.
template <typename Genotyped>
std::size_t commonLength(const std::vector<Individual*>& animals, const Genotyped& isGenotyped) {
    const Individual* first = nullptr;
    for (const Individual* individual : animals) {
        if (!isGenotyped(individual)) continue;
        if (first == nullptr) {
            first = individual;
        } else if (individual->genotype->getLength() != first->genotype->getLength()) {
            throw new InvalidDataException("genotype lengths differ: '" + first->id + "' has " +
                                           std::to_string(first->genotype->getLength()) + " loci, '" +
                                           individual->id + "' " +
                                           std::to_string(individual->genotype->getLength()));
        }
    }
    return first == nullptr ? 0 : static_cast<std::size_t>(first->genotype->getLength());
}

/// The panel of each animal: a pointer to its loci, or none for every locus.
class PanelLookup {
public:
    // Lengths are checked here because the panels are later combined with genotype bitsets by &=,
    // which needs equal sizes. With loci == 0 no animal is genotyped and there is no length to
    // compare against.
    PanelLookup(const ChipPanels* chips, std::size_t loci) : chips(chips) {
        if (chips == nullptr) return;
        for (std::size_t p = 0; p < chips->panels.size(); ++p) {
            if (loci != 0 && chips->panels[p].size() != loci) {
                throw new InvalidDataException("chip panel " + std::to_string(p) + " has " +
                                               std::to_string(chips->panels[p].size()) + " loci, the genotypes " +
                                               std::to_string(loci));
            }
        }
        for (const auto& [id, panel] : chips->panelOf) {
            // Guarantees that of() returns at most count(), so its result can index the vectors of
            // count() + 1 entries in qualityControl.
            if (panel >= chips->panels.size()) {
                throw new InvalidDataException("animal '" + id + "' is on panel " + std::to_string(panel) + " of " +
                                               std::to_string(chips->panels.size()));
            }
        }
    }

    std::size_t count() const { return chips == nullptr ? 0 : chips->panels.size(); }

    /// The panel index of `id`, count() for every locus.
    std::size_t of(const std::string& id) const {
        // Without chips count() is 0, so index 0 is itself the slot for animals typed at every
        // locus.
        if (chips == nullptr) return 0;
        const auto found = chips->panelOf.find(id);
        return found == chips->panelOf.end() ? count() : found->second;
    }

    const Bitset* loci(std::size_t panel) const { return panel < count() ? &chips->panels[panel] : nullptr; }

private:
    const ChipPanels* chips;
};

/// The loci all of `panels` carry (none: every locus), in `scratch`; nullptr when all are every locus.
const Bitset* sharedLoci(std::initializer_list<const Bitset*> panels, Bitset& scratch) {
    // Null panels restrict nothing and are skipped. Panels {0,1,2}, {1,2,3} and null give {1,2}.
    // The returned pointer refers to `scratch`, so it holds only until the caller reuses that
    // bitset.
    const Bitset* first = nullptr;
    for (const Bitset* typed : panels) {
        if (typed == nullptr) continue;
        if (first == nullptr) {
            first = typed;
            scratch = *typed;
        } else {
            scratch &= *typed;
        }
    }
    return first == nullptr ? nullptr : &scratch;
}

}  // namespace

QualityControl qualityControl(Pedigree& pedigree, const std::unordered_set<std::string>* genotyped,
                              const ChipPanels* chips) {
    if (pedigree.sortedIndividuals.empty()) pedigree.sortPedigree();
    const auto isGenotyped = [genotyped](const Individual* individual) {
        // A caller's set replaces the call test but not the need for a genotype, so an all-missing
        // animal named there still enters its trios and founder counts.
        if (genotyped == nullptr) return hasCall(individual);
        return individual != nullptr && individual->genotype && genotyped->count(individual->id) > 0;
    };
    const std::vector<Individual*>& animals = pedigree.sortedIndividuals;
    const std::size_t loci = commonLength(animals, isGenotyped);
    const PanelLookup panels(chips, loci);
    // Empty operand for BitCounter::add, which treats absent blocks as zero; it turns the
    // two-operand add into a plain count of one bitset.
    const Bitset none;

    QualityControl result;
    MarkerQcTable& markers = result.markers;
    // One counter per panel plus a last one for animals typed at every locus, matching the indices
    // PanelLookup::of returns.
    std::vector<BitCounter> called(panels.count() + 1);
    BitCounter alleles, errors, hom0, het, hom2, triosTyped;
    std::int64_t triosOnEveryLocus = 0;
    Bitset trioLoci;
    markers.panelAnimals.assign(panels.count() + 1, 0);
    // Position of each individual in result.animals. It can differ from the position in `animals`
    // because NOPARENT gets no row.
    std::unordered_map<const Individual*, std::size_t> row;
    for (Individual* individual : animals) {
        if (individual->id == NOPARENT) continue;
        row[individual] = result.animals.size();
        AnimalQcRow animal;
        animal.id = individual->id;
        animal.genotyped = isGenotyped(individual);
        const std::size_t panel = panels.of(individual->id);
        const Bitset* typed = panels.loci(panel);
        if (typed != nullptr) animal.panel = static_cast<std::int64_t>(panel);
        if (individual->genotype) {
            animal.loci = typed != nullptr ? static_cast<std::int64_t>(typed->count()) : individual->genotype->getLength();
        }
        if (animal.genotyped) {
            const Genotype& g = *individual->genotype;
            // These are local bitsets, so masking them with the panel below leaves the stored
            // genotype untouched.
            Bitset heterozygous = loci::heterozygous(g);
            Bitset calls = loci::called(g);
            Bitset two = loci::codeTwo(g);
            if (typed != nullptr) {
                heterozygous &= *typed;
                calls &= *typed;
                two &= *typed;
            }
            animal.called = static_cast<std::int64_t>(calls.count());
            animal.heterozygous = static_cast<std::int64_t>(heterozygous.count());
            called[panel].add(calls, none);
            // Adds 1 for a heterozygote and 2 for code two, so animals with codes 1, 2 and 2 at a
            // locus bring its second-allele count to 5.
            alleles.add(heterozygous, two);
            ++markers.animals;
            ++markers.panelAnimals[panel];
            if (individual->founder) {
                Bitset zero = loci::codeZero(g);
                if (typed != nullptr) zero &= *typed;
                hom0.add(zero, none);
                het.add(heterozygous, none);
                hom2.add(two, none);
                ++markers.founders;
            }
        }
        result.animals.push_back(std::move(animal));
    }
    // Trios wait for a second pass because errors are also charged to the rows of sire and dam,
    // which must all exist by then.
    for (Individual* individual : animals) {
        if (individual->founder || !isGenotyped(individual)) continue;
        if (!isGenotyped(individual->sire) || !isGenotyped(individual->dam)) continue;
        const MendellianInconsistencies trio(individual->genotype.get(), individual->sire->genotype.get(),
                                             individual->dam->genotype.get());
        ++markers.trios;
        const Bitset* shared = sharedLoci({panels.loci(panels.of(individual->id)),
                                           panels.loci(panels.of(individual->sire->id)),
                                           panels.loci(panels.of(individual->dam->id))},
                                          trioLoci);
        // Errors are not limited to `shared`: an offspring and a parent typed on one chip
        // contradict each other where the other parent's chip has no marker.
        if (shared == nullptr) {
            // Trios unrestricted by a panel are tallied in one integer, which spares building a
            // full mask; the total is added to every locus after decoding.
            ++triosOnEveryLocus;
        } else {
            triosTyped.add(*shared, none);
        }
        errors.add(trio.individualInconsistent, none);
        // Accumulates rather than assigns, since one animal may be offspring in one trio and
        // parent in several others.
        result.animals[row.at(individual)].mendelErrors += static_cast<std::int64_t>(trio.individualInconsistent.count());
        result.animals[row.at(individual->sire)].mendelErrors +=
            static_cast<std::int64_t>(trio.paternalInconsistent.count());
        result.animals[row.at(individual->dam)].mendelErrors +=
            static_cast<std::int64_t>(trio.maternalInconsistent.count());
    }
    markers.called.assign(loci, 0);
    // Starts from the animals typed at every locus, held in the last slot; the loop adds each
    // panel's animals where it carries the locus. With 10 such animals, 5 on a panel with locus k
    // and 7 on one without it, typed[k] is 15. The last slot has a null panel, so it is not added
    // twice.
    markers.typed.assign(loci, markers.panelAnimals.back());
    for (std::size_t p = 0; p < called.size(); ++p) {
        markers.panelCalled.push_back(decode(called[p], loci));
        const std::vector<std::int64_t>& counts = markers.panelCalled.back();
        const Bitset* typed = panels.loci(p);
        for (std::size_t k = 0; k < loci; ++k) {
            markers.called[k] += counts[k];
            if (typed != nullptr && typed->test(k)) markers.typed[k] += markers.panelAnimals[p];
        }
    }
    markers.triosTyped = decode(triosTyped, loci);
    for (std::int64_t& count : markers.triosTyped) count += triosOnEveryLocus;
    markers.secondAlleles = decode(alleles, loci);
    markers.mendelErrors = decode(errors, loci);
    markers.founderHom0 = decode(hom0, loci);
    markers.founderHet = decode(het, loci);
    markers.founderHom2 = decode(hom2, loci);
    markers.hardyWeinbergP.resize(loci);
    for (std::size_t k = 0; k < loci; ++k) {
        markers.hardyWeinbergP[k] =
            hardyWeinbergExact(markers.founderHet[k], markers.founderHom0[k], markers.founderHom2[k]);
    }
    return result;
}

// Computes each possible heterozygote count's probability relative to a starting count, then sums
// those no likelier than the observed one and divides by the total. Traced for 3 heterozygotes and
// homozygotes 1 and 6: the rare allele count is 5, the relative probabilities for 1, 3 and 5
// heterozygotes are 0.107, 1 and 1.2, and p = 1.107 / 2.307, about 0.48.
double hardyWeinbergExact(std::int64_t heterozygous, std::int64_t homozygous1, std::int64_t homozygous2) {
    if (heterozygous < 0 || homozygous1 < 0 || homozygous2 < 0) {
        throw std::invalid_argument("genotype counts must not be negative");
    }
    // Ordering the homozygotes makes the result independent of which allele is called first, and
    // keeps the rare allele count at or below the number of genotypes.
    const std::int64_t common = std::max(homozygous1, homozygous2);
    const std::int64_t rareHomozygous = std::min(homozygous1, homozygous2);
    const std::int64_t genotypes = heterozygous + common + rareHomozygous;
    // Returns before the division by 2 * genotypes below.
    if (genotypes == 0) return 1.0;
    const std::int64_t rare = 2 * rareHomozygous + heterozygous;

    // Heterozygote counts share the parity of the rare allele count; start at the
    // most likely one and walk both ways with the ratio of neighbouring probabilities.
    std::vector<double> probability(static_cast<std::size_t>(rare + 1), 0.0);
    // Expected heterozygote count, rounded down. For 10 genotypes and 4 rare alleles it is 4 * 16
    // / 20 = 3, which the parity step raises to 4; the step cannot pass `rare`, which has the
    // right parity itself.
    std::int64_t middle = rare * (2 * genotypes - rare) / (2 * genotypes);
    if ((rare & 1) != (middle & 1)) ++middle;
    probability[static_cast<std::size_t>(middle)] = 1.0;
    double sum = 1.0;
    std::int64_t rareHom = (rare - middle) / 2;
    std::int64_t commonHom = genotypes - middle - rareHom;
    // Each step turns two heterozygotes into one homozygote of each kind, which keeps the allele
    // counts fixed; hence both homozygote counts rise by one.
    for (std::int64_t h = middle; h > 1; h -= 2) {
        const double next = probability[static_cast<std::size_t>(h)] * static_cast<double>(h) *
                            static_cast<double>(h - 1) /
                            (4.0 * static_cast<double>(rareHom + 1) * static_cast<double>(commonHom + 1));
        probability[static_cast<std::size_t>(h - 2)] = next;
        sum += next;
        ++rareHom;
        ++commonHom;
    }
    // The downward walk changed both counts, so they are reset to the starting point before
    // walking up.
    rareHom = (rare - middle) / 2;
    commonHom = genotypes - middle - rareHom;
    // Ends at h = rare, where no rare homozygote is left to split into heterozygotes.
    for (std::int64_t h = middle; h <= rare - 2; h += 2) {
        const double next = probability[static_cast<std::size_t>(h)] * 4.0 * static_cast<double>(rareHom) *
                            static_cast<double>(commonHom) /
                            ((static_cast<double>(h) + 2.0) * (static_cast<double>(h) + 1.0));
        probability[static_cast<std::size_t>(h + 2)] = next;
        sum += next;
        --rareHom;
        --commonHom;
    }
    // The observed count has the parity of `rare` and cannot exceed it, so the index is in range
    // and its entry was filled by one of the walks.
    const double observed = probability[static_cast<std::size_t>(heterozygous)];
    double p = 0.0;
    for (const double value : probability) {
        // The small relative margin keeps counts that tie with the observed one from being lost to
        // rounding. Entries of the wrong parity are 0 and add nothing.
        if (value <= observed * (1.0 + 1e-7)) p += value;
    }
    return std::min(1.0, p / sum);
}

void setLociMissing(Pedigree& pedigree, const std::vector<std::int64_t>& loci) {
    // Also protects the dereferences below, since max_element of an empty range returns end().
    if (loci.empty()) return;
    const std::int64_t last = *std::max_element(loci.begin(), loci.end());
    const std::int64_t first = *std::min_element(loci.begin(), loci.end());
    // All genotypes are checked before the second loop changes one, so a throw leaves the pedigree
    // as it was. Testing the smallest and largest locus covers the rest.
    for (const auto& entry : pedigree.individuals) {
        const Individual& individual = *entry.second;
        if (individual.genotype && (first < 0 || last >= individual.genotype->getLength())) {
            throw new OutOfRangeException();
        }
    }
    for (const auto& entry : pedigree.individuals) {
        if (!entry.second->genotype) continue;
        Genotype& g = *entry.second->genotype;
        // Built per genotype because lengths may differ here, and the bitset operators need equal
        // sizes. A locus listed twice just sets the same bit again.
        Bitset mask(static_cast<std::size_t>(g.getLength()));
        for (const std::int64_t locus : loci) mask.set(static_cast<std::size_t>(locus));
        // A missing locus has its `homo` bit clear and its `additional` bit set, so both bitsets
        // must change together; loci outside the mask keep their code.
        g.homo -= mask;
        g.additional |= mask;
    }
}

}  // namespace quillmarpython
