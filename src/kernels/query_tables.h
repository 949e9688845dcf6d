// The float tables a scan reads for each query: one query's table for Kernels::score, and one
// query's lane of a table shared by up to QUERY_LANES queries for Kernels::score_lanes. Each entry
// is one product q_j * centroid[c], rounded to float32 once, the lookup of the reference sum.
#pragma once

#include <cstddef>

namespace tessaly {

// Fills one query's table (dim * TABLE_WIDTH floats) from its rotated row (first dim entries)
// and the 2^bits centroids.
void build_query_table(const float* rotated, std::size_t dim, std::size_t bits,
                       const float* centroids, float* table);

// Fills lane `lane` of a lane table (dim * 2^bits * QUERY_LANES floats) from one query's rotated
// row.
void fill_lane_table(const float* rotated, std::size_t dim, std::size_t bits,
                     const float* centroids, std::size_t lane, float* lane_table);

}  // namespace tessaly
