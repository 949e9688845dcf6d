// Why a vector whose bound falls below the threshold can be skipped.
//
// Notation: d = dim, u = 2^-24 (float32 unit roundoff), fl() = rounding to float32. For a stored
// vector with cells x_j the exact scan computes t_j = T_j[x_j], where T_j[c] = fl(q_j *
// centroid[c]) is exactly the float32 table entry it adds, then s = fl(...fl(fl(0 + t_0) + t_1)...
// + t_{d-1}) and score = fl(s * norm).
//
// 1. The sum. Recursive summation of d terms, the first add (0 + t_0) being exact, satisfies
//    |s - S| <= gamma(d - 1) * sum_j |t_j|, with S = sum_j t_j in exact arithmetic and
//    gamma(m) = m u / (1 - m u), provided nothing overflows (a sum that lands among the subnormals
//    is exact, so no normal-range proviso is needed). sum_j |t_j| <= A = sum_j max_c |T_j[c]|.
//    Products need no term of their own: the bound is built from the rounded T_j[c] themselves.
// 2. The integer table. With m_j = min_c T_j[c] and a float step, Q_j[c] is the byte
//    round((T_j[c] - m_j) / step) clamped to 0..255, and e_j = max_c |T_j[c] - m_j - step Q_j[c]|
//    (measured, not assumed). For the byte sum I = sum_j Q_j[x_j], base = sum_j m_j and
//    E = sum_j e_j: |S - (base + step I)| <= E.
// 3. The interval. From 1 and 2, s lies in [step I + base - E - gamma A, step I + base + E + gamma
// A].
//    high and low are these offsets moved outwards by a margin M and rounded outwards to float.
//    M covers (a) the double arithmetic building the constants (sums of at most d <= 2^16 terms,
//    relative error below 2^-37 of A + E) and (b) the two float32 operations evaluating an end,
//    fl(fl(float(I) * step) + high): float(I) is exact (I <= 255 d < 2^24), step I <= 2A + E
//    (since step Q_j[c] <= T_j[c] - m_j + e_j), |high| <= A + E + gamma A + M, so both roundings
//    together stay below u (6A + 4E), plus 2^-148 for results among the subnormals.
//    M = 2^-21 (A + E) + 2^-120 exceeds (a) + (b). So the evaluated ends l <= s <= h.
// 4. The norm. s * norm is linear in s, so it lies between l * norm and h * norm. fl is monotone
//    and a threshold t is a float, so fl(x) < t implies x < t. If fl(h * norm) < t and
//    fl(l * norm) < t, then s * norm < t and score = fl(s * norm) <= t: the score cannot strictly
//    beat the weakest kept score, and inserting it would change nothing. A NaN product (NaN norm,
//    infinity times zero) makes the bound +infinity, which skips nothing.
// 5. Coverage. The table is used only when every T_j[c] is finite, A <= 2^100 (every partial sum,
//    interval end and constant stays far below float32 overflow) and d <= 2^16.
#include "core/bound_table.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tessaly {

namespace {

constexpr double UNIT_ROUNDOFF = 0x1p-24;
constexpr double LARGEST_COVERED = 0x1p100;

float round_up(double x) {
    float f = static_cast<float>(x);
    if (static_cast<double>(f) < x) f = std::nextafter(f, std::numeric_limits<float>::infinity());
    return f;
}

float round_down(double x) {
    float f = static_cast<float>(x);
    if (static_cast<double>(f) > x) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
    return f;
}

}  // namespace

bool build_bound_table(const float* rotated, std::size_t dim, std::size_t bits,
                       const float* centroids, std::uint8_t* entries, BoundConstants& constants) {
    const std::size_t cells = std::size_t{1} << bits;
    std::fill(entries, entries + dim * BOUND_TABLE_WIDTH, std::uint8_t{0});
    constants = {0.0f, 0.0f, 0.0f};
    if (dim > BOUND_MAX_DIM) return false;

    // The table entries exactly as the exact scan computes them, with per-coordinate extremes.
    double largest = 0.0;  // A
    double base = 0.0;
    double widest = 0.0;
    for (std::size_t j = 0; j < dim; ++j) {
        float low = std::numeric_limits<float>::infinity();
        float high = -low;
        for (std::size_t c = 0; c < cells; ++c) {
            const float t = rotated[j] * centroids[c];
            if (!std::isfinite(t)) return false;
            low = std::min(low, t);
            high = std::max(high, t);
        }
        largest += std::max(std::fabs(double{low}), std::fabs(double{high}));
        base += low;
        widest = std::max(widest, double{high} - double{low});
    }
    if (!(largest <= LARGEST_COVERED)) return false;

    const float step = widest > 0.0 ? round_up(widest / 255.0) : 0.0f;
    double error = 0.0;  // E
    for (std::size_t j = 0; j < dim; ++j) {
        float low = std::numeric_limits<float>::infinity();
        for (std::size_t c = 0; c < cells; ++c) low = std::min(low, rotated[j] * centroids[c]);
        double worst = 0.0;
        for (std::size_t c = 0; c < cells; ++c) {
            const double above = double{rotated[j] * centroids[c]} - double{low};
            const double byte =
                step > 0.0f ? std::clamp(std::nearbyint(above / step), 0.0, 255.0) : 0.0;
            entries[bound_entry_index(j, c)] = static_cast<std::uint8_t>(byte);
            worst = std::max(worst, std::fabs(above - double{step} * byte));
        }
        error += worst;
    }

    const double terms = dim > 0 ? static_cast<double>(dim - 1) : 0.0;
    const double gamma = terms * UNIT_ROUNDOFF / (1.0 - terms * UNIT_ROUNDOFF);
    const double margin = 0x1p-21 * (largest + error) + 0x1p-120;
    const double spread = error + gamma * largest + margin;
    constants = {step, round_down(base - spread), round_up(base + spread)};
    return true;
}

float slot_bound(std::uint32_t sum, float norm, const BoundConstants& constants) {
    const float scaled = static_cast<float>(sum) * constants.step;
    const float high = (scaled + constants.high) * norm;
    const float low = (scaled + constants.low) * norm;
    if (std::isnan(high) || std::isnan(low)) return std::numeric_limits<float>::infinity();
    return std::max(high, low);
}

}  // namespace tessaly
