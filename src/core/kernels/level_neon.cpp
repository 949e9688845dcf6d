// NEON level (AArch64 Advanced SIMD): 4 lanes, so a code block is four units of
// 4 slots. A lookup is one byte shuffle over the 16-entry row (tbl over four
// registers), or over its first half for codes narrower than 4 bits. The block
// encoder transposes 4 x 4 tiles of coordinates.
#include <arm_neon.h>

#include <cstdint>

#include "core/kernels/kernel_levels.h"
#include "core/kernels/kernel_table.h"

namespace tessaly {

namespace {

struct Neon {
    using F = float32x4_t;
    using I = uint32x4_t;
    using M = uint32x4_t;

    static constexpr std::size_t LANES = 4;
    static constexpr int UNITS_IN_FLIGHT[MAX_PASS_QUERIES + 1] = {0, 4, 4, 2, 2};
    static constexpr std::size_t LANE_TABLE_SLICE_BYTES = 32 * 1024;
    static constexpr std::size_t TILE = 4;

    static F zero() { return vdupq_n_f32(0.0f); }
    static F set1(float value) { return vdupq_n_f32(value); }
    static F load(const float* from) { return vld1q_f32(from); }
    static void store(float* to, F value) { vst1q_f32(to, value); }
    static F load_partial(const float* from, std::size_t count) {
        float partial[LANES] = {};
        for (std::size_t i = 0; i < count; ++i) partial[i] = from[i];
        return vld1q_f32(partial);
    }

    // Pinned operand order: with two NaN operands AArch64 returns the first
    // one's, as the scalar reference's s = s + t and s = s * norm do
    // (core/ordered_float.h), and a compiler may swap the operands of a
    // commutative intrinsic.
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

    static F mul(F a, F b) { return vmulq_f32(a, b); }
    static F sub(F a, F b) { return vsubq_f32(a, b); }
    static F div(F a, F b) { return vdivq_f32(a, b); }
    static F sqrt(F a) { return vsqrtq_f32(a); }
    static M greater(F a, F b) { return vcgtq_f32(a, b); }
    static F select(M m, F if_true, F if_false) { return vbslq_f32(m, if_true, if_false); }
    static I select(M m, I if_true, I if_false) { return vbslq_u32(m, if_true, if_false); }

    static I ints(int value) { return vdupq_n_u32(static_cast<std::uint32_t>(value)); }
    static I add_ints(I a, I b) { return vaddq_u32(a, b); }
    static I or_ints(I a, I b) { return vorrq_u32(a, b); }
    static I shift_left(I words, int count) { return vshlq_u32(words, vdupq_n_s32(count)); }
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

    template <int BITS>
    static void store_words(I words, std::uint8_t* group, std::size_t slot) {
        if constexpr (BITS == 4) {
            vst1q_u8(group + 4 * slot, vreinterpretq_u8_u32(words));
        } else {
            // The low 16 bits of each word, in order, then for 3-bit codes their
            // bits 16..23.
            vst1_u8(group + 2 * slot, vreinterpret_u8_u16(vmovn_u32(words)));
            if constexpr (BITS == 3) {
                const uint16x4_t high = vmovn_u32(vshrq_n_u32(words, 16));
                const uint8x8_t bytes = vmovn_u16(vcombine_u16(high, high));
                const std::uint32_t four = vget_lane_u32(vreinterpret_u32_u8(bytes), 0);
                __builtin_memcpy(group + 2 * CODE_BLOCK + slot, &four, sizeof four);
            }
        }
    }

    // row[index mod 16] per lane: the lane's four byte offsets into the row, then
    // one tbl.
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
        // vcleq is false for NaN, so its complement holds every score that is not
        // at most bar.
        const uint32x4_t above = vmvnq_u32(vcleq_f32(scores, bar));
        const uint32x4_t bit = {1, 2, 4, 8};
        return vaddvq_u32(vandq_u32(above, bit));
    }

    static void prefetch(const void* at) { __builtin_prefetch(at); }

    // A 4 x 4 transpose: cols[j * 4 + v] = values[v * dim + j] for the 4
    // coordinates from j0 (a plain copy for a narrower last tile).
    static void load_tile(const float* values, std::size_t dim, std::size_t j0, std::size_t width,
                          float* cols) {
        if (width < TILE) {
            for (std::size_t j = j0; j < j0 + width; ++j) {
                for (std::size_t v = 0; v < LANES; ++v) cols[j * LANES + v] = values[v * dim + j];
            }
            return;
        }
        const F r0 = vld1q_f32(values + j0);
        const F r1 = vld1q_f32(values + dim + j0);
        const F r2 = vld1q_f32(values + 2 * dim + j0);
        const F r3 = vld1q_f32(values + 3 * dim + j0);
        // Even and odd coordinates of vectors 0, 1 and of vectors 2, 3, then their
        // 64-bit halves.
        const float64x2_t even01 = vreinterpretq_f64_f32(vtrn1q_f32(r0, r1));
        const float64x2_t odd01 = vreinterpretq_f64_f32(vtrn2q_f32(r0, r1));
        const float64x2_t even23 = vreinterpretq_f64_f32(vtrn1q_f32(r2, r3));
        const float64x2_t odd23 = vreinterpretq_f64_f32(vtrn2q_f32(r2, r3));
        vst1q_f32(cols + j0 * LANES, vreinterpretq_f32_f64(vtrn1q_f64(even01, even23)));
        vst1q_f32(cols + (j0 + 1) * LANES, vreinterpretq_f32_f64(vtrn1q_f64(odd01, odd23)));
        vst1q_f32(cols + (j0 + 2) * LANES, vreinterpretq_f32_f64(vtrn2q_f64(even01, even23)));
        vst1q_f32(cols + (j0 + 3) * LANES, vreinterpretq_f32_f64(vtrn2q_f64(odd01, odd23)));
    }
};

}  // namespace

ScanKernels neon_scan_kernels() {
    // Queries across the lanes for every code width: a lookup here costs an
    // offset computation and a tbl per 4 vectors, against one add of a table row
    // per 4 queries across the lanes. Chosen by that count of instructions; no
    // measurement on real hardware has confirmed it.
    return kernel_table<Neon, true, true>(KernelLevel::Neon, (1u << 2) | (1u << 3) | (1u << 4));
}

}  // namespace tessaly
