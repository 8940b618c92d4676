// quillmarpython.phased: PyHaplotype, the Python face of a core Haplotype.
#include <memory>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "Arguments.h"
#include "CoreErrors.h"
#include "OverlapTally.h"
#include "phased.h"

namespace nb = nanobind;
using namespace quillmarpython;
using namespace quillmarpython::bindings;

namespace {

// For the object a method is called on: an unbound one raises RuntimeError, while an unbound
// argument gets ValueError from boundArgument.
const Haplotype& bound(const PyHaplotype& self) {
    if (!self.pointer) raise(PyExc_RuntimeError, "PyHaplotype is not bound to a haplotype");
    return *self.pointer;
}

// Accepts any Python object and checks its type first, then its binding, so that both errors can
// name the argument.
const Haplotype& boundArgument(nb::handle value, const char* argument) {
    const PyHaplotype& wrapper = requireInstance<PyHaplotype>(value, argument, "PyHaplotype");
    if (!wrapper.pointer) {
        raise(PyExc_ValueError, std::string("Argument '") + argument + "' is not bound to a haplotype");
    }
    return *wrapper.pointer;
}

// Used for positions, which may be 0 but not negative; weights go through toCInt directly and may
// be negative.
int nonNegative(nb::handle value, const char* argument) {
    int number = toCInt(value, argument);
    if (number < 0) raise(PyExc_ValueError, std::string("Argument '") + argument + "' must not be negative");
    return number;
}

// A new OverlapTally filled from `record` through the table the OverlapTally type publishes.
nb::object overlapTally(const IntersectCompare& record) {
    // Imported on each call rather than at module start, so loading phased does not require
    // OverlapTally; after the first call Python finds it in its module cache.
    nb::object type = nb::module_::import_("quillmarpython.OverlapTally").attr("OverlapTally");
    nb::object capsule = type.attr("__dict__")[OVERLAP_TALLY_CAPI_KEY];
    // PyCapsule_GetPointer compares the capsule's name and, on a mismatch, returns null with a
    // Python error set, which the next line passes on.
    auto* api = static_cast<const OverlapTallyCapi*>(PyCapsule_GetPointer(capsule.ptr(), OVERLAP_TALLY_CAPI_NAME));
    if (api == nullptr) throw nb::python_error();
    // The version must be checked before any function in the table is called, because a table with
    // another layout could hold something else in that slot.
    if (api->version != OVERLAP_TALLY_CAPI_VERSION) {
        raise(PyExc_ImportError, "quillmarpython.OverlapTally has C-level table version " +
                                     std::to_string(api->version) + ", expected " +
                                     std::to_string(OVERLAP_TALLY_CAPI_VERSION));
    }
    // The tally is created empty through its Python type and then filled in C++. compareOnOverlap
    // frees the record when it returns, so setFromPtr must take the values and not keep the
    // pointer.
    nb::object tally = type();
    api->setFromPtr(tally.ptr(), &record);
    return tally;
}

// Also works on an unbound wrapper, where bound() would raise. Start and weight appear only when
// they are not 0, and the length only above 15 loci: 15 loci show none, 16 add length=16.
std::string representation(const PyHaplotype& self) {
    if (!self.pointer) return "PyHaplotype()";
    const Haplotype& haplotype = *self.pointer;
    std::string text = "PyHaplotype(" + codesText(haplotype.toIntArray());
    if (haplotype.getLength() > 15) text += ", length=" + std::to_string(haplotype.getLength());
    if (haplotype.startPosition != 0) text += ", startPosition=" + std::to_string(haplotype.startPosition);
    if (haplotype.weight != 0) text += ", weight=" + std::to_string(haplotype.weight);
    return text + ")";
}

}  // namespace

NB_MODULE(phased, m) {
    nb::class_<PyHaplotype> cls(
        m, "PyHaplotype",
        "One gamete of an animal: allele codes 0 and 1, and 9 (missing).\n\n"
        "PyHaplotype() is unbound (tests false); PyHaplotype(codes, startPosition=0, weight=0)\n"
        "holds a new haplotype made from a sequence of ints or decimal str codes (or a\n"
        "one-dimensional integer array); startPosition is the global index of its first locus.");
    cls.def(nb::init<>());
    cls.def(
        "__init__",
        [](PyHaplotype* self, nb::handle codes, nb::handle startPosition, nb::handle weight) {
            // Every argument is converted before self is constructed, so a code outside 0, 1 and 9
            // or a negative start leaves no half-built object.
            std::vector<int> values = codesFrom(codes, "haplotype", {0, 1, 9});
            int start = nonNegative(startPosition, "startPosition");
            int voteWeight = toCInt(weight, "weight");
            auto haplotype =
                coreCall([&] { return std::make_shared<Haplotype>(std::move(values), start, voteWeight); });
            // The memory behind self is allocated but not yet constructed, so the object is built
            // in place.
            new (self) PyHaplotype{std::move(haplotype)};
        },
        nb::arg("codes").none(), nb::arg("startPosition").none() = 0, nb::arg("weight").none() = 0);
    // Without this, Python would fall back on __len__ for truth tests, which raises for an unbound
    // wrapper. It also makes a bound haplotype with no loci test true.
    cls.def("__bool__", [](const PyHaplotype& self) { return static_cast<bool>(self.pointer); },
            "True when the wrapper holds a haplotype.");
    cls.def("__len__", [](const PyHaplotype& self) { return bound(self).getLength(); }, "Number of loci.");
    cls.def_prop_ro(
        "startPosition", [](const PyHaplotype& self) { return bound(self).startPosition; },
        "Global index of the first locus.");
    cls.def_prop_ro(
        "weight", [](const PyHaplotype& self) { return bound(self).weight; },
        "Vote weight in the haplotype-library fill-in.");
    cls.def(
        "countNotMissing", [](const PyHaplotype& self) { return bound(self).countNotMissing(); },
        "Number of loci that are not missing.");
    cls.def(
        "countNotEqualExcludeMissing",
        [](const PyHaplotype& self, nb::handle other) {
            // Self is checked before the argument, so when both are unbound the RuntimeError is
            // the one reported.
            const Haplotype& mine = bound(self);
            const Haplotype& theirs = boundArgument(other, "other");
            return coreCall([&] { return mine.countNotEqualExcludeMissing(&theirs); });
        },
        nb::arg("other").none(),
        "Number of loci where neither haplotype is missing and the alleles differ.\n"
        "ValueError when the lengths differ.");
    cls.def(
        "compareOnOverlap",
        [](const PyHaplotype& self, nb::handle other) {
            const Haplotype& mine = bound(self);
            const Haplotype& theirs = boundArgument(other, "other");
            // The comparison returns a raw pointer that the caller must free; the unique_ptr does
            // so even when overlapTally throws.
            std::unique_ptr<IntersectCompare> record(coreCall([&] { return mine.compareHapsOnIntersect(&theirs); }));
            return overlapTally(*record);
        },
        nb::arg("other").none(),
        "Compares the two haplotypes on the global loci both cover; returns an OverlapTally.");
    cls.def(
        "toIntArray", [](const PyHaplotype& self) { return intArray(bound(self).toIntArray()); },
        "The codes of all loci as a numpy int array.");
    cls.def("__repr__", &representation);
    forbidPickling(cls);
}
