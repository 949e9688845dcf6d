// Adds and multiplies of x86 vector registers (xmm, ymm or zmm) in pinned operand order, for the
// traits types of the x86 levels (traits.h): `struct Avx2 : X86PinnedOrder<Avx2>`. When
// both operands are NaN, x86 returns the first source's NaN, and a compiler may swap the operands
// of a commutative intrinsic; here the running value is always the first source, as in s = s + t
// and s = s * norm, so even NaN payloads match the scalar code. Templates of the level's own
// (internal) type, so each level gets its own private copy.
#pragma once

namespace tessaly {

template <class Level>
struct X86PinnedOrder {
    template <class F>
    static F add_in_order(F sum, F term) {
        F out;
        asm("vaddps %2, %1, %0" : "=v"(out) : "v"(sum), "v"(term));
        return out;
    }

    // The same with the term read from memory (one register's worth of floats).
    template <class F>
    static F add_in_order(F sum, const float* term) {
        F out;
        asm("vaddps %2, %1, %0" : "=v"(out) : "v"(sum), "m"(*reinterpret_cast<const F*>(term)));
        return out;
    }

    template <class F>
    static F mul_in_order(F value, F factor) {
        F out;
        asm("vmulps %2, %1, %0" : "=v"(out) : "v"(value), "v"(factor));
        return out;
    }
};

}  // namespace tessaly
