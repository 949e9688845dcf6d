// The Lloyd-Max scalar quantiser of one coordinate of a random unit vector in `dim` dimensions.
#pragma once

#include <cstdint>
#include <vector>

namespace tessaly {

struct Codebook {
    std::vector<float> boundaries;  // 2^bits - 1, ascending
    std::vector<float> centroids;   // 2^bits, ascending
};

// Pure function of (dim, bits). Raises a Fault when dim is below 2.
Codebook build_codebook(std::uint64_t dim, std::uint64_t bits);

}  // namespace tessaly
