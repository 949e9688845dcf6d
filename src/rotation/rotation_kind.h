// The rotation kinds an index can use, with their codes, names and block sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessaly {

enum class Rotation : std::uint8_t { Planar2 = 0, Rotor3 = 1, Iso4 = 2, WalshRotor3 = 3 };

inline constexpr std::size_t block_size(Rotation kind) {
    switch (kind) {
        case Rotation::Planar2: return 2;
        case Rotation::Iso4: return 4;
        case Rotation::Rotor3:
        case Rotation::WalshRotor3: return 3;
    }
    return 3;
}

inline constexpr std::string_view canonical_name(Rotation kind) {
    switch (kind) {
        case Rotation::Planar2: return "planar2";
        case Rotation::Rotor3: return "rotor3";
        case Rotation::Iso4: return "iso4";
        case Rotation::WalshRotor3: return "walshrotor3";
    }
    return "rotor3";
}

// Rotation kind from its code (0..3); nullopt for anything else.
inline constexpr std::optional<Rotation> rotation_from_code(std::uint8_t code) {
    if (code > 3) return std::nullopt;
    return static_cast<Rotation>(code);
}

}  // namespace tessaly
