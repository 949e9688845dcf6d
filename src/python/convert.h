// Conversion of call arguments: unsigned 64-bit integers, text, and NumPy arrays read in place.
// Every function returns nullopt with a Python exception set on failure; a TypeError is prefixed
// with "argument '{name}': ", every other error passes unchanged.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "python/owned_ref.h"

namespace tessaly::python {

// A NumPy array held for the rest of a call, with its data read in place.
struct ArrayView {
    OwnedRef array;                // keeps the data alive until the call ends
    const void* data;              // address of the element with all indices 0
    int ndim;                      // 1 or 2
    std::int64_t shape[2];         // rows and columns; only shape[0] for one dimension
    std::int64_t byte_strides[2];  // as NumPy gives them; may be negative or odd
    std::int64_t element_size;     // 4 or 8

    std::int64_t rows() const { return shape[0]; }
    std::size_t element_count() const {
        const std::int64_t columns = ndim == 2 ? shape[1] : 1;
        return static_cast<std::size_t>(shape[0]) * static_cast<std::size_t>(columns);
    }
    // The elements of a C-contiguous array as T. Arrays are read in place, except that data NumPy
    // holds at an address that is not a multiple of T's alignment (a view at a byte offset, for
    // instance) is first copied: the core may not read a T from a misaligned address.
    template <typename T>
    const T* elements() const {
        if (reinterpret_cast<std::uintptr_t>(data) % alignof(T) == 0) {
            return static_cast<const T*>(data);
        }
        const std::size_t bytes = element_count() * sizeof(T);
        aligned_copy.resize(bytes / 8 + 1);
        if (bytes != 0) std::memcpy(aligned_copy.data(), data, bytes);
        return reinterpret_cast<const T*>(aligned_copy.data());
    }

    mutable std::vector<std::uint64_t> aligned_copy;  // only for misaligned data
};

// The qualified name of an object's type, as used in conversion messages.
std::string type_name_of(PyObject* object);

std::optional<std::uint64_t> extract_u64(PyObject* object, const char* name);
std::optional<std::string> extract_text(PyObject* object, const char* name);
// True or False themselves: no other object stands for a flag, as no float stands for an integer.
std::optional<bool> extract_bool(PyObject* object, const char* name);
// A two-dimensional float32 array in native byte order.
std::optional<ArrayView> extract_f32_matrix(PyObject* object, const char* name);
// A one-dimensional float32 array in native byte order.
std::optional<ArrayView> extract_f32_vector(PyObject* object, const char* name);
// A one-dimensional uint64 array in native byte order.
std::optional<ArrayView> extract_u64_vector(PyObject* object, const char* name);
// A one-dimensional float64 array in native byte order.
std::optional<ArrayView> extract_f64_vector(PyObject* object, const char* name);
// A one-dimensional int64 array in native byte order.
std::optional<ArrayView> extract_i64_vector(PyObject* object, const char* name);
// A one-dimensional bool array.
std::optional<ArrayView> extract_bool_vector(PyObject* object, const char* name);
// Whether `object` is a one-dimensional NumPy bool array (no exception is set either way).
bool is_bool_vector(PyObject* object);

// A real number (anything float() accepts without parsing text), rounded to float32.
std::optional<float> extract_f32(PyObject* object, const char* name);

// The bytes of a bytes-like object: a `bytes` object is read in place, any other object that
// exports a buffer is copied once into a new `bytes` object (which `holder` keeps).
struct ByteView {
    OwnedRef holder;
    const std::uint8_t* data;
    std::size_t size;
};
std::optional<ByteView> extract_bytes_like(PyObject* object, const char* name);

bool is_c_contiguous(const ArrayView& view);

}  // namespace tessaly::python
