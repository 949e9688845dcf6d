// Overflow-checked arithmetic for every size that sizes a buffer.
#pragma once

#include <cstdint>
#include <new>
#include <optional>

namespace tessaly {

inline std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out;
    if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
    return out;
}

inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out;
    if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
    return out;
}

// For in-memory buffers: a size that cannot be represented can never be allocated.
inline std::uint64_t mul_or_bad_alloc(std::uint64_t a, std::uint64_t b) {
    auto out = checked_mul(a, b);
    if (!out) throw std::bad_alloc();
    return *out;
}

inline std::uint64_t add_or_bad_alloc(std::uint64_t a, std::uint64_t b) {
    auto out = checked_add(a, b);
    if (!out) throw std::bad_alloc();
    return *out;
}

}  // namespace tessaly
