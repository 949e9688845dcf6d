#include "python/numpy_api.h"

#include <optional>

#include "python/errors.h"
#include "python/once.h"
#include "python/owned_ref.h"

// The table and the run-time feature version that NumPy's own import_array() would fill. The
// header's inline helpers branch on the feature version, which is how one build serves NumPy 1.x
// and 2.x alike. (The names expand to tessaly_ARRAY_API and its companion.)
void** PyArray_API = nullptr;
#if NPY_ABI_VERSION >= 0x02000000
int PyArray_RUNTIME_VERSION = 0;
#endif

namespace tessaly::python {

namespace {

GilOnceCell<void**> api_cell;

// NumPy 2 moved its core package from numpy.core to numpy._core; ask the installed version.
const char* multiarray_module_name() {
    OwnedRef numpy(PyImport_ImportModule("numpy"));
    if (!numpy) return nullptr;
    OwnedRef version(PyObject_GetAttrString(numpy.get(), "__version__"));
    if (!version) return nullptr;
    OwnedRef lib(PyImport_ImportModule("numpy.lib"));
    if (!lib) return nullptr;
    OwnedRef parser(PyObject_GetAttrString(lib.get(), "NumpyVersion"));
    if (!parser) return nullptr;
    OwnedRef parsed(PyObject_CallFunctionObjArgs(parser.get(), version.get(), nullptr));
    if (!parsed) return nullptr;
    OwnedRef major(PyObject_GetAttrString(parsed.get(), "major"));
    if (!major) return nullptr;
    const long value = PyLong_AsLong(major.get());
    if (value == -1 && PyErr_Occurred()) return nullptr;
    return value >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray";
}

// The capsule's table. The capsule is kept alive for the rest of the process.
void** capsule_table() {
    const char* module_name = multiarray_module_name();
    if (module_name == nullptr) return nullptr;
    OwnedRef multiarray(PyImport_ImportModule(module_name));
    if (!multiarray) return nullptr;
    PyObject* capsule = PyObject_GetAttrString(multiarray.get(), "_ARRAY_API");
    if (capsule == nullptr) return nullptr;
    if (!PyCapsule_CheckExact(capsule)) {
        PyErr_SetString(PyExc_TypeError, "_ARRAY_API is not a PyCapsule object");
        Py_DECREF(capsule);
        return nullptr;
    }
    return static_cast<void**>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
}

// Installs the table as import_array() would: the ABI must not be newer than the headers', and
// the feature version tells the headers' inline helpers which struct layouts to expect.
bool install_table(void** table) {
    PyArray_API = table;
    if (NPY_VERSION < PyArray_GetNDArrayCVersion()) {
        PyErr_Format(PyExc_RuntimeError,
                     "module compiled against ABI version 0x%x but this version of numpy is 0x%x",
                     static_cast<unsigned>(NPY_VERSION), PyArray_GetNDArrayCVersion());
        PyArray_API = nullptr;
        return false;
    }
#if NPY_ABI_VERSION >= 0x02000000
    PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
#endif
    return true;
}

std::optional<void**> resolve_api() {
    void** table = capsule_table();
    if (table == nullptr && !PyErr_Occurred()) {
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is NULL pointer");
    }
    if (table == nullptr || !install_table(table)) {
        raise_panic_from_pending("Failed to access NumPy array API capsule");
        return std::nullopt;
    }
    return table;
}

}  // namespace

bool numpy_api() {
    return api_cell.get_or_init(resolve_api) != nullptr;
}

}  // namespace tessaly::python
