// Draws from the project's seeded stream (rotation/rng.h) that training needs: an integer below a
// bound without bias, a double on [0, 1), and a sample of distinct indices.
#pragma once

#include <cstdint>
#include <vector>

#include "rotation/rng.h"

namespace tessaly {

// Uniform on 0 .. bound - 1 (bound > 0), by rejection, so that no value is favoured.
std::uint64_t draw_below(RotationRng& rng, std::uint64_t bound);

// Uniform on [0, 1), a multiple of 2^-53.
double draw_unit(RotationRng& rng);

// `count` distinct indices of 0 .. n - 1 (count <= n) in the order drawn: the first `count` steps
// of a Fisher-Yates shuffle, kept in a map so that a small sample of a large n costs little.
std::vector<std::uint64_t> draw_distinct(RotationRng& rng, std::uint64_t n, std::uint64_t count);

}  // namespace tessaly
