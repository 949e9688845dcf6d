// The scan's and the encoder's inner loops, one implementation per instruction set, chosen once
// from the CPU's features.
//
// The path of a scan: the index calls kernels().score (or score_lanes, filter, bound.blocks) on
// the record of the level in force; dispatch.cpp picks that level after checking the CPU and asks
// the level's file, level_<name>.cpp, for its record; there level_kernels (level.h) fills the
// record with the bodies, one per algorithm (score_body.h, lane_score_body.h, filter_body.h,
// bound_body.h, encode_body.h, centroid_body.h), instantiated with the level's traits type. What a
// traits type supplies is stated as concepts in traits.h. query_tables.h builds the tables a scan
// reads.
//
// Every level computes bit-identical scores: each SIMD lane is a different stored vector, and each
// lane's sum runs over the coordinates in order, s = ((0 + t0) + t1) + ..., then s * norm, with
// every lookup t_j = q_j * centroid[c_j] rounded to float32 beforehand. No level splits a sum or
// fuses a multiply into an add.
#pragma once

#include <cstddef>
#include <cstdint>

#include "index/bound_table.h"

namespace tessaly {

// Avx2 and Avx512 exist on x86-64 only, Neon on AArch64 only; Scalar everywhere.
enum class KernelLevel : std::uint8_t { Scalar = 0, Avx2 = 1, Avx512 = 2, Neon = 3 };

// Floats per coordinate in a query table: entry e of coordinate j is q_j * centroid[e mod 2^bits],
// so that a 4-bit lane index reaches the right centroid whatever the code width.
inline constexpr std::size_t TABLE_WIDTH = 16;

// Most queries one score call serves; the codes are read once for all of them.
inline constexpr std::size_t MAX_PASS_QUERIES = 4;

// Queries one lane-table call serves, one per lane.
inline constexpr std::size_t QUERY_LANES = 16;

// Queries one bound call serves at most; a level unpacks a group's codes once for as many of them
// as its registers hold.
inline constexpr std::size_t BOUND_QUERIES = 16;

// Centroids one nearest-centroid call reads (a block of ivf/nearest_centroid.h's table), and
// points it serves at most.
inline constexpr std::size_t CENTROID_BLOCK = 64;
inline constexpr std::size_t CENTROID_POINTS = 4;

// A run of whole code blocks (index/code_blocks.h) and the norms of its positions.
struct BlockRun {
    const std::uint8_t* blocks;
    const float* norms;  // `positions` entries
    std::size_t block_count;
    std::size_t positions;  // real positions in the run; only the last block may be partial
    std::size_t dim;
    std::size_t bits;
    // For a distance search, -|y|^2 of each position (index/squared_lengths.h), which the filter
    // phase adds to twice the bound; null for an inner-product search. Scoring ignores it.
    const float* terms;
};

// Everything a block encoder needs, fixed for one add call.
struct EncodePlan {
    std::size_t dim;
    std::size_t bits;
    std::size_t padded_dim;
    std::size_t block_size;       // rotation block size k
    std::size_t rotation_blocks;  // blocks that the rotation transforms
    const float* matrices;        // rotation_blocks matrices of k * k floats, row-major
    const float* walsh_signs;     // null unless the kind has a Walsh stage
    std::size_t walsh_sign_count;
    const float* boundaries;  // 2^bits - 1, ascending
    std::size_t boundary_count;
};

// One query of the filter phase of the scan (a two-phase scan: which slots' bounds, see
// index/bound_table.h, do not fall below the query's threshold; only those are scored exactly).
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

// Encodes vectors values[0 .. 16 * dim) into a whole code block and their 16 norms. The 16
// vectors are encoded side by side, one lane per vector, each step in the reference order of
// operations per vector: the norm's sum runs over the coordinates in order, the Walsh butterflies
// and the block rotation combine whole coordinates, and quantisation compares each lane on its
// own. `scratch` holds padded_dim * 16 floats.
using EncodeBlockFn = void (*)(const EncodePlan& plan, const float* values, float* norms,
                               std::uint8_t* block, float* scratch);

// For each query q and block b of the run, bit v of masks[q][b] is set when slot v is a real
// position of the run and !(slot_bound(sum, norm, constants) < threshold), or with run.terms
// !(slot_key_bound(sum, norm, term, constants) < threshold). Every level sets exactly the same
// bits. `cells` holds the codebook's BOUND_CELL_BYTES cell bytes
// (bound_cell_bytes), `entries` the queries' interleaved tables.
using BoundBlocksFn = void (*)(const BlockRun& run, const std::uint8_t* cells,
                               const std::int8_t* entries, const BoundQuery* queries,
                               std::size_t query_count, std::uint16_t* const* masks);

// The filter phase of one level.
struct BoundKernel {
    BoundBlocksFn blocks;  // null when the level has none
    unsigned bits;         // bit b set: the kernel handles b-bit codes
    // Whether one query shared by the threads is filtered too: it pays only where filtering one
    // query at a time costs well below scoring it (measured per level).
    bool one_query;
};

// The kernels of one level. They read and write plain buffers only: the candidate buffer, and
// anything else that allocates or grows, stays in baseline code.
struct Kernels {
    KernelLevel level;
    // For each of `query_count` (1 to MAX_PASS_QUERIES) queries q, writes the score of every slot
    // of the run to scores[q][slot], block_count * 16 entries (padding slots get unspecified
    // values). tables[q] holds dim * TABLE_WIDTH floats (build_query_table).
    void (*score)(const BlockRun& run, const float* const* tables, std::size_t query_count,
                  float* const* scores);
    // The same for up to QUERY_LANES queries at once, with the queries across the lanes (for
    // batches: no lookup shuffles, one add per coordinate and vector for all the queries). Entry
    // ((j << bits) + c) * QUERY_LANES + q of `lane_table` is q_j * centroid[c] for query q, 0 for
    // lanes beyond query_count (fill_lane_table). Null when the level has none.
    void (*score_lanes)(const BlockRun& run, const float* lane_table, std::size_t query_count,
                        float* const* scores);
    // Bit b set: score_lanes is the faster choice for b-bit codes (measured per level).
    unsigned lane_bits;
    // Writes to `survivors`, in increasing order, the offsets i < count of every score that is not
    // less than or equal to `bar`: each score above it, each NaN score, and every score when `bar`
    // is a NaN. Returns how many. A superset of what can enter a candidate buffer whose weakest
    // kept score is `bar` (select_scores inserts the survivors, which decides).
    std::size_t (*filter)(const float* scores, std::size_t count, float bar,
                          std::uint32_t* survivors);
    // Null when the level has no block encoder (the reference path then encodes every vector).
    EncodeBlockFn encode_block;
    BoundKernel bound;
    // For point_count (1 to CENTROID_POINTS) points of dim floats and one block of
    // CENTROID_BLOCK centroids (`columns`: dim rows of CENTROID_BLOCK floats, coordinate j of
    // each centroid), writes sums[p * CENTROID_BLOCK + c] = ((0 + x_0*c_0) + x_1*c_1) + ..., each
    // step rounded to float32; least[p], the least value half_norms[c] - sums[p * CENTROID_BLOCK +
    // c] of the block, NaN values passed over (+inf when every value is NaN; a zero least may
    // have either sign); and least_at[p], the first c whose value equals least[p].
    void (*centroid_block)(const float* points, std::size_t point_count, std::size_t dim,
                           const float* columns, const float* half_norms, float* sums, float* least,
                           std::uint32_t* least_at);
    // The same points and block: sums[p * CENTROID_BLOCK + c] = ((0 + e_0*e_0) + e_1*e_1) + ...
    // with e_j = x_j - c_j, each step rounded to float32.
    void (*centroid_distances)(const float* points, std::size_t point_count, std::size_t dim,
                               const float* columns, float* sums);
};

// The kernels in force: the widest level the CPU supports, unless a level was forced.
const Kernels& kernels();

bool kernel_level_supported(KernelLevel level);
KernelLevel best_kernel_level();

// Forces a level for every later scan in the process (tests and benchmarks compare levels this
// way). Returns false and changes nothing if the CPU lacks it.
bool set_kernel_level(KernelLevel level);
// Back to the automatic choice.
void reset_kernel_level();

}  // namespace tessaly
