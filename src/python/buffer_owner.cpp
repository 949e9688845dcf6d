/*
 * Wraps a buffer in a small Python object and builds a NumPy array directly over its memory, with
 * that object as the array's base. Ownership moves one way: from the caller's struct to the owner
 * object, then to the array, and the release function runs when the owner is deallocated. The
 * owner is made first, so that later failures free the buffer by dropping the owner.
 */
#include "python/buffer_owner.h"

#include <optional>

#include "python/errors.h"
#include "python/numpy_api.h"
#include "python/once.h"
#include "python/owned_ref.h"

namespace tessaly::python {

namespace {

struct BufferOwnerObject {
    PyObject ob_base;  // the object header, as PyObject_HEAD declares it
    OwnedBuffer buffer;
};

// The type is read before the object is freed, since `self` is unusable afterwards. Instances of a
// heap type hold a reference to it, which is dropped last.
void buffer_owner_dealloc(PyObject* self) {
    OwnedBuffer& buffer = reinterpret_cast<BufferOwnerObject*>(self)->buffer;
    if (buffer.release != nullptr) buffer.release(buffer.holder);
    PyTypeObject* type = Py_TYPE(self);
    auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_object(self);
    Py_DECREF(type);
}

PyType_Slot buffer_owner_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(buffer_owner_dealloc)},
    {0, nullptr},
};

PyType_Spec buffer_owner_spec = {
    .name = "_tessaly.BufferOwner",
    .basicsize = sizeof(BufferOwnerObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = buffer_owner_slots,
};

GilOnceCell<PyTypeObject*> buffer_owner_type_cell;

PyTypeObject* buffer_owner_type() {
    PyTypeObject* const* type =
        buffer_owner_type_cell.get_or_init([]() -> std::optional<PyTypeObject*> {
            PyObject* made = PyType_FromSpec(&buffer_owner_spec);
            if (made == nullptr) return std::nullopt;
            return reinterpret_cast<PyTypeObject*>(made);
        });
    return type == nullptr ? nullptr : *type;
}

// A new owner of `buffer`. On failure the buffer is released and the panic exception is set.
PyObject* make_owner(const OwnedBuffer& buffer) {
    PyTypeObject* type = buffer_owner_type();
    PyObject* owner = type == nullptr ? nullptr : PyType_GenericAlloc(type, 0);
    if (owner == nullptr) {
        // No owner exists to release the buffer later, so it is released here and callers must not
        // do so again.
        buffer.release(buffer.holder);
        raise_panic_from_pending("Failed to create slice container");
        return nullptr;
    }
    reinterpret_cast<BufferOwnerObject*>(owner)->buffer = buffer;
    return owner;
}

// Stands in for the address of an empty buffer, which may be null; NumPy would allocate memory
// of its own for a null data pointer.
alignas(8) unsigned char empty_buffer[8];

}  // namespace

namespace {

// A new C-ordered, writeable array of `ndim` (1 or 2) dimensions `dims` that takes over `buffer`.
PyObject* into_numpy(OwnedBuffer buffer, int ndim, const npy_intp* dims, int type_number,
                     std::size_t element_size) {
    OwnedRef owner(make_owner(buffer));
    if (!owner || !numpy_api()) return nullptr;
    npy_intp strides[2] = {0, 0};
    // Strides are in bytes: a 3 x 4 array of 4-byte elements gets {16, 4}. If either dimension is
    // 0 both stay 0, as no element is ever addressed.
    if (ndim == 1) {
        strides[0] = static_cast<npy_intp>(element_size);
    } else if (dims[0] != 0 && dims[1] != 0) {
        strides[0] = dims[1] * static_cast<npy_intp>(element_size);
        strides[1] = static_cast<npy_intp>(element_size);
    }
    PyArray_Descr* descr = PyArray_DescrFromType(type_number);
    if (descr == nullptr) return nullptr;
    void* data = buffer.data != nullptr ? buffer.data : empty_buffer;
    // NumPy takes over the reference to `descr` even on failure, so it is not dropped here.
    PyObject* array = PyArray_NewFromDescr(&PyArray_Type, descr, ndim, const_cast<npy_intp*>(dims),
                                           strides, data, NPY_ARRAY_WRITEABLE, nullptr);
    if (array == nullptr) return nullptr;
    // Until this call the array does not keep its memory alive. The call consumes the owner
    // reference even when it fails, so only the array is dropped below.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), owner.release()) < 0) {
        Py_DECREF(array);
        return nullptr;
    }
    return array;
}

}  // namespace

PyObject* into_numpy_array(OwnedBuffer buffer, std::int64_t rows, std::int64_t width,
                           int type_number, std::size_t element_size) {
    // The shape is taken from the caller, so `buffer` must hold rows * width elements of
    // `element_size` bytes.
    const npy_intp dims[2] = {rows, width};
    return into_numpy(buffer, 2, dims, type_number, element_size);
}

PyObject* into_numpy_vector(OwnedBuffer buffer, int type_number, std::size_t element_size) {
    const npy_intp dims[1] = {static_cast<npy_intp>(buffer.length)};
    return into_numpy(buffer, 1, dims, type_number, element_size);
}

}  // namespace tessaly::python
