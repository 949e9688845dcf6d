// The Lloyd-Max scalar quantiser of one coordinate of a random unit vector in `dim` dimensions.
#pragma once

#include <cstdint>
#include <vector>

namespace tessaly {

struct Codebook {
    std::vector<float> boundaries;  // 2^bits - 1, ascending
    std::vector<float> centroids;   // 2^bits, ascending
};

// Pure function of (dim, bits). Raises a Fault when dim is below 2 (or bits above 16).
Codebook build_codebook(std::uint64_t dim, std::uint64_t bits);

namespace detail {

// Largest number of Lloyd steps; reaching it is not an error, the levels are used as they are.
inline constexpr int LLOYD_MAX_STEPS = 200;

struct CodebookBuild {
    Codebook codebook;
    int steps = 0;  // Lloyd steps made, 1 to LLOYD_MAX_STEPS
};

// build_codebook that also reports how many Lloyd steps it made.
CodebookBuild build_codebook_with_stats(std::uint64_t dim, std::uint64_t bits);

// Half-width H of the even start over [-H, H]: 3 / sqrt(2 dim), in the builder's own order of
// operations.
double initial_half_width(double alpha);

}  // namespace detail

}  // namespace tessaly
