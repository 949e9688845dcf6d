// NumPy's C array API, reached through the function table that NumPy publishes as the capsule
// `_ARRAY_API`. Include this header, never numpy/arrayobject.h directly: every translation unit
// then shares one table, which numpy_api() fills on first use.
#pragma once

#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL tessaly_ARRAY_API
#define NO_IMPORT_ARRAY
#include <numpy/arrayobject.h>

namespace tessaly::python {

// Resolves the table once per process (later calls only read it). Returns false with the panic
// exception set when NumPy or its capsule cannot be reached; the next call tries again. Call it
// before any NumPy macro.
bool numpy_api();

}  // namespace tessaly::python
