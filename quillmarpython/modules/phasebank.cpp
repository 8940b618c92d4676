// quillmarpython.phasebank: PyPhasebank, a weighted library of haplotypes for
// the haplotype-library fill-in.
#include <memory>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "Arguments.h"
#include "CoreErrors.h"
#include "phasebank.h"
#include "phased.h"

namespace nb = nanobind;
using namespace quillmarpython;
using namespace quillmarpython::bindings;

namespace {

// The library gets its own copy, so later weights and positions never change the caller's haplotype.
void addHaplotype(PyPhasebank& self, nb::handle haplotype, nb::handle weight, nb::handle startPosition) {
    const PyHaplotype& wrapper = requireInstance<PyHaplotype>(haplotype, "haplotype", "PyHaplotype");
    // A PyHaplotype can exist without a haplotype, so passing the type check does not yet mean
    // there is something to copy.
    if (!wrapper.pointer) raise(PyExc_ValueError, "Argument 'haplotype' is not bound to a haplotype");
    int voteWeight = toCInt(weight, "weight");
    // Only None selects the haplotype's own start; an explicit 0 is kept as 0. For a haplotype
    // starting at 100, None gives 100 and 0 gives 0.
    int start = startPosition.is_none() ? static_cast<int>(wrapper.pointer->startPosition)
                                        : toCInt(startPosition, "startPosition");
    if (start < 0) raise(PyExc_ValueError, "Argument 'startPosition' must not be negative");
    const Haplotype& source = *wrapper.pointer;
    // The new haplotype takes the given weight, not the one stored in the source. All arguments
    // have been converted and checked by now, so a bad one leaves the library as it was.
    self.pointer->addHaplotype(
        coreCall([&] { return std::make_shared<Haplotype>(source.phase, source.missing, start, voteWeight); }));
}

// (haplotype, weight) pairs, all checked before any is added.
void addEntries(PyPhasebank& self, nb::handle entries) {
    // PySequence_Fast returns a list or tuple as it is and gathers any other iterable into a new
    // list. It returns a new reference, hence the steal; the entries read from it below are
    // borrowed and rely on `sequence` staying alive.
    nb::object sequence =
        nb::steal(PySequence_Fast(entries.ptr(), "entries must be a sequence of (PyHaplotype, weight) pairs"));
    if (!sequence.is_valid()) throw nb::python_error();
    // Entries go into this temporary library first. If one fails, the exception drops it and self
    // is unchanged.
    PyPhasebank staged;
    Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::handle entry = PySequence_Fast_GET_ITEM(sequence.ptr(), i);
        // Only tuples pass, subclasses included; a two-element list is refused.
        if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 2) {
            raise(PyExc_TypeError, "entry " + std::to_string(i) + " must be a (PyHaplotype, weight) tuple, not " +
                                       typeName(entry));
        }
        // Passing None as the start keeps each haplotype's own position.
        addHaplotype(staged, PyTuple_GET_ITEM(entry.ptr(), 0), PyTuple_GET_ITEM(entry.ptr(), 1), nb::none());
    }
    // The staged copies were made for this library alone, so they are handed over by pointer
    // rather than copied again.
    for (auto& haplotype : staged.pointer->haplotypes) self.pointer->addHaplotype(haplotype);
}

// With 3 entries, index -1 becomes 2, while -4 becomes -1 and raises IndexError. The class defines
// no __iter__, so Python's for loop also relies on that IndexError to stop.
nb::object entry(const PyPhasebank& self, nb::handle position) {
    long long size = static_cast<long long>(self.pointer->size());
    long long index = toCInt(position, "index");
    if (index < 0) index += size;
    if (index < 0 || index >= size) raise(PyExc_IndexError, "PyPhasebank index out of range");
    nb::object wrapper = nb::type<PyHaplotype>()();
    // The wrapper shares ownership, so the haplotype stays valid after the library is gone.
    nb::inst_ptr<PyHaplotype>(wrapper)->setPointer(self.pointer->haplotypes[static_cast<std::size_t>(index)]);
    return wrapper;
}

}  // namespace

NB_MODULE(phasebank, m) {
    // PyHaplotype must be registered before entries can be handed out.
    nb::module_::import_("quillmarpython.phased");
    nb::class_<PyPhasebank> cls(
        m, "PyPhasebank",
        "An ordered library of weighted haplotypes for the haplotype-library fill-in.\n\n"
        "PyPhasebank() is empty; PyPhasebank(entries) adds each (PyHaplotype, weight) pair.\n"
        "The library keeps copies of the haplotypes it is given.");
    cls.def(nb::init<>());
    cls.def(
        "__init__",
        [](PyPhasebank* self, nb::handle entries) {
            // Filled completely before the placement new, so a bad entry throws while self is
            // still unconstructed.
            PyPhasebank made;
            addEntries(made, entries);
            new (self) PyPhasebank(std::move(made));
        },
        nb::arg("entries").none());
    cls.def("addHaplotype", &addHaplotype, nb::arg("haplotype").none(), nb::arg("weight").none(),
            nb::arg("startPosition").none() = nb::none(),
            "Appends a copy of `haplotype` with vote weight `weight`, starting at global locus\n"
            "`startPosition` (by default the haplotype's own).");
    cls.def("__len__", [](const PyPhasebank& self) { return self.pointer->size(); }, "Number of haplotypes.");
    cls.def("__getitem__", &entry, nb::arg("index").none(),
            "A PyHaplotype sharing library entry `index` (negative counts from the end).");
    cls.def("__repr__", [](const PyPhasebank& self) {
        return "PyPhasebank(<" + std::to_string(self.pointer->size()) + " haplotypes>)";
    });
    forbidPickling(cls);
}
