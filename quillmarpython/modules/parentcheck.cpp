// quillmarpython.parentcheck: pairwise parent-offspring counts, the all-pairs
// kernel and the best-candidate search over the genotypes of a PyPedigree, and the
// trio check of a proposed parent pair. The long calls run without the GIL.
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <quillmarnative/checks/MendellianInconsistencies.h>
#include <quillmarnative/checks/Parentage.h>

#include "Arguments.h"
#include "CoreErrors.h"
#include "NumpyArrays.h"
#include "herdbook.h"

namespace nb = nanobind;

using namespace quillmarpython;
using namespace quillmarpython::bindings;

namespace {

using Codes = nb::ndarray<const std::int8_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// Shares ownership of the mutex, so it cannot be destroyed while a caller still holds the pointer.
// Each function here that takes a pedigree calls this first and keeps the resulting PedigreeTurn
// until it returns.
std::shared_ptr<std::recursive_mutex> turnOf(nb::handle pedigree) {
    return requireInstance<PyPedigree>(pedigree, "pedigree", "PyPedigree").turn;
}

// Gives read-only access, as the functions here only look genotypes up and count. The reference
// does not own the pedigree, so it must not outlive the wrapper's pointer.
const Pedigree& corePedigree(nb::handle pedigree) {
    const PyPedigree& wrapper = requireInstance<PyPedigree>(pedigree, "pedigree", "PyPedigree");
    if (!wrapper.pointer) raise(PyExc_ValueError, "the PyPedigree holds no pedigree");
    return *wrapper.pointer;
}

/// The genotype of `id`: KeyError for an unknown id, ValueError for an animal without one.
const Genotype& genotypeOf(const Pedigree& pedigree, const std::string& id) {
    const auto found = pedigree.individuals.find(id);
    if (found == pedigree.individuals.end()) {
        nb::object key = decodeUtf8(id);
        // The key is wrapped in a tuple because PyErr_SetObject takes a tuple as the exception's
        // argument list; the result is KeyError(id), with the id as its single argument.
        PyErr_SetObject(PyExc_KeyError, nb::make_tuple(key).ptr());
        // python_error picks up the pending Python error when it is constructed, so the error has
        // to be set first.
        throw nb::python_error();
    }
    if (!found->second->genotype) raise(PyExc_ValueError, "animal '" + id + "' has no genotype");
    return *found->second->genotype;
}

// Row k belongs to ids[k], and a repeated id gives a repeated row, so indexes coming back from the
// kernels can be read as positions in the caller's list. The first unknown or ungenotyped id ends
// the call before any row is built. The GIL must be held, since genotypeOf may raise a Python
// error.
HomozygoteRows rowsOf(const Pedigree& pedigree, const std::vector<std::string>& ids) {
    std::vector<const Genotype*> genotypes;
    genotypes.reserve(ids.size());
    for (const std::string& id : ids) genotypes.push_back(&genotypeOf(pedigree, id));
    return coreCall([&] { return HomozygoteRows(genotypes); });
}

// Splits the pair records into two separate arrays of the same shape. The product of the shape
// must equal counts.size(): 2 offspring against 3 candidates need 6 records.
nb::object pairTable(const std::vector<PairCount>& counts, std::vector<std::size_t> shape) {
    std::vector<std::int64_t> opposing(counts.size()), informative(counts.size());
    for (std::size_t k = 0; k < counts.size(); ++k) {
        opposing[k] = counts[k].opposing;
        informative[k] = counts[k].informative;
    }
    return nb::make_tuple(ownedArray(std::move(opposing), shape), ownedArray(std::move(informative), shape));
}

// Looks up and counts one pair at a time with the GIL held. Result k belongs to pairs[k], and an
// error in any pair discards the whole call, so no partial arrays are returned. An empty list
// gives two arrays of length 0.
nb::object pairCounts(nb::handle pedigree, const std::vector<std::pair<std::string, std::string>>& pairs) {
    PedigreeTurn turn(turnOf(pedigree));
    const Pedigree& core = corePedigree(pedigree);
    std::vector<PairCount> counts;
    counts.reserve(pairs.size());
    for (const auto& [a, b] : pairs) {
        const Genotype& first = genotypeOf(core, a);
        const Genotype& second = genotypeOf(core, b);
        counts.push_back(coreCall([&] { return countOpposingHomozygotes(first, second); }));
    }
    return pairTable(counts, {pairs.size()});
}

nb::object allPairs(nb::handle pedigree, const std::vector<std::string>& offspring,
                    const std::vector<std::string>& candidates, unsigned threads) {
    PedigreeTurn turn(turnOf(pedigree));
    const Pedigree& core = corePedigree(pedigree);
    // Both row sets are built before the GIL is released, because looking up ids can raise Python
    // errors; the lambda below then uses C++ objects alone.
    const HomozygoteRows rows = rowsOf(core, offspring);
    const HomozygoteRows columns = rowsOf(core, candidates);
    const std::vector<PairCount> counts = coreCall([&] {
        nb::gil_scoped_release release;
        return countAllPairs(rows, columns, threads);
    });
    return pairTable(counts, {offspring.size(), candidates.size()});
}

// Takes the codes straight from the callers' arrays, so there is no pedigree and no turn to take.
// The ndarray arguments keep the buffers alive while the GIL is released.
nb::object allPairsOfCodes(const Codes& offspring, const Codes& candidates, unsigned threads) {
    // Checked while the GIL is still held, since raising needs it. The number of animals may
    // differ between the matrices; the number of markers may not.
    if (offspring.shape(1) != candidates.shape(1)) {
        raise(PyExc_ValueError, "the two code matrices differ in markers: " + std::to_string(offspring.shape(1)) +
                                    " and " + std::to_string(candidates.shape(1)));
    }
    const std::vector<PairCount> counts = coreCall([&] {
        nb::gil_scoped_release release;
        // Unlike in allPairs, the rows can be built without the GIL, because they come from raw
        // int8 memory and no id lookup is involved.
        const HomozygoteRows rows(offspring.data(), offspring.shape(0), offspring.shape(1));
        const HomozygoteRows columns(candidates.data(), candidates.shape(0), candidates.shape(1));
        return countAllPairs(rows, columns, threads);
    });
    return pairTable(counts, {offspring.shape(0), candidates.shape(0)});
}

nb::list bestCandidates(nb::handle pedigree, const std::vector<std::string>& offspring,
                        const std::vector<std::string>& candidates,
                        const std::vector<std::vector<std::int64_t>>& excluded, std::int64_t minInformative,
                        unsigned threads) {
    PedigreeTurn turn(turnOf(pedigree));
    const Pedigree& core = corePedigree(pedigree);
    // An empty outer list means no exclusions at all. Otherwise excluded[i] goes with
    // offspring[i], so 3 offspring need 3 lists, and an offspring without exclusions gets an empty
    // one.
    if (!excluded.empty() && excluded.size() != offspring.size()) {
        raise(PyExc_ValueError, "excluded must hold one list per offspring");
    }
    const HomozygoteRows rows = rowsOf(core, offspring);
    const HomozygoteRows columns = rowsOf(core, candidates);
    // The kernel sees row numbers rather than ids, so best and second refer to positions in
    // `candidates`, the same numbering that the excluded lists use.
    const std::vector<CandidateMatch> matches = coreCall([&] {
        nb::gil_scoped_release release;
        return findBestCandidates(rows, columns, excluded, minInformative, threads);
    });
    nb::list result;
    for (const CandidateMatch& m : matches) {
        result.append(nb::make_tuple(m.best, m.bestCount.opposing, m.bestCount.informative, m.second,
                                     m.secondCount.opposing, m.secondCount.informative));
    }
    return result;
}

// Handles each trio separately and in order, with the GIL held throughout; the first id that is
// unknown or has no genotype ends the call with an error.
nb::list trioConflicts(nb::handle pedigree, const std::vector<std::tuple<std::string, std::string, std::string>>& trios) {
    PedigreeTurn turn(turnOf(pedigree));
    const Pedigree& core = corePedigree(pedigree);
    nb::list result;
    for (const auto& [offspring, sire, dam] : trios) {
        const Genotype& o = genotypeOf(core, offspring);
        const Genotype& s = genotypeOf(core, sire);
        const Genotype& d = genotypeOf(core, dam);
        const auto counts = coreCall([&] {
            // The argument order is offspring, sire, dam. The pointers refer to genotypes owned by
            // the pedigree, which the turn above covers.
            const MendellianInconsistencies trio(&o, &s, &d);
            // The loci that could be judged are the union of the consistent and inconsistent ones.
            // It is built in a copy, as trio is const. With consistent 0110 and inconsistent 1000,
            // the union is 1110, giving 1 error among 3 checked loci.
            Bitset checked = trio.individualConsistent;
            checked |= trio.individualInconsistent;
            return std::make_pair(trio.individualInconsistent.count(), checked.count());
        });
        result.append(nb::make_tuple(counts.first, counts.second));
    }
    return result;
}

}  // namespace

NB_MODULE(parentcheck, m) {
    nb::module_::import_("quillmarpython.herdbook");  // registers PyPedigree
    m.def("pair_counts", &pairCounts, nb::arg("pedigree"), nb::arg("pairs"),
          "(opposing, informative) int64 arrays for (id, id) pairs: loci where one animal is 0\n"
          "and the other 2, and loci where both are called. KeyError for an unknown id,\n"
          "ValueError for an animal without genotype or a length mismatch.");
    m.def("all_pairs", &allPairs, nb::arg("pedigree"), nb::arg("offspring"), nb::arg("candidates"),
          nb::arg("threads") = 0,
          "(opposing, informative) int64 matrices of every offspring (rows) against every\n"
          "candidate (columns); threads 0 uses every hardware thread.");
    m.def("all_pairs_of_codes", &allPairsOfCodes, nb::arg("offspring"), nb::arg("candidates"),
          nb::arg("threads") = 0,
          "all_pairs over two C-contiguous int8 code matrices (animals x markers; 0, 1, 2,\n"
          "anything else missing).");
    // `excluded` and `min_informative` have no defaults, so callers must pass both, with [] when
    // nothing is excluded.
    m.def("best_candidates", &bestCandidates, nb::arg("pedigree"), nb::arg("offspring"), nb::arg("candidates"),
          nb::arg("excluded"), nb::arg("min_informative"), nb::arg("threads") = 0,
          "Per offspring (best, opposing, informative, second, opposing, informative): the two\n"
          "candidates (indexes into `candidates`, -1 for none) with the lowest opposing share\n"
          "among those with at least min_informative informative loci and not listed in\n"
          "excluded[offspring] (empty, or one list of candidate indexes per offspring).");
    m.def("trio_conflicts", &trioConflicts, nb::arg("pedigree"), nb::arg("trios"),
          "Per (offspring, sire, dam): (Mendelian errors, loci where all three are called).");
}
