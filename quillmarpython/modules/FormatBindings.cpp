// quillmarpython.herdbook: MarkerMap, GenotypeSet (PLINK binary, VCF/BCF, text with a
// map, numpy matrices, chip merging) and the PyPedigree methods that move genotypes
// between a pedigree and those formats or numpy matrices.
//
// Matrices are int8, samples x markers, codes 0/1/2 (copies of the map's allele2)
// and `missing` (9 by default, or -1) for a missing call; pedigree matrices list the
// animals in generation order, the "0" placeholder left out.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <quillmarnative/formats/ChipMerge.h>
#include <quillmarnative/formats/GenotypeSet.h>
#include <quillmarnative/formats/MarkerMap.h>
#include <quillmarnative/formats/PlinkBed.h>
#include <quillmarnative/formats/PlinkPed.h>
#include <quillmarnative/formats/Vcf.h>

#include "Arguments.h"
#include "CoreErrors.h"
#include "HerdbookBindings.h"

namespace quillmarpython::bindings {

namespace {

using Int8Matrix = nb::ndarray<nb::numpy, std::int8_t, nb::ndim<2>>;
using Int8Input = nb::ndarray<const std::int8_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// The range check comes before the narrowing cast, because a cast alone would let other values
// pass as valid codes: 265 would wrap to 9.
std::int8_t missingCode(int missing) {
    if (missing != 9 && missing != -1) raise(PyExc_ValueError, "missing must be 9 or -1, got " + std::to_string(missing));
    return static_cast<std::int8_t>(missing);
}

// A new numpy matrix owning `rows * columns` bytes.
Int8Matrix newMatrix(std::size_t rows, std::size_t columns, std::int8_t*& data) {
    // At least one byte is allocated, so a matrix without rows or columns still has a real
    // pointer. The bytes are not initialised: the caller has to write each row before the matrix
    // goes to Python.
    data = new std::int8_t[rows * columns > 0 ? rows * columns : 1];
    // Ownership passes to the capsule here. `data` is only a borrowed pointer for filling the
    // matrix and is valid as long as the matrix or an array made from it lives.
    nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<std::int8_t*>(p); });
    return Int8Matrix(data, {rows, columns}, owner);
}

// Codes of a pair of storage bitsets into `out`; `codes` maps (first | second << 1).
void fillRow(const Bitset& first, const Bitset& second, const std::int8_t (&codes)[4], std::int8_t* out) {
    // The bits are copied into 64-bit blocks once, and the loop then reads them by shifting,
    // without a bitset lookup per locus. Locus 70, for example, is bit 6 of block 1. The length
    // comes from `first` alone, so `second` must be as long, and `out` needs room for that many
    // codes.
    std::vector<std::uint64_t> f(first.num_blocks()), s(second.num_blocks());
    boost::to_block_range(first, f.begin());
    boost::to_block_range(second, s.begin());
    const std::size_t loci = first.size();
    for (std::size_t i = 0; i < loci; ++i) {
        out[i] = codes[((f[i / 64] >> (i % 64)) & 1u) | (((s[i / 64] >> (i % 64)) & 1u) << 1)];
    }
}

// The inverse of fillRow with GenotypeCodes. The block count is rounded up, so 70 loci take (70 +
// 63) / 64 = 2 blocks and 64 loci take one.
std::shared_ptr<Genotype> genotypeFromRow(const std::int8_t* row, std::size_t loci) {
    std::vector<std::uint64_t> homo((loci + 63) / 64, 0), additional((loci + 63) / 64, 0);
    for (std::size_t i = 0; i < loci; ++i) {
        const std::int8_t code = row[i];
        // The two bits per code are: 0 gives h=1 a=0, 1 gives h=0 a=0, 2 gives h=1 a=1. Any other
        // value, such as 9, -1 or 5, gives h=0 a=1, which is a missing call, so unknown codes do
        // not raise an error.
        const std::uint64_t h = (code == 0) | (code == 2);
        const std::uint64_t a = (code == 2) | (code != 0 && code != 1 && code != 2);
        homo[i / 64] |= h << (i % 64);
        additional[i / 64] |= a << (i % 64);
    }
    Bitset homoBits(homo.begin(), homo.end()), additionalBits(additional.begin(), additional.end());
    // A bitset built from blocks has a whole number of them, 128 bits for 70 loci. Cutting it to
    // the real length matters because other code takes homo.size() as the number of loci.
    homoBits.resize(loci);
    additionalBits.resize(loci);
    return std::make_shared<Genotype>(std::move(homoBits), std::move(additionalBits), 0);
}

// Index homo | additional << 1: (0,0) heterozygous, (1,0) 0, (0,1) missing, (1,1) 2.
struct GenotypeCodes {
    std::int8_t table[4];
    // An invalid `missing` raises here, so callers that build the table before newMatrix fail
    // before they allocate anything.
    explicit GenotypeCodes(int missing) : table{1, 0, missingCode(missing), 2} {}
};

MarkerMap makeMap(const std::vector<std::string>& ids, const std::vector<std::string>& chromosomes,
                  const std::vector<long long>& positions, const std::vector<std::string>& allele1,
                  const std::vector<std::string>& allele2) {
    // The ids set the expected length. Chromosomes and positions must match it, while each allele
    // column may also be empty, which leaves that allele as an empty string for all markers. With
    // 3 ids, 0 or 3 alleles pass and 2 raise ValueError.
    const std::size_t n = ids.size();
    if (chromosomes.size() != n || positions.size() != n || (!allele1.empty() && allele1.size() != n) ||
        (!allele2.empty() && allele2.size() != n)) {
        raise(PyExc_ValueError, "marker map columns differ in length: " + std::to_string(n) + " ids");
    }
    MarkerMap map;
    for (std::size_t i = 0; i < n; ++i) {
        map.markers.push_back({ids[i], chromosomes[i], positions[i], allele1.empty() ? "" : allele1[i],
                               allele2.empty() ? "" : allele2[i]});
    }
    // The check throws from the core, so it goes through coreCall to reach Python as a proper
    // exception. Merging matches markers by id, which is why an id may stand for one marker only.
    coreCall([&] { map.requireUniqueIds("marker map"); });
    return map;
}

// Copies one field of every marker into a new vector, in map order. The Python properties built on
// it return fresh lists, so changing such a list does not change the map.
template <class Field>
std::vector<Field> column(const MarkerMap& map, Field Marker::*member) {
    std::vector<Field> values;
    values.reserve(map.size());
    for (const Marker& marker : map.markers) values.push_back(marker.*member);
    return values;
}

Int8Matrix setMatrix(const GenotypeSet& set, int missing) {
    const GenotypeCodes codes(missing);
    std::int8_t* data = nullptr;
    Int8Matrix matrix = newMatrix(set.ids.size(), set.map.size(), data);
    for (std::size_t s = 0; s < set.genotypes.size(); ++s) {
        // The row stride is the map's size, but fillRow writes as many codes as the genotype has
        // loci. Each genotype must therefore have exactly one locus per marker of the map, or rows
        // would run into each other.
        fillRow(set.genotypes[s]->homo, set.genotypes[s]->additional, codes.table, data + s * set.map.size());
    }
    return matrix;
}

GenotypeSet setFromMatrix(const std::vector<std::string>& ids, const Int8Input& matrix, const MarkerMap& map) {
    // Both dimensions are checked before any data is read, as the loop below trusts them for its
    // pointer arithmetic.
    if (matrix.shape(0) != ids.size() || matrix.shape(1) != map.size()) {
        raise(PyExc_ValueError, "matrix has shape (" + std::to_string(matrix.shape(0)) + ", " +
                                    std::to_string(matrix.shape(1)) + "), expected (" + std::to_string(ids.size()) +
                                    " ids, " + std::to_string(map.size()) + " markers)");
    }
    GenotypeSet set;
    set.source = "matrix";
    set.ids = ids;
    set.map = map;
    const std::int8_t* data = matrix.data();
    // Int8Input demands C order, so rows lie one after another: with 5 markers, sample 2 starts at
    // offset 10. The codes are packed into new genotypes, and the set keeps no pointer into the
    // caller's array.
    for (std::size_t s = 0; s < ids.size(); ++s) set.genotypes.push_back(genotypeFromRow(data + s * map.size(), map.size()));
    return set;
}

// --- pedigree side ---------------------------------------------------------------

std::vector<Individual*> animalsInOrder(const PyPedigree& self) {
    // The pointers are borrowed from the pedigree, so callers take the turn first and keep it
    // while they use them. The order is that of sortedIndividuals, and it fixes the row order of
    // the matrices and of the written files.
    std::vector<Individual*> animals;
    for (Individual* individual : self.pointer->sortedIndividuals) {
        if (individual->id != NOPARENT) animals.push_back(individual);
    }
    return animals;
}

void refreshWrappers(PyPedigree& self) {
    // None means there is no dict of wrappers to bring up to date. Wrappers without a core
    // individual are skipped as well, since they have nothing to be updated from.
    if (self.individuals.is_none()) return;
    for (nb::handle value : nb::borrow<nb::dict>(self.individuals).values()) {
        if (nb::isinstance<PyIndividual>(value) && nb::inst_ptr<PyIndividual>(value)->pointer) {
            updatePointers(*nb::inst_ptr<PyIndividual>(value));
        }
    }
}

// Loci of the genotypes the animals hold; 0 when none holds a call.
std::size_t heldLoci(const Pedigree& pedigree) {
    // The first animal with at least one call decides, which relies on all animals having the same
    // length. Genotypes that are entirely missing do not count: a pedigree that holds only those
    // reports 0, and attachMore then lets a new set replace them without a merge.
    for (const auto& [id, individual] : pedigree.individuals) {
        if (individual->genotype && individual->genotype->countNotMissing() > 0) {
            return static_cast<std::size_t>(individual->genotype->getLength());
        }
    }
    return 0;
}

// Markers are compared by id and order only; positions and alleles play no part. The sizes are
// compared first because std::equal is given no end for the second range.
bool sameMarkers(const MarkerMap& a, const MarkerMap& b) {
    return a.size() == b.size() && std::equal(a.markers.begin(), a.markers.end(), b.markers.begin(),
                                              [](const Marker& x, const Marker& y) { return x.id == y.id; });
}

// A set on other markers than the animals hold is merged with theirs by marker id, as
// `run --bfile A --bfile B` merges chips, so that animals of two lengths never arise.
std::vector<std::string> attachMore(PyPedigree& self, const GenotypeSet& set, bool initAll) {
    Pedigree& pedigree = *self.pointer;
    const std::size_t held = heldLoci(pedigree);
    // The set is attached directly in three cases: no animal holds a call, the known map has the
    // same ids in the same order, or no map is known and the lengths agree. In the last case loci
    // are matched by position alone, as there are no ids to compare.
    if (held == 0 || (self.markers && sameMarkers(*self.markers, set.map)) ||
        (!self.markers && held == set.map.size())) {
        std::vector<std::string> unknown = attachGenotypes(pedigree, set, initAll);
        // When the held genotypes came without a map, `markers` stays unset even though this set
        // has one: equal length does not prove that the older loci are these markers.
        if (held == 0 || self.markers) self.markers = set.map;
        return unknown;
    }
    if (!self.markers) {
        // Thrown as a pointer, in the way of the core: translatedCall catches it, frees it and
        // raises ValueError. This function must therefore run inside coreCall.
        throw new InvalidDataException(
            "the animals hold genotypes of " + std::to_string(held) + " loci read without marker ids, which a set of " +
            std::to_string(set.map.size()) + " markers cannot be merged with: attach both sets with their maps, or "
            "merge them first (GenotypeSet.merge)");
    }
    // The old genotypes are collected and merged before the loop below clears the animals. In the
    // other order there would be nothing left to merge, and a merge that throws would leave the
    // pedigree emptied.
    const GenotypeSet previous = genotypesOf(pedigree, *self.markers);
    MergeReport report;
    GenotypeSet merged = mergeGenotypeSets({&previous, &set}, report);
    for (auto& [id, individual] : pedigree.individuals) {
        individual->genotype.reset();
        individual->haplotypes.clear();  // their phase was over the old markers
    }
    // initAll is true here whatever the caller passed, because animals in neither set also need a
    // genotype of the merged length. With false they would stay without one after the reset above.
    attachGenotypes(pedigree, merged, true);
    self.markers = merged.map;
    std::vector<std::string> unknown;
    // The unknown ids are worked out from the new set alone. The merged set also carries the
    // samples collected from the pedigree, while the caller asked only about the ones just passed
    // in. The placeholder id counts as unknown.
    for (const std::string& id : set.ids) {
        if (id == NOPARENT || pedigree[id] == nullptr) unknown.push_back(id);
    }
    return unknown;
}

std::vector<std::string> attach(PyPedigree& self, const GenotypeSet& set, bool initAll) {
    PedigreeTurn turn(self.turn);
    auto unknown = coreCall([&] {
        set.requireMapLength();
        return attachMore(self, set, initAll);
    });
    // Attaching replaces genotypes and haplotypes, so wrappers already handed to Python have to be
    // brought up to date. This handles Python objects and so stays outside coreCall, where only
    // core code may run, but still within the turn.
    refreshWrappers(self);
    return unknown;
}

// The longest genotype sets the number of columns. An animal without a genotype gets a row of
// missing codes, but one of another length raises ValueError: with lengths 5 and 3 the matrix has
// 5 columns and the animal with 3 is reported.
nb::tuple pedigreeGenotypes(const PyPedigree& self, int missing) {
    PedigreeTurn turn(self.turn);
    std::vector<Individual*> animals = animalsInOrder(self);
    std::size_t loci = 0;
    for (Individual* animal : animals) {
        if (animal->genotype) loci = std::max(loci, animal->genotype->homo.size());
    }
    const GenotypeCodes codes(missing);
    // Entry 2 of the table is the missing code, already checked and narrowed by GenotypeCodes.
    const std::int8_t code = codes.table[2];
    std::int8_t* data = nullptr;
    Int8Matrix matrix = newMatrix(animals.size(), loci, data);
    nb::list ids;
    for (std::size_t s = 0; s < animals.size(); ++s) {
        ids.append(decodeUtf8(animals[s]->id));
        std::int8_t* row = data + s * loci;
        const Genotype* genotype = animals[s]->genotype.get();
        if (genotype == nullptr || genotype->homo.size() != loci) {
            if (genotype != nullptr) raise(PyExc_ValueError, "animal '" + animals[s]->id + "' holds " +
                                                                 std::to_string(genotype->homo.size()) +
                                                                 " loci, others " + std::to_string(loci));
            std::fill(row, row + loci, code);
            continue;
        }
        fillRow(genotype->homo, genotype->additional, codes.table, row);
    }
    return nb::make_tuple(ids, matrix);
}

// Builds both matrices in one pass, so row s means the same animal in each and in ids. Unlike
// pedigreeGenotypes, a haplotype that is absent or of another length does not raise: its row is
// filled with the missing code.
nb::tuple pedigreeHaplotypes(const PyPedigree& self, int missing) {
    PedigreeTurn turn(self.turn);
    std::vector<Individual*> animals = animalsInOrder(self);
    std::size_t loci = 0;
    for (Individual* animal : animals) {
        if (animal->haplotypes.size() >= 2 && animal->haplotypes[0]) loci = std::max(loci, animal->haplotypes[0]->phase.size());
    }
    const std::int8_t code = missingCode(missing);
    // fillRow indexes this by phase | missing << 1. Entries 2 and 3 are both the missing code, so
    // the phase bit is ignored wherever the missing bit is set.
    const std::int8_t table[4] = {0, 1, code, code};  // (phase, missing)
    std::int8_t* fromSire = nullptr;
    std::int8_t* fromDam = nullptr;
    Int8Matrix sireMatrix = newMatrix(animals.size(), loci, fromSire);
    Int8Matrix damMatrix = newMatrix(animals.size(), loci, fromDam);
    nb::list ids;
    for (std::size_t s = 0; s < animals.size(); ++s) {
        ids.append(decodeUtf8(animals[s]->id));
        const auto& haplotypes = animals[s]->haplotypes;
        for (int which = 0; which < 2; ++which) {
            std::int8_t* row = (which == 0 ? fromSire : fromDam) + s * loci;
            // Haplotype 0 is the one from the sire and 1 the one from the dam. With fewer than two
            // haplotypes neither is used, as a single one would not show which parent it came
            // from.
            const Haplotype* haplotype = haplotypes.size() >= 2 ? haplotypes[which].get() : nullptr;
            if (haplotype == nullptr || haplotype->phase.size() != loci) {
                std::fill(row, row + loci, code);
            } else {
                fillRow(haplotype->phase, haplotype->missing, table, row);
            }
        }
    }
    return nb::make_tuple(ids, sireMatrix, damMatrix);
}

// Throws a pointer as the core does, so it may only be called inside coreCall. An animal without a
// genotype is reported as holding 0 codes.
void requireLoci(const Individual& animal, std::size_t loci) {
    if (!animal.genotype || animal.genotype->homo.size() != loci) {
        throw new InvalidDataException("animal '" + animal.id + "' holds " +
                                       std::to_string(animal.genotype ? animal.genotype->homo.size() : 0) +
                                       " genotype codes, the marker map " + std::to_string(loci) + " markers");
    }
}

void pedigreeWriteBed(const PyPedigree& self, const std::string& prefix, const MarkerMap& map) {
    PedigreeTurn turn(self.turn);
    std::vector<Individual*> animals = animalsInOrder(self);
    coreCall([&] {
        std::vector<const Genotype*> genotypes;
        std::vector<std::string> ids, sires, dams;
        std::vector<int> sexes;
        for (Individual* animal : animals) {
            // All animals are checked in this loop before the first file is written, so a length
            // mismatch raises without leaving a partial set of files behind.
            requireLoci(*animal, map.size());
            genotypes.push_back(animal->genotype.get());
            ids.push_back(animal->id);
            // The parent's id is used only when the pedigree links to that parent. Otherwise the
            // placeholder is written, even if sireId holds some text.
            sires.push_back(animal->sire ? animal->sireId : NOPARENT);
            dams.push_back(animal->dam ? animal->damId : NOPARENT);
            sexes.push_back(static_cast<int>(animal->sex));
        }
        writeBedFile(prefix + ".bed", genotypes, map.size());
        map.writeBim(prefix + ".bim");
        writeFam(prefix + ".fam", ids, sires, dams, sexes);
    });
}

void pedigreeWriteVcf(const PyPedigree& self, const std::string& path, const MarkerMap& map, bool phased) {
    PedigreeTurn turn(self.turn);
    std::vector<Individual*> animals = animalsInOrder(self);
    coreCall([&] {
        std::vector<VcfSample> samples;
        for (Individual* animal : animals) {
            requireLoci(*animal, map.size());
            // Phase is passed on only when both haplotypes exist. An animal that lacks one gets
            // two null pointers, the same form GenotypeSet.writeVcf uses for its unphased output,
            // so one file can mix phased and unphased animals.
            const bool both = phased && animal->haplotypes.size() >= 2 && animal->haplotypes[0] && animal->haplotypes[1];
            // The sample holds pointers into the animal and copies nothing. They stay valid
            // because the turn is held until writeVcf is done.
            samples.push_back({&animal->id, animal->genotype.get(), both ? animal->haplotypes[0].get() : nullptr,
                               both ? animal->haplotypes[1].get() : nullptr});
        }
        writeVcf(path, map, samples);
    });
}

}  // namespace

// pedigreeType must be the finished PyPedigree class, since the methods at the end are added to
// it. MarkerMap and GenotypeSet are bound first, as those methods take them as arguments.
void bindFormats(nb::module_& module, nb::object pedigreeType) {
    nb::class_<MarkerMap>(module, "MarkerMap",
                          "Marker ids, chromosomes, base-pair positions and alleles (allele2 is the one the\n"
                          "genotype codes count). MarkerMap(ids, chromosomes, positions, allele1=[], allele2=[]);\n"
                          "MarkerMap.read(path) takes .bim, PLINK .map or a text map (id chromosome position\n"
                          "[A/G]). Duplicate ids raise ValueError.")
        .def(nb::init<>())
        .def("__init__",
             [](MarkerMap* self, const std::vector<std::string>& ids, const std::vector<std::string>& chromosomes,
                const std::vector<long long>& positions, const std::vector<std::string>& allele1,
                const std::vector<std::string>& allele2) {
                 // makeMap runs first, so columns of unequal length or duplicate ids raise before
                 // an object is created in the raw storage.
                 new (self) MarkerMap(makeMap(ids, chromosomes, positions, allele1, allele2));
             },
             nb::arg("ids"), nb::arg("chromosomes"), nb::arg("positions"), nb::arg("allele1") = std::vector<std::string>(),
             nb::arg("allele2") = std::vector<std::string>())
        .def_static("read", [](const std::string& path) { return coreCall([&] { return MarkerMap::read(path); }); },
                    nb::arg("path"))
        .def_static("numbered", &MarkerMap::numbered, nb::arg("count"),
                    "Ids M1..Mcount on chromosome 1 at positions 1..count, alleles unknown.")
        .def("__len__", &MarkerMap::size)
        .def_prop_ro("ids", [](const MarkerMap& m) { return column(m, &Marker::id); })
        .def_prop_ro("chromosomes", [](const MarkerMap& m) { return column(m, &Marker::chromosome); })
        .def_prop_ro("positions", [](const MarkerMap& m) { return column(m, &Marker::position); })
        .def_prop_ro("allele1", [](const MarkerMap& m) { return column(m, &Marker::allele1); })
        .def_prop_ro("allele2", [](const MarkerMap& m) { return column(m, &Marker::allele2); })
        .def("isSorted", &MarkerMap::isSorted, "True when the markers are in chromosome, position order.")
        .def(
            "write",
            [](const MarkerMap& m, const std::string& path) { coreCall([&] { m.write(path); }); }, nb::arg("path"),
            "Writes a .bim or a PLINK .map by the path's extension, else the text map (id chromosome\n"
            "position A1/A2).");

    nb::class_<GenotypeSet>(module, "GenotypeSet",
                            "Genotypes of samples over one marker map, as read from a file or a numpy matrix,\n"
                            "before they join a pedigree.")
        .def_static("readBed", [](const std::string& prefix) { return coreCall([&] { return readBed(prefix); }); },
                    nb::arg("prefix"), "Reads PREFIX.bed, PREFIX.bim and PREFIX.fam.")
        .def_static("readVcf", [](const std::string& path) { return coreCall([&] { return readVcf(path); }); },
                    nb::arg("path"), "Reads GT of a VCF or BCF, plain or bgzipped.")
        .def_static(
            "readBedColumns",
            [](const std::string& prefix, std::size_t first, std::size_t end) {
                // The GIL is released only while the file is read. The resulting set is a C++
                // object, and nanobind converts it after the lambda has returned with the GIL held
                // again.
                return releasedCoreCall([&] { return readBedColumns(prefix, first, end); });
            },
            nb::arg("prefix"), nb::arg("first"), nb::arg("end"),
            "Reads variants first to end - 1 (in .bim order) of PREFIX.bed only: their rows are\n"
            "the only ones read. ValueError when first is past end or the last variant.")
        .def_static(
            "readVcfChromosome",
            [](const std::string& path, const std::string& chromosome) {
                return releasedCoreCall([&] { return readVcfChromosome(path, chromosome); });
            },
            nb::arg("path"), nb::arg("chromosome"),
            "Reads the records of one chromosome of an indexed VCF/BCF through its index\n"
            "(.tbi or .csi). ValueError naming the bcftools command when there is no index.")
        .def_static(
            "indexedChromosomes",
            [](const std::string& path) {
                std::vector<IndexedChromosome> found = coreCall([&] { return indexedChromosomes(path); });
                std::vector<std::pair<std::string, long long>> pairs;
                // The names are moved out of `found`, which is not used afterwards.
                for (IndexedChromosome& c : found) pairs.emplace_back(std::move(c.name), c.records);
                return pairs;
            },
            nb::arg("path"),
            "(chromosome, records) of an indexed VCF/BCF in map order, from its index.\n"
            "ValueError naming the bcftools command when there is no index.")
        .def_static(
            "readText",
            [](const std::string& genotypes, const std::string& map) {
                return coreCall([&] { return readTextGenotypes(genotypes, map); });
            },
            nb::arg("genotypes"), nb::arg("map"), "Reads a text genotype file with its map file.")
        .def_static(
            "readPed",
            [](const std::string& prefix) { return releasedCoreCall([&] { return readPed(prefix); }); },
            nb::arg("prefix"), "Reads PLINK text genotypes PREFIX.ped with PREFIX.map.")
        .def_static("readFam", [](const std::string& path) { return coreCall([&] { return readFam(path); }); },
                    nb::arg("path"), "The samples of a .fam, without genotypes.")
        .def_static(
            "fromMatrix",
            [](const std::vector<std::string>& ids, const Int8Input& matrix, const MarkerMap& map,
               const std::vector<std::string>& sires, const std::vector<std::string>& dams,
               const std::vector<int>& sexes, const std::vector<std::string>& families) {
                GenotypeSet set = setFromMatrix(ids, matrix, map);
                // Each optional column may be empty or have one entry per id: with 4 ids, sizes 0
                // and 4 pass and 3 raises. All four are checked before the first is stored.
                for (std::size_t size : {sires.size(), dams.size(), sexes.size(), families.size()}) {
                    if (size != 0 && size != ids.size()) {
                        raise(PyExc_ValueError, "sires, dams, sexes and families must be empty or one per id");
                    }
                }
                set.sires = sires;
                set.dams = dams;
                set.sexes = sexes;
                set.families = families;
                return set;
            },
            nb::arg("ids"), nb::arg("matrix"), nb::arg("map"), nb::arg("sires") = std::vector<std::string>(),
            nb::arg("dams") = std::vector<std::string>(), nb::arg("sexes") = std::vector<int>(),
            nb::arg("families") = std::vector<std::string>(),
            "Genotypes from an int8 matrix (samples x markers, codes 0/1/2, anything else missing),\n"
            "with optional parents, sexes and family ids (FID) for a .fam.")
        .def_static(
            "merge",
            [](const std::vector<const GenotypeSet*>& inputs) {
                MergeReport report;
                // The input pointers are borrowed from the Python list for this call only. The
                // core fills `report` while it merges, so the summary can be built only
                // afterwards.
                GenotypeSet merged = coreCall([&] { return mergeGenotypeSets(inputs, report); });
                nb::dict summary;
                summary["lines"] = report.lines;
                summary["markers_dropped"] = report.markersDropped;
                summary["markers_flipped"] = report.markersFlipped;
                summary["samples_on_several_inputs"] = report.samplesOnSeveralInputs;
                summary["conflicting_calls"] = report.conflictingCalls;
                // The merged set is moved into its Python object, which avoids a second copy of
                // the map and ids.
                return nb::make_tuple(std::move(merged), summary);
            },
            nb::arg("inputs"),
            "Merges sets by marker id onto the union map; returns (merged set, report dict).")
        .def("__len__", [](const GenotypeSet& s) { return s.ids.size(); })
        .def_ro("source", &GenotypeSet::source)
        .def_ro("ids", &GenotypeSet::ids)
        .def_ro("sires", &GenotypeSet::sires)
        .def_ro("dams", &GenotypeSet::dams)
        .def_ro("sexes", &GenotypeSet::sexes)
        .def_ro("families", &GenotypeSet::families)
        .def_ro("multiallelicSkipped", &GenotypeSet::multiallelicSkipped)
        .def_prop_ro("map", [](const GenotypeSet& s) { return s.map; })
        .def("sortByMap", [](GenotypeSet& s) { coreCall([&] { s.sortByMap(); }); },
             "Puts the markers in map order, moving the calls with them.")
        .def("matrix", &setMatrix, nb::arg("missing") = 9, "int8 matrix, samples x markers; missing 9 or -1.")
        .def(
            "writeBed", [](const GenotypeSet& s, const std::string& prefix) { coreCall([&] { writeBed(prefix, s); }); },
            nb::arg("prefix"))
        .def(
            "writeVcf",
            [](const GenotypeSet& s, const std::string& path) {
                coreCall([&] {
                    std::vector<VcfSample> samples;
                    for (std::size_t i = 0; i < s.ids.size(); ++i) {
                        // The samples point into `s`, which Python keeps alive during the call.
                        // The two null pointers stand for the haplotypes, which a GenotypeSet does
                        // not hold.
                        samples.push_back({&s.ids[i], s.genotypes[i].get(), nullptr, nullptr});
                    }
                    writeVcf(path, s.map, samples);
                });
            },
            nb::arg("path"), "Unphased VCF; bgzipped when the path ends in .gz.");

    // Methods added to the PyPedigree class bound in PyPedigree.cpp.
    auto method = [&](const char* name, auto&& function, auto... extra) {
        // Defines the function in the scope of the existing class and marks it as a method, so
        // Python passes the PyPedigree as first argument. `extra` carries the argument names,
        // defaults and docstring.
        nb::cpp_function_def(std::forward<decltype(function)>(function), nb::scope(pedigreeType), nb::name(name),
                             nb::is_method(), extra...);
    };
    method("attachGenotypes", &attach, nb::arg("set"), nb::arg("initAll") = true,
           "Gives each animal named in the GenotypeSet its genotype (with initAll every other animal\n"
           "an all-missing one, and all two all-missing haplotypes); returns the sample ids the\n"
           "pedigree does not hold. When the animals already hold genotypes on other markers (an\n"
           "earlier attachGenotypes of another chip), the two are merged by marker id onto the union\n"
           "map: every animal gets the merged length and two all-missing haplotypes. Genotypes read\n"
           "from a text file name no markers; a set of another length is then refused (ValueError).");
    method(
        "setGenotypes",
        [](PyPedigree& self, const std::vector<std::string>& ids, const Int8Input& matrix, const MarkerMap& map,
           bool initAll) {
            GenotypeSet set = setFromMatrix(ids, matrix, map);
            // Sorting comes before attaching because attachMore compares marker ids in order. The
            // same markers passed in another column order then still match the map of an earlier
            // setGenotypes call and need no merge. Only the local set is sorted; the caller's map
            // and matrix stay as they are.
            coreCall([&] { set.sortByMap(); });
            return attach(self, set, initAll);
        },
        nb::arg("ids"), nb::arg("matrix"), nb::arg("map"), nb::arg("initAll") = true,
        "Genotypes from an int8 matrix (ids x markers of `map`, codes 0/1/2, anything else missing),\n"
        "sorted into map order; returns the ids the pedigree does not hold.");
    method("genotypeMatrix", &pedigreeGenotypes, nb::arg("missing") = 9,
           "(ids, int8 matrix animals x markers) in generation order; codes 0/1/2, missing 9 or -1.");
    method("haplotypeMatrices", &pedigreeHaplotypes, nb::arg("missing") = 9,
           "(ids, from-sire matrix, from-dam matrix), int8 alleles 0/1, missing 9 or -1.");
    method("writeBed", &pedigreeWriteBed, nb::arg("prefix"), nb::arg("map"),
           "Writes PREFIX.bed/.bim/.fam of every animal's genotype, in generation order.");
    // With phased true, an animal that lacks either haplotype is still written, from its genotype
    // alone. An animal whose genotype does not match the length of `map` raises ValueError before
    // writing starts.
    method("writeVcf", &pedigreeWriteVcf, nb::arg("path"), nb::arg("map"), nb::arg("phased") = true,
           "Writes a VCF (bgzipped for .gz): phased GT, the haplotype from the sire first.");
}

}  // namespace quillmarpython::bindings
