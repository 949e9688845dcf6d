// The filter phase of the scan: for a run of code blocks and up to BOUND_QUERIES queries, which
// slots' bounds (core/bound_table.h) do not fall below each query's threshold. Those slots are
// the only ones the exact phase has to score.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bound_table.h"
#include "core/kernels/scan_kernels.h"

namespace tessaly {

// Queries one bound call serves at most; a level unpacks a group's codes once for as many of them
// as its registers hold.
inline constexpr std::size_t BOUND_QUERIES = 16;

struct BoundQuery {
    const std::int8_t* entries;  // dim bytes (build_bound_table)
    BoundConstants constants;
    float threshold;  // -infinity or NaN: every slot passes
};

// For each query q and block b of the run, bit v of masks[q][b] is set when slot v is a real
// position of the run and !(slot_bound(sum, norm, constants) < threshold). Every level sets
// exactly the same bits.
// `cells` holds the codebook's BOUND_CELL_BYTES cell bytes (bound_cell_bytes).
using BoundBlocksFn = void (*)(const BlockRun& run, const std::uint8_t* cells,
                               const BoundQuery* queries, std::size_t query_count,
                               std::uint16_t* const* masks);

struct BoundKernel {
    BoundBlocksFn blocks;  // null when the level has none
    unsigned bits;         // bit b set: the kernel handles b-bit codes
};

// The bound kernel in force (the level of scan_kernels()).
BoundKernel bound_kernel();

}  // namespace tessaly
