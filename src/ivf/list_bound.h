// The bound that orders and stops the visits of an inverted-file search: no vector of a list can
// score above B = t + |q'| * R (ivf/ivf_index.h), whatever the rounding of the scan.
//
// The scan computes s = fl(fl(sum_j q'_j * c[x_j]) * norm), then fl(t + s). The ordered float32
// sum of d rounded products is within gamma(d + 1) * sum_j |q'_j * c[x_j]| of the exact one, and
// by Cauchy-Schwarz that sum is at most |q'| * |c[x]|; R is at least norm * |c[x]|. So
// s <= |q'| * R * (1 + gamma(d + 2)), and rounding is monotone, so fl(t + s) is at most
// (t + S) + 2^-24 * |t + S| for any S >= s. The bound below widens each factor by more than that
// (and covers its own float64 roundings, and products that underflow).
#pragma once

#include <cstddef>
#include <cstdint>

#include "index/index_core.h"

namespace tessaly {

// norm * |c[x]| of position `position` of `list`, computed in float64 and rounded up. `cells` is
// scratch of list.dim() bytes.
double code_reach(const IndexCore& list, std::uint64_t position, std::uint8_t* cells);

// |row| for a rotated query row of `padded` floats, in float64.
double row_norm(const float* row, std::size_t padded);

// B for a list with centroid term t and R = reach, a query of rotated norm query_norm.
// Infinite or NaN whenever an input is: such a list is always visited.
double list_bound(float term, double query_norm, double reach, std::size_t dim);

}  // namespace tessaly
