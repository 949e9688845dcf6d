// AVX-512 level: 16 lanes, so one register holds the group words of the 16 slots of a code block,
// and vpermps looks up 16 table entries at once (it reads only the low 4 bits of each index, which
// the table's layout makes sufficient).
// GCC 12 reports its own AVX-512 headers (their deliberately undefined registers) as possibly
// uninitialised once inlined; the warning says nothing about this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <cstdint>

#include "kernels/level.h"
#include "kernels/x86_pinned_order.h"

namespace tessaly {

namespace {

struct Avx512 : X86PinnedOrder<Avx512> {
    using F = __m512;
    using I = __m512i;
    using M = __mmask16;

    static constexpr std::size_t LANES = 16;
    // Several blocks in flight hide the latency of each lane's chain of dependent adds.
    static constexpr int UNITS_IN_FLIGHT[MAX_PASS_QUERIES + 1] = {0, 4, 2, 1, 1};
    static constexpr std::size_t LANE_TABLE_SLICE_BYTES = 64 * 1024;
    static constexpr std::size_t TILE = 16;
    // The whole block of 64 centroids in one pass: 16 sums, 4 columns and a point of the 32
    // registers.
    static constexpr std::size_t CENTROID_REGS = 4;

    static F zero() { return _mm512_setzero_ps(); }
    static F set1(float value) { return _mm512_set1_ps(value); }
    static F load(const float* from) { return _mm512_loadu_ps(from); }
    static void store(float* to, F value) { _mm512_storeu_ps(to, value); }
    // Lanes from count up are zero and their memory is not touched, so from may end right after
    // count floats. count 3 gives mask 0b111; count 16 gives 0xFFFF, because the shift is done in
    // 32 bits before the cast.
    static F load_partial(const float* from, std::size_t count) {
        return _mm512_maskz_loadu_ps(static_cast<M>((1u << count) - 1), from);
    }

    static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
    static F sub(F a, F b) { return _mm512_sub_ps(a, b); }
    // vminps returns its second operand when either is NaN.
    static F least(F value, F low) { return _mm512_min_ps(value, low); }
    static F div(F a, F b) { return _mm512_div_ps(a, b); }
    static F sqrt(F a) { return _mm512_sqrt_ps(a); }
    static M greater(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
    static F select(M m, F if_true, F if_false) { return _mm512_mask_mov_ps(if_false, m, if_true); }
    static I select(M m, I if_true, I if_false) {
        return _mm512_mask_mov_epi32(if_false, m, if_true);
    }

    static I ints(int value) { return _mm512_set1_epi32(value); }
    static I add_ints(I a, I b) { return _mm512_add_epi32(a, b); }
    static I or_ints(I a, I b) { return _mm512_or_si512(a, b); }
    static I shift_left(I words, int count) { return _mm512_slli_epi32(words, count); }
    static I shift_right(I words, int count) { return _mm512_srli_epi32(words, count); }

    // Each slot's word is zero-extended to 32 bits. 3-bit codes are split: 16 two-byte low parts,
    // then 16 third bytes, so slot 5 is read from bytes 10, 11 and 37 of the group.
    template <int BITS>
    static I load_words(const std::uint8_t* group, std::size_t) {
        if constexpr (BITS == 2) {
            return _mm512_cvtepu16_epi32(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group)));
        } else if constexpr (BITS == 3) {
            const I low =
                _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(group)));
            const I high = _mm512_cvtepu8_epi32(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + 2 * CODE_BLOCK)));
            return _mm512_or_si512(low, _mm512_slli_epi32(high, 16));
        } else {
            return _mm512_loadu_si512(group);
        }
    }

    // The inverse of load_words, with the same layout. The narrowing conversions truncate rather
    // than saturate, so the upper bits need no masking first: a 3-bit slot word 0xABCDEF stores
    // 0xCDEF in the low part and 0xAB as its third byte.
    template <int BITS>
    static void store_words(I words, std::uint8_t* group, std::size_t) {
        if constexpr (BITS == 4) {
            _mm512_storeu_si512(group, words);
        } else {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(group), _mm512_cvtepi32_epi16(words));
            if constexpr (BITS == 3) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(group + 2 * CODE_BLOCK),
                                 _mm512_cvtepi32_epi8(_mm512_srli_epi32(words, 16)));
            }
        }
    }

    // Reads 16 floats whatever BITS is, so a row for narrower codes must still be 16 entries long
    // and repeat every 2^BITS: with 2-bit codes, index bits 1101 fetch entry 13, which has to
    // equal entry 1.
    template <int BITS>
    static F look_up(I index, const float* row) {
        return _mm512_permutexvar_ps(index, _mm512_loadu_ps(row));
    }

    // The unordered predicate also sets the bit for NaN, so a NaN score is reported, not dropped:
    // scores 1, 3, NaN against bar 2 give 0b110 in the low three lanes.
    static unsigned not_at_most(F scores, F bar) {
        return _mm512_cmp_ps_mask(scores, bar, _CMP_NLE_UQ);
    }

    static void prefetch(const void* at) {
        _mm_prefetch(static_cast<const char*>(at), _MM_HINT_T0);
    }

    // columns[c] lane r = rows[r] lane c.
    static void transpose(const F (&rows)[16], F (&columns)[16]) {
        F t[16];
        // Interleaves neighbouring rows within each 128-bit lane: lane 0 of t[0] is r0c0 r1c0 r0c1
        // r1c1, and t[1] has columns 2 and 3 likewise.
        for (int i = 0; i < 8; ++i) {
            t[2 * i] = _mm512_unpacklo_ps(rows[2 * i], rows[2 * i + 1]);
            t[2 * i + 1] = _mm512_unpackhi_ps(rows[2 * i], rows[2 * i + 1]);
        }
        // u[4 * g + m], 128-bit lane L: column 4L + m of rows 4g .. 4g + 3.
        F u[16];
        for (int g = 0; g < 4; ++g) {
            u[4 * g + 0] = _mm512_shuffle_ps(t[4 * g], t[4 * g + 2], _MM_SHUFFLE(1, 0, 1, 0));
            u[4 * g + 1] = _mm512_shuffle_ps(t[4 * g], t[4 * g + 2], _MM_SHUFFLE(3, 2, 3, 2));
            u[4 * g + 2] = _mm512_shuffle_ps(t[4 * g + 1], t[4 * g + 3], _MM_SHUFFLE(1, 0, 1, 0));
            u[4 * g + 3] = _mm512_shuffle_ps(t[4 * g + 1], t[4 * g + 3], _MM_SHUFFLE(3, 2, 3, 2));
        }
        // Gathers four-row pieces into full columns. p01 holds columns m and 4 + m of rows 0-3,
        // then of rows 4-7; q01 holds the same for rows 8-15. Picking lanes 0 and 2 of both gives
        // column m, lanes 1 and 3 column 4 + m. p23 and q23 do this for columns 8 + m and 12 + m.
        for (int m = 0; m < 4; ++m) {
            const F p01 = _mm512_shuffle_f32x4(u[m], u[4 + m], _MM_SHUFFLE(1, 0, 1, 0));
            const F q01 = _mm512_shuffle_f32x4(u[8 + m], u[12 + m], _MM_SHUFFLE(1, 0, 1, 0));
            const F p23 = _mm512_shuffle_f32x4(u[m], u[4 + m], _MM_SHUFFLE(3, 2, 3, 2));
            const F q23 = _mm512_shuffle_f32x4(u[8 + m], u[12 + m], _MM_SHUFFLE(3, 2, 3, 2));
            columns[m] = _mm512_shuffle_f32x4(p01, q01, _MM_SHUFFLE(2, 0, 2, 0));
            columns[4 + m] = _mm512_shuffle_f32x4(p01, q01, _MM_SHUFFLE(3, 1, 3, 1));
            columns[8 + m] = _mm512_shuffle_f32x4(p23, q23, _MM_SHUFFLE(2, 0, 2, 0));
            columns[12 + m] = _mm512_shuffle_f32x4(p23, q23, _MM_SHUFFLE(3, 1, 3, 1));
        }
    }

    // Coordinates j0 .. j0 + width - 1 (width 8 or 16) of the 16 vectors; rows are read in order,
    // which the prefetchers follow.
    static void load_tile(const float* values, std::size_t dim, std::size_t j0, std::size_t width,
                          float* cols) {
        // A width of 8 must not read 16 floats: with dim 24 and j0 16, the last vector's load
        // would run 8 floats past the end of values.
        const M mask = width == 16 ? M(0xFFFF) : M(0x00FF);
        F rows[16];
        for (std::size_t v = 0; v < 16; ++v) {
            rows[v] = _mm512_maskz_loadu_ps(mask, values + v * dim + j0);
        }
        F columns[16];
        transpose(rows, columns);
        // Stops at width, since for a half tile columns 8-15 are only the zeros of the masked
        // lanes.
        for (std::size_t j = 0; j < width; ++j)
            _mm512_storeu_ps(cols + (j0 + j) * LANES, columns[j]);
    }

    // Row v of products holds vector v's values for up to 16 queries; the transpose gives each
    // query its 16 consecutive scores from start. All 256 floats of products are read even for
    // fewer queries, but only the first query_count score arrays are written. query_count must not
    // exceed 16.
    static void store_transposed(const float* products, std::size_t query_count,
                                 float* const* scores, std::size_t start) {
        F by_vector[16];
        for (std::size_t v = 0; v < 16; ++v) by_vector[v] = _mm512_loadu_ps(products + v * 16);
        F by_query[16];
        transpose(by_vector, by_query);
        for (std::size_t q = 0; q < query_count; ++q)
            _mm512_storeu_ps(scores[q] + start, by_query[q]);
    }
};

}  // namespace

Kernels avx512_kernels() {
    // All three code widths are set in lane_bits, unlike AVX2, which sets only 4-bit codes.
    return level_kernels<Avx512, LevelParts{.block_encoder = true}>(
        KernelLevel::Avx512, (1u << 2) | (1u << 3) | (1u << 4));
}

}  // namespace tessaly
