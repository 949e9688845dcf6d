// The packed code of one vector: `bits` planes of dim/8 bytes, plane p holding bit p of every
// coordinate's cell index, coordinate j at bit 7 - (j % 8) of byte j / 8 of its plane.
// The index keeps codes in scan blocks (index/code_blocks.h) and converts them on its own; this is
// the tests' independent model of the file layout.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaly {

// `out` must hold bits * dim / 8 bytes; it is overwritten entirely.
void pack_bit_planes(const std::uint8_t* cells, std::size_t dim, std::size_t bits,
                     std::uint8_t* out);

// Inverse of pack_bit_planes: dim cell indices.
void unpack_bit_planes(const std::uint8_t* code, std::size_t dim, std::size_t bits,
                       std::uint8_t* cells);

}  // namespace tessaly
