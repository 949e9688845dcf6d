// The members that turn an index into the bytes of its file format and back, and pickling and
// copying through them, declared once over the class description of index_object.h (which adds
// `to_bytes(const Payload&)` and `from_bytes(std::span<const std::uint8_t>)`).
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "python/member.h"
#include "python/once.h"
#include "python/owned_ref.h"
#include "python/restorer.h"

namespace tessaly::python {

inline PyObject* bytes_object(const std::vector<std::uint8_t>& bytes) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<Py_ssize_t>(bytes.size()));
}

template <typename Class>
struct ToBytes {
    static constexpr const char* NAME = "to_bytes";
    static constexpr const char* DOC =
        "to_bytes($self)\n--\n\n"
        "The bytes that `write` puts in a file, as a `bytes` object.";
    static constexpr bool RELEASES_GIL = true;
    static std::vector<std::uint8_t> run(const typename Class::Payload& payload) {
        return Class::to_bytes(payload);
    }
    static PyObject* wrap(std::vector<std::uint8_t>&& bytes) { return bytes_object(bytes); }
};

// A class method; like `load`, the class it is called on is not consulted.
template <typename Class>
struct FromBytes {
    static constexpr const char* NAME = "from_bytes";
    static constexpr const char* PARAMETERS[] = {"data"};
    static constexpr const char* DOC = Class::FROM_BYTES_DOC;
    static constexpr bool RELEASES_GIL = true;
    static std::unique_ptr<typename Class::Payload> run(const ByteView& data) {
        return Class::from_bytes(std::span<const std::uint8_t>(data.data, data.size));
    }
};

// pickle, copy and multiprocessing rebuild an index as `{class}.from_bytes(index.to_bytes())`.
template <typename Class>
struct Reduce {
    static constexpr const char* NAME = "__reduce__";
    static constexpr const char* DOC = "__reduce__($self)\n--\n\n";
    static constexpr bool RELEASES_GIL = true;
    static std::vector<std::uint8_t> run(const typename Class::Payload& payload) {
        return Class::to_bytes(payload);
    }
    static PyObject* wrap(std::vector<std::uint8_t>&& bytes) {
        static GilOnceCell<PyObject*> restorer_cell;
        PyObject* const* restorer = restorer_cell.get_or_init([]() -> std::optional<PyObject*> {
            PyTypeObject* type = Class::type();
            PyObject* made = type != nullptr ? make_restorer(type, Class::NAME) : nullptr;
            if (made == nullptr) return std::nullopt;
            return made;
        });
        if (restorer == nullptr) return nullptr;
        OwnedRef data(bytes_object(bytes));
        if (!data) return nullptr;
        return Py_BuildValue("(O(O))", *restorer, data.get());
    }
};

}  // namespace tessaly::python
