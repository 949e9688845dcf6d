/*
 * Compares batches of points with a fixed set of centroids, either to label each point with its
 * nearest one or to write out all inner products or squared distances. The constructor stores the
 * centroids by coordinate, with half their squared lengths, and the const methods only read that
 * state. Each public call goes through over_tiles, which splits the points among pool threads, and
 * then for_each_span, which sums one small tile against successive runs of centroids and hands the
 * sums to a callback. The callbacks write to separate output ranges per point, so the threads need
 * no lock.
 */
#include "ivf/nearest_centroid.h"

#include <algorithm>
#include <array>

#include "support/checked_math.h"
#include "support/worker_pool.h"

namespace tessaly {

namespace {

// Points scored together, so that each row of the transposed centroids is read once for all of
// them, and centroids per pass, so that all their sums fit in registers.
constexpr std::size_t POINT_TILE = 4;
constexpr std::size_t CENTROID_SPAN = 8;
// Points per work item of the pool.
constexpr std::size_t POINTS_PER_ITEM = 64;

}  // namespace

// The padded count is initialised before the table it sizes, which relies on the members'
// declaration order. With 10 centroids it is 16, so columns 10 to 15 stay zero.
CentroidTable::CentroidTable(const float* centroids, std::size_t count, std::size_t dim)
    : count_(count),
      dim_(dim),
      padded_count_((count + CENTROID_SPAN - 1) / CENTROID_SPAN * CENTROID_SPAN),
      transposed_(mul_or_bad_alloc(padded_count_, dim), 0.0f),
      half_norms_(count) {
    for (std::size_t c = 0; c < count; ++c) {
        const float* row = centroids + c * dim;
        float sum = 0.0f;
        for (std::size_t j = 0; j < dim; ++j) {
            transposed_[j * padded_count_ + c] = row[j];
            sum = sum + row[j] * row[j];
        }
        // Halving lets assign() subtract the plain inner product: for x = 3 and c = 2 the value is
        // 2 - 6 = -4, and 9 + 2 * -4 = 1 is the squared distance.
        half_norms_[c] = 0.5f * sum;
    }
}

// Requires n <= POINT_TILE, since the sums have one row per point of a tile.
template <bool Differences, typename Visit>
void CentroidTable::for_each_span(const float* points, std::size_t n, Visit visit) const {
    // Each sum stays in a register over all coordinates: POINT_TILE points by CENTROID_SPAN
    // centroids at a time, the tail of the centroids padded with zero columns.
    std::array<std::array<float, CENTROID_SPAN>, POINT_TILE> sums;
    std::array<float, POINT_TILE> x{};
    for (std::size_t first = 0; first < count_; first += CENTROID_SPAN) {
        const std::size_t span = std::min(CENTROID_SPAN, count_ - first);
        for (auto& row : sums) row.fill(0.0f);
        for (std::size_t j = 0; j < dim_; ++j) {
            const float* column = transposed_.data() + j * padded_count_ + first;
            // A short tile is filled with zero points, so nothing is read past the caller's n
            // points; their sums are never visited.
            for (std::size_t p = 0; p < POINT_TILE; ++p) x[p] = p < n ? points[p * dim_ + j] : 0.0f;
            for (std::size_t p = 0; p < POINT_TILE; ++p) {
                for (std::size_t c = 0; c < CENTROID_SPAN; ++c) {
                    if constexpr (Differences) {
                        const float e = x[p] - column[c];
                        sums[p][c] = sums[p][c] + e * e;
                    } else {
                        sums[p][c] = sums[p][c] + x[p] * column[c];
                    }
                }
            }
        }
        for (std::size_t p = 0; p < n; ++p) visit(p, first, span, sums[p].data());
    }
}

template <typename Tile>
void CentroidTable::over_tiles(std::size_t n, WorkerPool* pool, Tile tile) const {
    // With no centroids the outputs are left unwritten, labels included.
    if (n == 0 || count_ == 0) return;
    WorkerPool& workers = pool ? *pool : WorkerPool::global();
    // For 130 points this gives 3 items, the last holding points 128 and 129 as one tile of 2.
    const std::size_t items = (n + POINTS_PER_ITEM - 1) / POINTS_PER_ITEM;
    workers.parallel_for(items, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t item = begin; item < end; ++item) {
            const std::size_t stop = std::min(n, (item + 1) * POINTS_PER_ITEM);
            for (std::size_t p = item * POINTS_PER_ITEM; p < stop; p += POINT_TILE) {
                tile(p, std::min(POINT_TILE, stop - p));
            }
        }
    });
}

void CentroidTable::assign(const float* points, std::size_t n, std::uint32_t* labels, float* values,
                           WorkerPool* pool) const {
    over_tiles(n, pool, [&](std::size_t first_point, std::size_t tile) {
        std::array<float, POINT_TILE> best;
        std::array<std::uint32_t, POINT_TILE> best_label{};
        for_each_span<false>(
            points + first_point * dim_, tile,
            [&](std::size_t p, std::size_t first, std::size_t span, const float* sums) {
                for (std::size_t c = 0; c < span; ++c) {
                    // A NaN never compares less, so a later NaN is skipped, while a NaN from
                    // centroid 0 keeps label 0.
                    const float value = half_norms_[first + c] - sums[c];
                    // The first centroid always takes the point, whatever its value.
                    if (first + c == 0 || value < best[p]) {
                        best[p] = value;
                        best_label[p] = static_cast<std::uint32_t>(first + c);
                    }
                }
            });
        for (std::size_t p = 0; p < tile; ++p) {
            labels[first_point + p] = best_label[p];
            if (values != nullptr) values[first_point + p] = best[p];
        }
    });
}

template <bool Differences>
void CentroidTable::all_sums(const float* points, std::size_t n, float* out,
                             WorkerPool* pool) const {
    over_tiles(n, pool, [&](std::size_t first_point, std::size_t tile) {
        for_each_span<Differences>(
            points + first_point * dim_, tile,
            [&](std::size_t p, std::size_t first, std::size_t span, const float* sums) {
                // Rows of the output are count_ apart, not padded, so only span sums are copied:
                // with 10 centroids, point 1's second run writes entries 18 and 19, and a full 8
                // would spill into point 2's row.
                std::copy(sums, sums + span, out + (first_point + p) * count_ + first);
            });
    });
}

void CentroidTable::inner_products(const float* points, std::size_t n, float* out,
                                   WorkerPool* pool) const {
    all_sums<false>(points, n, out, pool);
}

void CentroidTable::squared_distances(const float* points, std::size_t n, float* out,
                                      WorkerPool* pool) const {
    all_sums<true>(points, n, out, pool);
}

}  // namespace tessaly
