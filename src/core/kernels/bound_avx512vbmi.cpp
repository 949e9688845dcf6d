// AVX-512 VBMI level of the filter phase, for 4-bit codes. Byte b of a code group (slot b / 4)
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

#include "core/kernels/bound_kernels.h"
#include "core/kernels/kernel_levels.h"

namespace tessaly {

namespace {

constexpr std::size_t PREFETCH_BYTES = 4096;
// The 4-bit block layout (core/code_blocks.h), spelled out here: this file calls no inline code
// that baseline files may also emit.
constexpr std::size_t SLOTS = 16;
constexpr std::size_t GROUP_BYTES = 64;

// Sums of NQ queries over one block, with separate chains for the two nibbles.
template <int NQ>
inline void sum_block(const std::uint8_t* block, std::size_t groups, const BoundQuery* queries,
                      __m512i (&sums)[NQ]) {
    const __m512i nibble = _mm512_set1_epi8(0x0F);
    const __m512i row = _mm512_set1_epi32(0x30201000);  // 16 * (b % 4) in byte b
    const __m512i ones = _mm512_set1_epi8(1);
    __m512i low_sums[NQ];
    __m512i high_sums[NQ];
    for (int q = 0; q < NQ; ++q) low_sums[q] = high_sums[q] = _mm512_setzero_si512();
    for (std::size_t g = 0; g < groups; ++g) {
        const std::uint8_t* group = block + g * GROUP_BYTES;
        _mm_prefetch(reinterpret_cast<const char*>(group) + PREFETCH_BYTES, _MM_HINT_T0);
        const __m512i codes = _mm512_loadu_si512(group);
        // (codes & 0x0F) | row, and the same for the high nibbles.
        const __m512i low = _mm512_ternarylogic_epi32(codes, nibble, row, 0xEA);
        const __m512i high =
            _mm512_ternarylogic_epi32(_mm512_srli_epi16(codes, 4), nibble, row, 0xEA);
        for (int q = 0; q < NQ; ++q) {
            const std::uint8_t* table = queries[q].entries + g * 2 * 64;
            low_sums[q] = _mm512_dpbusd_epi32(
                low_sums[q], _mm512_permutexvar_epi8(low, _mm512_loadu_si512(table)), ones);
            high_sums[q] = _mm512_dpbusd_epi32(
                high_sums[q], _mm512_permutexvar_epi8(high, _mm512_loadu_si512(table + 64)), ones);
        }
    }
    for (int q = 0; q < NQ; ++q) sums[q] = _mm512_add_epi32(low_sums[q], high_sums[q]);
}

// The slots whose bound does not fall below the threshold: the same float operations, in the same
// order, as slot_bound, so every level sets the same bits.
inline std::uint16_t passing_slots(__m512i sums, __m512 norms, __mmask16 present,
                                   const BoundQuery& query) {
    const __m512 scaled =
        _mm512_mul_ps(_mm512_cvtepi32_ps(sums), _mm512_set1_ps(query.constants.step));
    const __m512 high =
        _mm512_mul_ps(_mm512_add_ps(scaled, _mm512_set1_ps(query.constants.high)), norms);
    const __m512 low =
        _mm512_mul_ps(_mm512_add_ps(scaled, _mm512_set1_ps(query.constants.low)), norms);
    const __m512 threshold = _mm512_set1_ps(query.threshold);
    return static_cast<std::uint16_t>(present & (_mm512_cmp_ps_mask(high, threshold, _CMP_NLT_UQ) |
                                                 _mm512_cmp_ps_mask(low, threshold, _CMP_NLT_UQ)));
}

template <int NQ>
void bound_queries(const BlockRun& run, const BoundQuery* queries, std::uint16_t* const* masks) {
    const std::size_t groups = run.dim / 8;
    const std::size_t block_bytes = groups * GROUP_BYTES;
    for (std::size_t b = 0; b < run.block_count; ++b) {
        __m512i sums[NQ];
        sum_block<NQ>(run.blocks + b * block_bytes, groups, queries, sums);
        const std::size_t start = b * SLOTS;
        const std::size_t real = run.positions - start;
        const __mmask16 present =
            real >= SLOTS ? __mmask16(0xFFFF) : __mmask16((1u << real) - 1);
        const __m512 norms = _mm512_maskz_loadu_ps(present, run.norms + start);
        for (int q = 0; q < NQ; ++q)
            masks[q][b] = passing_slots(sums[q], norms, present, queries[q]);
    }
}

void bound_blocks_avx512vbmi(const BlockRun& run, const BoundQuery* queries,
                             std::size_t query_count, std::uint16_t* const* masks) {
    switch (query_count) {
        case 1:
            return bound_queries<1>(run, queries, masks);
        case 2:
            return bound_queries<2>(run, queries, masks);
        case 3:
            return bound_queries<3>(run, queries, masks);
        default:
            return bound_queries<4>(run, queries, masks);
    }
}

}  // namespace

BoundKernel avx512vbmi_bound_kernel() {
    return {&bound_blocks_avx512vbmi, 1u << 4};
}

}  // namespace tessaly
