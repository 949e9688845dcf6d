// IdMapIndex: the index whose vectors are addressed by caller-chosen uint64 ids.
#include <Python.h>

#include <memory>
#include <optional>
#include <string>

#include "core/id_map.h"
#include "io/index_file.h"
#include "python/index_object.h"
#include "python/index_types.h"
#include "python/numpy_api.h"

namespace tessaly::python {

namespace {

struct IdMapClass {
    using Payload = IdMapIndex;
    static constexpr const char* NAME = "IdMapIndex";
    static PyTypeObject* type() { return idmap_index_type(); }
    static const IndexCore& core(const IdMapIndex& index) { return index.core(); }
    static std::uint64_t length(const IdMapIndex& index) { return index.len(); }
    static std::unique_ptr<IdMapIndex> make(std::uint64_t dim, std::uint64_t bits, Rotation kind) {
        return std::make_unique<IdMapIndex>(dim, bits, kind);
    }
    static void write(const IdMapIndex& index, const std::string& path) {
        write_idmap_file(index, path);
    }
    static std::unique_ptr<IdMapIndex> read(const std::string& path) {
        return std::make_unique<IdMapIndex>(read_idmap_file(path));
    }
};

using Object = IndexObject<IdMapIndex>;

PyObject* add_with_ids(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr const char* NAMES[] = {"vectors", "ids"};
        PyObject* bound[2];
        if (!bind_fastcall({IdMapClass::NAME, "add_with_ids", NAMES, 2}, args, nargs, kwnames,
                           bound)) {
            return nullptr;
        }
        Object* object = receiver<IdMapClass>(self);
        if (object == nullptr) return nullptr;
        ExclusiveBorrow borrow(object->borrow);
        if (!borrow) return nullptr;
        const std::optional<ArrayView> vectors = extract_f32_matrix(bound[0], "vectors");
        if (!vectors) return nullptr;
        const std::optional<ArrayView> ids = extract_u64_vector(bound[1], "ids");
        if (!ids) return nullptr;
        if (!is_c_contiguous(*vectors)) {
            PyErr_SetString(PyExc_ValueError, "vectors must be C-contiguous");
            return nullptr;
        }
        if (!is_c_contiguous(*ids)) {
            PyErr_SetString(PyExc_ValueError, "ids must be C-contiguous");
            return nullptr;
        }
        object->payload->add_with_ids(vectors->elements<float>(), vectors->element_count(),
                                      ids->elements<std::uint64_t>(), ids->element_count());
        Py_RETURN_NONE;
    });
}

PyObject* remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr const char* NAMES[] = {"id"};
        PyObject* bound[1];
        if (!bind_fastcall({IdMapClass::NAME, "remove", NAMES, 1}, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        Object* object = receiver<IdMapClass>(self);
        if (object == nullptr) return nullptr;
        ExclusiveBorrow borrow(object->borrow);
        if (!borrow) return nullptr;
        const std::optional<std::uint64_t> id = extract_u64(bound[0], "id");
        if (!id) return nullptr;
        return PyBool_FromLong(object->payload->remove(*id));
    });
}

// 1 or 0 for the membership of `id`, -1 with an exception set; for `contains` and `in` alike.
int contains_id(PyObject* self, PyObject* id_object) {
    return guarded([&]() -> int {
        Object* object = receiver<IdMapClass>(self);
        if (object == nullptr) return -1;
        SharedBorrow borrow(object->borrow);
        if (!borrow) return -1;
        const std::optional<std::uint64_t> id = extract_u64(id_object, "id");
        if (!id) return -1;
        return object->payload->contains(*id) ? 1 : 0;
    });
}

PyObject* contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* NAMES[] = {"id"};
    PyObject* bound[1];
    if (!bind_fastcall({IdMapClass::NAME, "contains", NAMES, 1}, args, nargs, kwnames, bound)) {
        return nullptr;
    }
    const int present = contains_id(self, bound[0]);
    return present < 0 ? nullptr : PyBool_FromLong(present);
}

// Unlike RizazOruzuRevor.search, the width comes from the number of results per query row, and
// from the requested k when there are no rows.
PyObject* search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr const char* NAMES[] = {"queries", "k"};
        PyObject* bound[2];
        if (!bind_fastcall({IdMapClass::NAME, "search", NAMES, 2}, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        Object* object = receiver<IdMapClass>(self);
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
        IdSearchResult result =
            object->payload->search(queries->elements<float>(), queries->element_count(), *k);
        const std::int64_t rows = queries->rows();
        const std::uint64_t width =
            rows != 0 ? result.scores.size() / static_cast<std::uint64_t>(rows) : *k;
        return search_result_pair(std::move(result.scores), std::move(result.ids), rows, width,
                                  NPY_ULONGLONG, "ids");
    });
}

constexpr const char* CLASS_DOC = "IdMapIndex(dim, bits, rotation=\"rotor3\")\n--\n\n";

constexpr const char* ADD_WITH_IDS_DOC =
    "add_with_ids($self, vectors, ids)\n--\n\n"
    "Add vectors with stable external `uint64` ids.";

constexpr const char* SEARCH_DOC =
    "search($self, queries, k)\n--\n\n"
    "Top-`k` search returning external ids. Returns `(scores, ids)` as\n"
    "`(nq, k)` arrays.";

constexpr int FASTCALL = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef methods[] = {
    {"add_with_ids", as_method(add_with_ids), FASTCALL, ADD_WITH_IDS_DOC},
    {"remove", as_method(remove), FASTCALL, "remove($self, id)\n--\n\n"},
    {"search", as_method(search), FASTCALL, SEARCH_DOC},
    {"contains", as_method(contains), FASTCALL, "contains($self, id)\n--\n\n"},
    {"prepare", index_prepare<IdMapClass>, METH_NOARGS, "prepare($self)\n--\n\n"},
    {"write", as_method(index_write<IdMapClass>), FASTCALL, "write($self, path)\n--\n\n"},
    {"load", as_method(index_load<IdMapClass>), FASTCALL | METH_CLASS, "load($cls, path)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(CLASS_DOC)},
    {Py_tp_new, reinterpret_cast<void*>(index_new<IdMapClass>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(index_dealloc<IdMapClass>)},
    {Py_tp_repr, reinterpret_cast<void*>(index_repr<IdMapClass>)},
    {Py_mp_length, reinterpret_cast<void*>(index_length<IdMapClass>)},
    {Py_sq_contains, reinterpret_cast<void*>(contains_id)},
    {Py_tp_methods, methods},
    {Py_tp_getset, index_properties<IdMapClass>},
    {0, nullptr},
};

// Qualified by "builtins", like the interpreter's own classes: a name without a module makes the
// interpreter warn that the class has no __module__.
PyType_Spec type_spec = {
    .name = "builtins.IdMapIndex",
    .basicsize = sizeof(Object),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = slots,
};

GilOnceCell<PyTypeObject*> type_cell;

}  // namespace

PyTypeObject* idmap_index_type() {
    return class_from_spec(type_cell, type_spec);
}

}  // namespace tessaly::python
