/*
 * Precomputes every coordinate-times-centroid product in two layouts: fixed-width rows for one
 * query, or rows interleaved across queries.
 */
#include "kernels/query_tables.h"

#include "kernels/dispatch.h"

namespace tessaly {

void build_query_table(const float* rotated, std::size_t dim, std::size_t bits,
                       const float* centroids, float* table) {
    const std::size_t mask = (std::size_t{1} << bits) - 1;
    for (std::size_t j = 0; j < dim; ++j) {
        for (std::size_t e = 0; e < TABLE_WIDTH; ++e) {
            // With 2-bit codes the mask is 3, so e = 5 repeats centroids[1].
            table[j * TABLE_WIDTH + e] = rotated[j] * centroids[e & mask];
        }
    }
}

void fill_lane_table(const float* rotated, std::size_t dim, std::size_t bits,
                     const float* centroids, std::size_t lane, float* lane_table) {
    const std::size_t cells = std::size_t{1} << bits;
    for (std::size_t j = 0; j < dim; ++j) {
        for (std::size_t c = 0; c < cells; ++c) {
            // Touches only this lane, so the caller zeroes unused ones; bits 2, j 1, c 2, lane 3
            // gives (4 + 2) * 16 + 3 = 99.
            lane_table[(j * cells + c) * QUERY_LANES + lane] = rotated[j] * centroids[c];
        }
    }
}

}  // namespace tessaly
