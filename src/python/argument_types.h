// How each type of member parameter is taken from its Python argument. A member's parameter of
// type T is converted by Argument<T>:
//
//   static std::optional<T> extract(PyObject* object, const char* name);  // error set on nullopt
//   static bool check(const T& value, const char* name);                   // optional
//
// A member first extracts every argument in order, then runs the checks in order, so a wrong
// type anywhere is reported before a non-contiguous array. To accept a new kind of argument, add a
// specialisation here.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "index/index_core.h"
#include "python/convert.h"
#include "python/rotation_names.h"
#include "rotation/rotation_kind.h"

namespace tessaly::python {

template <typename T>
struct Argument;

// A parameter that may be left out: nullopt when it was not given.
template <typename T>
struct Argument<std::optional<T>> {
    static std::optional<std::optional<T>> extract(PyObject* object, const char* name) {
        if (object == nullptr) return std::optional<T>();
        std::optional<T> value = Argument<T>::extract(object, name);
        if (!value) return std::nullopt;
        return value;
    }
    // A given value is checked as the parameter's own type would be.
    static bool check(const std::optional<T>& value, const char* name) {
        if constexpr (requires { Argument<T>::check(*value, name); }) {
            return !value || Argument<T>::check(*value, name);
        } else {
            return true;
        }
    }
};

// A parameter that may be left out or given as None: the value, if one was given.
template <typename T>
struct NoneOr {
    std::optional<T> value;
};

template <typename T>
struct Argument<NoneOr<T>> {
    static std::optional<NoneOr<T>> extract(PyObject* object, const char* name) {
        if (object == nullptr || object == Py_None) return NoneOr<T>{};
        std::optional<T> value = Argument<T>::extract(object, name);
        if (!value) return std::nullopt;
        return NoneOr<T>{std::move(value)};
    }
    static bool check(const NoneOr<T>& given, const char* name) {
        return Argument<std::optional<T>>::check(given.value, name);
    }
};

template <>
struct Argument<std::uint64_t> {
    static std::optional<std::uint64_t> extract(PyObject* object, const char* name) {
        return extract_u64(object, name);
    }
};

template <>
struct Argument<bool> {
    static std::optional<bool> extract(PyObject* object, const char* name) {
        return extract_bool(object, name);
    }
};

template <>
struct Argument<std::string> {
    static std::optional<std::string> extract(PyObject* object, const char* name) {
        return extract_text(object, name);
    }
};

// A rotation name, case-insensitive, with its aliases; ValueError for a name that is not one.
template <>
struct Argument<Rotation> {
    static std::optional<Rotation> extract(PyObject* object, const char* name) {
        const std::optional<std::string> text = extract_text(object, name);
        if (!text) return std::nullopt;
        return parse_rotation_name(*text);
    }
};

// The ranking of an inverted-file index: "ip" (inner product) or "l2" (squared Euclidean
// distance); ValueError for any other name.
template <>
struct Argument<Metric> {
    static std::optional<Metric> extract(PyObject* object, const char* name) {
        const std::optional<std::string> text = extract_text(object, name);
        if (!text) return std::nullopt;
        if (*text == "ip") return Metric::InnerProduct;
        if (*text == "l2") return Metric::SquaredL2;
        PyErr_Format(PyExc_ValueError, "unknown %s '%s': expected 'ip' or 'l2'", name,
                     text->c_str());
        return std::nullopt;
    }
};

// The name Argument<Metric> reads as `metric`.
inline const char* metric_name(Metric metric) {
    return metric == Metric::SquaredL2 ? "l2" : "ip";
}

// ValueError "{name} must be C-contiguous" unless the array's elements lie in row-major order.
inline bool check_c_contiguous(const ArrayView& view, const char* name) {
    if (is_c_contiguous(view)) return true;
    PyErr_Format(PyExc_ValueError, "%s must be C-contiguous", name);
    return false;
}

// A C-contiguous NumPy array of `Element`, read in place; `Extract` takes the array of the
// right type and number of dimensions (python/convert.h).
template <typename Element, std::optional<ArrayView> (*Extract)(PyObject*, const char*)>
struct ContiguousArray {
    ArrayView view;

    const Element* values() const { return view.elements<Element>(); }
    std::size_t value_count() const { return view.element_count(); }
    std::int64_t rows() const { return view.rows(); }
    std::int64_t columns() const { return view.ndim == 2 ? view.shape[1] : 1; }
};

template <typename Element, std::optional<ArrayView> (*Extract)(PyObject*, const char*)>
struct Argument<ContiguousArray<Element, Extract>> {
    static std::optional<ContiguousArray<Element, Extract>> extract(PyObject* object,
                                                                    const char* name) {
        std::optional<ArrayView> view = Extract(object, name);
        if (!view) return std::nullopt;
        return ContiguousArray<Element, Extract>{std::move(*view)};
    }
    static bool check(const ContiguousArray<Element, Extract>& array, const char* name) {
        return check_c_contiguous(array.view, name);
    }
};

using Float32Rows = ContiguousArray<float, extract_f32_matrix>;           // 2-D float32
using Float32Values = ContiguousArray<float, extract_f32_vector>;         // 1-D float32
using UInt64Values = ContiguousArray<std::uint64_t, extract_u64_vector>;  // 1-D uint64
using Int64Values = ContiguousArray<std::int64_t, extract_i64_vector>;    // 1-D int64
using Float64Values = ContiguousArray<double, extract_f64_vector>;        // 1-D float64

template <>
struct Argument<float> {
    static std::optional<float> extract(PyObject* object, const char* name) {
        return extract_f32(object, name);
    }
};

// Stored vectors of a positional index, chosen either by a 1-D bool array with one flag per
// stored vector or by a 1-D int64 array of positions. Anything else is refused as an int64
// array would be.
struct PositionSelection {
    ArrayView view;
    bool flags;
};

template <>
struct Argument<PositionSelection> {
    static std::optional<PositionSelection> extract(PyObject* object, const char* name) {
        const bool flags = is_bool_vector(object);
        std::optional<ArrayView> view =
            flags ? extract_bool_vector(object, name) : extract_i64_vector(object, name);
        if (!view) return std::nullopt;
        return PositionSelection{std::move(*view), flags};
    }
    static bool check(const PositionSelection& selection, const char* name) {
        return check_c_contiguous(selection.view, name);
    }
};

// Any object that exports a buffer; its bytes as they are laid out.
template <>
struct Argument<ByteView> {
    static std::optional<ByteView> extract(PyObject* object, const char* name) {
        return extract_bytes_like(object, name);
    }
};

// Any object at all, borrowed for the call, for a parameter whose value is not used (the memo of
// __deepcopy__).
struct AnyObject {
    PyObject* object;
};

template <>
struct Argument<AnyObject> {
    static std::optional<AnyObject> extract(PyObject* object, const char*) {
        return AnyObject{object};
    }
};

}  // namespace tessaly::python
