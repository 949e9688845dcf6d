/*
 * Turns Python arguments into C++ values and views, returning nullopt with an exception set when
 * an argument is refused. The array extractors share one routine that matches dimensions and
 * element type exactly and copies no elements; the resulting view holds a reference to the array.
 * Memory layout is not examined during extraction: a strided array is accepted there, and
 * is_c_contiguous tells separately whether its elements may be read as one run. Wrong-type errors
 * are worded to name the argument, while errors of other kinds pass through unchanged.
 */
#include "python/convert.h"

#include "python/errors.h"
#include "python/numpy_api.h"

namespace tessaly::python {

namespace {

// Gives a pending TypeError the argument's name; leaves any other error as it is.
void prefix_type_error(const char* name) {
    // An OverflowError, as from -1 or 2**64 given to extract_u64, therefore reaches the caller
    // without the argument's name.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    // Taken out of the interpreter first, because %S runs str() on the exception, which must not
    // happen while an error is set. `pending` keeps the value alive until the new message is
    // built.
    const PendingError pending = take_pending_error();
    PyErr_Format(PyExc_TypeError, "argument '%s': %S", name, pending.value.get());
}

// Falls back to "?" and clears the failure, so that the error being worded can still be raised.
// The text belongs to `name`, hence the copy into a string on return.
std::string qualified_name(PyObject* type) {
    OwnedRef name(PyObject_GetAttrString(type, "__qualname__"));
    const char* text = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
    if (text == nullptr) {
        PyErr_Clear();
        return "?";
    }
    return text;
}

// For example, 3 given for `metric` reads: argument 'metric': 'int' object cannot be cast as
// 'str'.
void raise_cast_error(PyObject* object, const char* name, const std::string& target) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be cast as '%s'", name,
                 type_name_of(object).c_str(), target.c_str());
}

// Needs numpy_api() to have succeeded, since PyArray_Check goes through NumPy's function table.
// Leaves no exception set, whatever the answer.
bool is_array_of(PyObject* object, int ndim, int type_number) {
    if (!PyArray_Check(object)) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    if (PyArray_NDIM(array) != ndim) return false;
    PyArray_Descr* actual = PyArray_DESCR(array);
    PyArray_Descr* expected = PyArray_DescrFromType(type_number);
    if (expected == nullptr) {
        PyErr_Clear();
        return false;
    }
    // Equivalence matters where two C types have the same width: with a 64-bit long, an array of
    // long passes as long long. Byte-swapped elements are not equivalent and are refused.
    const bool same = actual == expected || PyArray_EquivTypes(actual, expected);
    // DescrFromType returned a new reference; `actual` is borrowed from the array and must not be
    // released.
    Py_DECREF(expected);
    return same;
}

std::optional<ArrayView> extract_array(PyObject* object, const char* name, int ndim,
                                       int type_number, std::int64_t element_size) {
    if (!numpy_api()) return std::nullopt;
    if (!is_array_of(object, ndim, type_number)) {
        raise_cast_error(object, name, qualified_name(reinterpret_cast<PyObject*>(&PyArray_Type)));
        return std::nullopt;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    // `object` is borrowed, and the view's OwnedRef gives up one reference when it is destroyed,
    // so one is added for it here.
    Py_INCREF(object);
    ArrayView view{OwnedRef(object), PyArray_DATA(array), ndim, {0, 0}, {0, 0}, element_size, {}};
    for (int axis = 0; axis < ndim; ++axis) {
        view.shape[axis] = PyArray_DIMS(array)[axis];
        view.byte_strides[axis] = PyArray_STRIDES(array)[axis];
    }
    return view;
}

}  // namespace

std::string type_name_of(PyObject* object) {
    return qualified_name(reinterpret_cast<PyObject*>(Py_TYPE(object)));
}

std::optional<std::uint64_t> extract_u64(PyObject* object, const char* name) {
    // Declared outside the branch because `object` may point into it until the conversion below is
    // done.
    OwnedRef index;
    if (!PyLong_Check(object)) {
        index = OwnedRef(PyNumber_Index(object));
        if (!index) {
            prefix_type_error(name);
            return std::nullopt;
        }
        object = index.get();
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(object);
    // 2**64 - 1 is a valid argument equal to the error marker, so only a pending exception tells
    // failure apart.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        prefix_type_error(name);
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(value);
}

std::optional<std::string> extract_text(PyObject* object, const char* name) {
    if (!PyUnicode_Check(object)) {
        raise_cast_error(object, name, "str");
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    if (text == nullptr) return std::nullopt;
    // Built with the explicit size, so a NUL character inside the text does not cut it short.
    return std::string(text, static_cast<std::size_t>(size));
}

std::optional<bool> extract_bool(PyObject* object, const char* name) {
    // Accepts just True and False: the integer 1 and NumPy's own bool scalar are refused.
    if (!PyBool_Check(object)) {
        raise_cast_error(object, name, "bool");
        return std::nullopt;
    }
    return object == Py_True;
}

std::optional<ArrayView> extract_f32_matrix(PyObject* object, const char* name) {
    return extract_array(object, name, 2, NPY_FLOAT, sizeof(float));
}

std::optional<ArrayView> extract_f32_vector(PyObject* object, const char* name) {
    return extract_array(object, name, 1, NPY_FLOAT, sizeof(float));
}

std::optional<ArrayView> extract_u64_vector(PyObject* object, const char* name) {
    return extract_array(object, name, 1, NPY_ULONGLONG, sizeof(std::uint64_t));
}

std::optional<ArrayView> extract_f64_vector(PyObject* object, const char* name) {
    return extract_array(object, name, 1, NPY_DOUBLE, sizeof(double));
}

std::optional<ArrayView> extract_i64_vector(PyObject* object, const char* name) {
    return extract_array(object, name, 1, NPY_LONGLONG, sizeof(std::int64_t));
}

std::optional<ArrayView> extract_bool_vector(PyObject* object, const char* name) {
    return extract_array(object, name, 1, NPY_BOOL, sizeof(npy_bool));
}

bool is_bool_vector(PyObject* object) {
    // A failed NumPy load answers false with the error cleared; the int64 extraction that
    // PositionSelection then tries calls numpy_api() again.
    return numpy_api() ? is_array_of(object, 1, NPY_BOOL) : (PyErr_Clear(), false);
}

std::optional<float> extract_f32(PyObject* object, const char* name) {
    const double value = PyFloat_AsDouble(object);
    // -1.0 is also a legitimate value, so the pending exception decides.
    if (value == -1.0 && PyErr_Occurred()) {
        prefix_type_error(name);
        return std::nullopt;
    }
    return static_cast<float>(value);
}

std::optional<ByteView> extract_bytes_like(PyObject* object, const char* name) {
    if (PyBytes_Check(object)) {
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(object, &data, &size) < 0) return std::nullopt;
        Py_INCREF(object);
        return ByteView{OwnedRef(object), reinterpret_cast<const std::uint8_t*>(data),
                        static_cast<std::size_t>(size)};
    }
    // The limited API has no direct access to a buffer before 3.11: a memoryview copies it out.
    OwnedRef view(PyMemoryView_FromObject(object));
    if (!view) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError,
                         "argument '%s': a bytes-like object is required, not '%s'", name,
                         type_name_of(object).c_str());
        }
        return std::nullopt;
    }
    OwnedRef copy(PyObject_CallMethod(view.get(), "tobytes", nullptr));
    if (!copy) return std::nullopt;
    // `copy` is a bytes object, so this call takes the first branch and goes no deeper. The
    // returned view holds its own reference, which outlives `copy`.
    return extract_bytes_like(copy.get(), name);
}

// Compared in bytes: a byte stride that is not a multiple of the element size (a field of a record
// array, a hand-made view) must not pass as the element size once divided by it. An axis of one
// element may have any stride, since it is never stepped along.
bool is_c_contiguous(const ArrayView& view) {
    const std::int64_t size = view.element_size;
    if (view.ndim == 1) return view.shape[0] < 2 || view.byte_strides[0] == size;
    const std::int64_t rows = view.shape[0];
    const std::int64_t columns = view.shape[1];
    if (rows == 0 || columns == 0) return true;
    // A 3 x 4 float32 array passes with strides of 16 and 4 bytes; taking every second column
    // leaves a column stride of 8, which fails.
    return (columns == 1 || view.byte_strides[1] == size) &&
           (rows == 1 || view.byte_strides[0] == columns * size);
}

}  // namespace tessaly::python
