// quillmarpython.allelic: PyGenotype, the Python face of a core Genotype.
#include <memory>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "Arguments.h"
#include "CoreErrors.h"
#include "allelic.h"

namespace nb = nanobind;
using namespace quillmarpython;
using namespace quillmarpython::bindings;

namespace {

// Shared guard for the methods that read loci: an unbound wrapper raises RuntimeError instead of
// dereferencing null. The returned reference borrows from the wrapper's pointer, so it must not
// outlive that wrapper.
const Genotype& bound(const PyGenotype& self) {
    if (!self.pointer) raise(PyExc_RuntimeError, "PyGenotype is not bound to a genotype");
    return *self.pointer;
}

// Counterpart of bound() for an argument. A wrapper of the right type that holds nothing is a bad
// value, hence ValueError, with the argument named in the message.
const Genotype& boundArgument(nb::handle value, const char* argument) {
    const PyGenotype& wrapper = requireInstance<PyGenotype>(value, argument, "PyGenotype");
    if (!wrapper.pointer) {
        raise(PyExc_ValueError, std::string("Argument '") + argument + "' is not bound to a genotype");
    }
    return *wrapper.pointer;
}

std::string representation(const PyGenotype& self) {
    if (!self.pointer) return "PyGenotype()";
    std::string text = "PyGenotype(" + codesText(self.pointer->toIntArray());
    // The length appears only above 15 loci: 15 add nothing, 16 add ", length=16".
    if (self.pointer->getLength() > 15) text += ", length=" + std::to_string(self.pointer->getLength());
    if (self.pointer->startPosition != 0) text += ", startPosition=" + std::to_string(self.pointer->startPosition);
    return text + ")";
}

}  // namespace

NB_MODULE(allelic, m) {
    nb::class_<PyGenotype> cls(
        m, "PyGenotype",
        "Genotype of one animal: codes 0, 1, 2 (copies of the second allele) and 9 (missing).\n\n"
        "PyGenotype() is unbound (tests false); PyGenotype(codes) holds a new genotype made\n"
        "from a one-dimensional integer array or a sequence of ints or decimal str codes.");
    cls.def(nb::init<>());
    cls.def(
        "__init__",
        [](PyGenotype* self, nb::handle codes) {
            // Codes outside 0, 1, 2 and 9 are not in the accepted set. Conversion and creation of
            // the genotype both come before the placement new, so an exception in either leaves no
            // half-built wrapper.
            std::vector<int> values = codesFrom(codes, "genotype", {0, 1, 2, 9});
            auto genotype = coreCall([&] { return std::make_shared<Genotype>(std::move(values), 0); });
            // nanobind hands __init__ raw storage, so the wrapper has to be constructed in place;
            // assigning to *self would treat uninitialised memory as a live object.
            new (self) PyGenotype{std::move(genotype)};
        },
        nb::arg("codes").none());
    // Needed beside __len__: without it Python would take truth from the length, so an unbound
    // wrapper would raise and a bound genotype of zero loci would test false.
    cls.def("__bool__", [](const PyGenotype& self) { return static_cast<bool>(self.pointer); },
            "True when the wrapper holds a genotype.");
    cls.def("__len__", [](const PyGenotype& self) { return bound(self).getLength(); }, "Number of loci.");
    cls.def(
        "countNotMissing", [](const PyGenotype& self) { return bound(self).countNotMissing(); },
        "Number of loci that are not missing.");
    cls.def(
        "countNotEqualExcludeMissing",
        [](const PyGenotype& self, nb::handle other) {
            // Self is checked before the argument, so an unbound self raises RuntimeError whatever
            // `other` is.
            const Genotype& mine = bound(self);
            const Genotype& theirs = boundArgument(other, "other");
            return coreCall([&] { return mine.countNotEqualExcludeMissing(&theirs); });
        },
        nb::arg("other").none(),
        "Number of loci where neither genotype is missing and the codes differ.\n"
        "ValueError when the lengths differ.");
    cls.def(
        "toIntArray", [](const PyGenotype& self) { return intArray(bound(self).toIntArray()); },
        "The codes of all loci as a numpy int array.");
    cls.def("__repr__", &representation);
    forbidPickling(cls);
}
