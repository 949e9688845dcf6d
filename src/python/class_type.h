// How a class of the module comes to exist: its qualified name, and its type object made from its
// PyType_Spec once per process, on first need.
#pragma once

#include <Python.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "python/once.h"

namespace tessaly::python {

// "builtins.{class}": qualified like the interpreter's own classes, since a name without a module
// makes the interpreter warn that the class has no __module__.
template <typename Kind>
constexpr auto qualified_name = [] {
    constexpr std::string_view module = "builtins.", name = Kind::NAME;
    std::array<char, module.size() + name.size() + 1> text{};
    std::copy(name.begin(), name.end(), std::copy(module.begin(), module.end(), text.begin()));
    return text;
}();

// The type made from the slot table `slots`, kept in `cell`. Borrowed; nullptr with an exception
// set if the class could not be created.
inline PyTypeObject* type_from_slots(GilOnceCell<PyTypeObject*>& cell, PyType_Spec& slots) {
    PyTypeObject* const* type = cell.get_or_init([&slots]() -> std::optional<PyTypeObject*> {
        PyObject* made = PyType_FromSpec(&slots);
        if (made == nullptr) return std::nullopt;
        return reinterpret_cast<PyTypeObject*>(made);
    });
    return type == nullptr ? nullptr : *type;
}

}  // namespace tessaly::python
