// The module entry point: one module object per process, holding the index classes.
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <optional>

#include "python/errors.h"
#include "python/index_kinds.h"
#include "python/ivf_kind.h"
#include "python/member.h"
#include "python/once.h"
#include "python/owned_ref.h"
#include "python/thread_members.h"

namespace tessaly::python {

namespace {

constexpr const char* VERSION = "0.2.4";

// The interpreter that imported the module first; -1 until then. Instances and process-wide
// cells are shared by the whole process, so no other interpreter may use them.
std::atomic<std::int64_t> owning_interpreter{-1};

// The module's functions: each a member struct (python/index_members.h describes one) whose `run`
// takes no index, listed here as `function<Member>()`.
PyMethodDef functions[] = {
    function<SetNumThreads>(),
    function<GetNumThreads>(),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_tessaly",
    .m_doc = "",
    .m_size = 0,
    .m_methods = functions,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

GilOnceCell<PyObject*> module_cell;

bool check_interpreter() {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1 && PyErr_Occurred()) return false;
    std::int64_t expected = -1;
    if (owning_interpreter.compare_exchange_strong(expected, id) || expected == id) return true;
    PyErr_SetString(PyExc_ImportError,
                    "the _tessaly module does not support sub-interpreters; import it only in the "
                    "main interpreter");
    return false;
}

// The module's __all__ list, created empty if it does not exist yet. Borrowed.
PyObject* all_list(PyObject* module) {
    OwnedRef existing(PyObject_GetAttrString(module, "__all__"));
    if (existing) {
        if (PyList_Check(existing.get())) return existing.get();
        PyErr_SetString(PyExc_TypeError, "__all__ of _tessaly is not a list");
        return nullptr;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    OwnedRef created(PyList_New(0));
    if (!created || PyObject_SetAttrString(module, "__all__", created.get()) < 0) return nullptr;
    return created.get();
}

// Sets the attribute and lists its name in __all__.
bool add_attribute(PyObject* module, const char* name, PyObject* value) {
    if (value == nullptr) return false;
    PyObject* all = all_list(module);
    if (all == nullptr) return false;
    OwnedRef name_object(PyUnicode_FromString(name));
    if (!name_object || PyList_Append(all, name_object.get()) < 0) return false;
    return PyObject_SetAttrString(module, name, value) == 0;
}

std::optional<PyObject*> create_module() {
    OwnedRef module(PyModule_Create(&module_definition));
    if (!module) return std::nullopt;
    OwnedRef version(PyUnicode_FromString(VERSION));
    const bool filled = add_attribute(module.get(), "RizazOruzuRevor",
                                      reinterpret_cast<PyObject*>(index_type<Positional>())) &&
                        add_attribute(module.get(), "IdMapIndex",
                                      reinterpret_cast<PyObject*>(index_type<IdMapped>())) &&
                        add_attribute(module.get(), "__version__", version.get());
    if (!filled) return std::nullopt;
    // An attribute outside __all__, which keeps the names it has always listed.
    PyObject* inverted = reinterpret_cast<PyObject*>(index_type<Inverted>());
    if (inverted == nullptr ||
        PyObject_SetAttrString(module.get(), "InvertedFileIndex", inverted) < 0) {
        return std::nullopt;
    }
    return module.release();
}

PyObject* init_module() {
    if (!check_interpreter()) return nullptr;
    PyObject* const* module = module_cell.get_or_init(create_module);
    if (module == nullptr) return nullptr;
    Py_INCREF(*module);
    return *module;
}

}  // namespace

}  // namespace tessaly::python

PyMODINIT_FUNC PyInit__tessaly(void) {
    return tessaly::python::guarded(tessaly::python::init_module);
}
