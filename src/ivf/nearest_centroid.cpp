#include "ivf/nearest_centroid.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "support/checked_math.h"
#include "support/worker_pool.h"

namespace tessaly {

namespace {

// Points per work item of the pool: every block of the table is read once for all of them, from
// the cache nearest the core when a block (CENTROID_BLOCK * dim floats) fits there.
constexpr std::size_t POINTS_PER_ITEM = 64;

}  // namespace

CentroidTable::CentroidTable(const float* centroids, std::size_t count, std::size_t dim)
    : count_(count),
      dim_(dim),
      blocks_((count + CENTROID_BLOCK - 1) / CENTROID_BLOCK),
      columns_(mul_or_bad_alloc(mul_or_bad_alloc(blocks_, CENTROID_BLOCK), dim), 0.0f),
      half_norms_(blocks_ * CENTROID_BLOCK, std::numeric_limits<float>::infinity()) {
    for (std::size_t c = 0; c < count; ++c) {
        const float* row = centroids + c * dim;
        float* column =
            columns_.data() + (c / CENTROID_BLOCK) * dim * CENTROID_BLOCK + c % CENTROID_BLOCK;
        float sum = 0.0f;
        for (std::size_t j = 0; j < dim; ++j) {
            column[j * CENTROID_BLOCK] = row[j];
            sum = sum + row[j] * row[j];
        }
        half_norms_[c] = 0.5f * sum;
    }
}

template <typename Tile>
void CentroidTable::over_tiles(std::size_t n, std::size_t tile_size, WorkerPool* pool,
                               Tile tile) const {
    if (n == 0 || count_ == 0) return;
    WorkerPool& workers = pool ? *pool : WorkerPool::global();
    const std::size_t items = (n + POINTS_PER_ITEM - 1) / POINTS_PER_ITEM;
    workers.parallel_for(items, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t item = begin; item < end; ++item) {
            const std::size_t stop = std::min(n, (item + 1) * POINTS_PER_ITEM);
            for (std::size_t p = item * POINTS_PER_ITEM; p < stop; p += tile_size) {
                tile(p, std::min(tile_size, stop - p));
            }
        }
    });
}

void CentroidTable::assign(const float* points, std::size_t n, std::uint32_t* labels, float* values,
                           WorkerPool* pool) const {
    const Kernels& level = kernels();
    over_tiles(n, POINTS_PER_ITEM, pool, [&](std::size_t first_point, std::size_t count) {
        std::array<float, POINTS_PER_ITEM> best;
        std::array<std::uint32_t, POINTS_PER_ITEM> best_label{};
        std::array<float, CENTROID_POINTS * CENTROID_BLOCK> sums;
        std::array<float, CENTROID_POINTS> least;
        std::array<std::uint32_t, CENTROID_POINTS> least_at;
        // Block by block, so that each block's columns are read once for all the item's points.
        for (std::size_t block = 0; block < blocks_; ++block) {
            const std::size_t first = block * CENTROID_BLOCK;
            for (std::size_t p0 = 0; p0 < count; p0 += CENTROID_POINTS) {
                const std::size_t tile = std::min(CENTROID_POINTS, count - p0);
                level.centroid_block(points + (first_point + p0) * dim_, tile, dim_,
                                     block_columns(block), half_norms_.data() + first, sums.data(),
                                     least.data(), least_at.data());
                for (std::size_t p = 0; p < tile; ++p) {
                    // In centroid order, a centroid takes the point when its value is below the
                    // best so far, and the first centroid always does: so the first of the
                    // block's least values wins if it is below the best (the block's padding,
                    // +inf, never is), and in the first block unless centroid 0's value is NaN,
                    // below which nothing is.
                    const float* row = sums.data() + p * CENTROID_BLOCK;
                    std::size_t winner;
                    if (first == 0) {
                        winner = std::isnan(half_norms_[0] - row[0]) ? 0 : least_at[p];
                    } else if (least[p] < best[p0 + p]) {
                        winner = least_at[p];
                    } else {
                        continue;
                    }
                    // The value itself, not least[p], whose zero may have the other sign.
                    best[p0 + p] = half_norms_[first + winner] - row[winner];
                    best_label[p0 + p] = static_cast<std::uint32_t>(first + winner);
                }
            }
        }
        for (std::size_t p = 0; p < count; ++p) {
            labels[first_point + p] = best_label[p];
            if (values != nullptr) values[first_point + p] = best[p];
        }
    });
}

template <typename Sums>
void CentroidTable::all_sums(const float* points, std::size_t n, float* out, WorkerPool* pool,
                             Sums block_sums) const {
    over_tiles(n, CENTROID_POINTS, pool, [&](std::size_t first_point, std::size_t tile) {
        std::array<float, CENTROID_POINTS * CENTROID_BLOCK> sums;
        for (std::size_t block = 0; block < blocks_; ++block) {
            const std::size_t first = block * CENTROID_BLOCK;
            const std::size_t span = std::min(CENTROID_BLOCK, count_ - first);
            block_sums(points + first_point * dim_, tile, block, sums.data());
            for (std::size_t p = 0; p < tile; ++p) {
                std::copy(sums.data() + p * CENTROID_BLOCK, sums.data() + p * CENTROID_BLOCK + span,
                          out + (first_point + p) * count_ + first);
            }
        }
    });
}

void CentroidTable::inner_products(const float* points, std::size_t n, float* out,
                                   WorkerPool* pool) const {
    const Kernels& level = kernels();
    all_sums(points, n, out, pool,
             [&](const float* tile_points, std::size_t tile, std::size_t block, float* sums) {
                 std::array<float, CENTROID_POINTS> least;
                 std::array<std::uint32_t, CENTROID_POINTS> least_at;
                 level.centroid_block(tile_points, tile, dim_, block_columns(block),
                                      half_norms_.data() + block * CENTROID_BLOCK, sums,
                                      least.data(), least_at.data());
             });
}

void CentroidTable::squared_distances(const float* points, std::size_t n, float* out,
                                      WorkerPool* pool) const {
    const Kernels& level = kernels();
    all_sums(points, n, out, pool,
             [&](const float* tile_points, std::size_t tile, std::size_t block, float* sums) {
                 level.centroid_distances(tile_points, tile, dim_, block_columns(block), sums);
             });
}

}  // namespace tessaly
