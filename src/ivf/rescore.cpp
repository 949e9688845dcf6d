/*
 * Scores a query against one float32 row with plain running sums, and scales a row to unit length.
 */
#include "ivf/rescore.h"

#include <cmath>

namespace tessaly {

float rescore_inner_product(const float* query, const float* row, std::size_t width) {
    float sum = 0.0f;
    for (std::size_t j = 0; j < width; ++j) sum += query[j] * row[j];
    return sum;
}

float rescore_squared_distance(const float* query, const float* row, std::size_t width) {
    float sum = 0.0f;
    for (std::size_t j = 0; j < width; ++j) {
        const float difference = query[j] - row[j];
        sum += difference * difference;
    }
    return sum;
}

void unit_row(const float* row, std::size_t width, float* out) {
    double squares = 0.0;
    for (std::size_t j = 0; j < width; ++j) squares += double{row[j]} * double{row[j]};
    const double norm = std::sqrt(squares);
    // A zero row would give an infinite scale and NaN products, so it keeps scale 1. For (3, 4)
    // the norm is 5 and the scale 0.2.
    const float scale = norm > 0.0 ? static_cast<float>(1.0 / norm) : 1.0f;
    for (std::size_t j = 0; j < width; ++j) out[j] = row[j] * scale;
}

}  // namespace tessaly
