// NEON level (AArch64 Advanced SIMD): 4 lanes, so a code block is four units of
// 4 slots. A lookup is one byte shuffle over the 16-entry row (tbl over four
// registers), or over its first half for codes narrower than 4 bits. The block
// encoder transposes 4 x 4 tiles of coordinates. The filter phase multiplies
// cell bytes with query bytes (vmull_s8), with no need of the dot-product
// extension.
#include <arm_neon.h>

#include <cstdint>

#include "kernels/level.h"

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
    // A quarter of a block of centroids per pass: 16 sums, 4 columns and a point of the 32
    // registers.
    static constexpr std::size_t CENTROID_REGS = 4;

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
    // (index/ordered_float.h), and a compiler may swap the operands of a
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
    // fminnm returns the number when one operand is NaN; low only ever holds numbers (it starts
    // at +inf).
    static F least(F value, F low) { return vminnmq_f32(value, low); }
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

    // The filter phase. bound_codes turns a group's codes into cell bytes, one register per pair
    // of the query's bytes (bound_entry_index) and half of the slots: slot v's two cell bytes at
    // bytes 2v and 2v + 1. bound_add multiplies them with the pair (vmull_s8, vmlal_s8 for a second
    // pair: cell bytes <= 127 are valid signed bytes, and two products of at most 127 * 127 fit a
    // 16-bit lane) and vpadalq_s16 adds each slot's two 16-bit lanes into its 32-bit lane.
    static constexpr unsigned BOUND_BITS = (1u << 2) | (1u << 3) | (1u << 4);
    // Sixteen sums and eight registers of cell bytes fill 24 of the 32 registers.
    static constexpr std::size_t BOUND_QUERIES_PER_PASS = 4;
    // Not measured on hardware; like AVX2, one query shared by the threads is scored exactly.
    static constexpr bool BOUND_ONE_QUERY = false;
    using BoundCells = uint8x16_t;  // the first 16 cell bytes: a cell index mod 16 reads its byte
    struct BoundCodes {
        uint8x16_t pairs[4][2];  // [pair of query bytes][slots 0-7, slots 8-15]
    };
    struct BoundSums {
        int32x4_t slots[4];  // slots 0-3, 4-7, 8-11, 12-15
    };
    static BoundCells bound_cells(const std::uint8_t* cells) { return vld1q_u8(cells); }
    static BoundSums bound_zero() {
        return {{vdupq_n_s32(0), vdupq_n_s32(0), vdupq_n_s32(0), vdupq_n_s32(0)}};
    }

    // 2- and 3-bit codes: a cell at bit o of a slot's word lies in the 16-bit window of word bytes
    // o / 8 and o / 8 + 1, at bit o % 8. A tbl over the half's 16 bytes of low word bytes and the
    // group's 16 bytes of third word bytes gathers, per 16-bit lane, the window of one slot's cell
    // (an index out of range reads zero: word byte 3, and word byte 2 of 2-bit codes), a shift
    // per lane brings each cell to bit 0, and the lanes' low bytes are the slot's pair.
    struct Control {
        std::uint8_t bytes[16];
    };
    struct Shifts {
        std::int16_t lanes[8];
    };
    template <int BITS>
    struct CellWindows {
        // Table index of word byte `byte` of slot `slot` (0-15) in half `half`'s table.
        static constexpr std::uint8_t table_index(int byte, int slot, int half) {
            if (byte == 0 || byte == 1)
                return static_cast<std::uint8_t>(2 * (slot - 8 * half) + byte);
            if (byte == 2 && BITS == 3) return static_cast<std::uint8_t>(16 + slot);
            return 0xFF;
        }
        // The windows of cells 2 * pair and 2 * pair + 1 of slots 8 * half + 4 * quad .. + 3.
        static constexpr Control windows(int pair, int half, int quad) {
            Control control{};
            for (int v = 0; v < 4; ++v) {
                for (int odd = 0; odd < 2; ++odd) {
                    const int first = BITS * (2 * pair + odd) / 8;
                    const int slot = 8 * half + 4 * quad + v;
                    for (int b = 0; b < 2; ++b)
                        control.bytes[4 * v + 2 * odd + b] = table_index(first + b, slot, half);
                }
            }
            return control;
        }
        static constexpr Shifts shifts(int pair) {
            Shifts shifts{};
            for (int lane = 0; lane < 8; ++lane)
                shifts.lanes[lane] = static_cast<std::int16_t>(-(BITS * (2 * pair + lane % 2) % 8));
            return shifts;
        }
        struct All {
            Control windows[4][2][2];
            Shifts shifts[4];
        };
        static constexpr All all() {
            All table{};
            for (int pair = 0; pair < 4; ++pair) {
                table.shifts[pair] = shifts(pair);
                for (int half = 0; half < 2; ++half) {
                    for (int quad = 0; quad < 2; ++quad)
                        table.windows[pair][half][quad] = windows(pair, half, quad);
                }
            }
            return table;
        }
        static constexpr All TABLE = all();
    };

    template <int BITS>
    static BoundCodes bound_codes(const std::uint8_t* group, const BoundCells& cells) {
        const uint8x16_t nibble = vdupq_n_u8(0x0F);
        BoundCodes codes;
        if constexpr (BITS == 4) {
            // Byte b of a slot's word holds the cells of coordinates 2b (low nibble) and 2b + 1:
            // its 16-bit halves hold pairs 0 and 1 in their low nibbles, 2 and 3 in their high
            // ones.
            for (int half = 0; half < 2; ++half) {
                const uint16x8x2_t words =
                    vld2q_u16(reinterpret_cast<const std::uint16_t*>(group + 32 * half));
                for (int part = 0; part < 2; ++part) {
                    const uint8x16_t bytes = vreinterpretq_u8_u16(words.val[part]);
                    codes.pairs[part][half] = vqtbl1q_u8(cells, vandq_u8(bytes, nibble));
                    codes.pairs[2 + part][half] = vqtbl1q_u8(cells, vshrq_n_u8(bytes, 4));
                }
            }
        } else {
            constexpr auto& table = CellWindows<BITS>::TABLE;
            // Third word bytes: 3-bit codes only (2-bit groups end before them).
            const uint8x16_t third = BITS == 3 ? vld1q_u8(group + 2 * CODE_BLOCK) : vdupq_n_u8(0);
            for (int half = 0; half < 2; ++half) {
                const uint8x16x2_t bytes = {{vld1q_u8(group + 16 * half), third}};
                for (int pair = 0; pair < 4; ++pair) {
                    const int16x8_t shifts = vld1q_s16(table.shifts[pair].lanes);
                    uint16x8_t spread[2];
                    for (int quad = 0; quad < 2; ++quad) {
                        const uint8x16_t windows =
                            vqtbl2q_u8(bytes, vld1q_u8(table.windows[pair][half][quad].bytes));
                        spread[quad] = vshlq_u16(vreinterpretq_u16_u8(windows), shifts);
                    }
                    const uint8x16_t index =
                        vuzp1q_u8(vreinterpretq_u8_u16(spread[0]), vreinterpretq_u8_u16(spread[1]));
                    codes.pairs[pair][half] = vqtbl1q_u8(cells, vandq_u8(index, nibble));
                }
            }
        }
        return codes;
    }
    static BoundSums bound_add(BoundSums sums, const BoundCodes& codes,
                               const std::int8_t* entries) {
        int8x8_t query[4];
        for (int pair = 0; pair < 4; ++pair) {
            std::int16_t two;
            __builtin_memcpy(&two, entries + 2 * pair, sizeof two);
            query[pair] = vreinterpret_s8_s16(vdup_n_s16(two));
        }
        for (int half = 0; half < 2; ++half) {
            for (int pairs = 0; pairs < 4; pairs += 2) {
                const int8x16_t first = vreinterpretq_s8_u8(codes.pairs[pairs][half]);
                const int8x16_t second = vreinterpretq_s8_u8(codes.pairs[pairs + 1][half]);
                const int16x8_t low = vmlal_s8(vmull_s8(vget_low_s8(first), query[pairs]),
                                               vget_low_s8(second), query[pairs + 1]);
                const int16x8_t high =
                    vmlal_high_s8(vmull_high_s8(first, vcombine_s8(query[pairs], query[pairs])),
                                  second, vcombine_s8(query[pairs + 1], query[pairs + 1]));
                sums.slots[2 * half] = vpadalq_s16(sums.slots[2 * half], low);
                sums.slots[2 * half + 1] = vpadalq_s16(sums.slots[2 * half + 1], high);
            }
        }
        return sums;
    }
    static void bound_store(const BoundSums& sums, std::int32_t* to) {
        for (int quad = 0; quad < 4; ++quad) vst1q_s32(to + 4 * quad, sums.slots[quad]);
    }
    static F load_sums(const std::int32_t* sums) { return vcvtq_f32_s32(vld1q_s32(sums)); }
    static F by_sign(F norm, F if_negative, F otherwise) {
        return vbslq_f32(vcltq_f32(norm, vdupq_n_f32(0.0f)), if_negative, otherwise);
    }
    static unsigned not_below(F value, F bar) {
        // vcltq is false for NaN, so its complement holds every value that is not below bar.
        const uint32x4_t above = vmvnq_u32(vcltq_f32(value, bar));
        const uint32x4_t bit = {1, 2, 4, 8};
        return vaddvq_u32(vandq_u32(above, bit));
    }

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

Kernels neon_kernels() {
    // Queries across the lanes for every code width: a lookup here costs an
    // offset computation and a tbl per 4 vectors, against one add of a table row
    // per 4 queries across the lanes. Chosen by that count of instructions; no
    // measurement on real hardware has confirmed it.
    return level_kernels<Neon, LevelParts{.block_encoder = true, .bound = true}>(
        KernelLevel::Neon, (1u << 2) | (1u << 3) | (1u << 4));
}

}  // namespace tessaly
