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
// 2. The integer sum. Each centroid gets a cell byte b_c = 64 + round(centroid[c] / cs) in 1..127
//    (cs = max |centroid| / 63), each coordinate a signed byte q8_j in -127..127, and with a float
//    step the kernels sum I = sum_j q8_j b_{x_j} exactly in 32 bits. With
//    e_j = max_c |T_j[c] - step q8_j (b_c - 64)| (measured, not assumed), E = sum_j e_j and
//    base = -64 step sum_j q8_j: |S - (base + step I)| <= E. Any rounding of q8, b and step is
//    sound; they are chosen only to make E small.
// 3. The interval. From 1 and 2, s lies in [step I + base - E - gamma A, step I + base + E + gamma
//    A]. high and low are these offsets moved outwards by a margin M and rounded outwards to
//    float. M covers (a) the double arithmetic building the constants (sums of at most
//    d <= 2^16 terms, relative error below 2^-37 of A + E + P, where P = 127 step sum_j |q8_j|
//    bounds |step I|) and (b) the three float32 operations evaluating an end,
//    fl(fl(float(I) * step) + high): float(I) is exact below 2^24 and within u otherwise,
//    |high| <= |base| + E + gamma A + M with |base| <= P / 1.98, so the three roundings together
//    stay below u (3.6 P + E + gamma A + M), plus 2^-148 for results among the subnormals.
//    M = 2^-21 (A + E + P) + 2^-120 exceeds (a) + (b). So the evaluated ends l <= s <= h.
// 4. The norm. s * norm is linear in s: for norm >= 0 (or -0) it is at most h * norm, for
//    norm < 0 at most l * norm; call that end's product x. fl is monotone and a threshold t is a
//    float, so fl(x) < t implies s * norm < t and score = fl(s * norm) <= t: the score cannot
//    strictly beat the weakest kept score, and inserting it would change nothing. With an infinite
//    norm the same holds in the extended reals, and a NaN product (NaN norm, infinity times zero)
//    makes the bound +infinity, which skips nothing.
// 4a. Distances (index/squared_lengths.h). A distance search ranks by
//    key = fl(fl(e) + u), e = fl(fl(score + score) + term), term = -|y|^2 per vector and
//    u = -|q'|^2 per query. Each of these roundings is monotone and non-decreasing in score, so
//    score <= b gives e <= fl(fl(b + b) + term) = eb whenever neither is NaN (a NaN e makes a NaN
//    key, which never enters a candidate buffer). The kernel compares eb with a bar on e's side,
//    threshold_before_term (scan_setup.h): eb < bar means e <= bar and key <= fl(bar + u) <= t,
//    so the vector cannot strictly beat the weakest kept key t either. A NaN eb (infinite bound
//    plus an infinite term of the other sign) compares as not below the bar and skips nothing.
// 5. Coverage. The table is used only when every T_j[c] is finite, A <= 2^100 (every partial sum,
//    interval end and constant stays far below float32 overflow) and d <= 2^16.
#include "index/bound_table.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tessaly {

namespace {

constexpr double UNIT_ROUNDOFF = 0x1p-24;
constexpr double LARGEST_COVERED = 0x1p100;
// Cell bytes stay in 1..127 and query bytes in -127..127, so that two products summed in a 16-bit
// lane (vpmaddubsw) never saturate: 2 * 127 * 127 < 2^15.
constexpr double CELL_REACH = 63.0;
constexpr int CELL_ZERO = 64;
constexpr double QUERY_REACH = 127.0;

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

double largest_centroid(const float* centroids, std::size_t cells) {
    double largest = 0.0;
    for (std::size_t c = 0; c < cells; ++c)
        largest = std::max(largest, std::fabs(double{centroids[c]}));
    return largest;
}

}  // namespace

void bound_cell_bytes(const float* centroids, std::size_t bits, std::uint8_t* cells) {
    const std::size_t count = std::size_t{1} << bits;
    const double largest = largest_centroid(centroids, count);
    for (std::size_t i = 0; i < BOUND_CELL_BYTES; ++i) {
        const double centroid = centroids[i % count];
        // A codebook that is all zeros, or not finite, gets the zero byte; the measured error of
        // build_bound_table (or its refusal) accounts for it.
        const double offset = std::isfinite(largest) && largest > 0.0
                                  ? std::clamp(std::nearbyint(centroid / largest * CELL_REACH),
                                               -CELL_REACH, CELL_REACH)
                                  : 0.0;
        cells[i] = static_cast<std::uint8_t>(CELL_ZERO + static_cast<int>(offset));
    }
}

bool build_bound_table(const float* rotated, std::size_t dim, std::size_t bits,
                       const float* centroids, std::int8_t* entries, BoundConstants& constants) {
    const std::size_t cells = std::size_t{1} << bits;
    std::fill(entries, entries + dim, std::int8_t{0});
    constants = {0.0f, 0.0f, 0.0f};
    if (dim > BOUND_MAX_DIM) return false;

    // A, and the largest coordinate for the query's byte scale.
    double largest = 0.0;
    double widest_coordinate = 0.0;
    for (std::size_t j = 0; j < dim; ++j) {
        double most = 0.0;
        for (std::size_t c = 0; c < cells; ++c) {
            const float t = rotated[j] * centroids[c];
            if (!std::isfinite(t)) return false;
            most = std::max(most, std::fabs(double{t}));
        }
        largest += most;
        widest_coordinate = std::max(widest_coordinate, std::fabs(double{rotated[j]}));
    }
    if (!(largest <= LARGEST_COVERED)) return false;

    std::uint8_t cell_bytes[BOUND_CELL_BYTES];
    bound_cell_bytes(centroids, bits, cell_bytes);
    // step * q8 * (byte - 64) should approach q * centroid: q8 spans the query's range, the bytes
    // the codebook's.
    const double centroid_scale = largest_centroid(centroids, cells) / CELL_REACH;
    const float step = round_up(widest_coordinate * centroid_scale / QUERY_REACH);
    double error = 0.0;       // E
    double byte_total = 0.0;  // sum_j q8_j
    double byte_reach = 0.0;  // sum_j |q8_j|
    for (std::size_t j = 0; j < dim; ++j) {
        const double byte =
            step > 0.0f ? std::clamp(std::nearbyint(double{rotated[j]} * centroid_scale / step),
                                     -QUERY_REACH, QUERY_REACH)
                        : 0.0;
        entries[bound_entry_index(j, bits)] = static_cast<std::int8_t>(byte);
        double worst = 0.0;
        for (std::size_t c = 0; c < cells; ++c) {
            const double modelled = double{step} * byte * (cell_bytes[c] - CELL_ZERO);
            worst = std::max(worst, std::fabs(double{rotated[j] * centroids[c]} - modelled));
        }
        error += worst;
        byte_total += byte;
        byte_reach += std::fabs(byte);
    }

    const double reach =
        double{step} * (CELL_ZERO + CELL_REACH) * byte_reach;  // P: |step I| at most
    const double base = -double{CELL_ZERO} * double{step} * byte_total;
    const double terms = dim > 0 ? static_cast<double>(dim - 1) : 0.0;
    const double gamma = terms * UNIT_ROUNDOFF / (1.0 - terms * UNIT_ROUNDOFF);
    const double margin = 0x1p-21 * (largest + error + reach) + 0x1p-120;
    const double spread = error + gamma * largest + margin;
    constants = {step, round_down(base - spread), round_up(base + spread)};
    return true;
}

float slot_bound(std::int32_t sum, float norm, const BoundConstants& constants) {
    const float scaled = static_cast<float>(sum) * constants.step;
    const float end = scaled + (norm < 0.0f ? constants.low : constants.high);
    const float bound = end * norm;
    return std::isnan(bound) ? std::numeric_limits<float>::infinity() : bound;
}

float slot_key_bound(std::int32_t sum, float norm, float term, const BoundConstants& constants) {
    const float bound = slot_bound(sum, norm, constants);
    const float key = (bound + bound) + term;
    return std::isnan(key) ? std::numeric_limits<float>::infinity() : key;
}

}  // namespace tessaly
