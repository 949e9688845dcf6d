/*
 * Bounds what a list can score for a query without reading its codes: from above for inner
 * products, from below for squared distances. The work is in float64, with margins added for the
 * float32 rounding of the scan, and a case too extreme to bound gives minus infinity as the
 * distance floor. distance_scale gathers what depends on the rotation and levels, and
 * distance_floor then applies it per query and list.
 */
#include "ivf/list_bound.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "index/code_blocks.h"

namespace tessaly {

// The length of the vector a code stands for: its stored norm times the length of the levels its
// cells select, nudged up to cover rounding here. `cells` is the caller's scratch space for dim
// entries and is overwritten.
double code_reach(const IndexCore& list, std::uint64_t position, std::uint8_t* cells) {
    const std::size_t dim = list.dim();
    const std::uint8_t* block =
        list.code_blocks().data() + position / CODE_BLOCK * code_block_bytes(dim, list.bits());
    load_slot_cells(block, position % CODE_BLOCK, dim, list.bits(), cells);
    const std::vector<float>& levels = list.centroids();
    double sum = 0.0;
    for (std::size_t j = 0; j < dim; ++j)
        sum += double{levels[cells[j]]} * double{levels[cells[j]]};
    return static_cast<double>(list.norms()[position]) * std::sqrt(sum) * (1.0 + 0x1.0p-40);
}

double row_norm(const float* row, std::size_t padded) {
    double sum = 0.0;
    for (std::size_t j = 0; j < padded; ++j) sum += double{row[j]} * double{row[j]};
    return std::sqrt(sum);
}

// By Cauchy-Schwarz the residual adds at most query_norm * reach to the centroid's product. The
// margin uses |t| so that a negative term also moves the bound up, and the last constant keeps
// some margin when everything else is near zero.
double list_bound(float term, double query_norm, double reach, std::size_t dim) {
    const double widen = static_cast<double>(dim + 8) * 0x1.0p-23;
    const double residual = query_norm * reach * (1.0 + widen);
    const double t = term;
    return t + residual + 0x1.0p-22 * (std::fabs(t) + residual) + 0x1.0p-100 * (1.0 + reach);
}

namespace {

// Above this a bound of the distance is not worth the care: float32 steps of the scan might
// overflow, and every list is visited instead.
constexpr double DISTANCE_RANGE = 0x1.0p100;
// Dimensions beyond this make the relative error terms of the distance bound meaningless.
constexpr std::size_t MAX_BOUNDED_DIM = std::size_t{1} << 20;

// |M|_2 + gamma(k) |M|_F for one k x k block, rounded up.
double block_growth(const float* m, std::size_t k) {
    double largest_row = 0.0;
    double frobenius = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        double row = 0.0;
        for (std::size_t j = 0; j < k; ++j) {
            double entry = 0.0;  // (M^T M)(i, j)
            for (std::size_t r = 0; r < k; ++r)
                entry += double{m[r * k + i]} * double{m[r * k + j]};
            row += std::fabs(entry);
        }
        // The largest absolute row sum of M^T M is at least its largest eigenvalue, so its root
        // bounds |M|_2. A 4 x 4 identity gives 1 plus about 2^-20.
        largest_row = std::max(largest_row, row);
    }
    for (std::size_t e = 0; e < k * k; ++e) frobenius += double{m[e]} * double{m[e]};
    const double gamma = static_cast<double>(k) * 0x1.0p-23;
    return (std::sqrt(largest_row) + gamma * std::sqrt(frobenius)) * (1.0 + 0x1.0p-40);
}

}  // namespace

DistanceScale distance_scale(const IndexCore& list) {
    const BlockRotation& rotation = list.block_rotation();
    const std::size_t k = rotation.block_size;
    double growth = 1.0;
    for (std::size_t first = 0; k != 0 && first + k * k <= rotation.matrices.size();
         first += k * k) {
        growth = std::max(growth, block_growth(rotation.matrices.data() + first, k));
    }
    if (list.walsh_signs()) {
        // dim is a power of two here: that many passes of butterflies.
        const double butterflies = static_cast<double>(std::bit_width(list.dim()) - 1);
        growth *= 1.0 + (butterflies + 4.0) * 0x1.0p-23;
    }
    double least_level = std::numeric_limits<double>::infinity();
    for (const float level : list.centroids())
        least_level = std::min(least_level, std::fabs(double{level}));
    // A code's levels have length at least sqrt(dim) * least_level, so this turns a reach into a
    // cap on the stored norm: dim 16 and least level 0.5 give 0.5. A zero level gives infinity,
    // which distance_floor answers with NOTHING.
    const double norm_per_reach =
        1.0 / (std::sqrt(static_cast<double>(list.dim())) * least_level) * (1.0 + 0x1.0p-40);
    return {growth, norm_per_reach};
}

double distance_floor(float squared_length, double reach, const DistanceScale& scale,
                      std::size_t dim) {
    constexpr double NOTHING = -std::numeric_limits<double>::infinity();
    const double q = squared_length;
    const double length_error = static_cast<double>(dim) * 0x1.0p-22;
    // std::max turns a NaN into 0 here; `high` still carries it into the check below.
    const double low = std::sqrt(std::max(0.0, q * (1.0 - length_error) - 0x1.0p-120));
    const double high = std::sqrt(q * (1.0 + length_error) + 0x1.0p-120);
    const double growth = scale.growth;
    const double magnitude = high * high + 2.0 * growth * high * reach + reach * reach;
    const double norm = scale.norm_per_reach * reach;
    // Also false for a NaN anywhere.
    if (!(magnitude <= DISTANCE_RANGE && norm <= DISTANCE_RANGE && reach >= 0.0 &&
          dim <= MAX_BOUNDED_DIM)) {
        return NOTHING;
    }
    // Triangle inequality: at distance 5 from the centroid with reach 3, no vector is nearer than
    // 2, so the floor starts from 4.
    const double gap = std::max(0.0, low - reach);
    const double widen = static_cast<double>(dim + 16) * 0x1.0p-23;
    const double underflow = 0x1.0p-100 * (1.0 + reach + norm) * (1.0 + reach + norm);
    return gap * gap - 2.0 * (growth - 1.0) * high * reach - widen * magnitude - underflow;
}

}  // namespace tessaly
