// The nearest-centroid sums of a few points against one block of centroids, written once for
// every level (see traits.h for the traits type L). Each SIMD lane is a different centroid, and
// each lane's sum runs over the coordinates in order, d = ((0 + x_0*c_0) + x_1*c_1) + ... (or
// with differences, ((0 + e_0*e_0) + e_1*e_1) + ... with e_j = x_j - c_j), every product rounded
// before it is added: the order ivf/nearest_centroid.h defines, on every level.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/traits.h"

namespace tessaly::kernel_body {

// Both kernels in one body: with Differences it writes the sums only, otherwise least and
// least_at too.
template <CentroidTraits L, bool Differences>
void centroid_sums(const float* points, std::size_t point_count, std::size_t dim,
                   const float* columns, const float* half_norms, float* sums, float* least,
                   std::uint32_t* least_at) {
    using F = typename L::F;
    constexpr std::size_t REGS = L::CENTROID_REGS;
    constexpr std::size_t PER_PASS = REGS * L::LANES;
    static_assert(CENTROID_BLOCK % PER_PASS == 0, "a pass covers a whole share of the block");
    // A short tile repeats its last point, so that every pass has the same shape; the copies'
    // sums are not stored.
    const float* rows[CENTROID_POINTS];
    for (std::size_t p = 0; p < CENTROID_POINTS; ++p)
        rows[p] = points + (p < point_count ? p : point_count - 1) * dim;
    float values[CENTROID_POINTS][CENTROID_BLOCK];
    F lowest[CENTROID_POINTS];
    for (std::size_t p = 0; p < CENTROID_POINTS; ++p) lowest[p] = L::set1(__builtin_inff());
    for (std::size_t first = 0; first < CENTROID_BLOCK; first += PER_PASS) {
        F acc[CENTROID_POINTS][REGS];
        for (std::size_t p = 0; p < CENTROID_POINTS; ++p) {
            for (std::size_t r = 0; r < REGS; ++r) acc[p][r] = L::zero();
        }
        const float* column = columns + first;
        for (std::size_t j = 0; j < dim; ++j, column += CENTROID_BLOCK) {
            F c[REGS];
            for (std::size_t r = 0; r < REGS; ++r) c[r] = L::load(column + r * L::LANES);
            for (std::size_t p = 0; p < CENTROID_POINTS; ++p) {
                const F x = L::set1(rows[p][j]);
                for (std::size_t r = 0; r < REGS; ++r) {
                    if constexpr (Differences) {
                        const F e = L::sub(x, c[r]);
                        acc[p][r] = L::add_in_order(acc[p][r], L::mul_in_order(e, e));
                    } else {
                        acc[p][r] = L::add_in_order(acc[p][r], L::mul_in_order(x, c[r]));
                    }
                }
            }
        }
        for (std::size_t p = 0; p < CENTROID_POINTS; ++p) {
            for (std::size_t r = 0; r < REGS; ++r) {
                const std::size_t at = first + r * L::LANES;
                if (p < point_count) L::store(sums + p * CENTROID_BLOCK + at, acc[p][r]);
                if constexpr (Differences) continue;
                const F value = L::sub(L::load(half_norms + at), acc[p][r]);
                L::store(values[p] + at, value);
                lowest[p] = L::least(value, lowest[p]);
            }
        }
    }
    if constexpr (Differences) return;
    for (std::size_t p = 0; p < point_count; ++p) {
        float lanes[L::LANES];
        L::store(lanes, lowest[p]);
        float low = lanes[0];
        for (std::size_t i = 1; i < L::LANES; ++i) low = lanes[i] < low ? lanes[i] : low;
        least[p] = low;
        // The first value equal to the least: every value is at least that, or NaN.
        const typename L::F bar = L::set1(low);
        least_at[p] = CENTROID_BLOCK;
        for (std::size_t i = 0; i < CENTROID_BLOCK; i += L::LANES) {
            const unsigned equal =
                ~L::not_at_most(L::load(values[p] + i), bar) & ((1u << L::LANES) - 1);
            if (equal != 0) {
                least_at[p] = static_cast<std::uint32_t>(i + __builtin_ctz(equal));
                break;
            }
        }
    }
}

template <CentroidTraits L>
void centroid_block(const float* points, std::size_t point_count, std::size_t dim,
                    const float* columns, const float* half_norms, float* sums, float* least,
                    std::uint32_t* least_at) {
    centroid_sums<L, false>(points, point_count, dim, columns, half_norms, sums, least, least_at);
}

template <CentroidTraits L>
void centroid_distances(const float* points, std::size_t point_count, std::size_t dim,
                        const float* columns, float* sums) {
    centroid_sums<L, true>(points, point_count, dim, columns, nullptr, sums, nullptr, nullptr);
}

}  // namespace tessaly::kernel_body
