// The bound that orders and stops the visits of an inverted-file search: no vector of a list can
// score above B = t + |q'| * R (ivf/ivf_index.h), whatever the rounding of the scan.
//
// The scan computes s = fl(fl(sum_j q'_j * c[x_j]) * norm), then fl(t + s). The ordered float32
// sum of d rounded products is within gamma(d + 1) * sum_j |q'_j * c[x_j]| of the exact one, and
// by Cauchy-Schwarz that sum is at most |q'| * |c[x]|; R is at least norm * |c[x]|. So
// s <= |q'| * R * (1 + gamma(d + 2)), and rounding is monotone, so fl(t + s) is at most
// (t + S) + 2^-24 * |t + S| for any S >= s. The bound below widens each factor by more than that
// (and covers its own float64 roundings, and products that underflow).
//
// For a distance search the visits go by the least distance any vector of a list can be reported
// at, F below (ivf/ivf_index.h ranks by key = -distance, so -F bounds every key of the list).
// The scan around the list's centroid c (index/squared_lengths.h) centres the query, x = fl(q - c)
// coordinate by coordinate, rotates x into the row r, and for a vector whose code stands for v
// (|v| = norm * |c[x]| <= R) computes Q~ ~ |x|^2, s~ ~ r.v, Y~ ~ |v|^2, then the distance
// D~ = -fl(fl(fl(s~ + s~) - Y~) - Q~). With u = 2^-24, A = |x| and rho = |r|:
//   1. The exact D = A^2 - 2 r.v + |v|^2 >= A^2 - 2 rho |v| + |v|^2 (Cauchy-Schwarz). The rotation
//      as computed lengthens no vector by more than a factor G (distance_scale), up to a sub-
//      normal remainder e0: rho <= G A + e0. So D >= (A - |v|)^2 - 2 (G - 1) A |v| - 2 e0 |v|, and
//      (A - |v|)^2 >= max(0, A - R)^2 for 0 <= |v| <= R.
//   2. Q~ is a float32 sum of d rounded squares, within gamma(d) Q of A^2 (gamma(n) = n u / (1 -
//      n u)); the table computes it the way the scan does. So Q~ (1 - d 2^-22) <= A^2 <=
//      Q~ (1 + d 2^-22) (up to underflow) bounds A from below and above: A_lo <= A <= A_hi.
//   3. Each of s~, Y~ and Q~ is a sum of at most d + 2 rounded steps of terms whose magnitudes add
//      up to rho |v|, |v|^2 and A^2 (Cauchy-Schwarz again for s~), and the three adds round
//      once each, so |D~ - D| <= (d + 4) 2^-23 (A^2 + 2 rho R + R^2).
//   4. Products that underflow add at most 2^-149 each, far below 2^-100 (1 + R + N)^2, where N
//      = R * norm_per_reach bounds the stored norms (|c[x]| >= sqrt(d) times the least level).
// F below subtracts a wider (d + 16) 2^-23 share of A_hi^2 + 2 G A_hi R + R^2, which also covers
// its own float64 roundings. It is -infinity (every list is visited) whenever a value is not
// finite or large enough (beyond 2^100) for a float32 step of the scan to overflow.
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

// The constants of the distance bound for the lists of an index, from one of them (they share
// rotation and codebook).
struct DistanceScale {
    // G: |rotated x| <= G |x| + e0 for every float32 vector x as the scan rotates it. Each block
    // M of the rotation maps u to within gamma(k) |M| |u| of M u, so lengthens u by at most
    // |M|_2 + gamma(k) |M|_F, with |M|_2^2 <= the largest row sum of |M^T M|; the Walsh stage's
    // d-point transform rounds each of its log2(d) butterflies once and its scale twice.
    double growth;
    // A stored norm is at most this times its code's reach: 1 / (sqrt(d) * least |level|).
    double norm_per_reach;
};
DistanceScale distance_scale(const IndexCore& list);

// F for a list of reach R, to a query whose centred squared length the scan computes as
// `squared_length` (Q~); -infinity when it cannot be bounded.
double distance_floor(float squared_length, double reach, const DistanceScale& scale,
                      std::size_t dim);

}  // namespace tessaly
