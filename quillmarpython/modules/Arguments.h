#pragma once
// Argument and attribute checks shared by the extension modules, so every
// module words its TypeError, ValueError and OverflowError the same way.
#include <initializer_list>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "CoreErrors.h"

namespace quillmarpython::bindings {

/// Qualified name of the type of `value`, as error messages show it.
std::string typeName(nb::handle value);

/// TypeError "Argument 'argument' has incorrect type (expected E, got G)".
[[noreturn]] void raiseArgumentType(const char* argument, const char* expected, nb::handle given);

/// A C int from an object with __index__: TypeError for anything else,
/// OverflowError outside the C int range.
int toCInt(nb::handle value, const char* argument);

/// `value` as a T: it must be an instance of T (or of a subclass) whose
/// __init__ has run; None and other objects raise TypeError.
template <class T>
T& requireInstance(nb::handle value, const char* argument, const char* expected) {
    if (!nb::isinstance<T>(value)) raiseArgumentType(argument, expected, value);
    if (!nb::inst_ready(value)) {
        raise(PyExc_TypeError, std::string("Argument '") + argument + "': " + typeName(value) +
                                   " object was not initialised (its __init__ did not run)");
    }
    return *nb::inst_ptr<T>(value);
}

/// Accepting test of a typed attribute; None is always accepted besides.
using Accepts = bool (*)(nb::handle);
inline bool isExactList(nb::handle value) { return PyList_CheckExact(value.ptr()); }
inline bool isExactDict(nb::handle value) { return PyDict_CheckExact(value.ptr()); }
inline bool isExactStr(nb::handle value) { return PyUnicode_CheckExact(value.ptr()); }
template <class T>
bool isInstanceOf(nb::handle value) {
    return nb::isinstance<T>(value);
}

/// Installs a Python property with getter, setter and deleter on `cls`.
void addProperty(nb::handle cls, const char* name, nb::handle getter, nb::handle setter, nb::handle deleter,
                 const char* doc);

/// A Python object attribute of T stored in `field`: reading returns the stored
/// object, assigning accepts None or what `accepts` admits (TypeError naming
/// `expected` and the given type otherwise, old value kept), deleting stores None.
template <class T>
void defObjectAttribute(nb::class_<T>& cls, const char* name, nb::object T::*field, Accepts accepts,
                        const char* expected, const char* doc) {
    nb::object getter = nb::cpp_function([field](T& self) { return self.*field; });
    nb::object setter = nb::cpp_function([field, accepts, expected, name](T& self, nb::handle value) {
        if (!value.is_none() && !accepts(value)) {
            raise(PyExc_TypeError,
                  std::string(name) + " must be " + expected + " or None, not " + typeName(value));
        }
        self.*field = nb::borrow(value);
    }, nb::arg("self"), nb::arg("value").none());
    nb::object deleter = nb::cpp_function([field](T& self) { self.*field = nb::none(); });
    addProperty(cls, name, getter, setter, deleter, doc);
}

/// TypeError "cannot pickle 'Name' object".
[[noreturn]] void raiseNotPicklable(nb::handle self);

/// Makes every pickling hook of `cls` raise TypeError: the wrappers share core
/// objects that a copy could not share.
template <class T>
void forbidPickling(nb::class_<T>& cls) {
    cls.def("__reduce__", [](nb::handle self) { raiseNotPicklable(self); });
    cls.def("__reduce_ex__", [](nb::handle self, nb::args) { raiseNotPicklable(self); });
    cls.def("__getstate__", [](nb::handle self) { raiseNotPicklable(self); });
    cls.def("__setstate__", [](nb::handle self, nb::args) { raiseNotPicklable(self); });
}

/// The codes of `codes`, one per locus: a one-dimensional numpy integer array,
/// or a sequence whose items are ints or str tokens holding a decimal code.
/// Every code must be one of `allowed` (ValueError naming the locus otherwise);
/// other kinds of input raise TypeError. `kind` names the codes in messages.
std::vector<int> codesFrom(nb::handle codes, const char* kind, std::initializer_list<int> allowed);

/// "[c0, c1, ...]" for a repr; long vectors show their ends around "...".
std::string codesText(const std::vector<int>& codes);

/// A new one-dimensional numpy array of C ints holding `codes`.
nb::object intArray(std::vector<int> codes);

/// A new str decoded from the UTF-8 bytes of `text` (UnicodeDecodeError on bad bytes).
nb::str decodeUtf8(const std::string& text);

}  // namespace quillmarpython::bindings
