// AVX-512 VBMI sub-level of the filter phase; the AVX-512 level's scan kernels stay in
// level_avx512.cpp, which needs neither VBMI nor VNNI. The integer table keeps the four even
// coordinates' rows of a group as one 64-byte table and the odd ones' as another, so one vpermb
// looks up 64 cells of a group at once, and one vpdpbusd against ones adds each slot's four bytes
// in a register into its 32-bit lane: no lane can overflow for any dim the bound covers. For 4-bit
// codes, byte b of a group (slot b / 4) holds the cells of coordinates 8g + 2(b % 4) (low nibble)
// and 8g + 2(b % 4) + 1 (high nibble), so the nibbles index the tables directly.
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

    static constexpr unsigned BOUND_BITS = (1u << 2) | (1u << 3) | (1u << 4);
    static constexpr std::size_t BOUND_GROUPS_PER_WIDEN = SIZE_MAX;
    // Indexes into the group's even-coordinate table (bytes 0-63) or odd one (64-127).
    struct BoundCodes {
        __m512i low, high;
    };
    // Separate chains for the two index registers.
    struct BoundSums {
        __m512i low, high;
    };
    static BoundSums bound_zero() { return {_mm512_setzero_si512(), _mm512_setzero_si512()}; }

    // 4 bits: byte b's low nibble (an even coordinate) and high nibble (an odd one), each plus
    // 16 (b % 4), its row in a 64-byte table.
    // 2 and 3 bits: each slot's 32-bit word, then vpmultishiftqb puts cells 0-3 of the word in the
    // four bytes of its lane (`low`) and cells 4-7 in those of `high`. Byte i of a lane holds an
    // even coordinate when i is even, so even bytes look up the even table and odd bytes the odd
    // one; the row offsets are 0, 0, 16, 16 for cells 0-3 and 32, 32, 48, 48 for cells 4-7.
    template <int BITS>
    static BoundCodes bound_codes(const std::uint8_t* group) {
        const __m512i cell = _mm512_set1_epi8((1 << BITS) - 1);
        if constexpr (BITS == 4) {
            const __m512i row = _mm512_set1_epi32(0x30201000);
            const __m512i codes = _mm512_loadu_si512(group);
            // (codes & 0x0F) | row, and the same for the high nibbles.
            return {_mm512_ternarylogic_epi32(codes, cell, row, 0xEA),
                    _mm512_ternarylogic_epi32(_mm512_srli_epi16(codes, 4), cell, row, 0xEA)};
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
            return {_mm512_ternarylogic_epi32(low, cell, _mm512_set1_epi32(0x10100000), 0xEA),
                    _mm512_ternarylogic_epi32(high, cell, _mm512_set1_epi32(0x30302020), 0xEA)};
        }
    }
    template <int BITS>
    static BoundSums bound_add(BoundSums sums, const BoundCodes& codes, const std::uint8_t* table) {
        const __m512i ones = _mm512_set1_epi8(1);
        const __m512i even = _mm512_loadu_si512(table);
        const __m512i odd = _mm512_loadu_si512(table + 64);
        if constexpr (BITS == 4) {
            return {_mm512_dpbusd_epi32(sums.low, _mm512_permutexvar_epi8(codes.low, even), ones),
                    _mm512_dpbusd_epi32(sums.high, _mm512_permutexvar_epi8(codes.high, odd), ones)};
        } else {
            constexpr __mmask64 ODD_BYTES = 0xAAAAAAAAAAAAAAAAull;
            const auto look_up = [&](__m512i index) {
                return _mm512_mask_permutexvar_epi8(_mm512_permutexvar_epi8(index, even), ODD_BYTES,
                                                    index, odd);
            };
            return {_mm512_dpbusd_epi32(sums.low, look_up(codes.low), ones),
                    _mm512_dpbusd_epi32(sums.high, look_up(codes.high), ones)};
        }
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
