// quillmarpython.herdbook.ImputationEngine: the core imputation engine over a PyPedigree.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <quillmarnative/imputation/ImputationEngine.h>

#include "Arguments.h"
#include "CoreErrors.h"
#include "HerdbookBindings.h"

namespace quillmarpython::bindings {

namespace {

/// Keeps the pedigree alive as long as the engine that refers to it.
struct PyImputationEngine {
    // Members are destroyed in reverse order, so the engine declared below goes before the
    // pedigree it refers to. Moving this field under the engine would undo that.
    std::shared_ptr<Pedigree> pedigree;
    std::unique_ptr<ImputationEngine> engine;
    std::shared_ptr<std::recursive_mutex> turn;  ///< the pedigree's (PedigreeTurn)
};

// None gives an empty list. Any other iterable is accepted and each label goes through Python's
// str(), so the integer 1 and the string "1" name the same chromosome. A non-iterable argument
// raises before an engine is built.
std::vector<std::string> chromosomeLabels(nb::handle chromosomes) {
    std::vector<std::string> labels;
    if (chromosomes.is_none()) return labels;
    for (nb::handle label : chromosomes) labels.push_back(nb::str(label).c_str());
    return labels;
}

// The labels are read and the engine is built before anything is placed in self, so a failure at
// any step leaves the storage without a half-made object.
void construct(PyImputationEngine* self, const PyPedigree& pedigree, nb::handle chromosomes) {
    if (!pedigree.pointer) raise(PyExc_ValueError, "the pedigree is not bound to a core pedigree");
    std::vector<std::string> labels = chromosomeLabels(chromosomes);
    PedigreeTurn turn(pedigree.turn);
    auto engine = coreCall([&] { return std::make_unique<ImputationEngine>(*pedigree.pointer, labels); });
    // nanobind hands __init__ raw storage, hence placement new rather than assignment. The engine
    // shares ownership of the pedigree and uses the same mutex as the PyPedigree, so calls through
    // either object take turns.
    new (self) PyImputationEngine{pedigree.pointer, std::move(engine), pedigree.turn};
}

nb::dict run(PyImputationEngine& self, int maxRounds, double recombinationCost, double maxLinkErrorRate,
             bool population, bool populationModel, int modelPhasingRounds, int modelStates, int modelWindow, int modelFlank,
             double switchRate, double errorRate) {
    if (maxRounds < 1) raise(PyExc_ValueError, "max_rounds must be at least 1, got " + std::to_string(maxRounds));
    // Written as a negated comparison so that NaN is refused as well: NaN > 0 is false, whereas a
    // test for <= 0 would let it through.
    if (!(recombinationCost > 0)) raise(PyExc_ValueError, "recombination_cost must be positive");
    EngineOptions options;
    options.maxRounds = maxRounds;
    options.costs.recombination = recombinationCost;
    options.maxLinkErrorRate = maxLinkErrorRate;
    options.population = population;
    options.populationModel = populationModel;
    options.modelPhasingRounds = modelPhasingRounds;
    options.hmmOptions.states = modelStates;
    options.hmmOptions.windowLoci = modelWindow;
    options.hmmOptions.flankLoci = modelFlank;
    options.hmmOptions.switchRate = switchRate;
    options.hmmOptions.errorRate = errorRate;
    // Taken before the GIL is released and held until the function returns. While the engine works
    // other Python threads can run, and the turn is what keeps those that also take it off this
    // pedigree.
    PedigreeTurn turn(self.turn);
    // The lambda touches C++ data only, as it runs without the GIL. The summary is a plain C++
    // value, and the dict is filled after releasedCoreCall has taken the GIL back.
    const EngineSummary summary = releasedCoreCall([&] { return self.engine->run(options); });
    nb::dict result;
    result["rounds"] = summary.rounds;
    result["converged"] = summary.converged;
    result["changes_per_round"] = nb::cast(summary.changesPerRound);
    result["corrected"] = summary.corrected;
    result["family"] = summary.family;
    result["population"] = summary.population;
    result["modelled"] = summary.modelled;
    result["guessed"] = summary.guessed;
    result["ignored_links"] = summary.ignoredLinks;
    result["left_out_segments"] = summary.leftOutSegments;
    return result;
}

// (ids, uint8 matrix animals x loci of CellSource codes), in generation order.
nb::tuple sources(const PyImputationEngine& self) {
    PedigreeTurn turn(self.turn);
    std::vector<std::string> ids = self.engine->ids();
    const std::size_t loci = static_cast<std::size_t>(self.engine->loci());
    auto* codes = new std::vector<std::uint8_t>();
    codes->reserve(ids.size() * loci);
    for (const std::string& id : ids) {
        std::vector<std::uint8_t> row = self.engine->sources(id);
        // Rows are appended in the order of ids, which makes the buffer row-major: with 3 loci,
        // locus 2 of animal 1 lies at 1 * 3 + 2 = 5. This needs each row to hold exactly `loci`
        // codes.
        codes->insert(codes->end(), row.begin(), row.end());
    }
    // The capsule takes over the vector, and the numpy array keeps the capsule alive. The codes
    // thus outlive this call and are freed with the last array that uses them. The vector must not
    // grow after this point, since the array holds its data pointer.
    nb::capsule owner(codes, [](void* p) noexcept { delete static_cast<std::vector<std::uint8_t>*>(p); });
    std::size_t shape[2] = {ids.size(), loci};
    nb::object matrix = nb::cast(nb::ndarray<nb::numpy, std::uint8_t, nb::ndim<2>>(codes->data(), 2, shape, owner));
    return nb::make_tuple(nb::cast(ids), matrix);
}

}  // namespace

// Defaults written as EngineOptions{} or HmmOptions{} members are read from the core structs, so a
// change there reaches Python without an edit here; the literal defaults of `run` have to be kept
// in step by hand.
void bindImputationEngine(nb::module_& module) {
    nb::class_<PyImputationEngine>(module, "ImputationEngine",
                                   "Phasing and imputation of a whole pedigree from relatives and the population.\n"
                                   "Construct it before anything changes the genotypes: it takes them as the\n"
                                   "observed calls. `chromosomes` holds one label per locus (None: one chromosome).")
        .def("__init__", &construct, nb::arg("pedigree"), nb::arg("chromosomes").none() = nb::none())
        .def("run", &run, nb::arg("max_rounds") = 12, nb::arg("recombination_cost") = 3.0,
             nb::arg("max_link_error_rate") = 0.12, nb::arg("population") = true,
             nb::arg("population_model") = true, nb::arg("model_phasing_rounds") = EngineOptions{}.modelPhasingRounds,
             nb::arg("model_states") = HmmOptions{}.states,
             nb::arg("model_window") = HmmOptions{}.windowLoci, nb::arg("model_flank") = HmmOptions{}.flankLoci,
             nb::arg("switch_rate") = HmmOptions{}.switchRate, nb::arg("error_rate") = HmmOptions{}.errorRate,
             "Imputes every animal in place (genotype and two haplotypes complete); returns a summary dict.\n"
             "`population` runs the population fill-in for the animals typed at most loci; `population_model`\n"
             "the haplotype-copying model for what is left (`model_states` reference haplotypes per window of\n"
             "`model_window` loci with `model_flank` loci on each side, `switch_rate` per locus, `error_rate`).")
        .def("dropGuesses",
             [](PyImputationEngine& self) {
                 PedigreeTurn turn(self.turn);
                 coreCall([&] { self.engine->dropGuesses(); });
             },
             "Sets the best-guess cells missing again (genotype and both haplotypes), and the\n"
             "phase of heterozygous calls whose parent of origin is not sure.")
        .def("sources", &sources,
             "(ids, matrix): per animal in generation order, the source code of every cell:\n"
             "0 observed, 1 family, 2 population, 3 guess, 4 corrected input call.")
        .def_prop_ro("loci", [](const PyImputationEngine& self) { return self.engine->loci(); });
}

}  // namespace quillmarpython::bindings
