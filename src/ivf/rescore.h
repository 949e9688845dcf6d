// The scores of a rescoring search (IvfIndex::search_rescored): each candidate scored again
// against a float32 row, the refined vector of the index or a caller's row, in one fixed float32
// order that is the same on every machine, kernel level and thread count. For a query q and a row
// x of w values (the query's first w values are used):
//   inner product     s = ((0 + q_0*x_0) + q_1*x_1) + ... + q_{w-1}*x_{w-1}
//   squared distance  s = ((0 + d_0*d_0) + d_1*d_1) + ...,  d_j = q_j - x_j
// every product, difference and sum rounded to float32 in that order. With `normalise` (cosine),
// the row is first scaled to unit length as the package scales its inputs: its squared norm
// summed in float64 in coordinate order, the scale 1 / sqrt of it rounded once to float32, each
// value times the scale in float32; a zero row stays zero.
#pragma once

#include <cstddef>

namespace tessaly {

float rescore_inner_product(const float* query, const float* row, std::size_t width);
float rescore_squared_distance(const float* query, const float* row, std::size_t width);

// `row` scaled to unit length into `out` (width values each), as above.
void unit_row(const float* row, std::size_t width, float* out);

}  // namespace tessaly
