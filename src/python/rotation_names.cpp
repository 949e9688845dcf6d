/*
 * Turns a rotation name into its kind by lower-casing it and comparing it with each entry of a
 * fixed alias table. A name without a match sets a Python exception, so the caller must hold the
 * GIL.
 */
#include "python/rotation_names.h"

#include <Python.h>

#include <string>

namespace tessaly::python {

namespace {

struct RotationAlias {
    std::string_view name;
    Rotation kind;
};

// Names must be in lower case here, since only the input is lowered. Matches are whole:
// "Walsh-Rotor3" is found, "walsh_rotor3" is not.
constexpr RotationAlias ROTATION_ALIASES[] = {
    {"planar2", Rotation::Planar2},
    {"planar", Rotation::Planar2},
    {"givens", Rotation::Planar2},
    {"rotor3", Rotation::Rotor3},
    {"rotor", Rotation::Rotor3},
    {"clifford", Rotation::Rotor3},
    {"iso4", Rotation::Iso4},
    {"iso", Rotation::Iso4},
    {"quaternion", Rotation::Iso4},
    {"walshrotor3", Rotation::WalshRotor3},
    {"walsh", Rotation::WalshRotor3},
    {"walsh-rotor3", Rotation::WalshRotor3},
    {"rotor3+walsh", Rotation::WalshRotor3},
};

// Only A to Z change; other characters, non-ASCII letters included, stay as they are.
std::string ascii_lower(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

void raise_unknown_rotation(const std::string& lowered) {
    const std::string message = "unknown rotation '" + lowered +
                                "': expected 'planar2', 'rotor3', 'iso4', or 'walshrotor3'";
    // "replace" keeps invalid UTF-8 in the name from raising a decoding error in place of the
    // ValueError.
    PyObject* text =
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    // The failed call has already set an exception.
    if (text == nullptr) return;
    PyErr_SetObject(PyExc_ValueError, text);
    Py_DECREF(text);
}

}  // namespace

std::optional<Rotation> parse_rotation_name(std::string_view name) {
    const std::string lowered = ascii_lower(name);
    for (const RotationAlias& alias : ROTATION_ALIASES) {
        if (alias.name == lowered) return alias.kind;
    }
    raise_unknown_rotation(lowered);
    return std::nullopt;
}

}  // namespace tessaly::python
