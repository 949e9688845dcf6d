// The Walsh stage of walshrotor3: random sign flip, unnormalised Hadamard transform, scaling.
#include "rotation/walsh.h"

#include <algorithm>
#include <cmath>

namespace tessaly {

void fwht(float* values, std::size_t n) {
    // Passes must run with h = 1, 2, 4, ...; butterflies within a pass are independent.
    for (std::size_t h = 1; h < n; h *= 2) {
        for (std::size_t start = 0; start < n; start += 2 * h) {
            for (std::size_t j = start; j < start + h; ++j) {
                const float a = values[j];
                const float b = values[j + h];
                values[j] = a + b;
                values[j + h] = a - b;
            }
        }
    }
}

namespace {

void flip_signs(float* row, std::size_t dim, std::span<const float> signs) {
    const std::size_t flipped = std::min(dim, signs.size());
    for (std::size_t j = 0; j < flipped; ++j) row[j] = signs[j] * row[j];
}

void scaled_fwht(float* row, std::size_t dim) {
    fwht(row, dim);
    // Multiply by the rounded reciprocal; dividing by the root would change the last bits.
    const float root = std::sqrt(static_cast<float>(dim));
    const float scale = 1.0f / root;
    for (std::size_t j = 0; j < dim; ++j) row[j] = row[j] * scale;
}

}  // namespace

void apply_walsh_stage(float* row, std::size_t dim, std::span<const float> signs) {
    flip_signs(row, dim, signs);
    scaled_fwht(row, dim);
}

void undo_walsh_stage(float* row, std::size_t dim, std::span<const float> signs) {
    scaled_fwht(row, dim);
    flip_signs(row, dim, signs);
}

}  // namespace tessaly
