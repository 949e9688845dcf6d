// Integer upper bounds of exact scores, so that a scan can skip the vectors that cannot enter the
// top k and score exactly only the others (the derivation is in bound_table.cpp).
//
// Per query, every float32 table entry T_j[c] = q_j * centroid[c] that the exact scan adds is
// quantised to a byte; the sum I of a vector's bytes gives an interval
//   [step * I + low, step * I + high]
// (both ends evaluated in float32, in that order) that contains the vector's exact float32 sum
// before the norm. Both ends times the norm below the weakest kept score means the exact score
// cannot beat it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaly {

// Bytes of one query's integer table: 16 per coordinate, whatever the code width.
inline constexpr std::size_t BOUND_TABLE_WIDTH = 16;

// Largest dim the bound covers: dim * 255 < 2^24, so I converts to float32 exactly.
inline constexpr std::size_t BOUND_MAX_DIM = 65536;

// Byte of coordinate j = 8g + 2p + h (h = 0 or 1), cell c: each group of 8 coordinates takes 128
// bytes, the even coordinates' rows first, then the odd ones', so that the low and the high
// nibbles of a group's code bytes each index one contiguous 64-byte table.
inline constexpr std::size_t bound_entry_index(std::size_t j, std::size_t c) {
    return 128 * (j / 8) + 64 * (j % 2) + 16 * ((j % 8) / 2) + c;
}

struct BoundConstants {
    float step;
    float low;
    float high;
};

// Fills `entries` (dim * BOUND_TABLE_WIDTH bytes; cells beyond 2^bits are zero) and `constants`
// from one query's rotated row. Returns false when the bound cannot cover the query (a NaN or an
// infinity among the products, magnitudes where float32 could overflow, dim above
// BOUND_MAX_DIM): such a query must be scored exactly everywhere.
bool build_bound_table(const float* rotated, std::size_t dim, std::size_t bits,
                       const float* centroids, std::uint8_t* entries, BoundConstants& constants);

// The bound of one vector with byte sum `sum` and norm `norm`: the larger of the two interval ends
// times the norm, each rounded to float32, or +infinity when either product is NaN. The exact
// score can beat a float threshold t only if !(slot_bound(...) < t).
float slot_bound(std::uint32_t sum, float norm, const BoundConstants& constants);

}  // namespace tessaly
