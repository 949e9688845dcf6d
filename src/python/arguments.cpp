/*
 * Turns the arguments of one call into an array with one slot per declared parameter, for either
 * calling convention. Both entry points keep the same order: refuse surplus positional values,
 * fill the slots by position with null for the rest, match keywords by name, then look for
 * required slots that are still null. The order matters because a null slot is what marks a
 * parameter as not yet given. Slots hold borrowed references, so a failed binding leaves nothing
 * to release.
 */
#include "python/arguments.h"

#include <string>
#include <vector>

namespace tessaly::python {

namespace {

// "Class.method", or "function" for a function of the module, as messages name the callee.
std::string callee(const Parameters& parameters) {
    if (parameters.owner == nullptr) return parameters.method;
    return std::string(parameters.owner) + "." + parameters.method;
}

bool check_positional_count(const Parameters& parameters, Py_ssize_t given) {
    const auto total = static_cast<Py_ssize_t>(parameters.names.size());
    if (given <= total) return true;
    const char* verb = given == 1 ? "was" : "were";
    // With no optional parameters the message gives one exact count, otherwise a range: 1 required
    // of 3 names and 4 values read "takes from 1 to 3 positional arguments but 4 were given".
    if (static_cast<Py_ssize_t>(parameters.required) == total) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given",
                     callee(parameters).c_str(), total, total == 1 ? "" : "s", given, verb);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "%s() takes from %zu to %zd positional arguments but %zd %s given",
                     callee(parameters).c_str(), parameters.required, total, given, verb);
    }
    return false;
}

// Compares `name` with each parameter in turn and stores the value in the matching slot. A slot
// already filled, by position or by keyword, means a duplicate, so every slot of `bound` must be
// initialised first.
bool bind_keyword(const Parameters& parameters, PyObject* name, PyObject* value, PyObject** bound) {
    if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", callee(parameters).c_str());
        return false;
    }
    for (std::size_t i = 0; i < parameters.names.size(); ++i) {
        if (PyUnicode_CompareWithASCIIString(name, parameters.names[i]) != 0) continue;
        if (bound[i] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                         callee(parameters).c_str(), parameters.names[i]);
            return false;
        }
        bound[i] = value;
        return true;
    }
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                 callee(parameters).c_str(), name);
    return false;
}

// "'a'", "'a' and 'b'", "'a', 'b' and 'c'", as the interpreter lists missing arguments.
std::string quoted_list(const std::vector<const char*>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // For three names, i = 1 adds ", " and i = 2 adds " and "; a single name gets no
        // separator.
        if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
        text += std::string("'") + names[i] + "'";
    }
    return text;
}

bool check_required(const Parameters& parameters, PyObject** bound) {
    std::vector<const char*> missing;
    // Only the leading `required` slots are examined, so `names` must list the required parameters
    // first.
    for (std::size_t i = 0; i < parameters.required; ++i) {
        if (bound[i] == nullptr) missing.push_back(parameters.names[i]);
    }
    if (missing.empty()) return true;
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s",
                 callee(parameters).c_str(), missing.size(), missing.size() == 1 ? "" : "s",
                 quoted_list(missing).c_str());
    return false;
}

}  // namespace

bool bind_fastcall(const Parameters& parameters, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, PyObject** bound) {
    if (!check_positional_count(parameters, nargs)) return false;
    for (std::size_t i = 0; i < parameters.names.size(); ++i) {
        bound[i] = static_cast<Py_ssize_t>(i) < nargs ? args[i] : nullptr;
    }
    // Keyword values follow the positional ones: with nargs = 2, the first name's value is
    // args[2].
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
    for (Py_ssize_t i = 0; i < keywords; ++i) {
        if (!bind_keyword(parameters, PyTuple_GetItem(kwnames, i), args[nargs + i], bound)) {
            return false;
        }
    }
    return check_required(parameters, bound);
}

bool bind_tuple(const Parameters& parameters, PyObject* args, PyObject* kwargs, PyObject** bound) {
    const Py_ssize_t nargs = PyTuple_Size(args);
    // A negative size means PyTuple_Size failed and has set the exception.
    if (nargs < 0 || !check_positional_count(parameters, nargs)) return false;
    for (std::size_t i = 0; i < parameters.names.size(); ++i) {
        const auto at = static_cast<Py_ssize_t>(i);
        bound[i] = at < nargs ? PyTuple_GetItem(args, at) : nullptr;
    }
    Py_ssize_t position = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    while (kwargs != nullptr && PyDict_Next(kwargs, &position, &name, &value)) {
        if (!bind_keyword(parameters, name, value, bound)) return false;
    }
    return check_required(parameters, bound);
}

}  // namespace tessaly::python
