// The squared lengths a distance search needs, one per stored vector, and the arithmetic of the
// distance itself.
//
// A stored vector stands for x = m + y, y = norm * R^-1 c, with c its centroids (c_j = centroid of
// cell j), R the rotation and m the mean (zero without one): reconstruct() returns x. For a query
// q, with q' = q - m, the distance
//   |q - x|^2 = |q' - y|^2 = |q'|^2 - 2 q'.y + |y|^2
// is computed around the mean, so it does not move with the origin and loses nothing to a mean
// far from zero. Each part in float32, every add and multiply rounded in this order:
//   q'_j     q_j - m_j                                           (q_j itself without a mean)
//   Q        ((0 + q'_0*q'_0) + q'_1*q'_1) + ...                 coordinates in order
//   s        the inner-product score of the rotated q' (dispatch.h): R q' against c, times norm
//   L        ((0 + g_0) + g_1) + ...,  g_j = centroid[c_j] * centroid[c_j]
//   Y        (L * norm) * norm                                   |y|^2, as R is orthogonal
//   key      ((s + s) + (-Y)) + (-Q)                             = -distance
//   distance -key, a zero reported as +0
// The search ranks by key, largest first, exactly as it ranks inner-product scores: equal keys
// (equal distances) keep the lower position and a NaN key ranks below every number, so NaN
// distances come last. -Y is the per-vector term kept here; -Q the per-query term (scan_setup.h).
// Every step but s is plain code, and s is the same on every kernel level, so distances are too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tessaly {

class IndexCore;

// -Y for positions 0 .. n - 1 of an index, filled in on demand: L is the score kernel's sum with
// a table whose every row holds the squared centroids, so it takes one pass of the fastest kernel.
// Only searches (shared borrows) fill it in, under its lock; add and swap_remove (exclusive
// borrows) leave it alone or move one entry, so no reader ever sees it change.
class SquaredLengths {
  public:
    SquaredLengths() = default;
    // Moving is for handing over a record before anyone else can see it.
    SquaredLengths(SquaredLengths&& other) noexcept : terms_(std::move(other.terms_)) {}
    SquaredLengths& operator=(SquaredLengths&&) = delete;

    // The terms of every stored position of `index`, computing those not yet known.
    const float* terms_for(const IndexCore& index) const;

    // After swap_remove(idx) moved position `last` to `idx` and dropped `last`.
    void moved(std::uint64_t idx, std::uint64_t last);

  private:
    mutable std::mutex mutex_;
    mutable std::vector<float> terms_;
};

// scores[i] = (scores[i] + scores[i]) + terms[i] for i below count: the key of a distance search
// before its query term, from the scores s and the vectors' terms -Y.
void add_slot_terms(float* scores, std::size_t count, const float* terms);

// -Y for the `count` positions of whole code blocks from `first_block` on (index/code_blocks.h),
// written to `terms`.
void squared_length_terms(const IndexCore& index, std::uint64_t first_block, std::uint64_t count,
                          float* terms);

}  // namespace tessaly
