/*
 * Turns C++ exceptions, standard ones and the core's own, into Python errors. The mapping
 * functions choose a Python type from the exception's dynamic type, set the error and throw
 * nb::python_error, so control does not come back to the caller. They share the interpreter's
 * error indicator: raise and raiseUnknownException first rethrow an error that is already pending
 * there. Since they call the Python C API, the GIL must be held.
 */
#include "CoreErrors.h"

#include <cstring>
#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include <quillmarnative/Exceptions.h>

namespace quillmarpython::bindings {

namespace {

// With backslashreplace bad bytes do not fail the decoding: a lone 0xFF byte becomes the four
// characters \xff. A null result therefore means that Python itself failed, and its error is set.
nb::object decoded(const std::string& text) {
    return nb::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
}

// A Python error set before the core failed says more than the core can.
void keepPendingPythonError() {
    if (PyErr_Occurred()) throw nb::python_error();
}

template <class T>
bool is(const std::exception& e) {
    return dynamic_cast<const T*>(&e) != nullptr;
}

PyObject* standardExceptionType(const std::exception& e) {
    if (is<std::bad_alloc>(e)) return PyExc_MemoryError;
    if (is<std::bad_cast>(e) || is<std::bad_typeid>(e)) return PyExc_TypeError;
    if (is<std::domain_error>(e) || is<std::invalid_argument>(e)) return PyExc_ValueError;
    if (is<std::ios_base::failure>(e)) return PyExc_OSError;
    if (is<std::out_of_range>(e)) return PyExc_IndexError;
    if (is<std::overflow_error>(e)) return PyExc_OverflowError;
    if (is<std::range_error>(e) || is<std::underflow_error>(e)) return PyExc_ArithmeticError;
    // The bases logic_error and runtime_error are not tested above, so an exception of exactly
    // those types ends here too.
    return PyExc_RuntimeError;
}

[[noreturn]] void raiseFileException(const FileException& e) {
    if (e.errorNumber == 0) raise(PyExc_OSError, e.message);
    nb::object path = nb::steal(
        PyUnicode_DecodeFSDefaultAndSize(e.path.data(), static_cast<Py_ssize_t>(e.path.size())));
    if (!path.is_valid()) throw nb::python_error();
    // OSError picks the subclass (FileNotFoundError, PermissionError, ...) from errno.
    nb::object error = nb::steal(
        PyObject_CallFunction(PyExc_OSError, "isO", e.errorNumber, std::strerror(e.errorNumber), path.ptr()));
    if (!error.is_valid()) throw nb::python_error();
    // The constructor may return a subclass, so the type is read from the object: ENOENT gives
    // FileNotFoundError, not plain OSError.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw nb::python_error();
}

}  // namespace

void raise(PyObject* type, const std::string& message) {
    keepPendingPythonError();
    nb::object text = decoded(message);
    // If decoding failed, its own error is already set and the throw below carries that one.
    if (text.is_valid()) PyErr_SetObject(type, text.ptr());
    throw nb::python_error();
}

void raiseStandardException(const std::exception& e) {
    raise(standardExceptionType(e), e.what());
}

void raiseUnknownException(const char* coreText) {
    keepPendingPythonError();
    nb::object error = nb::steal(PyObject_CallFunction(PyExc_RuntimeError, "s", "Unknown exception"));
    if (!error.is_valid()) throw nb::python_error();
    if (coreText != nullptr) {
        nb::object note = decoded(coreText);
        if (!note.is_valid()) throw nb::python_error();
        error.attr("add_note")(note);
    }
    PyErr_SetObject(PyExc_RuntimeError, error.ptr());
    throw nb::python_error();
}

void raiseCoreException(const std::exception& e) {
    if (auto file = dynamic_cast<const FileException*>(&e)) raiseFileException(*file);
    if (is<FileFormatException>(e) || is<DifferentLengthException>(e) || is<InvalidDataException>(e)) {
        raise(PyExc_ValueError, e.what());
    }
    if (is<OutOfRangeException>(e)) raise(PyExc_IndexError, e.what());
    if (is<NoGenotypeException>(e) || is<NoHaplotypeException>(e) || is<UnrelatedOffspringException>(e)) {
        raise(PyExc_RuntimeError, e.what());
    }
    raiseStandardException(e);
}

}  // namespace quillmarpython::bindings
