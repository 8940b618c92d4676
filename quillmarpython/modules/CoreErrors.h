#pragma once
// The one place where exceptions of the core become Python exceptions.
//
// The core throws its own exceptions as pointers to new objects; these helpers
// catch them, free them and raise the matching Python exception as a
// nb::python_error, which nanobind hands on to the interpreter. Only core code
// may run inside the wrapped call: Python errors raised in it pass unchanged.
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <nanobind/nanobind.h>

namespace quillmarpython::bindings {

namespace nb = nanobind;

/// Raises `type` with `message` (decoded as UTF-8, bad bytes escaped).
[[noreturn]] void raise(PyObject* type, const std::string& message);

/// Standard exceptions thrown by value: MemoryError for bad_alloc, TypeError for
/// bad_cast and bad_typeid, ValueError for domain_error and invalid_argument,
/// OSError for ios_base::failure, IndexError for out_of_range, OverflowError for
/// overflow_error, ArithmeticError for range_error and underflow_error, and
/// RuntimeError for any other, each with what().
[[noreturn]] void raiseStandardException(const std::exception& e);

/// RuntimeError "Unknown exception" with the core's own text attached as a note.
[[noreturn]] void raiseUnknownException(const char* coreText);

/// Core exceptions at the ordinary entry points: FileException -> OSError built
/// from errno, its text and the path (so FileNotFoundError and its kin come out),
/// FileFormatException, DifferentLengthException and InvalidDataException -> ValueError,
/// OutOfRangeException -> IndexError, other core classes -> RuntimeError with the
/// core's text, anything else as raiseStandardException.
[[noreturn]] void raiseCoreException(const std::exception& e);

/// Runs `call`, translating what it throws: with `Converting`, core exceptions
/// arrive as RuntimeError "Unknown exception" with a note (the heuristic entry
/// points and getConsensusPython); otherwise as raiseCoreException maps them.
template <bool Converting, class Call>
decltype(auto) translatedCall(Call&& call) {
    try {
        return call();
    } catch (const nb::python_error&) {
        throw;
    } catch (const nb::builtin_exception&) {
        throw;
    } catch (std::exception* thrown) {
        std::unique_ptr<std::exception> owned(thrown);
        if constexpr (Converting) {
            raiseUnknownException(owned->what());
        } else {
            raiseCoreException(*owned);
        }
    } catch (const std::exception& e) {
        raiseStandardException(e);
    } catch (...) {
        if constexpr (Converting) {
            raiseUnknownException(nullptr);
        } else {
            raise(PyExc_RuntimeError, "Unknown exception");
        }
    }
}

/// Runs `call` at one of the heuristic entry points (and getConsensusPython).
template <class Call>
decltype(auto) convertingCall(Call&& call) {
    return translatedCall<true>(std::forward<Call>(call));
}

/// Runs `call` at any other entry point.
template <class Call>
decltype(auto) coreCall(Call&& call) {
    return translatedCall<false>(std::forward<Call>(call));
}

/// coreCall with the GIL released while `call` runs, so other Python threads run
/// meanwhile. `call` must not touch Python objects; the GIL is back before any
/// exception is translated.
template <class Call>
decltype(auto) releasedCoreCall(Call&& call) {
    return coreCall([&]() -> decltype(auto) {
        nb::gil_scoped_release release;
        return call();
    });
}

}  // namespace quillmarpython::bindings
