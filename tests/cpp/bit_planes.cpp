/*
 * Splits cell bytes into bit planes and joins them again, restoring each cell's low `bits` bits.
 */
#include "bit_planes.h"

#include <cstring>

namespace tessaly {

void pack_bit_planes(const std::uint8_t* cells, std::size_t dim, std::size_t bits,
                     std::uint8_t* out) {
    // dim must be a multiple of 8, or trailing coordinates spill into the next plane.
    const std::size_t plane_bytes = dim / 8;
    std::memset(out, 0, bits * plane_bytes);
    for (std::size_t p = 0; p < bits; ++p) {
        std::uint8_t* plane = out + p * plane_bytes;
        for (std::size_t j = 0; j < dim; ++j) {
            const unsigned bit = (cells[j] >> p) & 1u;
            // The OR can only set bits, hence the memset above; j = 10 goes to byte 1, bit 5.
            plane[j / 8] |= static_cast<std::uint8_t>(bit << (7 - j % 8));
        }
    }
}

void unpack_bit_planes(const std::uint8_t* code, std::size_t dim, std::size_t bits,
                       std::uint8_t* cells) {
    const std::size_t plane_bytes = dim / 8;
    for (std::size_t j = 0; j < dim; ++j) {
        unsigned cell = 0;
        for (std::size_t p = 0; p < bits; ++p) {
            // Set bits in planes 0 and 2 give cell 5.
            cell |= ((code[p * plane_bytes + j / 8] >> (7 - j % 8)) & 1u) << p;
        }
        cells[j] = static_cast<std::uint8_t>(cell);
    }
}

}  // namespace tessaly
