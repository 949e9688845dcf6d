// The signed, scaled Walsh-Hadamard stage of the walshrotor3 kind.
#pragma once

#include <cstddef>
#include <span>

namespace tessaly {

// Unnormalised fast Walsh-Hadamard transform in natural order; n must be a power of two.
void fwht(float* values, std::size_t n);

// Sign flip, fwht, then multiplication by float32(1 / sqrt(float32(dim))) on row[0..dim).
void apply_walsh_stage(float* row, std::size_t dim, std::span<const float> signs);
// The inverse of apply_walsh_stage: fwht, the same scaling (H H = dim I, so H / sqrt(dim) is its
// own inverse), then the sign flip.
void undo_walsh_stage(float* row, std::size_t dim, std::span<const float> signs);

}  // namespace tessaly
