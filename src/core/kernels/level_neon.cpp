// NEON level (AArch64 Advanced SIMD): 4 lanes, so a code block is four units of 4 slots. A lookup
// is one byte shuffle over the 16-entry row (tbl over four registers), or over its first half for
// codes narrower than 4 bits.
#include <arm_neon.h>

#include <cstdint>

#include "core/kernels/kernel_levels.h"
#include "core/kernels/kernel_table.h"

namespace tessaly {

namespace {

struct Neon {
    using F = float32x4_t;
    using I = uint32x4_t;

    static constexpr std::size_t LANES = 4;
    static constexpr int UNITS_IN_FLIGHT[MAX_PASS_QUERIES + 1] = {0, 4, 4, 2, 2};
    static constexpr std::size_t LANE_TABLE_SLICE_BYTES = 32 * 1024;

    static F zero() { return vdupq_n_f32(0.0f); }
    static F set1(float value) { return vdupq_n_f32(value); }
    static F load(const float* from) { return vld1q_f32(from); }
    static void store(float* to, F value) { vst1q_f32(to, value); }
    static F load_partial(const float* from, std::size_t count) {
        float partial[LANES] = {};
        for (std::size_t i = 0; i < count; ++i) partial[i] = from[i];
        return vld1q_f32(partial);
    }

    // Pinned operand order: with two NaN operands AArch64 returns the first one's, as the scalar
    // reference's s = s + t and s = s * norm do (core/ordered_float.h), and a compiler may swap
    // the operands of a commutative intrinsic.
    static F add_in_order(F sum, F term) {
        F out;
        asm("fadd %0.4s, %1.4s, %2.4s" : "=w"(out) : "w"(sum), "w"(term));
        return out;
    }
    static F add_in_order(F sum, const float* term) { return add_in_order(sum, vld1q_f32(term)); }
    static F mul_in_order(F value, F factor) {
        F out;
        asm("fmul %0.4s, %1.4s, %2.4s" : "=w"(out) : "w"(value), "w"(factor));
        return out;
    }

    static I shift_right(I words, int count) { return vshlq_u32(words, vdupq_n_s32(-count)); }

    template <int BITS>
    static I load_words(const std::uint8_t* group, std::size_t slot) {
        if constexpr (BITS == 2) {
            return vmovl_u16(vreinterpret_u16_u8(vld1_u8(group + 2 * slot)));
        } else if constexpr (BITS == 3) {
            const I low = vmovl_u16(vreinterpret_u16_u8(vld1_u8(group + 2 * slot)));
            std::uint32_t bytes;
            __builtin_memcpy(&bytes, group + 2 * CODE_BLOCK + slot, sizeof bytes);
            const I high = vmovl_u16(vget_low_u16(vmovl_u8(vcreate_u8(bytes))));
            return vorrq_u32(low, vshlq_n_u32(high, 16));
        } else {
            return vreinterpretq_u32_u8(vld1q_u8(group + 4 * slot));
        }
    }

    // row[index mod 16] per lane: the lane's four byte offsets into the row, then one tbl.
    template <int BITS>
    static F look_up(I index, const float* row) {
        const I entry = vandq_u32(index, vdupq_n_u32(BITS < 4 ? 7 : 15));
        const uint8x16_t offsets = vreinterpretq_u8_u32(
            vmlaq_n_u32(vdupq_n_u32(0x03020100), vshlq_n_u32(entry, 2), 0x01010101));
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(row);
        if constexpr (BITS < 4) {
            const uint8x16x2_t half = {{vld1q_u8(bytes), vld1q_u8(bytes + 16)}};
            return vreinterpretq_f32_u8(vqtbl2q_u8(half, offsets));
        } else {
            const uint8x16x4_t whole = {{vld1q_u8(bytes), vld1q_u8(bytes + 16),
                                         vld1q_u8(bytes + 32), vld1q_u8(bytes + 48)}};
            return vreinterpretq_f32_u8(vqtbl4q_u8(whole, offsets));
        }
    }

    static unsigned not_at_most(F scores, F bar) {
        // vcleq is false for NaN, so its complement holds every score that is not at most bar.
        const uint32x4_t above = vmvnq_u32(vcleq_f32(scores, bar));
        const uint32x4_t bit = {1, 2, 4, 8};
        return vaddvq_u32(vandq_u32(above, bit));
    }

    static void prefetch(const void* at) { __builtin_prefetch(at); }
};

}  // namespace

ScanKernels neon_scan_kernels() {
    // No block encoder (the reference path encodes), and queries across the lanes are tested but
    // never chosen: no measurement on real hardware has chosen them.
    return kernel_table<Neon, true, false>(KernelLevel::Neon, 0);
}

}  // namespace tessaly
