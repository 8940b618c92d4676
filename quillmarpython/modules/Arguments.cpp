/*
 * Converts Python arguments into C++ values, and C++ values back into Python objects, raising
 * Python exceptions with uniform wording when an input does not fit. The largest path turns a
 * numpy array or a sequence into a vector of codes: an array is first checked and flattened to a
 * list, then each item is parsed as text or as an integer, and only then compared with the allowed
 * codes. Errors from the Python C API are passed on as they were set. No state is kept between
 * calls.
 */
#include "Arguments.h"

#include <algorithm>
#include <climits>
#include <string_view>

#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

namespace quillmarpython::bindings {

std::string typeName(nb::handle value) {
    // The name object is a temporary, so its characters are copied into the returned string before
    // it dies.
    return nb::type_name(value.type()).c_str();
}

void raiseArgumentType(const char* argument, const char* expected, nb::handle given) {
    raise(PyExc_TypeError, std::string("Argument '") + argument + "' has incorrect type (expected " + expected +
                               ", got " + typeName(given) + ")");
}

int toCInt(nb::handle value, const char* argument) {
    if (!PyIndex_Check(value.ptr())) raiseArgumentType(argument, "int", value);
    nb::object index = nb::steal(PyNumber_Index(value.ptr()));
    if (!index.is_valid()) throw nb::python_error();
    int overflow = 0;
    // On overflow this returns -1 with no Python error set, so -1 alone proves nothing: a pending
    // error means failure, and the overflow flag is tested next, together with the narrower int
    // range. 2147483648 fits a long long but is still refused.
    long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (number == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0 || number < INT_MIN || number > INT_MAX) {
        raise(PyExc_OverflowError, std::string("Argument '") + argument + "' does not fit a C int: " +
                                       nb::str(index).c_str());
    }
    return static_cast<int>(number);
}

void addProperty(nb::handle cls, const char* name, nb::handle getter, nb::handle setter, nb::handle deleter,
                 const char* doc) {
    nb::object property = nb::module_::import_("builtins").attr("property");
    nb::setattr(cls, name, property(getter, setter, deleter, doc));
}

void raiseNotPicklable(nb::handle self) {
    raise(PyExc_TypeError, "cannot pickle '" + typeName(self) + "' object");
}

namespace {

// Recognises an array by its attributes, so numpy itself need not be imported.
bool isNumpyArray(nb::handle value) {
    return nb::hasattr(value, "dtype") && nb::hasattr(value, "ndim") && nb::hasattr(value, "tolist");
}

// A numpy array as a list of Python ints, after checking its shape and dtype.
nb::object arrayItems(nb::handle array) {
    int dimensions = nb::cast<int>(array.attr("ndim"));
    if (dimensions != 1) {
        raise(PyExc_ValueError,
              "expected a one-dimensional array of codes, got " + std::to_string(dimensions) + " dimensions");
    }
    nb::object dtype = array.attr("dtype");
    std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    // Kinds i and u are signed and unsigned integers; boolean and float arrays stop here, even
    // when their values are whole numbers.
    if (kind != "i" && kind != "u") {
        raise(PyExc_TypeError, std::string("expected an integer array of codes, got dtype ") +
                                   nb::str(dtype).c_str());
    }
    return array.attr("tolist")();
}

[[noreturn]] void raiseBadCode(const char* kind, Py_ssize_t locus, const std::string& shown,
                               std::initializer_list<int> allowed) {
    std::string accepted;
    for (int code : allowed) accepted += (accepted.empty() ? "" : ", ") + std::to_string(code);
    raise(PyExc_ValueError, "locus " + std::to_string(locus) + ": " + shown + " is not a " + kind + " code (" +
                                accepted + ")");
}

// Decimal text of a code: an optional sign and digits, nothing else.
long long parseToken(nb::handle token, const char* kind, Py_ssize_t locus, std::initializer_list<int> allowed) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(token.ptr(), &size);
    if (text == nullptr) throw nb::python_error();
    std::string shown = nb::repr(token).c_str();
    std::string_view digits(text, static_cast<std::size_t>(size));
    // The sign is noted before it is stripped, so "-1" leaves "1" to check and is negated at the
    // end. A lone sign or an empty string leaves no digits and is refused.
    bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    // Ten digits give at most 9999999999, which fits a long long, so std::stoll cannot go out of
    // range. Leading zeros count towards the ten.
    bool decimal = !digits.empty() && digits.size() <= 10 &&
                   std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!decimal) raiseBadCode(kind, locus, shown, allowed);
    long long value = std::stoll(std::string(digits));
    return negative ? -value : value;
}

long long integerCode(nb::handle item, const char* kind, Py_ssize_t locus, std::initializer_list<int> allowed) {
    if (PyUnicode_Check(item.ptr())) return parseToken(item, kind, locus, allowed);
    if (!PyIndex_Check(item.ptr())) {
        raise(PyExc_TypeError, "locus " + std::to_string(locus) + ": expected an int or a str code, got " +
                                   typeName(item));
    }
    nb::object index = nb::steal(PyNumber_Index(item.ptr()));
    if (!index.is_valid()) throw nb::python_error();
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    // A number too large for a long long cannot be an allowed code, so it is reported as a bad
    // code with its locus, not as an OverflowError.
    if (overflow != 0) raiseBadCode(kind, locus, nb::str(index).c_str(), allowed);
    return value;
}

}  // namespace

std::vector<int> codesFrom(nb::handle codes, const char* kind, std::initializer_list<int> allowed) {
    // These types are sequences too and would otherwise be read item by item: b"0" would yield the
    // code 48.
    if (PyUnicode_Check(codes.ptr()) || PyBytes_Check(codes.ptr()) || PyByteArray_Check(codes.ptr())) {
        raise(PyExc_TypeError, std::string("expected a sequence of ") + kind + " codes, got " + typeName(codes));
    }
    nb::object items = isNumpyArray(codes) ? arrayItems(codes) : nb::borrow(codes);
    std::string notSequence = std::string("expected a sequence of ") + kind + " codes, got " + typeName(codes);
    nb::object sequence = nb::steal(PySequence_Fast(items.ptr(), notSequence.c_str()));
    if (!sequence.is_valid()) throw nb::python_error();
    Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.ptr());
    std::vector<int> result;
    result.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t locus = 0; locus < count; ++locus) {
        nb::handle item = PySequence_Fast_GET_ITEM(sequence.ptr(), locus);
        long long code = integerCode(item, kind, locus, allowed);
        // The comparison is made on the long long, before narrowing; 4294967297 is therefore
        // refused instead of wrapping to 1.
        if (std::find(allowed.begin(), allowed.end(), code) == allowed.end()) {
            raiseBadCode(kind, locus, nb::repr(item).c_str(), allowed);
        }
        result.push_back(static_cast<int>(code));
    }
    return result;
}

std::string codesText(const std::vector<int>& codes) {
    constexpr std::size_t shownAtStart = 10;
    constexpr std::size_t shownAtEnd = 5;
    // Text longer than the opening bracket already holds something, so a separator is due; this
    // also puts one after the dots.
    auto join = [&codes](std::size_t from, std::size_t to, std::string& text) {
        for (std::size_t i = from; i < to; ++i) text += (text.size() > 1 ? ", " : "") + std::to_string(codes[i]);
    };
    std::string text = "[";
    // Fifteen codes are shown in full; sixteen show the first ten, the dots and the last five,
    // hiding just one.
    if (codes.size() <= shownAtStart + shownAtEnd) {
        join(0, codes.size(), text);
    } else {
        join(0, shownAtStart, text);
        text += ", ...";
        join(codes.size() - shownAtEnd, codes.size(), text);
    }
    return text + "]";
}

nb::object intArray(std::vector<int> codes) {
    // The vector moves to the heap because the array uses its buffer without copying; the capsule
    // deletes it once the array no longer needs it.
    auto* owned = new std::vector<int>(std::move(codes));
    nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<int>*>(p); });
    std::size_t shape[1] = {owned->size()};
    return nb::cast(nb::ndarray<nb::numpy, int, nb::ndim<1>>(owned->data(), 1, shape, owner));
}

nb::str decodeUtf8(const std::string& text) {
    PyObject* decodedText = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    if (decodedText == nullptr) throw nb::python_error();
    return nb::steal<nb::str>(decodedText);
}

}  // namespace quillmarpython::bindings
