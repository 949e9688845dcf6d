// The two index classes, each created once per process on first need. Borrowed references;
// nullptr with an exception set if the class could not be created.
#pragma once

#include <Python.h>

namespace tessaly::python {

PyTypeObject* positional_index_type();  // RizazOruzuRevor
PyTypeObject* idmap_index_type();       // IdMapIndex

}  // namespace tessaly::python
