// quillmarpython.markerqc: marker and animal quality control over a PyPedigree, the
// Hardy-Weinberg exact test, and setting whole markers missing.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/unordered_map.h>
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

// Returns shared ownership of the wrapper's recursive mutex, so the mutex lives for as long as the
// caller keeps the pointer. The bindings build a PedigreeTurn from it before corePedigree reads
// the wrapper's pointer.
std::shared_ptr<std::recursive_mutex> turnOf(nb::handle pedigree) {
    return requireInstance<PyPedigree>(pedigree, "pedigree", "PyPedigree").turn;
}

// The reference is borrowed from the wrapper and is valid only while the wrapper keeps its
// pedigree. An empty wrapper ends in ValueError here, before the null pointer could be
// dereferenced.
Pedigree& corePedigree(nb::handle pedigree) {
    PyPedigree& wrapper = requireInstance<PyPedigree>(pedigree, "pedigree", "PyPedigree");
    if (!wrapper.pointer) raise(PyExc_ValueError, "the PyPedigree holds no pedigree");
    return *wrapper.pointer;
}

using PanelMatrix = nb::ndarray<const bool, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// Turns the bool matrix into one Bitset per row, so panel p of the result is row p of the matrix
// and the indexes in panelOf keep their meaning. Giving neither argument yields nullopt, which
// reaches the core as a null pointer.
std::optional<ChipPanels> chipPanels(const std::optional<PanelMatrix>& panels,
                                     std::optional<std::unordered_map<std::string, std::size_t>> panelOf) {
    if (!panels && !panelOf) return std::nullopt;
    if (!panels || !panelOf) raise(PyExc_ValueError, "give panels and panel_of together");
    ChipPanels chips;
    const std::size_t loci = panels->shape(1);
    for (std::size_t p = 0; p < panels->shape(0); ++p) {
        Bitset bits(loci);
        // The c_contig constraint on PanelMatrix makes this offset valid: with 3 loci, row 2
        // starts at element 6.
        const bool* row = panels->data() + p * loci;
        for (std::size_t k = 0; k < loci; ++k) bits[k] = row[k];
        chips.panels.push_back(std::move(bits));
    }
    chips.panelOf = std::move(*panelOf);
    return chips;
}

nb::dict qualityControlOf(nb::handle pedigree, std::optional<std::vector<std::string>> genotyped,
                          std::optional<PanelMatrix> panels,
                          std::optional<std::unordered_map<std::string, std::size_t>> panelOf) {
    // Taken before the core reference and held until the function returns, so it also spans the
    // stretch below that runs without the GIL, when other Python threads can run.
    PedigreeTurn turn(turnOf(pedigree));
    Pedigree& core = corePedigree(pedigree);
    // None and an empty list stay different: None leaves this optional empty and passes nullptr,
    // while [] passes a pointer to an empty set. Repeated ids collapse in the set.
    std::optional<std::unordered_set<std::string>> named;
    if (genotyped) named.emplace(genotyped->begin(), genotyped->end());
    const std::optional<ChipPanels> chips = chipPanels(panels, std::move(panelOf));
    // The arguments are already plain C++ containers at this point, so the core call touches no
    // Python object. The release object is local to the lambda, so the GIL is back, on return or
    // on an exception, before the arrays and tuples below are built.
    QualityControl qc = coreCall([&] {
        nb::gil_scoped_release release;
        return qualityControl(core, named ? &*named : nullptr, chips ? &*chips : nullptr);
    });
    MarkerQcTable& m = qc.markers;
    // Must be read before m.called is moved into its array below; every per-marker array takes its
    // length from this value.
    const std::size_t loci = m.called.size();
    nb::dict markers;
    markers["called"] = ownedArray(std::move(m.called), {loci});
    markers["second_alleles"] = ownedArray(std::move(m.secondAlleles), {loci});
    markers["mendel_errors"] = ownedArray(std::move(m.mendelErrors), {loci});
    markers["founder_hom0"] = ownedArray(std::move(m.founderHom0), {loci});
    markers["founder_het"] = ownedArray(std::move(m.founderHet), {loci});
    markers["founder_hom2"] = ownedArray(std::move(m.founderHom2), {loci});
    markers["hwe_p"] = ownedArray(std::move(m.hardyWeinbergP), {loci});
    markers["typed"] = ownedArray(std::move(m.typed), {loci});
    markers["trios_typed"] = ownedArray(std::move(m.triosTyped), {loci});
    nb::list panelCounts;
    // Entry p joins the animal count and the per-marker counts of the same panel, so panelAnimals
    // needs at least as many entries as panelCalled.
    for (std::size_t p = 0; p < m.panelCalled.size(); ++p) {
        panelCounts.append(nb::make_tuple(m.panelAnimals[p], ownedArray(std::move(m.panelCalled[p]), {loci})));
    }
    nb::list animals;
    nb::list animalPanels;
    // Both lists grow in the same pass, so animal_panels[i] belongs to animals[i].
    for (const AnimalQcRow& a : qc.animals) {
        animals.append(nb::make_tuple(decodeUtf8(a.id), a.genotyped, a.loci, a.called, a.heterozygous, a.mendelErrors));
        animalPanels.append(a.panel);
    }
    nb::dict result;
    result["markers"] = markers;
    result["animals"] = animals;
    result["animal_panels"] = animalPanels;
    result["panels"] = panelCounts;
    // These last three entries are totals over the whole table, not per-marker arrays.
    result["genotyped"] = m.animals;
    result["trios"] = m.trios;
    result["founders"] = m.founders;
    return result;
}

}  // namespace

NB_MODULE(markerqc, m) {
    nb::module_::import_("quillmarpython.herdbook");  // registers PyPedigree
    m.def("quality_control", &qualityControlOf, nb::arg("pedigree"), nb::arg("genotyped") = nb::none(),
          nb::arg("panels") = nb::none(), nb::arg("panel_of") = nb::none(),
          "Marker and animal counts: {'markers': dict of per-marker int64/float64 arrays (called,\n"
          "second_alleles, mendel_errors, founder_hom0, founder_het, founder_hom2, hwe_p, typed,\n"
          "trios_typed), 'animals': list of (id, genotyped, loci, called, heterozygous,\n"
          "mendel_errors), 'animal_panels': each animal's panel (-1: every locus), 'panels':\n"
          "(genotyped animals, per-marker called) per panel and last for every locus,\n"
          "'genotyped', 'trios', 'founders': counts}. An animal is genotyped when it has a\n"
          "called locus, or, when `genotyped` (a list of ids) is given, when it is named there\n"
          "and holds a genotype; a trio is a genotyped offspring with both linked parents genotyped.\n"
          "`panels` (bool, panels x markers) and `panel_of` (id -> panel) give the loci each\n"
          "animal was typed at when chips were merged (animals not named: every locus).\n"
          "ValueError when genotyped animals differ in length or from the panels.");
    m.def(
        "hardy_weinberg_exact",
        [](std::int64_t het, std::int64_t hom1, std::int64_t hom2) {
            // Works on three plain integers, so it needs no turn; the heterozygote count comes
            // first, before the two homozygote counts.
            return coreCall([&] { return hardyWeinbergExact(het, hom1, hom2); });
        },
        nb::arg("heterozygous"), nb::arg("homozygous1"), nb::arg("homozygous2"),
        "Two-sided Hardy-Weinberg exact test p-value of genotype counts.");
    m.def(
        "set_loci_missing",
        [](nb::handle pedigree, const std::vector<std::int64_t>& loci) {
            PedigreeTurn turn(turnOf(pedigree));
            Pedigree& core = corePedigree(pedigree);
            // Changes the wrapped pedigree in place and returns nothing. The GIL stays held here,
            // unlike in quality_control.
            coreCall([&] { setLociMissing(core, loci); });
        },
        nb::arg("pedigree"), nb::arg("loci"),
        "Sets the given 0-based markers missing in every genotype; IndexError (nothing\n"
        "changed) for a marker past a genotype's length.");
}
