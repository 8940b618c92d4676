// quillmarpython.markerqc: marker and animal quality control over a PyPedigree, the
// Hardy-Weinberg exact test, and setting whole markers missing.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <quillmarnative/checks/MarkerQc.h>

#include "Arguments.h"
#include "CoreErrors.h"
#include "NumpyArrays.h"
#include "herdbook.h"

namespace nb = nanobind;

using namespace quillmarpython;
using namespace quillmarpython::bindings;

namespace {

Pedigree& corePedigree(nb::handle pedigree) {
    PyPedigree& wrapper = requireInstance<PyPedigree>(pedigree, "pedigree", "PyPedigree");
    if (!wrapper.pointer) raise(PyExc_ValueError, "the PyPedigree holds no pedigree");
    return *wrapper.pointer;
}

nb::dict qualityControlOf(nb::handle pedigree, std::optional<std::vector<std::string>> genotyped) {
    Pedigree& core = corePedigree(pedigree);
    std::optional<std::unordered_set<std::string>> named;
    if (genotyped) named.emplace(genotyped->begin(), genotyped->end());
    QualityControl qc = coreCall([&] {
        nb::gil_scoped_release release;
        return qualityControl(core, named ? &*named : nullptr);
    });
    MarkerQcTable& m = qc.markers;
    const std::size_t loci = m.called.size();
    nb::dict markers;
    markers["called"] = ownedArray(std::move(m.called), {loci});
    markers["second_alleles"] = ownedArray(std::move(m.secondAlleles), {loci});
    markers["mendel_errors"] = ownedArray(std::move(m.mendelErrors), {loci});
    markers["founder_hom0"] = ownedArray(std::move(m.founderHom0), {loci});
    markers["founder_het"] = ownedArray(std::move(m.founderHet), {loci});
    markers["founder_hom2"] = ownedArray(std::move(m.founderHom2), {loci});
    markers["hwe_p"] = ownedArray(std::move(m.hardyWeinbergP), {loci});
    nb::list animals;
    for (const AnimalQcRow& a : qc.animals) {
        animals.append(nb::make_tuple(decodeUtf8(a.id), a.genotyped, a.loci, a.called, a.heterozygous, a.mendelErrors));
    }
    nb::dict result;
    result["markers"] = markers;
    result["animals"] = animals;
    result["genotyped"] = m.animals;
    result["trios"] = m.trios;
    result["founders"] = m.founders;
    return result;
}

}  // namespace

NB_MODULE(markerqc, m) {
    nb::module_::import_("quillmarpython.herdbook");  // registers PyPedigree
    m.def("quality_control", &qualityControlOf, nb::arg("pedigree"), nb::arg("genotyped") = nb::none(),
          "Marker and animal counts: {'markers': dict of per-marker int64/float64 arrays (called,\n"
          "second_alleles, mendel_errors, founder_hom0, founder_het, founder_hom2, hwe_p),\n"
          "'animals': list of (id, genotyped, loci, called, heterozygous, mendel_errors),\n"
          "'genotyped', 'trios', 'founders': counts}. An animal is genotyped when it has a\n"
          "called locus, or, when `genotyped` (a list of ids) is given, when it is named there\n"
          "and holds a genotype; a trio is a genotyped offspring with both linked parents genotyped.\n"
          "ValueError when genotyped animals differ in length.");
    m.def(
        "hardy_weinberg_exact",
        [](std::int64_t het, std::int64_t hom1, std::int64_t hom2) {
            return coreCall([&] { return hardyWeinbergExact(het, hom1, hom2); });
        },
        nb::arg("heterozygous"), nb::arg("homozygous1"), nb::arg("homozygous2"),
        "Two-sided Hardy-Weinberg exact test p-value of genotype counts.");
    m.def(
        "set_loci_missing",
        [](nb::handle pedigree, const std::vector<std::int64_t>& loci) {
            Pedigree& core = corePedigree(pedigree);
            coreCall([&] { setLociMissing(core, loci); });
        },
        nb::arg("pedigree"), nb::arg("loci"),
        "Sets the given 0-based markers missing in every genotype; IndexError (nothing\n"
        "changed) for a marker past a genotype's length.");
}
