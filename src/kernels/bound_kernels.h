// The filter phase of the scan: for a run of code blocks and up to BOUND_QUERIES queries, which
// slots' bounds (index/bound_table.h) do not fall below each query's threshold. Those slots are
// the only ones the exact phase has to score.
#pragma once

#include <cstddef>
#include <cstdint>

#include "index/bound_table.h"
#include "kernels/scan_kernels.h"

namespace tessaly {

// Queries one bound call serves at most; a level unpacks a group's codes once for as many of them
// as its registers hold.
inline constexpr std::size_t BOUND_QUERIES = 16;

struct BoundQuery {
    BoundConstants constants;
    float threshold;  // -infinity or NaN: every slot passes
};

// The byte tables of the queries of one call (build_bound_table), interleaved group by group, so
// that one pointer serves every query of a group: byte i of group g of query q sits at
// (g * query_count + q) * 8 + i. One query's table is its own interleaving.
inline void interleave_bound_entries(const std::int8_t* const* tables, std::size_t query_count,
                                     std::size_t dim, std::int8_t* entries) {
    for (std::size_t g = 0; g < dim / 8; ++g) {
        for (std::size_t q = 0; q < query_count; ++q) {
            for (std::size_t i = 0; i < 8; ++i)
                entries[(g * query_count + q) * 8 + i] = tables[q][8 * g + i];
        }
    }
}

// For each query q and block b of the run, bit v of masks[q][b] is set when slot v is a real
// position of the run and !(slot_bound(sum, norm, constants) < threshold). Every level sets
// exactly the same bits. `cells` holds the codebook's BOUND_CELL_BYTES cell bytes
// (bound_cell_bytes), `entries` the queries' interleaved tables.
using BoundBlocksFn = void (*)(const BlockRun& run, const std::uint8_t* cells,
                               const std::int8_t* entries, const BoundQuery* queries,
                               std::size_t query_count, std::uint16_t* const* masks);

struct BoundKernel {
    BoundBlocksFn blocks;  // null when the level has none
    unsigned bits;         // bit b set: the kernel handles b-bit codes
    // Whether one query shared by the threads is filtered too: it pays only where filtering one
    // query at a time costs well below scoring it (measured per level).
    bool one_query;
};

// The bound kernel in force (the level of scan_kernels()).
BoundKernel bound_kernel();

}  // namespace tessaly
