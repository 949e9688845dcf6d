// For files compiled for AVX-512 only. When both operands are NaN, x86 returns the first source's
// NaN; a compiler may swap the operands of a commutative intrinsic, so the order is pinned: the
// running value is always the first source, as in s = s + t and s = s * norm, and even NaN
// payloads match the scalar code.
#pragma once

#include <immintrin.h>

namespace tessaly {

inline __m512 add_in_order(__m512 sum, __m512 term) {
    __m512 out;
    asm("vaddps %2, %1, %0" : "=v"(out) : "v"(sum), "v"(term));
    return out;
}

// The same with the term read from memory (16 floats).
inline __m512 add_in_order(__m512 sum, const float* term) {
    __m512 out;
    asm("vaddps %2, %1, %0" : "=v"(out) : "v"(sum), "m"(*reinterpret_cast<const __m512*>(term)));
    return out;
}

inline __m512 mul_in_order(__m512 value, __m512 factor) {
    __m512 out;
    asm("vmulps %2, %1, %0" : "=v"(out) : "v"(value), "v"(factor));
    return out;
}

}  // namespace tessaly
