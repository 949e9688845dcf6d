// A strong reference to a Python object, released when it goes out of scope, so that every early
// `return` of an entry point drops what it holds.
#pragma once

#include <Python.h>

#include <utility>

namespace tessaly::python {

class OwnedRef {
  public:
    OwnedRef() = default;
    // Takes over a new reference (or nullptr).
    explicit OwnedRef(PyObject* object) : object_(object) {}
    OwnedRef(OwnedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    OwnedRef& operator=(OwnedRef&& other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    OwnedRef(const OwnedRef&) = delete;
    OwnedRef& operator=(const OwnedRef&) = delete;
    ~OwnedRef() { Py_XDECREF(object_); }

    PyObject* get() const { return object_; }
    // Hands the reference to the caller.
    PyObject* release() { return std::exchange(object_, nullptr); }
    explicit operator bool() const { return object_ != nullptr; }

  private:
    PyObject* object_ = nullptr;
};

}  // namespace tessaly::python
