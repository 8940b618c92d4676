// quillmarpython.OverlapTally: the four counters of an overlap comparison of
// two haplotypes, as a Python object. Links nothing of the core.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "OverlapTally.h"

namespace nb = nanobind;

namespace quillmarpython {

// The module's own copy of the core's overlap record (same definition), so that
// other modules can hand over the record they got from the core.
class IntersectCompare {
public:
    IntersectCompare(std::int32_t matching, std::int32_t total, std::int32_t nonMissing, std::int32_t nonMatching)
        : matching(matching), total(total), nonMissing(nonMissing), nonMatching(nonMatching) {}

    std::int32_t matching;
    std::int32_t total;
    std::int32_t nonMissing;
    std::int32_t nonMatching;
};

}  // namespace quillmarpython

namespace {

using quillmarpython::IntersectCompare;

// The class above has to keep four 32-bit fields at offsets 0, 4, 8 and 12, in the order matching,
// total, nonMissing, nonMatching, because setFromPtr reads records made elsewhere through it.
// Reordering or widening a field stops the build here instead of mixing up counters at run time.
static_assert(offsetof(IntersectCompare, matching) == 0 && offsetof(IntersectCompare, total) == 4 &&
                  offsetof(IntersectCompare, nonMissing) == 8 && offsetof(IntersectCompare, nonMatching) == 12,
              "the record must match the core's layout");

// The value held inside each Python object, all zero after OverlapTally(). Its field order differs
// from the record's, so the two must not be copied as one block of memory.
struct OverlapTally {
    std::int32_t matching = 0;
    std::int32_t nonMatching = 0;
    std::int32_t nonMissing = 0;
    std::int32_t total = 0;
};

// Copies the record field by field because the orders differ: a record {3, 10, 8, 5} becomes
// matching 3, total 10, nonMissing 8, nonMatching 5. Nothing keeps the record pointer afterwards.
// The instance pointer is taken without a type check, so self has to be an OverlapTally.
void setFromPtr(PyObject* self, const IntersectCompare* record) {
    OverlapTally* tally = nb::inst_ptr<OverlapTally>(self);
    tally->matching = record->matching;
    tally->total = record->total;
    tally->nonMissing = record->nonMissing;
    tally->nonMatching = record->nonMatching;
}

// Static storage, since the capsule made at the end of the module hands out this address and does
// not own it.
const OverlapTallyCapi capi{OVERLAP_TALLY_CAPI_VERSION, &setFromPtr};

// The Python error must be set before the throw, as nb::python_error picks up the pending one.
[[noreturn]] void raisePython(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

// A Python int or an object with __int__, as a signed 32-bit value.
std::int32_t toInt32(nb::handle value) {
    PyNumberMethods* number = Py_TYPE(value.ptr())->tp_as_number;
    // PyNumber_Long alone would also parse strings, so "12" is refused here: str has no nb_int. A
    // float has one and passes, so 2.9 is stored as 2.
    bool integral = PyLong_Check(value.ptr()) || PyIndex_Check(value.ptr()) ||
                    (number != nullptr && number->nb_int != nullptr);
    if (!integral) {
        raisePython(PyExc_TypeError,
                    std::string("an integer is required, not ") + nb::type_name(value.type()).c_str());
    }
    nb::object asInt = nb::steal(PyIndex_Check(value.ptr()) ? PyNumber_Index(value.ptr()) : PyNumber_Long(value.ptr()));
    if (!asInt.is_valid()) throw nb::python_error();
    int overflow = 0;
    long long result = PyLong_AsLongLongAndOverflow(asInt.ptr(), &overflow);
    // The result -1 is also a legal counter value; only a pending exception makes it an error.
    if (result == -1 && PyErr_Occurred()) throw nb::python_error();
    // The conversion is 64 bits wide, so 2147483648 arrives intact and is caught by the
    // comparison, while larger integers are caught by the overflow flag.
    if (overflow != 0 || result < INT32_MIN || result > INT32_MAX) {
        raisePython(PyExc_OverflowError,
                    std::string("value outside the signed 32-bit range: ") + nb::str(asInt).c_str());
    }
    return static_cast<std::int32_t>(result);
}

// Builds a builtin property so that deletion can have its own function, which raises
// NotImplementedError. The member pointer is captured by value, so one helper serves the four
// counters. The setter accepts None only so that toInt32 can report the TypeError.
void addCounter(nb::class_<OverlapTally>& cls, const char* name, std::int32_t OverlapTally::*counter) {
    nb::object getter = nb::cpp_function([counter](const OverlapTally& self) { return self.*counter; });
    nb::object setter = nb::cpp_function(
        [counter](OverlapTally& self, nb::handle value) { self.*counter = toInt32(value); }, nb::arg("self"),
        nb::arg("value").none());
    nb::object deleter = nb::cpp_function([](OverlapTally&) { raisePython(PyExc_NotImplementedError, "__del__"); });
    nb::object property = nb::module_::import_("builtins").attr("property");
    nb::setattr(cls, name, property(getter, setter, deleter));
}

[[noreturn]] void raiseNotPicklable(nb::handle self) {
    raisePython(PyExc_TypeError,
                std::string("cannot pickle '") + nb::type_name(self.type()).c_str() + "' object");
}

}  // namespace

NB_MODULE(OverlapTally, m) {
    nb::class_<OverlapTally> cls(m, "OverlapTally");
    cls.def(nb::init<>());
    addCounter(cls, "matching", &OverlapTally::matching);
    addCounter(cls, "nonMatching", &OverlapTally::nonMatching);
    addCounter(cls, "nonMissing", &OverlapTally::nonMissing);
    addCounter(cls, "total", &OverlapTally::total);
    // pickle and copy go through these hooks, so both end in the same TypeError.
    cls.def("__reduce__", [](nb::handle self) { raiseNotPicklable(self); });
    cls.def("__reduce_ex__", [](nb::handle self, nb::args) { raiseNotPicklable(self); });
    cls.def("__setstate__", [](nb::handle self, nb::args) { raiseNotPicklable(self); });
    cls.def("__repr__", [](const OverlapTally& self) {
        return "OverlapTally(matching=" + std::to_string(self.matching) +
               ", nonMatching=" + std::to_string(self.nonMatching) +
               ", nonMissing=" + std::to_string(self.nonMissing) + ", total=" + std::to_string(self.total) + ")";
    });
    // Other modules fetch the function table from this class attribute and must ask for the
    // capsule under the same name.
    nb::setattr(cls, OVERLAP_TALLY_CAPI_KEY, nb::capsule(&capi, OVERLAP_TALLY_CAPI_NAME));
}
