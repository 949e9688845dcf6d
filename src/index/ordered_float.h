// Scalar float add and multiply whose operand order is pinned on x86-64 and AArch64. When both
// operands are NaN, the hardware of either returns the first operand's NaN, and a compiler may swap
// the operands of a commutative operation; pinning the running value as the first operand
// (s = s + t, s = s * norm) makes NaN payloads the same for every compiler and every kernel level.
// Internal linkage: the scalar kernel level uses these too, and no object may share a definition
// with a kernel level's object (kernels/traits.h).
#pragma once

namespace tessaly {

static inline float add_in_order(float sum, float term) {
#if defined(__x86_64__)
    asm("addss %1, %0" : "+x"(sum) : "x"(term));
    return sum;
#elif defined(__aarch64__)
    asm("fadd %s0, %s0, %s1" : "+w"(sum) : "w"(term));
    return sum;
#else
    return sum + term;
#endif
}

static inline float mul_in_order(float value, float factor) {
#if defined(__x86_64__)
    asm("mulss %1, %0" : "+x"(value) : "x"(factor));
    return value;
#elif defined(__aarch64__)
    asm("fmul %s0, %s0, %s1" : "+w"(value) : "w"(factor));
    return value;
#else
    return value * factor;
#endif
}

}  // namespace tessaly
