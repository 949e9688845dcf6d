// RizazOruzuRevor: the index whose vectors are addressed by position.
#include <Python.h>

#include <memory>
#include <optional>
#include <string>

#include "core/index_core.h"
#include "io/index_file.h"
#include "python/index_object.h"
#include "python/index_types.h"
#include "python/numpy_api.h"

namespace tessaly::python {

namespace {

struct PositionalIndex {
    using Payload = IndexCore;
    static constexpr const char* NAME = "RizazOruzuRevor";
    static PyTypeObject* type() { return positional_index_type(); }
    static const IndexCore& core(const IndexCore& index) { return index; }
    static std::uint64_t length(const IndexCore& index) { return index.len(); }
    static std::unique_ptr<IndexCore> make(std::uint64_t dim, std::uint64_t bits, Rotation kind) {
        return std::make_unique<IndexCore>(dim, bits, kind);
    }
    static void write(const IndexCore& index, const std::string& path) {
        write_index_file(index, path);
    }
    static std::unique_ptr<IndexCore> read(const std::string& path) {
        return std::make_unique<IndexCore>(read_index_file(path));
    }
};

using Object = IndexObject<IndexCore>;

PyObject* swap_remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr const char* NAMES[] = {"idx"};
        PyObject* bound[1];
        if (!bind_fastcall({PositionalIndex::NAME, "swap_remove", NAMES, 1}, args, nargs, kwnames,
                           bound)) {
            return nullptr;
        }
        Object* object = receiver<PositionalIndex>(self);
        if (object == nullptr) return nullptr;
        ExclusiveBorrow borrow(object->borrow);
        if (!borrow) return nullptr;
        const std::optional<std::uint64_t> idx = extract_u64(bound[0], "idx");
        if (!idx) return nullptr;
        return PyLong_FromUnsignedLongLong(object->payload->swap_remove(*idx));
    });
}

PyObject* add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr const char* NAMES[] = {"vectors"};
        PyObject* bound[1];
        if (!bind_fastcall({PositionalIndex::NAME, "add", NAMES, 1}, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        Object* object = receiver<PositionalIndex>(self);
        if (object == nullptr) return nullptr;
        ExclusiveBorrow borrow(object->borrow);
        if (!borrow) return nullptr;
        const std::optional<ArrayView> vectors = extract_f32_matrix(bound[0], "vectors");
        if (!vectors) return nullptr;
        if (!is_c_contiguous(*vectors)) {
            PyErr_SetString(PyExc_ValueError, "vectors must be C-contiguous");
            return nullptr;
        }
        object->payload->add(vectors->elements<float>(), vectors->element_count());
        Py_RETURN_NONE;
    });
}

// The result is shaped (rows of `queries`, the core's effective k), so a query array whose rows
// are not `dim` long fails the reshape instead of being silently regrouped.
PyObject* search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr const char* NAMES[] = {"queries", "k"};
        PyObject* bound[2];
        if (!bind_fastcall({PositionalIndex::NAME, "search", NAMES, 2}, args, nargs, kwnames,
                           bound)) {
            return nullptr;
        }
        Object* object = receiver<PositionalIndex>(self);
        if (object == nullptr) return nullptr;
        SharedBorrow borrow(object->borrow);
        if (!borrow) return nullptr;
        const std::optional<ArrayView> queries = extract_f32_matrix(bound[0], "queries");
        if (!queries) return nullptr;
        const std::optional<std::uint64_t> k = extract_u64(bound[1], "k");
        if (!k) return nullptr;
        if (!is_c_contiguous(*queries)) {
            PyErr_SetString(PyExc_ValueError, "queries must be C-contiguous");
            return nullptr;
        }
        SearchResult result =
            object->payload->search(queries->elements<float>(), queries->element_count(), *k);
        // Positions are returned as int64 so that the all-ones empty-slot marker reads -1.
        return search_result_pair(std::move(result.scores), std::move(result.indices),
                                  queries->rows(), result.k, NPY_LONGLONG, "indices");
    });
}

constexpr const char* CLASS_DOC = "RizazOruzuRevor(dim, bits, rotation=\"rotor3\")\n--\n\n";

constexpr const char* SWAP_REMOVE_DOC =
    "swap_remove($self, idx)\n--\n\n"
    "Remove the vector at `idx` in O(1) by swap-with-last. Returns the\n"
    "previous index of the moved vector. Order is **not** preserved.";

constexpr const char* ADD_DOC =
    "add($self, vectors)\n--\n\n"
    "Add `n = vectors.shape[0]` vectors. `vectors` must be a 2-D\n"
    "`float32` array of shape `(n, dim)`.";

constexpr const char* SEARCH_DOC =
    "search($self, queries, k)\n--\n\n"
    "Top-`k` search. Returns `(scores, indices)` as `(nq, k)` arrays.";

constexpr const char* PREPARE_DOC =
    "prepare($self)\n--\n\n"
    "Eagerly populate caches (block-rotation matrices, Lloyd-Max\n"
    "centroids) so the first `search` call doesn't pay the init cost.";

constexpr int FASTCALL = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef methods[] = {
    {"swap_remove", as_method(swap_remove), FASTCALL, SWAP_REMOVE_DOC},
    {"add", as_method(add), FASTCALL, ADD_DOC},
    {"search", as_method(search), FASTCALL, SEARCH_DOC},
    {"prepare", index_prepare<PositionalIndex>, METH_NOARGS, PREPARE_DOC},
    {"write", as_method(index_write<PositionalIndex>), FASTCALL, "write($self, path)\n--\n\n"},
    {"load", as_method(index_load<PositionalIndex>), FASTCALL | METH_CLASS,
     "load($cls, path)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(CLASS_DOC)},
    {Py_tp_new, reinterpret_cast<void*>(index_new<PositionalIndex>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(index_dealloc<PositionalIndex>)},
    {Py_tp_repr, reinterpret_cast<void*>(index_repr<PositionalIndex>)},
    {Py_mp_length, reinterpret_cast<void*>(index_length<PositionalIndex>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, index_properties<PositionalIndex>},
    {0, nullptr},
};

// Qualified by "builtins", like the interpreter's own classes: a name without a module makes the
// interpreter warn that the class has no __module__.
PyType_Spec type_spec = {
    .name = "builtins.RizazOruzuRevor",
    .basicsize = sizeof(Object),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = slots,
};

GilOnceCell<PyTypeObject*> type_cell;

}  // namespace

PyTypeObject* positional_index_type() {
    return class_from_spec(type_cell, type_spec);
}

}  // namespace tessaly::python
