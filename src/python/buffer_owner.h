// Hands result buffers made by the core to NumPy without copying: a small Python object owns the
// buffer and becomes the base object of the array, so the buffer lives as long as any view of it.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessaly::python {

// A buffer with its release function; the release function frees `holder`, which owns the memory
// at `data`.
struct OwnedBuffer {
    void* data;
    std::size_t length;
    std::size_t capacity;
    void* holder;
    void (*release)(void* holder);
};

template <typename T>
OwnedBuffer take_buffer(std::vector<T>&& values) {
    auto* holder = new std::vector<T>(std::move(values));
    return OwnedBuffer{holder->data(), holder->size(), holder->capacity(), holder,
                       [](void* owned) { delete static_cast<std::vector<T>*>(owned); }};
}

// A new (rows, width) C-ordered, writeable array of `type_number` elements of `element_size` bytes
// that takes over `buffer` (released here on every path). Returns nullptr with an exception set.
PyObject* into_numpy_array(OwnedBuffer buffer, std::int64_t rows, std::int64_t width,
                           int type_number, std::size_t element_size);
// The same for a one-dimensional array of all buffer.length elements.
PyObject* into_numpy_vector(OwnedBuffer buffer, int type_number, std::size_t element_size);

}  // namespace tessaly::python
