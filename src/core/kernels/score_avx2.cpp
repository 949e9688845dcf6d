// AVX2 level: a block is scored as two halves of 8 slots. vpermps reads 3 index bits, so a 4-bit
// code looks up both halves of the table row and picks by bit 3 of the index.
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/code_blocks.h"
#include "core/kernels/avx2_ordered.h"
#include "core/kernels/kernel_levels.h"

namespace tessaly {

namespace {

// Scores blocks of packed codes against per-query tables, then picks out the best scores. One path
// looks up eight slots at a time for one to four queries; the other adds table rows that hold 16
// queries, two vectors at a time. Both start a sum at zero, add the coordinates in ascending order
// through add_in_order and multiply by the vector's norm last, so the order of additions must not
// change. Selection runs separately on the finished score arrays, and the function at the end
// returns the entry points as one table.
constexpr std::size_t HALF = CODE_BLOCK / 2;
// How far ahead of the scan the codes are requested from memory.
constexpr std::size_t PREFETCH_BYTES = 8192;

// The words of slots 8h .. 8h + 7 of a group.
template <int BITS>
inline __m256i load_words(const std::uint8_t* group, std::size_t h) {
    if constexpr (BITS == 2) {
        return _mm256_cvtepu16_epi32(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + 2 * HALF * h)));
    } else if constexpr (BITS == 3) {
        // A 3-bit group holds the low 16 bits of its 16 slots first, then their high bytes. For h
        // = 1 the low parts start at byte 16 and the high bytes at 32 + 8 = 40.
        const __m256i low = _mm256_cvtepu16_epi32(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + 2 * HALF * h)));
        // Loads just 8 bytes: a 16-byte load at offset 40 would run past the 48 bytes of the
        // group.
        const __m256i high = _mm256_cvtepu8_epi32(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(group + 2 * CODE_BLOCK + HALF * h)));
        return _mm256_or_si256(low, _mm256_slli_epi32(high, 16));
    } else {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group + 4 * HALF * h));
    }
}

// vpermps ignores index bits above the third, so the index may still carry the cells of later
// coordinates. For 2-bit codes the third bit belongs to the next coordinate, so entries 4-7 of the
// row must repeat entries 0-3.
template <int BITS>
inline __m256 look_up(__m256i index, const float* row) {
    const __m256 low = _mm256_permutevar8x32_ps(_mm256_loadu_ps(row), index);
    if constexpr (BITS < 4) {
        return low;
    } else {
        const __m256 high = _mm256_permutevar8x32_ps(_mm256_loadu_ps(row + 8), index);
        // The shift moves bit 3 of the index to the sign bit, which is what blendv tests. Index 13
        // (binary 1101) reads entry 5 of both halves and takes the high one, entry 13 of the row.
        return _mm256_blendv_ps(low, high, _mm256_castsi256_ps(_mm256_slli_epi32(index, 28)));
    }
}

// NU half blocks (units) at once.
template <int BITS, int NU, int NQ, int I>
inline void add_coordinate(__m256 (&acc)[NU][NQ], const __m256i (&words)[NU],
                           const float* const (&rows)[NQ]) {
    for (int u = 0; u < NU; ++u) {
        const __m256i index = I == 0 ? words[u] : _mm256_srli_epi32(words[u], BITS * I);
        for (int q = 0; q < NQ; ++q) {
            acc[u][q] = add_in_order(acc[u][q], look_up<BITS>(index, rows[q] + I * TABLE_WIDTH));
        }
    }
}

// The comma fold runs I = 0 to 7 from left to right, which keeps the additions in coordinate order
// while each shift count stays a compile-time constant.
template <int BITS, int NU, int NQ, int... I>
inline void add_group(__m256 (&acc)[NU][NQ], const __m256i (&words)[NU],
                      const float* const (&rows)[NQ], std::integer_sequence<int, I...>) {
    (add_coordinate<BITS, NU, NQ, I>(acc, words, rows), ...);
}

// NB consecutive blocks (2 * NB units) starting at block `first` for NQ queries.
template <int BITS, int NB, int NQ>
inline void score_blocks(const BlockRun& run, std::size_t first, const float* const* tables,
                         float* const* scores) {
    constexpr int NU = 2 * NB;
    // Only whole groups of 8 are scored; coordinates beyond the last multiple of 8 would not
    // count.
    const std::size_t groups = run.dim / 8;
    const std::size_t block_bytes = code_block_bytes(run.dim, BITS);
    const std::uint8_t* blocks = run.blocks + first * block_bytes;
    __m256 acc[NU][NQ];
    for (int u = 0; u < NU; ++u) {
        for (int q = 0; q < NQ; ++q) acc[u][q] = _mm256_setzero_ps();
    }
    for (std::size_t g = 0; g < groups; ++g) {
        __m256i words[NU];
        for (int u = 0; u < NU; ++u) {
            // Unit u is half u % 2 of block u / 2, so units 2 and 3 are the two halves of the
            // second block.
            const std::uint8_t* group = blocks + (u / 2) * block_bytes + g * code_group_bytes(BITS);
            if (u % 2 == 0) {
                // One request per block and group, as both halves share the group's bytes. Near
                // the end of the codes the address lies past them, which a prefetch tolerates
                // without faulting.
                _mm_prefetch(reinterpret_cast<const char*>(group) + PREFETCH_BYTES, _MM_HINT_T0);
            }
            words[u] = load_words<BITS>(group, u % 2);
        }
        const float* rows[NQ];
        for (int q = 0; q < NQ; ++q) rows[q] = tables[q] + g * 8 * TABLE_WIDTH;
        add_group<BITS, NU, NQ>(acc, words, rows, std::make_integer_sequence<int, 8>{});
    }
    for (int u = 0; u < NU; ++u) {
        const std::size_t start = first * CODE_BLOCK + u * HALF;
        // Tested before subtracting because the difference is unsigned and would wrap. With 20
        // positions, the unit starting at 16 has 4 real slots and the one starting at 24 has none.
        const std::size_t real = run.positions > start ? run.positions - start : 0;
        __m256 norms;
        if (real >= HALF) {
            norms = _mm256_loadu_ps(run.norms + start);
        } else {
            // Norms are read only up to run.positions; the padding slots of the last block get
            // norm 0.
            alignas(32) float partial[HALF] = {};
            for (std::size_t i = 0; i < real; ++i) partial[i] = run.norms[start + i];
            norms = _mm256_load_ps(partial);
        }
        for (int q = 0; q < NQ; ++q) {
            // Writes 8 scores even for a partly filled unit, so each score array needs room for
            // whole blocks, not just for run.positions.
            _mm256_storeu_ps(scores[q] + start, mul_in_order(acc[u][q], norms));
        }
    }
}

template <int BITS, int NB, int NQ>
void score_queries(const BlockRun& run, const float* const* tables, float* const* scores) {
    std::size_t b = 0;
    // Takes NB blocks at a time and leaves the rest to the next loop: 5 blocks with NB = 2 go as
    // 0-1, 2-3, then 4 alone.
    for (; b + NB <= run.block_count; b += NB) score_blocks<BITS, NB, NQ>(run, b, tables, scores);
    for (; b < run.block_count; ++b) score_blocks<BITS, 1, NQ>(run, b, tables, scores);
}

template <int BITS>
void score_bits(const BlockRun& run, const float* const* tables, std::size_t query_count,
                float* const* scores) {
    // A single query takes two blocks at once, giving 4 accumulators; with more queries one block
    // already gives 4 to 8. Any count other than 1 to 3 is treated as 4, so four tables and four
    // score arrays must then exist.
    switch (query_count) {
        case 1:
            return score_queries<BITS, 2, 1>(run, tables, scores);
        case 2:
            return score_queries<BITS, 1, 2>(run, tables, scores);
        case 3:
            return score_queries<BITS, 1, 3>(run, tables, scores);
        default:
            return score_queries<BITS, 1, 4>(run, tables, scores);
    }
}

void score_avx2(const BlockRun& run, const float* const* tables, std::size_t query_count,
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

// Queries across the lanes, as in the AVX-512 level: each 16-query table row is added as two
// halves of 8, both at the row offset computed once per vector and coordinate. Measured on Zen 4,
// this beats the lookups of 4-bit codes (two vpermps and a blend each) but not of 2- and 3-bit
// codes, which one vpermps serves.
constexpr std::size_t LANE_RUN = 128;
// Bound on the table bytes walked before moving on to the next vectors. A group's tables take 2, 4
// or 8 KiB for 2-, 3- or 4-bit codes, so a slice is 16, 8 or 4 groups.
constexpr std::size_t LANE_TABLE_SLICE_BYTES = 32 * 1024;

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

// Byte offset of the row for cell I, cell * 64, with one shift and one mask. For 4-bit codes and I
// = 3, word 0x5000 shifted right by 12 - 6 gives 0x140 = 320, which is 5 * 64. Where the cell sits
// below bit 6 the shift goes left instead, and the mask clears the neighbouring cells.
template <int BITS, int I>
inline std::size_t row_offset(std::uint32_t word) {
    constexpr int ROW_SHIFT = 6;  // log2 of the bytes of one 16-query row
    constexpr int SHIFT = BITS * I;
    constexpr std::uint32_t MASK = ((1u << BITS) - 1) << ROW_SHIFT;
    if constexpr (SHIFT >= ROW_SHIFT) {
        return (word >> (SHIFT - ROW_SHIFT)) & MASK;
    } else {
        return (word << (ROW_SHIFT - SHIFT)) & MASK;
    }
}

// Coordinate I of a group for two consecutive vectors, both halves of the queries.
template <int BITS, int I>
inline void add_lane_rows(__m256 (&sums)[4], const std::uint32_t (&words)[2], const char* rows) {
    constexpr std::size_t COORDINATE_BYTES = (std::size_t{1} << BITS) * QUERY_LANES * sizeof(float);
    const char* coordinate = rows + I * COORDINATE_BYTES;
    for (int k = 0; k < 2; ++k) {
        const float* row =
            reinterpret_cast<const float*>(coordinate + row_offset<BITS, I>(words[k]));
        // sums[2k] holds queries 0-7 of vector k and sums[2k + 1] queries 8-15.
        sums[2 * k] = add_in_order(sums[2 * k], row);
        sums[2 * k + 1] = add_in_order(sums[2 * k + 1], row + HALF);
    }
}

template <int BITS, int... I>
inline void add_lane_group(__m256 (&sums)[4], const std::uint32_t (&words)[2], const char* rows,
                           std::integer_sequence<int, I...>) {
    (add_lane_rows<BITS, I>(sums, words, rows), ...);
}

template <int BITS>
void score_lanes_bits(const BlockRun& run, const float* lane_table, std::size_t query_count,
                      float* const* scores) {
    constexpr std::size_t ROW = QUERY_LANES;
    constexpr std::size_t CELLS = std::size_t{1} << BITS;
    constexpr std::size_t SLICE_GROUPS =
        std::max<std::size_t>(1, LANE_TABLE_SLICE_BYTES / (8 * CELLS * ROW * sizeof(float)));
    const std::size_t groups = run.dim / 8;
    const std::size_t block_bytes = code_block_bytes(run.dim, BITS);
    alignas(32) float sums[LANE_RUN * ROW];
    for (std::size_t first = 0; first < run.block_count; first += LANE_RUN / CODE_BLOCK) {
        const std::size_t blocks = std::min(LANE_RUN / CODE_BLOCK, run.block_count - first);
        const std::size_t count = blocks * CODE_BLOCK;
        std::fill(sums, sums + count * ROW, 0.0f);
        // The slices ascend and the partial sums are stored between them, so each vector still
        // adds its coordinates in order while one slice of tables serves the whole run of up to
        // 128 vectors.
        for (std::size_t g0 = 0; g0 < groups; g0 += SLICE_GROUPS) {
            const std::size_t g1 = std::min(groups, g0 + SLICE_GROUPS);
            // count is a multiple of 16, so v and v + 1 always share a block and slot + 1 stays
            // inside it.
            for (std::size_t v = 0; v < count; v += 2) {
                const std::uint8_t* block = run.blocks + (first + v / CODE_BLOCK) * block_bytes;
                const std::size_t slot = v % CODE_BLOCK;
                __m256 s[4];
                for (int k = 0; k < 4; ++k) s[k] = _mm256_load_ps(sums + v * ROW + k * HALF);
                for (std::size_t g = g0; g < g1; ++g) {
                    const std::uint8_t* group = block + g * code_group_bytes(BITS);
                    const std::uint32_t words[2] = {slot_word<BITS>(group, slot),
                                                    slot_word<BITS>(group, slot + 1)};
                    const char* rows =
                        reinterpret_cast<const char*>(lane_table + 8 * g * CELLS * ROW);
                    add_lane_group<BITS>(s, words, rows, std::make_integer_sequence<int, 8>{});
                }
                for (int k = 0; k < 4; ++k) _mm256_store_ps(sums + v * ROW + k * HALF, s[k]);
            }
        }
        // Times the norm, then one row of scores per query.
        for (std::size_t v = 0; v < count; ++v) {
            const std::size_t position = first * CODE_BLOCK + v;
            const __m256 norm =
                _mm256_set1_ps(position < run.positions ? run.norms[position] : 0.0f);
            alignas(32) float by_query[ROW];
            _mm256_store_ps(by_query, mul_in_order(_mm256_load_ps(sums + v * ROW), norm));
            _mm256_store_ps(by_query + HALF,
                            mul_in_order(_mm256_load_ps(sums + v * ROW + HALF), norm));
            // The 16 lanes are computed whatever the count, but only the first query_count are
            // written, so it must not exceed 16. Padding positions are written too, using norm 0.
            for (std::size_t q = 0; q < query_count; ++q) scores[q][position] = by_query[q];
        }
    }
}

void score_lanes_avx2(const BlockRun& run, const float* lane_table, std::size_t query_count,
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

// See the AVX-512 level: the compare only skips lanes that insert would drop.
void select_avx2(const float* scores, std::size_t count, std::uint64_t first,
                 CandidateBuffer& best) {
    std::size_t i = 0;
    // Fills the buffer first, so that the threshold is read only once the buffer is full; if it
    // never fills, i reaches count and the loops below do nothing.
    for (; i < count && !best.is_full(); ++i) best.insert(scores[i], first + i);
    for (; i + HALF <= count; i += HALF) {
        // The threshold is read again for each 8 scores, since inserts may have changed it. The
        // unordered compare is also true for NaN, which therefore reaches insert.
        const __m256 above = _mm256_cmp_ps(_mm256_loadu_ps(scores + i),
                                           _mm256_set1_ps(best.threshold()), _CMP_NLE_UQ);
        const int mask = _mm256_movemask_ps(above);
        if (mask == 0) continue;
        // Starts at the first lane that passed and inserts the rest without consulting the mask:
        // for mask 00100100, lanes 2 to 7. The zero test above is needed because __builtin_ctz(0)
        // is undefined.
        for (std::size_t lane = __builtin_ctz(mask); lane < HALF; ++lane) {
            best.insert(scores[i + lane], first + i + lane);
        }
    }
    for (; i < count; ++i) best.insert(scores[i], first + i);
}

}  // namespace

ScanKernels avx2_scan_kernels() {
    // The mask has bit n set for n-bit codes that should go across the query lanes, here 4-bit
    // codes alone.
    return {KernelLevel::Avx2, &score_avx2, &score_lanes_avx2, 1u << 4, &select_avx2};
}

}  // namespace tessaly
