// The members that both index classes have: the constructor, the properties, len(), repr(),
// prepare(), write() and load(), declared once over the class description of index_object.h.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/index_core.h"
#include "python/member.h"
#include "rotation/rotation_kind.h"

namespace tessaly::python {

// An empty `rotation` becomes Rotor3, the same default that WithMean applies and names in its
// docstring, so a new default has to be set in both. Nothing here looks at `dim` or `bits` before
// they go to Class::make.
template <typename Class>
struct Construct {
    using Payload = typename Class::Payload;
    static constexpr const char* NAME = "__new__";
    static constexpr const char* PARAMETERS[] = {"dim", "bits", "rotation"};
    static constexpr std::size_t REQUIRED = 2;
    static std::unique_ptr<Payload> run(std::uint64_t dim, std::uint64_t bits,
                                        std::optional<Rotation> rotation) {
        return Class::make(dim, bits, rotation.value_or(Rotation::Rotor3));
    }
};

// A class method: an empty index that stores every vector relative to a mean. The constructor's
// checks come first; a mean of the wrong length is a ValueError.
template <typename Class>
struct WithMean {
    using Payload = typename Class::Payload;
    static constexpr const char* NAME = "with_mean";
    static constexpr const char* PARAMETERS[] = {"dim", "bits", "mean", "rotation"};
    static constexpr std::size_t REQUIRED = 3;
    static constexpr const char* DOC =
        "with_mean($cls, dim, bits, mean, rotation=\"rotor3\")\n--\n\n"
        "An empty index that stores every added vector relative to `mean`, a\n"
        "1-D `float32` array of `dim` values: `add` subtracts it from each vector\n"
        "before encoding, and each score adds the query's inner product with it,\n"
        "so scores still estimate the inner product with the vector as given.";
    // Null when `mean` does not hold dim values; wrap() reports it.
    static std::unique_ptr<Payload> run(std::uint64_t dim, std::uint64_t bits,
                                        const Float32Values& mean,
                                        std::optional<Rotation> rotation) {
        // Resolved once, so that the check on the next line and the index that is built use the
        // same rotation.
        const Rotation kind = rotation.value_or(Rotation::Rotor3);
        // Built only for the checks in its constructor and then dropped. It has to stand before
        // the length test: without it, a call with both a bad `bits` and a wrong mean would be
        // told about the mean.
        const IndexCore checked(dim, bits, kind);
        if (mean.value_count() != dim) return nullptr;
        // The values are copied into a vector of their own, so the index does not depend on the
        // caller's array, which Python code may change or free after the call.
        return Class::make_around(IndexCore::with_mean(
            dim, bits, kind,
            std::vector<float>(mean.values(), mean.values() + mean.value_count())));
    }
    // Takes the same arguments as run() after the payload, because the error message needs both
    // the expected and the actual length; the arguments it has no use for stay unnamed.
    static PyObject* wrap(std::unique_ptr<Payload>&& payload, std::uint64_t dim, std::uint64_t,
                          const Float32Values& mean, const std::optional<Rotation>&) {
        // With dim 8 and a mean of 7 values, run() gives null and the caller sees "mean must have
        // length dim (8), got 7".
        if (payload == nullptr) {
            PyErr_Format(PyExc_ValueError, "mean must have length dim (%llu), got %zu",
                         static_cast<unsigned long long>(dim), mean.value_count());
            return nullptr;
        }
        return member_detail::to_python<Class>(std::move(payload));
    }
};

template <typename Class>
struct Dim {
    static constexpr const char* NAME = "dim";
    static std::uint64_t run(const typename Class::Payload& payload) {
        return Class::core(payload).dim();
    }
};

template <typename Class>
struct Bits {
    static constexpr const char* NAME = "bits";
    static std::uint64_t run(const typename Class::Payload& payload) {
        return Class::core(payload).bits();
    }
};

template <typename Class>
struct RotationName {
    static constexpr const char* NAME = "rotation";
    static std::string run(const typename Class::Payload& payload) {
        // The text is copied into a string of its own, so the result does not point into the core.
        // Repr prints the same canonical name.
        return std::string(canonical_name(Class::core(payload).rotation()));
    }
};

// None, or a copy of the mean that stored vectors are relative to.
template <typename Class>
struct MeanValues {
    static constexpr const char* NAME = "mean";
    static PyObject* run(const typename Class::Payload& payload) {
        const Mean& mean = Class::core(payload).mean();
        // An unset mean gives None rather than an array of zeros, so Python code can tell the two
        // apart.
        if (!mean) Py_RETURN_NONE;
        return f32_array(*mean);
    }
};

// The read-only properties both classes have.
template <typename Class>
inline PyGetSetDef index_properties[] = {
    property<Class, Dim<Class>>(),
    property<Class, Bits<Class>>(),
    property<Class, RotationName<Class>>(),
    property<Class, MeanValues<Class>>(),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

template <typename Class>
struct Length {
    static constexpr const char* NAME = "__len__";
    static std::uint64_t run(const typename Class::Payload& payload) {
        return Class::length(payload);
    }
    // Narrows the unsigned count to the signed type that len() works with. A return of -1 tells
    // the interpreter that an exception is set.
    static Py_ssize_t wrap(std::uint64_t length) {
        // Has to come before the cast: where Py_ssize_t has 64 bits, a length of 2^63 would turn
        // negative and look like a failure with no exception behind it.
        if (length > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
            PyErr_SetString(PyExc_OverflowError, "length does not fit in Py_ssize_t");
            return -1;
        }
        return static_cast<Py_ssize_t>(length);
    }
};

// The text resembles a constructor call but cannot be evaluated back into an index, since `n` is
// the current length and not a parameter of Construct. The mean is left out, so two indexes that
// differ only in their mean print alike.
template <typename Class>
struct Repr {
    static constexpr const char* NAME = "__repr__";
    static std::string run(const typename Class::Payload& payload) {
        const IndexCore& core = Class::core(payload);
        return std::string(Class::NAME) + "(dim=" + std::to_string(core.dim()) +
               ", bits=" + std::to_string(core.bits()) + ", rotation='" +
               std::string(canonical_name(core.rotation())) +
               "', n=" + std::to_string(Class::length(payload)) + ")";
    }
};

template <typename Class>
struct Prepare {
    static constexpr const char* NAME = "prepare";
    static constexpr const char* DOC = Class::PREPARE_DOC;
    // run() uses the native payload and no Python object, which is the condition for setting this
    // flag; a change that touches Python objects in run() has to clear it.
    static constexpr bool RELEASES_GIL = true;
    static void run(const typename Class::Payload& payload) { Class::core(payload).prepare(); }
};

template <typename Class>
struct Write {
    static constexpr const char* NAME = "write";
    static constexpr const char* PARAMETERS[] = {"path"};
    static constexpr const char* DOC = "write($self, path)\n--\n\n";
    static constexpr bool RELEASES_GIL = true;
    // The path arrives as a std::string, already converted from the Python argument, so the whole
    // write can go on without the interpreter.
    static void run(const typename Class::Payload& payload, const std::string& path) {
        Class::write(payload, path);
    }
};

// A class method; the class it is called on is not consulted.
template <typename Class>
struct Load {
    static constexpr const char* NAME = "load";
    static constexpr const char* PARAMETERS[] = {"path"};
    static constexpr const char* DOC = "load($cls, path)\n--\n\n";
    static constexpr bool RELEASES_GIL = true;
    // Gives back a native payload rather than a Python object, so that reading the file needs no
    // interpreter lock; making the Python object is a separate, later step.
    static std::unique_ptr<typename Class::Payload> run(const std::string& path) {
        return Class::read(path);
    }
};

}  // namespace tessaly::python
