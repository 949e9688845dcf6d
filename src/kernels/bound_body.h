// The filter phase of the scan, written once for every level (see traits.h for the traits
// type L): for each code block of a run, the integer sums of its 16 slots against each query's
// byte table (index/bound_table.h), then each slot's bound against the query's threshold, with the
// same float operations in the same order as slot_bound, so that every level sets the same bits.
//
// The level supplies what BoundTraits states. Per group of 8 coordinates, bound_codes turns the
// group's codes into cell bytes once for every query, and bound_add adds one query's 8 byte
// products per slot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "index/code_blocks.h"
#include "kernels/dispatch.h"
#include "kernels/traits.h"

namespace tessaly::kernel_body {

// How far ahead of the filter the codes are requested from memory.
constexpr std::size_t BOUND_PREFETCH_BYTES = 4096;

// Bit v set: slot v of this block is a real position whose bound does not fall below the
// threshold, i.e. !(b < t) with b = fl(fl(fl(sum * step) + end) * norm), end being high, or low
// for a negative norm; with terms (a distance search), !(fl(fl(b + b) + term) < t).
template <class L>
inline std::uint16_t passing_slots(const std::int32_t (&sums)[CODE_BLOCK], const float* norms,
                                   const float* terms, std::size_t real, const BoundQuery& query) {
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
        const F end = L::add_in_order(scaled, L::by_sign(norm, low, high));
        F bound = L::mul_in_order(end, norm);
        if (terms != nullptr) {
            const F term =
                left >= L::LANES ? L::load(terms + start) : L::load_partial(terms + start, left);
            bound = L::add_in_order(L::add_in_order(bound, bound), term);
        }
        passing |= L::not_below(bound, threshold) << start;
    }
    const unsigned present = real >= CODE_BLOCK ? 0xFFFFu : (1u << real) - 1;
    return static_cast<std::uint16_t>(passing & present);
}

// `entries` points at the first query's bytes of group 0; a group's bytes of every query of the
// call take `stride` bytes.
template <class L, int BITS, std::size_t NQ>
void bound_queries(const BlockRun& run, const typename L::BoundCells& cells,
                   const std::int8_t* entries, std::size_t stride, const BoundQuery* queries,
                   std::uint16_t* const* masks) {
    constexpr std::size_t GROUP_BYTES = code_group_bytes(BITS);
    const std::size_t groups = run.dim / 8;
    const std::size_t block_bytes = groups * GROUP_BYTES;
    for (std::size_t b = 0; b < run.block_count; ++b) {
        const std::uint8_t* block = run.blocks + b * block_bytes;
        typename L::BoundSums acc[NQ];
        for (std::size_t q = 0; q < NQ; ++q) acc[q] = L::bound_zero();
        for (std::size_t g = 0; g < groups; ++g) {
            const std::uint8_t* group = block + g * GROUP_BYTES;
            L::prefetch(group + BOUND_PREFETCH_BYTES);
            const typename L::BoundCodes codes = L::template bound_codes<BITS>(group, cells);
            const std::int8_t* group_entries = entries + g * stride;
            for (std::size_t q = 0; q < NQ; ++q)
                acc[q] = L::bound_add(acc[q], codes, group_entries + 8 * q);
        }
        const std::size_t start = b * CODE_BLOCK;
        const std::size_t real = run.positions - start;
        for (std::size_t q = 0; q < NQ; ++q) {
            std::int32_t sums[CODE_BLOCK];
            L::bound_store(acc[q], sums);
            masks[q][b] = passing_slots<L>(sums, run.norms + start,
                                           run.terms != nullptr ? run.terms + start : nullptr, real,
                                           queries[q]);
        }
    }
}

// bound_queries for `width` (1 .. L::BOUND_QUERIES_PER_PASS) queries.
template <class L, int BITS, std::size_t NQ = 1>
void bound_width(std::size_t width, const BlockRun& run, const typename L::BoundCells& cells,
                 const std::int8_t* entries, std::size_t stride, const BoundQuery* queries,
                 std::uint16_t* const* masks) {
    if constexpr (NQ < L::BOUND_QUERIES_PER_PASS) {
        if (width > NQ) {
            return bound_width<L, BITS, NQ + 1>(width, run, cells, entries, stride, queries, masks);
        }
    }
    bound_queries<L, BITS, NQ>(run, cells, entries, stride, queries, masks);
}

template <class L, int BITS>
void bound_bits(const BlockRun& run, const std::uint8_t* cell_bytes, const std::int8_t* entries,
                const BoundQuery* queries, std::size_t query_count, std::uint16_t* const* masks) {
    const typename L::BoundCells cells = L::bound_cells(cell_bytes);
    for (std::size_t first = 0; first < query_count; first += L::BOUND_QUERIES_PER_PASS) {
        // No std::min here: this body is compiled with the level's instruction set, and a library
        // helper left out of line would be a weak symbol that baseline callers could end up using.
        const std::size_t left = query_count - first;
        const std::size_t width =
            left < L::BOUND_QUERIES_PER_PASS ? left : L::BOUND_QUERIES_PER_PASS;
        bound_width<L, BITS>(width, run, cells, entries + 8 * first, 8 * query_count,
                             queries + first, masks + first);
    }
}

// For the code widths in L::BOUND_BITS only; the index offers no other.
template <BoundTraits L>
void bound_blocks(const BlockRun& run, const std::uint8_t* cells, const std::int8_t* entries,
                  const BoundQuery* queries, std::size_t query_count, std::uint16_t* const* masks) {
    with_code_width(run.bits, [&]<int BITS>() {
        if constexpr (((L::BOUND_BITS >> BITS) & 1u) != 0)
            bound_bits<L, BITS>(run, cells, entries, queries, query_count, masks);
    });
}

}  // namespace tessaly::kernel_body
