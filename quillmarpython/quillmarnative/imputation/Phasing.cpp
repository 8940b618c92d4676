// Per-individual phasing heuristics: phase initialisation, homozygous fill-in,
// the mid-point phase anchor, and the parent/genotype/phase alignment steps.
#include <memory>
#include <stdexcept>
#include <vector>

#include <quillmarnative/Exceptions.h>
#include <quillmarnative/genotypes/Genotype.h>
#include <quillmarnative/genotypes/Haplotype.h>
#include <quillmarnative/pedigree/Individual.h>

namespace quillmarpython {

namespace {

bool holdsTwoHaplotypes(const Individual& individual) {
    const auto& haplotypes = individual.haplotypes;
    return haplotypes.size() >= 2 && haplotypes[0] && haplotypes[1];
}

void requireGenotype(const Individual& individual) {
    if (!individual.genotype) throw new NoGenotypeException();
}

void requireTwoHaplotypes(const Individual& individual) {
    if (!holdsTwoHaplotypes(individual)) throw new NoHaplotypeException();
}

void requireLength(int length, int expected) {
    if (length != expected) throw new DifferentLengthException();
}

/// A parent whose haplotypes can tell us anything: linked, a real animal, phased.
bool isInformativeParent(const Individual* parent) {
    return parent != nullptr && parent->id != NOPARENT && holdsTwoHaplotypes(*parent);
}

/// The genotype implied by the parent's two haplotypes, or null when the parent
/// carries no information.
std::unique_ptr<Genotype> derivedParentGenotype(const Individual* parent) {
    if (!isInformativeParent(parent)) return nullptr;
    return std::unique_ptr<Genotype>(new Genotype(parent->haplotypes[0].get(), parent->haplotypes[1].get(), 0));
}

}  // namespace

void Individual::initPhase(int count) {
    if (count == 0) requireGenotype(*this);
    const int length = count != 0 ? count : genotype->getLength();
    if (length < 0) throw std::length_error("initPhase: negative number of loci");
    if (!haplotypes.empty()) return;

    const auto loci = static_cast<std::uint64_t>(length);
    auto fromSire = std::make_shared<Haplotype>(loci, 9u, 0, 0);
    auto fromDam = std::make_shared<Haplotype>(loci, 9u, 0, 0);
    haplotypes.push_back(std::move(fromSire));
    haplotypes.push_back(std::move(fromDam));
}

void Individual::indivHomoFillIn() {
    requireGenotype(*this);
    if (haplotypes.empty()) initPhase(0);

    // Checked before any write: when a homozygous locus lies at or past the end of
    // a haplotype, that haplotype cannot take it, so no haplotype is written at all.
    // A shorter haplotype is filled when every homozygous locus lies within it.
    const Bitset& homozygousLoci = genotype->homo;
    for (const auto& haplotype : haplotypes) {
        if (!haplotype) continue;
        const auto size = haplotype->phase.size();
        if (size >= homozygousLoci.size()) continue;
        const auto beyond = size == 0 ? homozygousLoci.find_first() : homozygousLoci.find_next(size - 1);
        if (beyond != Bitset::npos) throw new OutOfRangeException();
    }

    for (const auto& haplotype : haplotypes) {
        if (!haplotype) continue;
        const auto size = haplotype->phase.size();
        Bitset homozygous = genotype->homo;
        Bitset secondAllele = genotype->homo & genotype->additional;
        homozygous.resize(size);  // loci past the genotype are left alone
        secondAllele.resize(size);
        haplotype->phase = (haplotype->phase & ~homozygous) | secondAllele;
        haplotype->missing &= ~homozygous;
    }
}

void Individual::randomlyPhasedMidPoint() {
    requireGenotype(*this);
    requireTwoHaplotypes(*this);

    const int length = genotype->getLength();
    const int mid = length / 2;
    int chosen = -1;
    // Nearest heterozygous locus to the middle, trying above before below; the
    // bound keeps the first and last loci out of the search.
    for (int distance = 0; distance < length - mid - 1; ++distance) {
        if (genotype->getGenotype(mid + distance) == 1) {
            chosen = mid + distance;
            break;
        }
        if (genotype->getGenotype(mid - distance) == 1) {
            chosen = mid - distance;
            break;
        }
    }
    if (chosen < 0) return;

    Haplotype& fromSire = *haplotypes[0];
    Haplotype& fromDam = *haplotypes[1];
    if (chosen >= fromSire.getLength() || chosen >= fromDam.getLength()) throw new OutOfRangeException();
    fromSire.setPhase(chosen, 0);
    fromDam.setPhase(chosen, 1);
}

void Individual::indivParentHomozygoticFillIn() {
    if (founder) return;
    requireTwoHaplotypes(*this);

    Haplotype& fromSire = *haplotypes[0];
    Haplotype& fromDam = *haplotypes[1];
    const int length = fromSire.getLength();
    const auto sireGenotype = derivedParentGenotype(sire);
    const auto damGenotype = derivedParentGenotype(dam);

    // All lengths are checked before the first write, so a failure changes nothing.
    requireLength(fromDam.getLength(), length);
    if (genotype) requireLength(genotype->getLength(), length);
    if (sireGenotype) requireLength(sireGenotype->getLength(), length);
    if (damGenotype) requireLength(damGenotype->getLength(), length);

    if (sireGenotype) fromSire.setFromGenotypeIfMissing(sireGenotype.get());
    if (damGenotype) fromDam.setFromGenotypeIfMissing(damGenotype.get());
    makeIndividualGenotypeFromPhase();
}

void Individual::makeIndividualPhaseCompliment() {
    requireGenotype(*this);
    requireTwoHaplotypes(*this);

    Haplotype& fromSire = *haplotypes[0];
    Haplotype& fromDam = *haplotypes[1];
    requireLength(fromSire.getLength(), genotype->getLength());
    requireLength(fromDam.getLength(), genotype->getLength());

    // Both complements come from the haplotypes as they were on entry.
    const std::unique_ptr<Haplotype> sireComplement(genotype->complement(&fromSire));
    const std::unique_ptr<Haplotype> damComplement(genotype->complement(&fromDam));
    fromSire.setFromOtherIfMissing(damComplement.get());
    fromDam.setFromOtherIfMissing(sireComplement.get());
}

void Individual::makeIndividualGenotypeFromPhase() {
    requireTwoHaplotypes(*this);

    const Haplotype& fromSire = *haplotypes[0];
    const Haplotype& fromDam = *haplotypes[1];
    const int length = fromSire.getLength();
    requireLength(fromDam.getLength(), length);
    if (genotype) requireLength(genotype->getLength(), length);

    if (!genotype) genotype = std::make_shared<Genotype>(static_cast<std::uint64_t>(length), 9u);
    genotype->setFromHaplotypesIfMissing(&fromSire, &fromDam);
}

}  // namespace quillmarpython
