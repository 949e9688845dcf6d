// The scan's inner loops, one implementation per instruction set, chosen once from the CPU's
// features. Every level computes bit-identical scores: each SIMD lane is a different stored vector,
// and each lane's sum runs over the coordinates in order, s = ((0 + t0) + t1) + ..., then s * norm,
// with every lookup t_j = q_j * centroid[c_j] rounded to float32 beforehand. No level splits a sum
// or fuses a multiply into an add.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/encode_kernels.h"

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

// A run of whole code blocks (index/code_blocks.h) and the norms of its positions.
struct BlockRun {
    const std::uint8_t* blocks;
    const float* norms;  // `positions` entries
    std::size_t block_count;
    std::size_t positions;  // real positions in the run; only the last block may be partial
    std::size_t dim;
    std::size_t bits;
};

// One level's kernels. They read and write plain buffers only: the candidate buffer, and anything
// else that allocates or grows, stays in baseline code.
struct ScanKernels {
    KernelLevel level;
    // For each of `query_count` (1 to MAX_PASS_QUERIES) queries q, writes the score of every slot
    // of the run to scores[q][slot], block_count * 16 entries (padding slots get unspecified
    // values). tables[q] holds dim * TABLE_WIDTH floats.
    void (*score)(const BlockRun& run, const float* const* tables, std::size_t query_count,
                  float* const* scores);
    // The same for up to QUERY_LANES queries at once, with the queries across the lanes (for
    // batches: no lookup shuffles, one add per coordinate and vector for all the queries). Entry
    // ((j << bits) + c) * QUERY_LANES + q of `lane_table` is q_j * centroid[c] for query q, 0 for
    // lanes beyond query_count. Null when the level has none.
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
    // Encodes one whole code block; null when the level has no block encoder (the reference path
    // then encodes every vector).
    EncodeBlockFn encode_block;
};

// The kernels in force: the widest level the CPU supports, unless a level was forced.
const ScanKernels& scan_kernels();

bool kernel_level_supported(KernelLevel level);
KernelLevel best_kernel_level();

// Forces a level for every later scan in the process (tests and benchmarks compare levels this
// way). Returns false and changes nothing if the CPU lacks it.
bool set_kernel_level(KernelLevel level);
// Back to the automatic choice.
void reset_kernel_level();

// Fills lane `lane` of a lane table (see ScanKernels::score_lanes) from one query's rotated row.
void fill_lane_table(const float* rotated, std::size_t dim, std::size_t bits,
                     const float* centroids, std::size_t lane, float* lane_table);

// Fills one query's table from its rotated row (first dim entries) and the 2^bits centroids.
void build_query_table(const float* rotated, std::size_t dim, std::size_t bits,
                       const float* centroids, float* table);

}  // namespace tessaly
