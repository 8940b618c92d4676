// quillmarpython.herdbook: pedigrees and individuals over the core, and the
// consensus of a list of haplotypes.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "Arguments.h"
#include "CoreErrors.h"
#include "HerdbookBindings.h"
#include "phasebank.h"

namespace nb = nanobind;

namespace quillmarpython::bindings {
// Declared by hand rather than through a header, so namespace and parameter types must match the
// definitions or the module will not link.
void bindTrueFileReader(nb::module_& module);  // Accuracy.cpp
void bindFormats(nb::module_& module, nb::object pedigreeType);  // FormatBindings.cpp
void bindImputationEngine(nb::module_& module);  // Engine.cpp
}

using namespace quillmarpython;
using namespace quillmarpython::bindings;

namespace {

// Imports `name` from `module` and checks it is the type this module was built against.
template <class T>
void importSiblingType(const char* module, const char* name) {
    // The import comes first because it runs the sibling's own initialisation, which registers the
    // type that nb::type<T>() looks up below.
    nb::object type = nb::module_::import_(module).attr(name);
    std::string qualified = std::string(module) + "." + name;
    if (!PyType_Check(type.ptr())) raise(PyExc_TypeError, qualified + " is not a type");
    // Identity matters, not the name: a different class under the same name would not be the one
    // nanobind maps to T, and casts to T would fail later.
    if (!type.is(nb::type<T>())) {
        raise(PyExc_TypeError, qualified + " is not the type herdbook was built against");
    }
    // Compares the instance size recorded at registration with sizeof(T) here, which catches two
    // modules compiled with different layouts of T. It runs last because type_size needs a
    // nanobind type, which the identity check has established.
    if (nb::type_size(type) != sizeof(T)) {
        raise(PyExc_ValueError, qualified + " has another instance size than herdbook was built against");
    }
}

// Returns a raw pointer for the core call and adds a share of the ownership to `kept`, so the
// pointer is good for as long as `kept` lives. Growth of that vector moves the shared pointers,
// not the haplotypes, so pointers returned earlier stay valid.
Haplotype* boundHaplotype(nb::handle value, const std::string& argument,
                          std::vector<std::shared_ptr<Haplotype>>& kept) {
    const PyHaplotype& wrapper = requireInstance<PyHaplotype>(value, argument.c_str(), "PyHaplotype");
    if (!wrapper.pointer) raise(PyExc_ValueError, "Argument '" + argument + "' is not bound to a haplotype");
    kept.push_back(wrapper.pointer);
    return wrapper.pointer.get();
}

// The consensus does not read the individual, so `ind` is only type-checked.
nb::object getConsensusPython(nb::handle ind, nb::handle haplotypes, nb::handle nLoci, nb::handle override,
                              nb::handle threshold, nb::handle tolerance) {
    if (!ind.is_none()) requireInstance<PyIndividual>(ind, "ind", "PyIndividual");
    // The check is exact, so tuples and even subclasses of list are refused.
    if (!PyList_CheckExact(haplotypes.ptr())) raiseArgumentType("haplotypes", "list", haplotypes);
    int loci = toCInt(nLoci, "nLoci");
    if (!override.is_none()) requireInstance<PyHaplotype>(override, "override", "PyHaplotype");
    int minimumWinning = toCInt(threshold, "threshold");
    int maximumLosing = toCInt(tolerance, "tolerance");
    // Must precede the cast to an unsigned 64-bit count below, where -1 would turn into
    // 18446744073709551615. Zero is let through.
    if (loci < 0) raise(PyExc_ValueError, "Argument 'nLoci' must not be negative, got " + std::to_string(loci));

    // The list is copied and the haplotypes held, so nothing the call borrows can go away.
    PyObject* snapshot = PySequence_List(haplotypes.ptr());
    // A null result means Python has already set an error; python_error picks it up and carries it
    // to the caller.
    if (snapshot == nullptr) throw nb::python_error();
    // PySequence_List returns a new reference; stealing it lets the list object release it on
    // every exit, exceptions included.
    nb::list elements = nb::steal<nb::list>(snapshot);
    std::vector<std::shared_ptr<Haplotype>> kept;
    std::vector<Haplotype*> votes;
    for (std::size_t k = 0; k < elements.size(); ++k) {
        // PyList_GET_ITEM does no bounds check and returns a borrowed reference. Both are fine
        // here because the index stays below the size of a private copy that no other code
        // changes.
        nb::handle element = PyList_GET_ITEM(elements.ptr(), static_cast<Py_ssize_t>(k));
        votes.push_back(boundHaplotype(element, "haplotypes[" + std::to_string(k) + "]", kept));
    }
    // Null stands for no override. The type was checked above, but an unbound override is only
    // noticed here, after the votes, so a bad vote is reported first.
    const Haplotype* overriding = override.is_none() ? nullptr : boundHaplotype(override, "override", kept);

    // The core returns a raw owning pointer, taken into a unique_ptr at once and then handed to
    // the shared pointer of the new wrapper. `votes` and `overriding` are borrowed, so `kept` has
    // to stay in scope until this call returns.
    std::unique_ptr<Haplotype> consensus(convertingCall([&] {
        return Individual::getConsensus(votes, static_cast<std::uint64_t>(loci), overriding, minimumWinning,
                                        maximumLosing);
    }));
    return newHaplotypeWrapper(std::shared_ptr<Haplotype>(std::move(consensus)));
}

}  // namespace

NB_MODULE(herdbook, m) {
    // The pedigree type made here is needed further down, by bindFormats and by attach, so these
    // two bindings come first.
    bindIndividual(m);
    nb::object pedigreeType = bindPedigree(m);
    // A missing or mismatched sibling type throws here and makes the import of herdbook fail,
    // rather than a later call that receives such an object.
    importSiblingType<PyGenotype>("quillmarpython.allelic", "PyGenotype");
    importSiblingType<PyHaplotype>("quillmarpython.phased", "PyHaplotype");
    importSiblingType<PyPhasebank>("quillmarpython.phasebank", "PyPhasebank");
    m.attr("np") = nb::module_::import_("numpy");
    bindTrueFileReader(m);
    bindFormats(m, pedigreeType);
    bindImputationEngine(m);
    // Iteration and the accuracy comparisons are written in Python.
    nb::module_::import_("quillmarpython._herdbook").attr("attach")(pedigreeType);
    // The none() marks let None reach the function, whose own checks then name the argument at
    // fault; for `ind` and `override` None is a valid value.
    m.def("getConsensusPython", &getConsensusPython, nb::arg("ind").none(), nb::arg("haplotypes").none(),
          nb::arg("nLoci").none(), nb::arg("override").none() = nb::none(), nb::arg("threshold").none() = 2,
          nb::arg("tolerance").none() = 2,
          "A new PyHaplotype of nLoci loci (global 0 to nLoci - 1): at each locus 1 where at\n"
          "least `threshold` of `haplotypes` carry 1 and at most `tolerance` carry 0, else 0\n"
          "where at least `threshold` carry 0 and at most `tolerance` carry 1, else missing;\n"
          "then the known alleles of `override` replace it. `ind` may be None.");
}
