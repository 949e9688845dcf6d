// The filter phase of the scan, written once for every level (see kernel_table.h for the traits
// type L): for each code block of a run, the byte sums of its 16 slots in each query's integer
// table (core/bound_table.h), then each slot's bound against the query's threshold, with the same
// float operations in the same order as slot_bound, so that every level sets the same bits.
//
// The level supplies the integer half (BoundCodes, BoundSums and the bound_* operations below) and
// the float operations the score body uses, plus load_sums and not_below. Per group of 8
// coordinates, bound_codes prepares the group's code bytes once for every query, and bound_add adds
// one query's 8 table bytes per slot. A level that sums in narrow lanes says after how many groups
// they must be widened (BOUND_GROUPS_PER_WIDEN) before they could overflow.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/code_blocks.h"
#include "core/kernels/bound_kernels.h"

namespace tessaly::kernel_body {

// How far ahead of the filter the codes are requested from memory.
constexpr std::size_t BOUND_PREFETCH_BYTES = 4096;

// Bit v set: slot v of this block is a real position whose bound does not fall below the
// threshold, i.e. !(fl(fl(fl(sum * step) + high) * norm) < t) or the same with low.
template <class L>
inline std::uint16_t passing_slots(const std::uint32_t (&sums)[CODE_BLOCK], const float* norms,
                                   std::size_t real, const BoundQuery& query) {
    using F = typename L::F;
    const F step = L::set1(query.constants.step);
    const F high = L::set1(query.constants.high);
    const F low = L::set1(query.constants.low);
    const F threshold = L::set1(query.threshold);
    unsigned passing = 0;
    for (std::size_t start = 0; start < CODE_BLOCK && start < real; start += L::LANES) {
        const std::size_t left = real - start;
        const F norm =
            left >= L::LANES ? L::load(norms + start) : L::load_partial(norms + start, left);
        const F scaled = L::mul_in_order(L::load_sums(sums + start), step);
        const F high_bound = L::mul_in_order(L::add_in_order(scaled, high), norm);
        const F low_bound = L::mul_in_order(L::add_in_order(scaled, low), norm);
        const unsigned lanes =
            L::not_below(high_bound, threshold) | L::not_below(low_bound, threshold);
        passing |= lanes << start;
    }
    const unsigned present = real >= CODE_BLOCK ? 0xFFFFu : (1u << real) - 1;
    return static_cast<std::uint16_t>(passing & present);
}

template <class L, int BITS, int NQ>
void bound_queries(const BlockRun& run, const BoundQuery* queries, std::uint16_t* const* masks) {
    constexpr std::size_t GROUP_BYTES = code_group_bytes(BITS);
    // Bytes of one group of 8 coordinates in a query's integer table.
    constexpr std::size_t TABLE_GROUP_BYTES = 128;
    const std::size_t groups = run.dim / 8;
    const std::size_t block_bytes = groups * GROUP_BYTES;
    for (std::size_t b = 0; b < run.block_count; ++b) {
        const std::uint8_t* block = run.blocks + b * block_bytes;
        typename L::BoundSums acc[NQ];
        for (int q = 0; q < NQ; ++q) acc[q] = L::bound_zero();
        for (std::size_t g = 0; g < groups; ++g) {
            const std::uint8_t* group = block + g * GROUP_BYTES;
            L::prefetch(group + BOUND_PREFETCH_BYTES);
            const typename L::BoundCodes codes = L::template bound_codes<BITS>(group);
            for (int q = 0; q < NQ; ++q) {
                acc[q] = L::template bound_add<BITS>(acc[q], codes,
                                                     queries[q].entries + g * TABLE_GROUP_BYTES);
            }
            if ((g + 1) % L::BOUND_GROUPS_PER_WIDEN == 0) {
                for (int q = 0; q < NQ; ++q) acc[q] = L::bound_widen(acc[q]);
            }
        }
        const std::size_t start = b * CODE_BLOCK;
        const std::size_t real = run.positions - start;
        for (int q = 0; q < NQ; ++q) {
            std::uint32_t sums[CODE_BLOCK];
            L::bound_store(L::bound_widen(acc[q]), sums);
            masks[q][b] = passing_slots<L>(sums, run.norms + start, real, queries[q]);
        }
    }
}

template <class L, int BITS>
void bound_bits(const BlockRun& run, const BoundQuery* queries, std::size_t query_count,
                std::uint16_t* const* masks) {
    switch (query_count) {
        case 1:
            return bound_queries<L, BITS, 1>(run, queries, masks);
        case 2:
            return bound_queries<L, BITS, 2>(run, queries, masks);
        case 3:
            return bound_queries<L, BITS, 3>(run, queries, masks);
        default:
            return bound_queries<L, BITS, 4>(run, queries, masks);
    }
}

// For the code widths in L::BOUND_BITS only; the dispatcher offers no other.
template <class L>
void bound_blocks(const BlockRun& run, const BoundQuery* queries, std::size_t query_count,
                  std::uint16_t* const* masks) {
    if constexpr ((L::BOUND_BITS & (1u << 2)) != 0) {
        if (run.bits == 2) return bound_bits<L, 2>(run, queries, query_count, masks);
    }
    if constexpr ((L::BOUND_BITS & (1u << 3)) != 0) {
        if (run.bits == 3) return bound_bits<L, 3>(run, queries, query_count, masks);
    }
    if constexpr ((L::BOUND_BITS & (1u << 4)) != 0) {
        if (run.bits == 4) return bound_bits<L, 4>(run, queries, query_count, masks);
    }
}

}  // namespace tessaly::kernel_body
