// AVX-512 level: one register holds the group words of the 16 slots of a block; each coordinate's
// cell indices are a shift away, and vpermps looks the 16 lookups up in the coordinate's table row
// (it reads only the low 4 bits of each index, which the table's layout makes sufficient).
// GCC 12 reports its own AVX-512 headers (their deliberately undefined registers) as possibly
// uninitialised once inlined; the warning says nothing about this file.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <utility>

#include "core/code_blocks.h"
#include "core/kernels/avx512_ordered.h"
#include "core/kernels/kernel_levels.h"

namespace tessaly {

namespace {

// How far ahead of the scan the codes are requested from memory.
constexpr std::size_t PREFETCH_BYTES = 8192;

template <int BITS>
inline __m512i load_words(const std::uint8_t* group) {
    if constexpr (BITS == 2) {
        return _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(group)));
    } else if constexpr (BITS == 3) {
        const __m512i low =
            _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(group)));
        const __m512i high = _mm512_cvtepu8_epi32(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + 2 * CODE_BLOCK)));
        return _mm512_or_si512(low, _mm512_slli_epi32(high, 16));
    } else {
        return _mm512_loadu_si512(group);
    }
}

// Coordinate I of a group: one shift per block, one lookup and one add per (block, query).
template <int BITS, int NB, int NQ, int I>
inline void add_coordinate(__m512 (&acc)[NB][NQ], const __m512i (&words)[NB],
                           const float* const (&rows)[NQ]) {
    for (int b = 0; b < NB; ++b) {
        const __m512i index = I == 0 ? words[b] : _mm512_srli_epi32(words[b], BITS * I);
        for (int q = 0; q < NQ; ++q) {
            const __m512 looked_up =
                _mm512_permutexvar_ps(index, _mm512_loadu_ps(rows[q] + I * TABLE_WIDTH));
            acc[b][q] = add_in_order(acc[b][q], looked_up);
        }
    }
}

template <int BITS, int NB, int NQ, int... I>
inline void add_group(__m512 (&acc)[NB][NQ], const __m512i (&words)[NB],
                      const float* const (&rows)[NQ], std::integer_sequence<int, I...>) {
    (add_coordinate<BITS, NB, NQ, I>(acc, words, rows), ...);
}

// NB consecutive blocks starting at block `first` for NQ queries.
template <int BITS, int NB, int NQ>
inline void score_blocks(const BlockRun& run, std::size_t first, const float* const* tables,
                         float* const* scores) {
    const std::size_t groups = run.dim / 8;
    const std::size_t block_bytes = code_block_bytes(run.dim, BITS);
    const std::uint8_t* blocks = run.blocks + first * block_bytes;
    __m512 acc[NB][NQ];
    for (int b = 0; b < NB; ++b) {
        for (int q = 0; q < NQ; ++q) acc[b][q] = _mm512_setzero_ps();
    }
    for (std::size_t g = 0; g < groups; ++g) {
        __m512i words[NB];
        for (int b = 0; b < NB; ++b) {
            const std::uint8_t* group = blocks + b * block_bytes + g * code_group_bytes(BITS);
            _mm_prefetch(reinterpret_cast<const char*>(group) + PREFETCH_BYTES, _MM_HINT_T0);
            words[b] = load_words<BITS>(group);
        }
        const float* rows[NQ];
        for (int q = 0; q < NQ; ++q) rows[q] = tables[q] + g * 8 * TABLE_WIDTH;
        add_group<BITS, NB, NQ>(acc, words, rows, std::make_integer_sequence<int, 8>{});
    }
    for (int b = 0; b < NB; ++b) {
        const std::size_t start = (first + b) * CODE_BLOCK;
        const std::size_t real = run.positions - start;
        const __mmask16 present =
            real >= CODE_BLOCK ? __mmask16(0xFFFF) : __mmask16((1u << real) - 1);
        const __m512 norms = _mm512_maskz_loadu_ps(present, run.norms + start);
        for (int q = 0; q < NQ; ++q) {
            _mm512_storeu_ps(scores[q] + start, mul_in_order(acc[b][q], norms));
        }
    }
}

// Several blocks in flight hide the latency of each lane's chain of dependent adds.
template <int BITS, int NB, int NQ>
void score_queries(const BlockRun& run, const float* const* tables, float* const* scores) {
    std::size_t b = 0;
    for (; b + NB <= run.block_count; b += NB) score_blocks<BITS, NB, NQ>(run, b, tables, scores);
    for (; b < run.block_count; ++b) score_blocks<BITS, 1, NQ>(run, b, tables, scores);
}

template <int BITS>
void score_bits(const BlockRun& run, const float* const* tables, std::size_t query_count,
                float* const* scores) {
    switch (query_count) {
        case 1:
            return score_queries<BITS, 4, 1>(run, tables, scores);
        case 2:
            return score_queries<BITS, 2, 2>(run, tables, scores);
        case 3:
            return score_queries<BITS, 1, 3>(run, tables, scores);
        default:
            return score_queries<BITS, 1, 4>(run, tables, scores);
    }
}

void score_avx512(const BlockRun& run, const float* const* tables, std::size_t query_count,
                  float* const* scores) {
    switch (run.bits) {
        case 2:
            return score_bits<2>(run, tables, query_count, scores);
        case 3:
            return score_bits<3>(run, tables, query_count, scores);
        default:
            return score_bits<4>(run, tables, query_count, scores);
    }
}

// A vector compare finds the first candidate that could enter; from there on every lane of the
// block goes through insert, so the result never depends on how the threshold moves.
void select_avx512(const float* scores, std::size_t count, std::uint64_t first,
                   CandidateBuffer& best) {
    std::size_t i = 0;
    for (; i < count && !best.is_full(); ++i) best.insert(scores[i], first + i);
    for (; i + CODE_BLOCK <= count; i += CODE_BLOCK) {
        const __mmask16 above = _mm512_cmp_ps_mask(_mm512_loadu_ps(scores + i),
                                                   _mm512_set1_ps(best.threshold()), _CMP_GT_OQ);
        if (above == 0) continue;
        for (std::size_t lane = __builtin_ctz(above); lane < CODE_BLOCK; ++lane) {
            best.insert(scores[i + lane], first + i + lane);
        }
    }
    for (; i < count; ++i) best.insert(scores[i], first + i);
}

}  // namespace

ScanKernels avx512_scan_kernels() {
    return {KernelLevel::Avx512, &score_avx512, &select_avx512};
}

}  // namespace tessaly
