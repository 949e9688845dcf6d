/*
 * Builds a chain of three objects standing for a module, a class in it and a method of that class,
 * each holding the function and arguments that pickle reads through __reduce__. Each object is an
 * argument of the next, so pickling walks inwards and unpickling evaluates outwards. Only the
 * outermost has a target and can be called. Their Python type is created on first use and shared.
 */
#include "python/restorer.h"

#include <optional>

#include "python/once.h"
#include "python/owned_ref.h"

namespace tessaly::python {

namespace {

struct RestorerObject {
    PyObject ob_base;     // the object header, as PyObject_HEAD declares it
    PyObject* target;     // what a call forwards to; may be null
    PyObject* reduction;  // what __reduce__ returns
};

RestorerObject* as_restorer(PyObject* self) {
    return reinterpret_cast<RestorerObject*>(self);
}

void restorer_dealloc(PyObject* self) {
    Py_XDECREF(as_restorer(self)->target);
    Py_XDECREF(as_restorer(self)->reduction);
    // An instance of a heap type owns a reference to its type. The type is read before the memory
    // is freed and released last, since it supplies the free function.
    PyTypeObject* type = Py_TYPE(self);
    auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_object(self);
    Py_DECREF(type);
}

PyObject* restorer_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* target = as_restorer(self)->target;
    // The module and class restorers have no target; they exist only to be pickled.
    if (target == nullptr) {
        PyErr_SetString(PyExc_TypeError, "this part of a pickled index cannot be called");
        return nullptr;
    }
    return PyObject_Call(target, args, kwargs);
}

PyObject* restorer_reduce(PyObject* self, PyObject*) {
    PyObject* reduction = as_restorer(self)->reduction;
    // The caller receives its own reference. The field is not null here, because restorer() fills
    // it before handing the object out.
    Py_INCREF(reduction);
    return reduction;
}

PyMethodDef restorer_methods[] = {
    {"__reduce__", restorer_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot restorer_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(restorer_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(restorer_call)},
    {Py_tp_methods, restorer_methods},
    {0, nullptr},
};

PyType_Spec restorer_spec = {
    .name = "_tessaly.Restorer",
    .basicsize = sizeof(RestorerObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = restorer_slots,
};

GilOnceCell<PyTypeObject*> restorer_type_cell;

PyTypeObject* restorer_type() {
    PyTypeObject* const* type =
        restorer_type_cell.get_or_init([]() -> std::optional<PyTypeObject*> {
            PyObject* made = PyType_FromSpec(&restorer_spec);
            if (made == nullptr) return std::nullopt;
            return reinterpret_cast<PyTypeObject*>(made);
        });
    return type == nullptr ? nullptr : *type;
}

// A restorer that calls `target` (borrowed, may be null) and reduces to `function(*arguments)`.
PyObject* restorer(PyObject* target, PyObject* function, PyObject* arguments) {
    // Lets make_restorer pass the result of Py_BuildValue unchecked: on null the exception is
    // already set.
    if (function == nullptr || arguments == nullptr) return nullptr;
    PyTypeObject* type = restorer_type();
    if (type == nullptr) return nullptr;
    // Made before the object, so that no failure can leave one with an empty reduction.
    OwnedRef reduction(PyTuple_Pack(2, function, arguments));
    if (!reduction) return nullptr;
    // Allocated directly because the type refuses to be called from Python.
    PyObject* self = PyType_GenericAlloc(type, 0);
    if (self == nullptr) return nullptr;
    Py_XINCREF(target);
    as_restorer(self)->target = target;
    as_restorer(self)->reduction = reduction.release();
    return self;
}

}  // namespace

PyObject* make_restorer(PyTypeObject* type, const char* name, const char* method) {
    OwnedRef importlib(PyImport_ImportModule("importlib"));
    if (!importlib) return nullptr;
    OwnedRef import_module(PyObject_GetAttrString(importlib.get(), "import_module"));
    OwnedRef builtins(PyImport_ImportModule("builtins"));
    if (!import_module || !builtins) return nullptr;
    OwnedRef getattr(PyObject_GetAttrString(builtins.get(), "getattr"));
    // Looked up on the class, so a class method comes back already bound and a call needs only the
    // pickled arguments.
    OwnedRef target(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), method));
    if (!getattr || !target) return nullptr;

    OwnedRef module_arguments(Py_BuildValue("(s)", "_tessaly"));
    OwnedRef module(restorer(nullptr, import_module.get(), module_arguments.get()));
    if (!module) return nullptr;
    OwnedRef class_arguments(Py_BuildValue("(Os)", module.get(), name));
    OwnedRef cls(restorer(nullptr, getattr.get(), class_arguments.get()));
    if (!cls) return nullptr;
    OwnedRef method_arguments(Py_BuildValue("(Os)", cls.get(), method));
    return restorer(target.get(), getattr.get(), method_arguments.get());
}

}  // namespace tessaly::python
