// The scoring kernel with the queries across the lanes (batches), written once for every level
// (see traits.h for the traits type L). The 16 queries of a lane table row take
// QUERY_LANES / L::LANES registers; each (vector, coordinate) then costs one add of a table row per
// register, at the row offset computed once per vector and coordinate, for all the queries. Sums of
// LANE_RUN vectors live in L1 while a slice of coordinates, whose table rows fit in L1 beside
// them, is added; the next slice resumes the same sums, so each sum still runs over the
// coordinates in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "index/code_blocks.h"
#include "kernels/dispatch.h"
#include "kernels/traits.h"

namespace tessaly::kernel_body {

constexpr std::size_t LANE_RUN = 128;

// The word of one slot of a group (index/code_blocks.h), read as an integer.
template <class L, int BITS>
inline std::uint32_t slot_word(const std::uint8_t* group, std::size_t slot) {
    if constexpr (BITS == 4) {
        std::uint32_t word;
        __builtin_memcpy(&word, group + 4 * slot, sizeof word);
        return word;
    } else {
        std::uint16_t low;
        __builtin_memcpy(&low, group + 2 * slot, sizeof low);
        if constexpr (BITS == 2) return low;
        return std::uint32_t{low} | std::uint32_t{group[2 * CODE_BLOCK + slot]} << 16;
    }
}

// Byte offset of the table row of cell I of a word: cell * QUERY_LANES * sizeof(float). A
// rotation (rorx with BMI2) leaves the word intact for the next cell: two operations.
template <class L, int BITS, int I>
inline std::size_t row_offset(std::uint32_t word) {
    constexpr int ROW_SHIFT = 6;  // log2 of the bytes of one row
    constexpr int ROTATE = (BITS * I - ROW_SHIFT + 32) % 32;
    constexpr std::uint32_t MASK = ((1u << BITS) - 1) << ROW_SHIFT;
    return ((word >> ROTATE) | (word << ((32 - ROTATE) % 32))) & MASK;
}

// Coordinate I of a group for STEP consecutive vectors, REGS registers each.
template <class L, int BITS, int STEP, int REGS, int I>
inline void add_lane_rows(typename L::F (&sums)[STEP * REGS], const std::uint32_t (&words)[STEP],
                          const char* rows) {
    constexpr std::size_t COORDINATE_BYTES = (std::size_t{1} << BITS) * QUERY_LANES * sizeof(float);
    const char* coordinate = rows + I * COORDINATE_BYTES;
    for (int k = 0; k < STEP; ++k) {
        const float* row =
            reinterpret_cast<const float*>(coordinate + row_offset<L, BITS, I>(words[k]));
        for (int r = 0; r < REGS; ++r) {
            sums[k * REGS + r] = L::add_in_order(sums[k * REGS + r], row + r * L::LANES);
        }
    }
}

template <class L, int BITS, int STEP, int REGS, int... I>
inline void add_lane_group(typename L::F (&sums)[STEP * REGS], const std::uint32_t (&words)[STEP],
                           const char* rows, std::integer_sequence<int, I...>) {
    (add_lane_rows<L, BITS, STEP, REGS, I>(sums, words, rows), ...);
}

// Times the norms, then back to one row of scores per query: vectors start .. start + 15.
template <class L>
inline void store_by_query(const float* sums, const BlockRun& run, std::size_t start,
                           std::size_t query_count, float* const* scores) {
    constexpr std::size_t REGS = QUERY_LANES / L::LANES;
    alignas(64) float products[CODE_BLOCK * QUERY_LANES];
    for (std::size_t v = 0; v < CODE_BLOCK; ++v) {
        const typename L::F norm = L::set1(start + v < run.positions ? run.norms[start + v] : 0.0f);
        for (std::size_t r = 0; r < REGS; ++r) {
            const std::size_t at = v * QUERY_LANES + r * L::LANES;
            L::store(products + at, L::mul_in_order(L::load(sums + at), norm));
        }
    }
    if constexpr (requires { L::store_transposed(products, query_count, scores, start); }) {
        L::store_transposed(products, query_count, scores, start);
    } else {
        for (std::size_t v = 0; v < CODE_BLOCK; ++v) {
            for (std::size_t q = 0; q < query_count; ++q) {
                scores[q][start + v] = products[v * QUERY_LANES + q];
            }
        }
    }
}

template <class L, int BITS>
void score_lanes_bits(const BlockRun& run, const float* lane_table, std::size_t query_count,
                      float* const* scores) {
    using F = typename L::F;
    constexpr std::size_t ROW = QUERY_LANES;  // floats per table row
    constexpr int REGS = ROW / L::LANES;
    constexpr int STEP = REGS >= 4 ? 1 : 4 / REGS;  // vectors per step: four registers of sums
    constexpr std::size_t CELLS = std::size_t{1} << BITS;  // rows per coordinate
    constexpr std::size_t GROUP_BYTES = code_group_bytes(BITS);
    constexpr std::size_t SLICE_BYTES = 8 * CELLS * ROW * sizeof(float);
    constexpr std::size_t SLICE_GROUPS =
        L::LANE_TABLE_SLICE_BYTES > SLICE_BYTES ? L::LANE_TABLE_SLICE_BYTES / SLICE_BYTES : 1;
    constexpr std::size_t RUN_BLOCKS = LANE_RUN / CODE_BLOCK;
    const std::size_t groups = run.dim / 8;
    const std::size_t block_bytes = groups * GROUP_BYTES;
    alignas(64) float sums[LANE_RUN * ROW];
    for (std::size_t first = 0; first < run.block_count; first += RUN_BLOCKS) {
        const std::size_t left = run.block_count - first;
        const std::size_t blocks = left < RUN_BLOCKS ? left : RUN_BLOCKS;
        const std::size_t count = blocks * CODE_BLOCK;
        // The codes of the next sub-run are read once per pass; request them now, so that the
        // slice-by-slice walk below never waits for memory.
        const char* next =
            reinterpret_cast<const char*>(run.blocks + (first + blocks) * block_bytes);
        for (std::size_t offset = 0; offset < blocks * block_bytes; offset += 64) {
            L::prefetch(next + offset);
        }
        for (std::size_t at = 0; at < count * ROW; at += L::LANES) L::store(sums + at, L::zero());
        for (std::size_t g0 = 0; g0 < groups; g0 += SLICE_GROUPS) {
            const std::size_t g1 = groups - g0 < SLICE_GROUPS ? groups : g0 + SLICE_GROUPS;
            for (std::size_t v = 0; v < count; v += STEP) {
                const std::uint8_t* block = run.blocks + (first + v / CODE_BLOCK) * block_bytes;
                const std::size_t slot = v % CODE_BLOCK;
                F s[STEP * REGS];
                for (int i = 0; i < STEP * REGS; ++i) s[i] = L::load(sums + v * ROW + i * L::LANES);
                for (std::size_t g = g0; g < g1; ++g) {
                    const std::uint8_t* group = block + g * GROUP_BYTES;
                    std::uint32_t words[STEP];
                    for (int k = 0; k < STEP; ++k) words[k] = slot_word<L, BITS>(group, slot + k);
                    const char* rows =
                        reinterpret_cast<const char*>(lane_table + 8 * g * CELLS * ROW);
                    add_lane_group<L, BITS, STEP, REGS>(s, words, rows,
                                                        std::make_integer_sequence<int, 8>{});
                }
                for (int i = 0; i < STEP * REGS; ++i) L::store(sums + v * ROW + i * L::LANES, s[i]);
            }
        }
        for (std::size_t v0 = 0; v0 < count; v0 += CODE_BLOCK) {
            store_by_query<L>(sums + v0 * ROW, run, first * CODE_BLOCK + v0, query_count, scores);
        }
    }
}

template <ScanTraits L>
void score_lanes(const BlockRun& run, const float* lane_table, std::size_t query_count,
                 float* const* scores) {
    with_code_width(run.bits, [&]<int BITS>() {
        score_lanes_bits<L, BITS>(run, lane_table, query_count, scores);
    });
}

}  // namespace tessaly::kernel_body
