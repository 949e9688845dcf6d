// Integer upper bounds of exact scores, so that a scan can skip the vectors that cannot enter the
// top k and score exactly only the others (the derivation is in bound_table.cpp).
//
// Per query, the rotated row is quantised to signed bytes q8 and every centroid to a cell byte in
// 1..127 (64 stands for zero); a vector's integer sum I = sum_j q8_j * cellbyte(x_j), one byte dot
// product per coordinate, gives an interval
//   [step * I + low, step * I + high]
// (both ends evaluated in float32, in that order) that contains the vector's exact float32 sum
// before the norm. The end on the norm's side times the norm below the weakest kept score means the
// exact score cannot beat it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaly {

// Largest dim the bound covers: |I| <= 127 * 127 * dim stays below 2^31.
inline constexpr std::size_t BOUND_MAX_DIM = 65536;

// The cell bytes as the kernels read them: byte i holds cell i mod 2^bits, so that an index whose
// bits above the cell are anything still reads the right cell from one 64-byte table.
inline constexpr std::size_t BOUND_CELL_BYTES = 64;

// Position of coordinate j's byte in a query's table (dim bytes): each group of 8 coordinates takes
// 8 bytes, first the four whose cells a kernel finds in the low half of a slot's code word (the low
// nibbles for 4-bit codes, cells 0-3 otherwise), then the other four.
inline constexpr std::size_t bound_entry_index(std::size_t j, std::size_t bits) {
    const std::size_t i = j % 8;
    return 8 * (j / 8) + (bits == 4 ? 4 * (i % 2) + i / 2 : i);
}

struct BoundConstants {
    float step;
    float low;
    float high;
};

// The cell bytes of a codebook (BOUND_CELL_BYTES of them), the same for every query.
void bound_cell_bytes(const float* centroids, std::size_t bits, std::uint8_t* cells);

// Fills `entries` (dim bytes, laid out by bound_entry_index) and `constants` from one query's
// rotated row. Returns false when the bound cannot cover the query (a NaN or an infinity among the
// products, magnitudes where float32 could overflow, dim above BOUND_MAX_DIM): such a query must be
// scored exactly everywhere.
bool build_bound_table(const float* rotated, std::size_t dim, std::size_t bits,
                       const float* centroids, std::int8_t* entries, BoundConstants& constants);

// The bound of one vector with integer sum `sum` and norm `norm`: the interval end on the norm's
// side (high for a norm that is not negative, low for a negative one) times the norm, each step
// rounded to float32, or +infinity when the product is NaN. The exact score can beat a float
// threshold t only if !(slot_bound(...) < t).
float slot_bound(std::int32_t sum, float norm, const BoundConstants& constants);

// The bound of a distance search's partial key e = fl(fl(score + score) + term), term being the
// vector's -|y|^2 (index/squared_lengths.h): fl(fl(b + b) + term) for b = slot_bound(...), or
// +infinity when that is NaN. e <= this whenever score <= b, every step being monotone.
float slot_key_bound(std::int32_t sum, float norm, float term, const BoundConstants& constants);

}  // namespace tessaly
