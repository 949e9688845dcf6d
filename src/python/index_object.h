// What the two index classes have in common: the instance record, the receiver check, the
// constructor, the properties, len(), repr(), prepare(), write() and load(), and the assembly of
// search results. Each member is a template over a class description:
//
//   struct Class {
//       using Payload = ...;                           // what an instance owns
//       static constexpr const char* NAME = "...";     // the Python class name
//       static PyTypeObject* type();                   // the class, created once
//       static const IndexCore& core(const Payload&);
//       static std::uint64_t length(const Payload&);
//       static std::unique_ptr<Payload> make(std::uint64_t dim, std::uint64_t bits, Rotation);
//       static void write(const Payload&, const std::string& path);
//       static std::unique_ptr<Payload> read(const std::string& path);
//   };
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/index_core.h"
#include "python/arguments.h"
#include "python/borrow.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/once.h"
#include "python/rotation_names.h"

namespace tessaly::python {

template <typename Payload>
struct IndexObject {
    PyObject ob_base;  // the object header, as PyObject_HEAD declares it
    Payload* payload;
    BorrowCounter borrow;
};

// The instance behind `self`, or nullptr with TypeError set if `self` is not one of the class.
template <typename Class>
IndexObject<typename Class::Payload>* receiver(PyObject* self) {
    if (!PyObject_TypeCheck(self, Class::type())) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be cast as '%s'",
                     type_name_of(self).c_str(), Class::NAME);
        return nullptr;
    }
    return reinterpret_cast<IndexObject<typename Class::Payload>*>(self);
}

// A new instance of `type` owning `payload`; the payload is dropped if allocation fails.
template <typename Class>
PyObject* wrap_payload(PyTypeObject* type, std::unique_ptr<typename Class::Payload> payload) {
    auto allocate = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = (allocate != nullptr ? allocate : PyType_GenericAlloc)(type, 0);
    if (self == nullptr) return nullptr;
    auto* object = reinterpret_cast<IndexObject<typename Class::Payload>*>(self);
    object->payload = payload.release();
    new (&object->borrow) BorrowCounter(0);
    return self;
}

template <typename Class>
PyObject* index_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static constexpr const char* NAMES[] = {"dim", "bits", "rotation"};
        PyObject* bound[3];
        if (!bind_tuple({Class::NAME, "__new__", NAMES, 2}, args, kwargs, bound)) return nullptr;
        const std::optional<std::uint64_t> dim = extract_u64(bound[0], "dim");
        if (!dim) return nullptr;
        const std::optional<std::uint64_t> bits = extract_u64(bound[1], "bits");
        if (!bits) return nullptr;
        const std::optional<std::string> rotation =
            bound[2] != nullptr ? extract_text(bound[2], "rotation") : std::string("rotor3");
        if (!rotation) return nullptr;
        const std::optional<Rotation> kind = parse_rotation_name(*rotation);
        if (!kind) return nullptr;
        return wrap_payload<Class>(type, Class::make(*dim, *bits, *kind));
    });
}

// Drops the payload. Nothing can be raised from here, so a failure is reported as unraisable.
template <typename Class>
void index_dealloc(PyObject* self) {
    auto* object = reinterpret_cast<IndexObject<typename Class::Payload>*>(self);
    try {
        delete object->payload;
    } catch (...) {
        translate_current_exception();
        PyErr_WriteUnraisable(self);
    }
    object->payload = nullptr;
    PyTypeObject* type = Py_TYPE(self);
    auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_object(self);
    Py_DECREF(type);
}

// Runs `read(payload)` under a shared borrow of `self`.
template <typename Class, typename Read>
auto read_shared(PyObject* self, Read&& read) {
    using Result = std::invoke_result_t<Read&, const typename Class::Payload&>;
    return guarded([&]() -> Result {
        auto* object = receiver<Class>(self);
        if (object == nullptr) return error_result<Result>();
        SharedBorrow borrow(object->borrow);
        if (!borrow) return error_result<Result>();
        return read(std::as_const(*object->payload));
    });
}

template <typename Class>
PyObject* get_dim(PyObject* self, void*) {
    return read_shared<Class>(self, [](const typename Class::Payload& payload) {
        return PyLong_FromUnsignedLongLong(Class::core(payload).dim());
    });
}

template <typename Class>
PyObject* get_bits(PyObject* self, void*) {
    return read_shared<Class>(self, [](const typename Class::Payload& payload) {
        return PyLong_FromUnsignedLongLong(Class::core(payload).bits());
    });
}

inline PyObject* text_object(std::string_view text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

template <typename Class>
PyObject* get_rotation(PyObject* self, void*) {
    return read_shared<Class>(self, [](const typename Class::Payload& payload) {
        return text_object(canonical_name(Class::core(payload).rotation()));
    });
}

// The read-only properties both classes have.
template <typename Class>
inline PyGetSetDef index_properties[] = {
    {"dim", get_dim<Class>, nullptr, nullptr, nullptr},
    {"bits", get_bits<Class>, nullptr, nullptr, nullptr},
    {"rotation", get_rotation<Class>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

template <typename Class>
Py_ssize_t index_length(PyObject* self) {
    return read_shared<Class>(self, [](const typename Class::Payload& payload) -> Py_ssize_t {
        const std::uint64_t length = Class::length(payload);
        if (length > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
            PyErr_SetString(PyExc_OverflowError, "length does not fit in Py_ssize_t");
            return -1;
        }
        return static_cast<Py_ssize_t>(length);
    });
}

template <typename Class>
PyObject* index_repr(PyObject* self) {
    return read_shared<Class>(self, [](const typename Class::Payload& payload) {
        const IndexCore& core = Class::core(payload);
        const std::string text = std::string(Class::NAME) + "(dim=" + std::to_string(core.dim()) +
                                 ", bits=" + std::to_string(core.bits()) + ", rotation='" +
                                 std::string(canonical_name(core.rotation())) +
                                 "', n=" + std::to_string(Class::length(payload)) + ")";
        return text_object(text);
    });
}

template <typename Class>
PyObject* index_prepare(PyObject* self, PyObject*) {
    return read_shared<Class>(self, [](const typename Class::Payload& payload) {
        Class::core(payload).prepare();
        Py_RETURN_NONE;
    });
}

inline constexpr const char* PATH_PARAMETER[] = {"path"};

template <typename Class>
PyObject* index_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* bound[1];
        if (!bind_fastcall({Class::NAME, "write", PATH_PARAMETER, 1}, args, nargs, kwnames,
                           bound)) {
            return nullptr;
        }
        auto* object = receiver<Class>(self);
        if (object == nullptr) return nullptr;
        SharedBorrow borrow(object->borrow);
        if (!borrow) return nullptr;
        const std::optional<std::string> path = extract_text(bound[0], "path");
        if (!path) return nullptr;
        Class::write(*object->payload, *path);
        Py_RETURN_NONE;
    });
}

// A class method; the class it is called on is not consulted.
template <typename Class>
PyObject* index_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        PyObject* bound[1];
        if (!bind_fastcall({Class::NAME, "load", PATH_PARAMETER, 1}, args, nargs, kwnames, bound)) {
            return nullptr;
        }
        const std::optional<std::string> path = extract_text(bound[0], "path");
        if (!path) return nullptr;
        PyTypeObject* type = Class::type();
        if (type == nullptr) return nullptr;
        return wrap_payload<Class>(type, Class::read(*path));
    });
}

// The class described by `type_spec`, created the first time it is needed and kept in `cell`.
PyTypeObject* class_from_spec(GilOnceCell<PyTypeObject*>& cell, PyType_Spec& type_spec);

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

}  // namespace tessaly::python
