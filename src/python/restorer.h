// What pickling an index names as the function that rebuilds it. Both classes report the module
// "builtins", where pickle cannot find them, so the function cannot be named as an attribute of
// the class. Instead a small restorer object stands for `{class}.from_bytes`: called (as copy
// and deepcopy do), it calls that method; pickled, it reduces to the attribute lookups
// `getattr(getattr(import_module("_tessaly"), "{class}"), "from_bytes")`, so unpickling needs
// nothing but the module itself.
#pragma once

#include <Python.h>

namespace tessaly::python {

// A new reference to the restorer of the class `name` (`type` is that class), or nullptr with an
// exception set. It stands for the class method `method`: from_bytes, or view for a view, whose
// pickle names its file instead of carrying its bytes.
PyObject* make_restorer(PyTypeObject* type, const char* name, const char* method = "from_bytes");

}  // namespace tessaly::python
