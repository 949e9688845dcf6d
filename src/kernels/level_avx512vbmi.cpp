// AVX-512 VBMI sub-level of the filter phase; the AVX-512 level's scan kernels stay in
// level_avx512.cpp, which needs neither VBMI nor VNNI. Per group of 8 coordinates, vpermb turns
// 64 code bytes (or cells spread into bytes by vpmultishiftqb) into cell bytes from the 64-byte
// cell table, whose period 2^bits makes every bit above a cell irrelevant, and one vpdpbusd per
// query and half adds each slot's four byte products, against the query's four bytes broadcast,
// into its 32-bit lane. For 4-bit codes byte b of a group (slot b / 4) holds the cells of
// coordinates 8g + 2(b % 4) (low nibble) and 8g + 2(b % 4) + 1 (high nibble).
// GCC 12 reports its own AVX-512 headers (their deliberately undefined registers) as possibly
// uninitialised once inlined; the warning says nothing about this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "kernels/level.h"
#include "kernels/x86_pinned_order.h"

namespace tessaly {

namespace {

struct Avx512Vbmi : X86PinnedOrder<Avx512Vbmi> {
    using F = __m512;

    static constexpr std::size_t LANES = 16;

    static F set1(float value) { return _mm512_set1_ps(value); }
    static F load(const float* from) { return _mm512_loadu_ps(from); }
    static F load_partial(const float* from, std::size_t count) {
        return _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << count) - 1), from);
    }
    static void prefetch(const void* at) {
        _mm_prefetch(static_cast<const char*>(at), _MM_HINT_T0);
    }

    static constexpr unsigned BOUND_BITS = (1u << 2) | (1u << 3) | (1u << 4);
    // One sum per query and the codes of one group fill 18 of the 32 registers.
    static constexpr std::size_t BOUND_QUERIES_PER_PASS = 16;
    static constexpr bool BOUND_ONE_QUERY = true;
    using BoundCells = __m512i;
    // The cell bytes of the low and of the high half of each slot's code word.
    struct BoundCodes {
        __m512i low, high;
    };
    struct BoundSums {
        __m512i slots;
    };
    static BoundCells bound_cells(const std::uint8_t* cells) { return _mm512_loadu_si512(cells); }
    static BoundSums bound_zero() { return {_mm512_setzero_si512()}; }

    // 4 bits: the low nibbles, and the high ones shifted down, index the cell table directly.
    // 2 and 3 bits: each slot's 32-bit word, then vpmultishiftqb puts cells 0-3 of the word in the
    // low bits of the four bytes of its lane (`low`) and cells 4-7 in those of `high`.
    template <int BITS>
    static BoundCodes bound_codes(const std::uint8_t* group, const BoundCells& cells) {
        if constexpr (BITS == 4) {
            const __m512i codes = _mm512_loadu_si512(group);
            return {_mm512_permutexvar_epi8(codes, cells),
                    _mm512_permutexvar_epi8(_mm512_srli_epi16(codes, 4), cells)};
        } else {
            __m512i words =
                _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(group)));
            if constexpr (BITS == 3) {
                words = _mm512_or_si512(
                    words, _mm512_slli_epi32(_mm512_cvtepu8_epi32(_mm_loadu_si128(
                                                 reinterpret_cast<const __m128i*>(group + 32))),
                                             16));
            }
            // Bit offsets of cells 0-3 (4-7) of the two words of each 64-bit lane.
            constexpr auto offsets = [](int first) {
                std::uint64_t control = 0;
                for (int i = 0; i < 8; ++i)
                    control |= std::uint64_t(32 * (i / 4) + BITS * (first + i % 4)) << (8 * i);
                return static_cast<long long>(control);
            };
            const __m512i low = _mm512_multishift_epi64_epi8(_mm512_set1_epi64(offsets(0)), words);
            const __m512i high = _mm512_multishift_epi64_epi8(_mm512_set1_epi64(offsets(4)), words);
            return {_mm512_permutexvar_epi8(low, cells), _mm512_permutexvar_epi8(high, cells)};
        }
    }
    static BoundSums bound_add(BoundSums sums, const BoundCodes& codes,
                               const std::int8_t* entries) {
        std::int32_t low, high;
        std::memcpy(&low, entries, 4);
        std::memcpy(&high, entries + 4, 4);
        return {
            _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(sums.slots, codes.low, _mm512_set1_epi32(low)),
                                codes.high, _mm512_set1_epi32(high))};
    }
    static void bound_store(const BoundSums& sums, std::int32_t* to) {
        _mm512_storeu_si512(to, sums.slots);
    }
    static F load_sums(const std::int32_t* sums) {
        return _mm512_cvtepi32_ps(_mm512_loadu_si512(sums));
    }
    static F by_sign(F norm, F if_negative, F otherwise) {
        return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(norm, _mm512_setzero_ps(), _CMP_LT_OQ),
                                    otherwise, if_negative);
    }
    static unsigned not_below(F value, F bar) {
        return _mm512_cmp_ps_mask(value, bar, _CMP_NLT_UQ);
    }
};

}  // namespace

BoundKernel avx512vbmi_bound_kernel() {
    return level_bound_kernel<Avx512Vbmi>();
}

}  // namespace tessaly
