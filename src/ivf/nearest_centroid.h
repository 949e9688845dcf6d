// The nearest of k centroids for each of many points, by squared Euclidean distance, in one fixed
// float32 order: the same labels on every machine, kernel level and thread count.
//
// For point x and centroid c the value compared is v = h_c - d, where
//   h_c = 0.5 * (((0 + c_0*c_0) + c_1*c_1) + ...)      float32, each product rounded
//   d   = ((0 + x_0*c_0) + x_1*c_1) + ...              float32, each product rounded
// |x - c|^2 = |x|^2 + 2v, and |x|^2 is the same for every c, so the least v is the nearest
// centroid; on equal values the lower centroid index wins. Every sum runs over the coordinates in
// order; only independent sums (different centroids) share SIMD lanes: the kernels' centroid_block
// (kernels/dispatch.h) computes d for a few points and a block of 64 centroids at every level, and
// a block whose least v is not below a point's best so far is passed over without a look at its
// values, which cannot change the answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/dispatch.h"

namespace tessaly {

class WorkerPool;

class CentroidTable {
  public:
    // `centroids` holds count rows of dim floats.
    CentroidTable(const float* centroids, std::size_t count, std::size_t dim);

    std::size_t count() const { return count_; }
    std::size_t dim() const { return dim_; }

    // For each of `n` points of dim floats: its nearest centroid into labels[i] and, when
    // `values` is not null, its v into values[i]. Points are shared by the pool's threads; each
    // point's answer depends on that point alone. `pool` defaults to the process-wide pool.
    void assign(const float* points, std::size_t n, std::uint32_t* labels, float* values,
                WorkerPool* pool = nullptr) const;

    // d for each point and centroid: out[i * count() + c], the sums assign() compares.
    void inner_products(const float* points, std::size_t n, float* out,
                        WorkerPool* pool = nullptr) const;
    // |x - c|^2 for each point x and centroid c: out[i * count() + c], as
    // ((0 + e_0*e_0) + e_1*e_1) + ... with e_j = x_j - c_j, every step rounded to float32: the
    // squared length of the point centred on the centroid, as a scan around that centroid
    // computes it (index/squared_lengths.h).
    void squared_distances(const float* points, std::size_t n, float* out,
                           WorkerPool* pool = nullptr) const;

  private:
    // Coordinate j of centroids block * CENTROID_BLOCK onwards: dim rows of CENTROID_BLOCK floats.
    const float* block_columns(std::size_t block) const {
        return columns_.data() + block * dim_ * CENTROID_BLOCK;
    }
    // Every sum of each point and centroid into out[i * count() + c], block_sums(points, tile,
    // block, sums) writing those of a tile of points and a block.
    template <typename Sums>
    void all_sums(const float* points, std::size_t n, float* out, WorkerPool* pool,
                  Sums block_sums) const;
    // Runs tile(first point, count) over the points in tiles of at most `tile_size`, shared by the
    // pool.
    template <typename Tile>
    void over_tiles(std::size_t n, std::size_t tile_size, WorkerPool* pool, Tile tile) const;

    std::size_t count_;
    std::size_t dim_;
    std::size_t blocks_;          // count rounded up to whole blocks of CENTROID_BLOCK, over that
    std::vector<float> columns_;  // blocks_ blocks of block_columns(), zeros beyond count
    std::vector<float> half_norms_;  // blocks_ * CENTROID_BLOCK, +inf beyond count
};

}  // namespace tessaly
