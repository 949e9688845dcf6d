// AVX-512 VBMI sub-level of the filter phase, for 4-bit codes; the AVX-512 level's scan kernels
// stay in level_avx512.cpp, which needs neither VBMI nor VNNI. Byte b of a code group (slot b / 4)
// holds the cells of coordinates 8g + 2(b % 4) (low nibble) and 8g + 2(b % 4) + 1 (high nibble).
// The integer table keeps the four even coordinates' rows of a group as one 64-byte table and the
// odd ones' as another, so one vpermb per nibble looks up all 64 cells of a group (index: the
// nibble plus 16 (b % 4)), and one vpdpbusd against ones adds each slot's four bytes into its
// 32-bit lane: no lane can overflow for any dim the bound covers.
// GCC 12 reports its own AVX-512 headers (their deliberately undefined registers) as possibly
// uninitialised once inlined; the warning says nothing about this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstdint>

#include "core/kernels/kernel_levels.h"
#include "core/kernels/kernel_table.h"
#include "core/kernels/x86_pinned_order.h"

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

    static constexpr unsigned BOUND_BITS = 1u << 4;
    static constexpr std::size_t BOUND_GROUPS_PER_WIDEN = SIZE_MAX;
    struct BoundCodes {
        __m512i low, high;  // each byte's nibble plus 16 (b % 4): its row of a 64-byte table
    };
    // Separate chains for the two nibbles.
    struct BoundSums {
        __m512i low, high;
    };
    static BoundSums bound_zero() { return {_mm512_setzero_si512(), _mm512_setzero_si512()}; }
    template <int BITS>
    static BoundCodes bound_codes(const std::uint8_t* group) {
        const __m512i nibble = _mm512_set1_epi8(0x0F);
        const __m512i row = _mm512_set1_epi32(0x30201000);  // 16 * (b % 4) in byte b
        const __m512i codes = _mm512_loadu_si512(group);
        // (codes & 0x0F) | row, and the same for the high nibbles.
        return {_mm512_ternarylogic_epi32(codes, nibble, row, 0xEA),
                _mm512_ternarylogic_epi32(_mm512_srli_epi16(codes, 4), nibble, row, 0xEA)};
    }
    template <int BITS>
    static BoundSums bound_add(BoundSums sums, const BoundCodes& codes, const std::uint8_t* table) {
        const __m512i ones = _mm512_set1_epi8(1);
        return {_mm512_dpbusd_epi32(
                    sums.low, _mm512_permutexvar_epi8(codes.low, _mm512_loadu_si512(table)), ones),
                _mm512_dpbusd_epi32(
                    sums.high, _mm512_permutexvar_epi8(codes.high, _mm512_loadu_si512(table + 64)),
                    ones)};
    }
    static BoundSums bound_widen(BoundSums sums) { return sums; }
    static void bound_store(const BoundSums& sums, std::uint32_t* to) {
        _mm512_storeu_si512(to, _mm512_add_epi32(sums.low, sums.high));
    }
    static F load_sums(const std::uint32_t* sums) {
        return _mm512_cvtepi32_ps(_mm512_loadu_si512(sums));
    }
    static unsigned not_below(F value, F bar) {
        return _mm512_cmp_ps_mask(value, bar, _CMP_NLT_UQ);
    }
};

}  // namespace

BoundKernel avx512vbmi_bound_kernel() {
    return bound_kernel_table<Avx512Vbmi>();
}

}  // namespace tessaly
