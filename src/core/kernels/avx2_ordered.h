// For files compiled for AVX2 only. When both operands are NaN, x86 returns the first source's NaN;
// the operand order is pinned so that the running value is the first source, as in s = s + t and
// s = s * norm, and even NaN payloads match the scalar code.
#pragma once

#include <immintrin.h>

namespace tessaly {

inline __m256 add_in_order(__m256 sum, __m256 term) {
    __m256 out;
    asm("vaddps %2, %1, %0" : "=x"(out) : "x"(sum), "x"(term));
    return out;
}

// The same with the term read from memory (8 floats).
inline __m256 add_in_order(__m256 sum, const float* term) {
    __m256 out;
    asm("vaddps %2, %1, %0" : "=x"(out) : "x"(sum), "m"(*reinterpret_cast<const __m256*>(term)));
    return out;
}

inline __m256 mul_in_order(__m256 value, __m256 factor) {
    __m256 out;
    asm("vmulps %2, %1, %0" : "=x"(out) : "x"(value), "x"(factor));
    return out;
}

}  // namespace tessaly
