// AVX-512 level: one register holds the group words of the 16 slots of a block; each coordinate's
// cell indices are a shift away, and vpermps looks the 16 lookups up in the coordinate's table row
// (it reads only the low 4 bits of each index, which the table's layout makes sufficient).
// GCC 12 reports its own AVX-512 headers (their deliberately undefined registers) as possibly
// uninitialised once inlined; the warning says nothing about this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <bit>
#include <cstring>
#include <utility>

#include "core/code_blocks.h"
#include "core/kernels/avx512_ordered.h"
#include "core/kernels/avx512_transpose.h"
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

// Queries across the lanes. The codes of a sub-run are unpacked to one byte per cell, coordinate
// by coordinate, and each (vector, coordinate) costs one add of a 16-query table row for all the
// queries. Sums of LANE_RUN vectors live in L1 while a slice of coordinates, whose table rows fit
// in L1 beside them, is added; the next slice resumes the same sums, so each sum still runs over
// the coordinates in order.
constexpr std::size_t LANE_RUN = 128;
constexpr std::size_t LANE_TABLE_SLICE_BYTES = 64 * 1024;

// The word of one slot of a group, read as an integer.
template <int BITS>
inline std::uint32_t slot_word(const std::uint8_t* group, std::size_t slot) {
    if constexpr (BITS == 4) {
        std::uint32_t word;
        std::memcpy(&word, group + 4 * slot, sizeof word);
        return word;
    } else {
        std::uint16_t low;
        std::memcpy(&low, group + 2 * slot, sizeof low);
        if constexpr (BITS == 2) return low;
        return std::uint32_t{low} | std::uint32_t{group[2 * CODE_BLOCK + slot]} << 16;
    }
}

// Byte offset of the table row of cell I of a word: cell * QUERY_LANES * sizeof(float).
template <int BITS, int I>
inline std::size_t row_offset(std::uint32_t word) {
    constexpr int ROW_SHIFT = 6;  // log2 of the bytes of one row
    constexpr int SHIFT = BITS * I;
    constexpr std::uint32_t MASK = ((1u << BITS) - 1) << ROW_SHIFT;
    // A rotation (rorx with BMI2) leaves the word intact for the next cell: two operations.
    return std::rotr(word, (SHIFT - ROW_SHIFT + 32) % 32) & MASK;
}

// Coordinate I of a group for four consecutive vectors.
template <int BITS, int I>
inline void add_lane_rows(__m512 (&sums)[4], const std::uint32_t (&words)[4], const char* rows) {
    constexpr std::size_t COORDINATE_BYTES = (std::size_t{1} << BITS) * QUERY_LANES * sizeof(float);
    const char* coordinate = rows + I * COORDINATE_BYTES;
    for (int k = 0; k < 4; ++k) {
        sums[k] = add_in_order(
            sums[k], reinterpret_cast<const float*>(coordinate + row_offset<BITS, I>(words[k])));
    }
}

template <int BITS, int... I>
inline void add_lane_group(__m512 (&sums)[4], const std::uint32_t (&words)[4], const char* rows,
                           std::integer_sequence<int, I...>) {
    (add_lane_rows<BITS, I>(sums, words, rows), ...);
}

template <int BITS>
void score_lanes_bits(const BlockRun& run, const float* lane_table, std::size_t query_count,
                      float* const* scores) {
    constexpr std::size_t ROW = QUERY_LANES;               // floats per table row
    constexpr std::size_t CELLS = std::size_t{1} << BITS;  // rows per coordinate
    constexpr std::size_t SLICE_GROUPS = LANE_TABLE_SLICE_BYTES / (8 * CELLS * ROW * sizeof(float));
    const std::size_t groups = run.dim / 8;
    const std::size_t block_bytes = code_block_bytes(run.dim, BITS);
    alignas(64) float sums[LANE_RUN * ROW];
    for (std::size_t first = 0; first < run.block_count; first += LANE_RUN / CODE_BLOCK) {
        const std::size_t blocks = std::min(LANE_RUN / CODE_BLOCK, run.block_count - first);
        const std::size_t count = blocks * CODE_BLOCK;
        // The codes of the next sub-run are read once per pass; request them now, so that the
        // slice-by-slice walk below never waits for memory.
        const char* next =
            reinterpret_cast<const char*>(run.blocks + (first + blocks) * block_bytes);
        for (std::size_t offset = 0; offset < blocks * block_bytes; offset += 64) {
            _mm_prefetch(next + offset, _MM_HINT_T0);
        }
        for (std::size_t v = 0; v < count; ++v)
            _mm512_store_ps(sums + v * ROW, _mm512_setzero_ps());
        for (std::size_t g0 = 0; g0 < groups; g0 += SLICE_GROUPS) {
            const std::size_t g1 = std::min(groups, g0 + SLICE_GROUPS);
            for (std::size_t v = 0; v < count; v += 4) {
                const std::uint8_t* block = run.blocks + (first + v / CODE_BLOCK) * block_bytes;
                const std::size_t slot = v % CODE_BLOCK;
                __m512 s[4];
                for (int k = 0; k < 4; ++k) s[k] = _mm512_load_ps(sums + (v + k) * ROW);
                for (std::size_t g = g0; g < g1; ++g) {
                    const std::uint8_t* group = block + g * code_group_bytes(BITS);
                    const std::uint32_t words[4] = {
                        slot_word<BITS>(group, slot), slot_word<BITS>(group, slot + 1),
                        slot_word<BITS>(group, slot + 2), slot_word<BITS>(group, slot + 3)};
                    const char* rows =
                        reinterpret_cast<const char*>(lane_table + 8 * g * CELLS * ROW);
                    add_lane_group<BITS>(s, words, rows, std::make_integer_sequence<int, 8>{});
                }
                for (int k = 0; k < 4; ++k) _mm512_store_ps(sums + (v + k) * ROW, s[k]);
            }
        }
        // Times the norm, then back to one row of scores per query.
        for (std::size_t v0 = 0; v0 < count; v0 += CODE_BLOCK) {
            const std::size_t start = first * CODE_BLOCK + v0;
            __m512 by_vector[16];
            for (std::size_t v = 0; v < CODE_BLOCK; ++v) {
                const float norm = start + v < run.positions ? run.norms[start + v] : 0.0f;
                by_vector[v] =
                    mul_in_order(_mm512_load_ps(sums + (v0 + v) * ROW), _mm512_set1_ps(norm));
            }
            __m512 by_query[16];
            transpose_16x16(by_vector, by_query);
            for (std::size_t q = 0; q < query_count; ++q)
                _mm512_storeu_ps(scores[q] + start, by_query[q]);
        }
    }
}

void score_lanes_avx512(const BlockRun& run, const float* lane_table, std::size_t query_count,
                        float* const* scores) {
    switch (run.bits) {
        case 2:
            return score_lanes_bits<2>(run, lane_table, query_count, scores);
        case 3:
            return score_lanes_bits<3>(run, lane_table, query_count, scores);
        default:
            return score_lanes_bits<4>(run, lane_table, query_count, scores);
    }
}

// A vector compare finds the first candidate that could enter; from there on every lane of the
// block goes through insert, so the result never depends on how the threshold moves. The compare
// (not less or equal) also passes NaN scores and, under a NaN threshold, every score: insert ranks
// them.
void select_avx512(const float* scores, std::size_t count, std::uint64_t first,
                   CandidateBuffer& best) {
    std::size_t i = 0;
    for (; i < count && !best.is_full(); ++i) best.insert(scores[i], first + i);
    for (; i + CODE_BLOCK <= count; i += CODE_BLOCK) {
        const __mmask16 above = _mm512_cmp_ps_mask(_mm512_loadu_ps(scores + i),
                                                   _mm512_set1_ps(best.threshold()), _CMP_NLE_UQ);
        if (above == 0) continue;
        for (std::size_t lane = __builtin_ctz(above); lane < CODE_BLOCK; ++lane) {
            best.insert(scores[i + lane], first + i + lane);
        }
    }
    for (; i < count; ++i) best.insert(scores[i], first + i);
}

}  // namespace

ScanKernels avx512_scan_kernels() {
    return {KernelLevel::Avx512, &score_avx512, &score_lanes_avx512,
            (1u << 2) | (1u << 3) | (1u << 4), &select_avx512};
}

}  // namespace tessaly
