// The scoring kernel with the stored vectors across the lanes, written once for every level (see
// traits.h for the traits type L). A unit is L::LANES consecutive slots of a code block; a
// few units and up to MAX_PASS_QUERIES queries are in flight at once, so that each lane's chain of
// dependent adds is hidden behind the others. Each lane still sums its coordinates in order,
// s = ((0 + t0) + t1) + ..., then s * norm, with the lookups t_j read from the query's table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "index/code_blocks.h"
#include "kernels/dispatch.h"
#include "kernels/traits.h"

namespace tessaly::kernel_body {

// How far ahead of the scan the codes are requested from memory.
constexpr std::size_t PREFETCH_BYTES = 8192;

// Coordinate I of a group: one shift per unit, one lookup and one add per (unit, query).
template <class L, int BITS, int NU, int NQ, int I>
inline void add_coordinate(typename L::F (&acc)[NU][NQ], const typename L::I (&words)[NU],
                           const float* const (&rows)[NQ]) {
    for (int u = 0; u < NU; ++u) {
        const typename L::I index = I == 0 ? words[u] : L::shift_right(words[u], BITS * I);
        for (int q = 0; q < NQ; ++q) {
            acc[u][q] = L::add_in_order(
                acc[u][q], L::template look_up<BITS>(index, rows[q] + I * TABLE_WIDTH));
        }
    }
}

template <class L, int BITS, int NU, int NQ, int... I>
inline void add_group(typename L::F (&acc)[NU][NQ], const typename L::I (&words)[NU],
                      const float* const (&rows)[NQ], std::integer_sequence<int, I...>) {
    (add_coordinate<L, BITS, NU, NQ, I>(acc, words, rows), ...);
}

// NU consecutive units starting at unit `first` (a multiple of NU), for NQ queries.
template <class L, int BITS, int NU, int NQ>
inline void score_units(const BlockRun& run, std::size_t first, const float* const* tables,
                        float* const* scores) {
    using F = typename L::F;
    constexpr std::size_t GROUP_BYTES = code_group_bytes(BITS);
    constexpr std::size_t UNITS_PER_BLOCK = CODE_BLOCK / L::LANES;
    const std::size_t groups = run.dim / 8;
    const std::size_t block_bytes = groups * GROUP_BYTES;
    // `first` is a multiple of NU, so when NU spans whole blocks each unit's slot is a constant.
    constexpr bool WHOLE_BLOCKS = NU % UNITS_PER_BLOCK == 0;
    const std::uint8_t* unit_block[NU];
    std::size_t unit_slot[NU];
    for (int u = 0; u < NU; ++u) {
        unit_block[u] = run.blocks + (first + u) / UNITS_PER_BLOCK * block_bytes;
        unit_slot[u] = (WHOLE_BLOCKS ? u : first + u) % UNITS_PER_BLOCK * L::LANES;
    }
    F acc[NU][NQ];
    for (int u = 0; u < NU; ++u) {
        for (int q = 0; q < NQ; ++q) acc[u][q] = L::zero();
    }
    for (std::size_t g = 0; g < groups; ++g) {
        typename L::I words[NU];
        for (int u = 0; u < NU; ++u) {
            const std::uint8_t* group = unit_block[u] + g * GROUP_BYTES;
            if (unit_slot[u] == 0) L::prefetch(group + PREFETCH_BYTES);
            words[u] = L::template load_words<BITS>(group, unit_slot[u]);
        }
        const float* rows[NQ];
        for (int q = 0; q < NQ; ++q) rows[q] = tables[q] + g * 8 * TABLE_WIDTH;
        add_group<L, BITS, NU, NQ>(acc, words, rows, std::make_integer_sequence<int, 8>{});
    }
    for (int u = 0; u < NU; ++u) {
        const std::size_t start = (first + u) * L::LANES;
        const std::size_t real = run.positions > start ? run.positions - start : 0;
        const F norms = real >= L::LANES ? L::load(run.norms + start)
                                         : L::load_partial(run.norms + start, real);
        for (int q = 0; q < NQ; ++q) L::store(scores[q] + start, L::mul_in_order(acc[u][q], norms));
    }
}

template <class L, int BITS, int NQ>
void score_queries(const BlockRun& run, const float* const* tables, float* const* scores) {
    constexpr int NU = L::UNITS_IN_FLIGHT[NQ];
    const std::size_t units = run.block_count * (CODE_BLOCK / L::LANES);
    std::size_t u = 0;
    for (; u + NU <= units; u += NU) score_units<L, BITS, NU, NQ>(run, u, tables, scores);
    for (; u < units; ++u) score_units<L, BITS, 1, NQ>(run, u, tables, scores);
}

template <class L, int BITS>
void score_bits(const BlockRun& run, const float* const* tables, std::size_t query_count,
                float* const* scores) {
    switch (query_count) {
        case 1:
            return score_queries<L, BITS, 1>(run, tables, scores);
        case 2:
            return score_queries<L, BITS, 2>(run, tables, scores);
        case 3:
            return score_queries<L, BITS, 3>(run, tables, scores);
        default:
            return score_queries<L, BITS, 4>(run, tables, scores);
    }
}

template <ScanTraits L>
void score(const BlockRun& run, const float* const* tables, std::size_t query_count,
           float* const* scores) {
    with_code_width(run.bits,
                    [&]<int BITS>() { score_bits<L, BITS>(run, tables, query_count, scores); });
}

}  // namespace tessaly::kernel_body
