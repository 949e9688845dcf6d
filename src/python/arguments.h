// Binding of call arguments to named parameters, with the interpreter's wording for binding
// errors. Every parameter may be given positionally or by keyword; the first `required` ones must
// be given.
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>

namespace tessaly::python {

struct Parameters {
    const char* owner;   // class name, or nullptr for a function of the module
    const char* method;  // messages name the callee "Class.method()" or "function()"
    std::span<const char* const> names;
    std::size_t required;
};

// Fast calling convention: `args` holds `nargs` positional values followed by one value per name
// in `kwnames` (a tuple, or nullptr). On success `bound[i]` is the borrowed value of parameter i,
// or nullptr for an optional parameter that was not given. Returns false with TypeError set.
bool bind_fastcall(const Parameters& parameters, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, PyObject** bound);

// Classic convention, as for `__new__`: a tuple of positional values and a dict (or nullptr).
bool bind_tuple(const Parameters& parameters, PyObject* args, PyObject* kwargs, PyObject** bound);

}  // namespace tessaly::python
