/*
 * Builds a pedigree animal and keeps its family links consistent in both directions. The
 * constructor stores the parents as identifiers only; the sire and dam pointers stay null until
 * addOffspring is called on the parent, which matches its own id against the identifiers in the
 * offspring. removeOffspring undoes a link by the same match, so ids must not change between the
 * two calls.
 */
#include <quillmarnative/pedigree/Individual.h>

#include <algorithm>
#include <utility>

namespace quillmarpython {

const std::string NOPARENT = "0";

Individual::Individual(std::string id, std::string sireId, std::string damId, bool founder, int recordIndex,
                       gender sex, std::shared_ptr<Genotype> genotype,
                       std::vector<std::shared_ptr<Haplotype>> haplotypes, std::uint64_t length)
    : id(std::move(id)),
      recordIndex(recordIndex),
      sireId(std::move(sireId)),
      damId(std::move(damId)),
      founder(founder),
      genotype(std::move(genotype)),
      haplotypes(std::move(haplotypes)),
      sex(sex) {
    if (length == 0) {
        return;
    }
    // The parameters of the same name have been moved from, so this-> is needed to reach the
    // members. Only slot 0 is tested: if it is empty, a haplotype already in slot 1 is replaced
    // too.
    if (this->haplotypes.empty() || !this->haplotypes[0]) {
        if (this->haplotypes.size() < 2) {
            this->haplotypes.resize(2);
        }
        this->haplotypes[0] = std::make_shared<Haplotype>(length, 9, 0, 0);
        this->haplotypes[1] = std::make_shared<Haplotype>(length, 9, 0, 0);
    }
    if (!this->genotype) {
        this->genotype = std::make_shared<Genotype>(length, 9);
    }
}

Individual::~Individual() {
    // Drops pointers only; the offspring objects are not destroyed.
    offsprings.clear();
    haplotypes.clear();
}

bool Individual::operator==(const Individual& other) const {
    return id == other.id && recordIndex == other.recordIndex;
}

Individual* Individual::getParentBasedOnIndex(int index) const {
    switch (index) {
        case 0:
            return sire;
        case 1:
            return dam;
        default:
            return nullptr;
    }
}

void Individual::addOffspring(Individual* offspring) {
    offsprings.push_back(offspring);
    if (offspring->sireId == id) {
        offspring->sire = this;
        sex = MALE;
    } else if (offspring->damId == id) {
        offspring->dam = this;
        sex = FEMALE;
    } else {
        throw new UnrelatedOffspringException();
    }
}

void Individual::removeOffspring(Individual* offspring) {
    // Removal keeps the remaining offspring in order: A, B, A, C without A becomes B, C.
    offsprings.erase(std::remove(offsprings.begin(), offsprings.end(), offspring), offsprings.end());
    if (offspring->sireId == id) {
        offspring->sire = nullptr;
    } else if (offspring->damId == id) {
        offspring->dam = nullptr;
        sex = FEMALE;
    } else {
        throw new UnrelatedOffspringException();
    }
}

std::string Individual::toString() const { return id + " " + sireId + "  " + damId + "\n"; }

// Length 0 takes the constructor's early return, leaving a null genotype and no haplotypes.
DummyIndividual::DummyIndividual()
    : Individual(NOPARENT, NOPARENT, NOPARENT, true, 0, UNKNOWN, nullptr, {}, 0) {}

}  // namespace quillmarpython
