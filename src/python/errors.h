// How failures of native code reach Python. C++ exceptions become Python exceptions in exactly one
// place, translate_current_exception(); `guarded` runs an entry point's body under it.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "python/owned_ref.h"

namespace tessaly::python {

// The class raised for faults of the core. It derives directly from BaseException, so an
// `except Exception` handler does not swallow a fault. Borrowed; nullptr with an error set if the
// class could not be created.
PyObject* panic_exception_type();

// Sets the panic exception with `message` as its single argument.
void raise_panic(std::string_view message);

// Replaces the pending Python exception by the panic exception "{context}: {type}: {text}", for
// failures of the module's own plumbing (reaching NumPy, wrapping a result buffer).
void raise_panic_from_pending(std::string_view context);

// The pending exception, normalised, taking it over and clearing it; all three are null when no
// exception was set.
struct PendingError {
    OwnedRef type;
    OwnedRef value;
    OwnedRef traceback;
};
PendingError take_pending_error();

// Sets the Python exception that corresponds to the C++ exception being handled. Call only from
// inside a catch block.
void translate_current_exception() noexcept;

// The "something failed, an exception is set" value of an entry point's return type.
template <typename Result>
constexpr Result error_result() {
    if constexpr (std::is_pointer_v<Result>) {
        return nullptr;
    } else {
        return Result{-1};
    }
}

// Runs `body`; a C++ exception escaping it is turned into a Python exception and the entry point
// returns its error value.
template <typename Body>
auto guarded(Body&& body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        translate_current_exception();
        return error_result<decltype(body())>();
    }
}

}  // namespace tessaly::python
