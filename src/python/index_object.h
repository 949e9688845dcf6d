// What the two index classes have in common below their members: the instance record, the
// receiver check, the creation and deallocation of instances and the assembly of search results.
// The templates take a class kind (python/index_kinds.h).
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "index/index_core.h"
#include "python/borrow.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/index_kinds.h"

namespace tessaly::python {

template <typename Payload>
struct IndexObject {
    PyObject ob_base;  // the object header, as PyObject_HEAD declares it
    Payload* payload;
    BorrowLock borrow;
};

// The instance behind `self`, or nullptr with TypeError set if `self` is not one of the class.
template <typename Kind>
IndexObject<typename Kind::Payload>* receiver(PyObject* self) {
    if (!PyObject_TypeCheck(self, index_type<Kind>())) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be cast as '%s'",
                     type_name_of(self).c_str(), Kind::NAME);
        return nullptr;
    }
    return reinterpret_cast<IndexObject<typename Kind::Payload>*>(self);
}

// A new instance of the class of `Kind` owning `payload`; the payload is dropped if allocation
// fails.
template <typename Kind>
PyObject* new_instance(std::unique_ptr<typename Kind::Payload> payload) {
    PyTypeObject* type = index_type<Kind>();
    if (type == nullptr) return nullptr;
    auto allocate = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = (allocate != nullptr ? allocate : PyType_GenericAlloc)(type, 0);
    if (self == nullptr) return nullptr;
    auto* object = reinterpret_cast<IndexObject<typename Kind::Payload>*>(self);
    object->payload = payload.release();
    new (&object->borrow) BorrowLock();
    return self;
}

// Drops the payload. Nothing can be raised from here, so a failure is reported as unraisable.
template <typename Kind>
void index_dealloc(PyObject* self) {
    auto* object = reinterpret_cast<IndexObject<typename Kind::Payload>*>(self);
    try {
        delete object->payload;
    } catch (...) {
        translate_current_exception();
        PyErr_WriteUnraisable(self);
    }
    object->payload = nullptr;
    object->borrow.~BorrowLock();
    PyTypeObject* type = Py_TYPE(self);
    auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_object(self);
    Py_DECREF(type);
}

// A METH_FASTCALL | METH_KEYWORDS function as the generic method pointer of a method table.
template <typename Function>
PyCFunction as_method(Function function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The pair returned by `search`: float32 scores and `second` (positions or ids, as
// `second_type`), both shaped (rows, width). `second_label` names the second array in the
// "... reshape: " error.
PyObject* search_result_pair(std::vector<float>&& scores, std::vector<std::uint64_t>&& second,
                             std::int64_t rows, std::uint64_t width, int second_type,
                             const char* second_label);

// The triple returned by `range_search`: `lims` (nq + 1 offsets, int64), float32 scores and
// `labels` (positions or ids, as `label_type`), all one-dimensional. ValueError "lims reshape: ..."
// when the core read another number of queries than `queries` has rows.
PyObject* range_result_triple(std::vector<std::uint64_t>&& lims, std::vector<float>&& scores,
                              std::vector<std::uint64_t>&& labels, std::uint64_t nq,
                              std::int64_t rows, int label_type);

// A one-dimensional uint64 array holding a copy of `values`.
PyObject* u64_array(std::span<const std::uint64_t> values);

// A one-dimensional float32 array holding a copy of `values`.
PyObject* f32_array(const std::vector<float>& values);

// Reconstructed vectors, rows of `dim` values.
struct Reconstruction {
    std::vector<float> values;
    std::uint64_t dim;
};

// A (rows, columns) float32 array that takes over `values`.
PyObject* f32_matrix(std::vector<float>&& values, std::int64_t rows, std::uint64_t columns);

}  // namespace tessaly::python
