// Codes as the scan reads them: positions in blocks of CODE_BLOCK, coordinate groups inside a
// block, so that one SIMD register holds one word per position of the block and every coordinate's
// cell index is a shift away.
//
// Block b holds positions 16b .. 16b + 15 (the last block is padded with zero codes). It is made of
// dim / 8 groups, group g covering coordinates 8g .. 8g + 7. For slot v of the block, group g
// gathers the word w = cell(8g) | cell(8g + 1) << bits | ... | cell(8g + 7) << (7 * bits), stored
// as
//   bits 2: 16 words of 16 bits, little endian (32 bytes)
//   bits 3: the low 16 bits of the 16 words, little endian, then their bits 16..23 (48 bytes)
//   bits 4: 16 words of 32 bits, little endian (64 bytes)
// A block takes 16 * bits * dim / 8 bytes, exactly the size of 16 packed bit-plane codes, and the
// plane codes of block b's positions occupy the same byte range as the block itself. That makes the
// conversion from the bit-plane layout of the file format possible in place, one block at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/checked_math.h"

namespace tessaly {

inline constexpr std::size_t CODE_BLOCK = 16;

inline constexpr std::uint64_t code_blocks_for(std::uint64_t n) {
    return n / CODE_BLOCK + (n % CODE_BLOCK != 0 ? 1 : 0);
}

// Bytes of one group (16 words) and of one block.
inline constexpr std::size_t code_group_bytes(std::size_t bits) {
    return CODE_BLOCK * bits;
}
inline constexpr std::uint64_t code_block_bytes(std::uint64_t dim, std::uint64_t bits) {
    return CODE_BLOCK * bits * (dim / 8);
}
// The bytes of `blocks` blocks, for sizing a buffer: std::bad_alloc when the size (or a block's
// size, for the widest dims) does not fit in 64 bits.
inline std::uint64_t code_bytes_for_blocks(std::uint64_t blocks, std::uint64_t dim,
                                           std::uint64_t bits) {
    return mul_or_bad_alloc(blocks, mul_or_bad_alloc(CODE_BLOCK * bits, dim / 8));
}

// Word `slot` of a group (see above).
inline std::uint32_t code_word(const std::uint8_t* group, std::size_t slot, std::size_t bits) {
    switch (bits) {
        case 2:
            return std::uint32_t{group[2 * slot]} | std::uint32_t{group[2 * slot + 1]} << 8;
        case 3:
            return std::uint32_t{group[2 * slot]} | std::uint32_t{group[2 * slot + 1]} << 8 |
                   std::uint32_t{group[2 * CODE_BLOCK + slot]} << 16;
        default:
            return std::uint32_t{group[4 * slot]} | std::uint32_t{group[4 * slot + 1]} << 8 |
                   std::uint32_t{group[4 * slot + 2]} << 16 |
                   std::uint32_t{group[4 * slot + 3]} << 24;
    }
}

// The dim cell indices of one slot, read from or written into a block.
void load_slot_cells(const std::uint8_t* block, std::size_t slot, std::size_t dim, std::size_t bits,
                     std::uint8_t* cells);
void store_slot_cells(std::uint8_t* block, std::size_t slot, std::size_t dim, std::size_t bits,
                      const std::uint8_t* cells);
// Zeroes one slot's code.
void clear_slot(std::uint8_t* block, std::size_t slot, std::size_t dim, std::size_t bits);

// Copies one slot's code into another slot (possibly of another block).
void copy_slot(const std::uint8_t* from_block, std::size_t from_slot, std::uint8_t* to_block,
               std::size_t to_slot, std::size_t dim, std::size_t bits);

// Fills the whole block from `count` (at most CODE_BLOCK) consecutive packed bit-plane codes; the
// remaining slots are zeroed. `planes` may alias `block`.
void block_from_planes(const std::uint8_t* planes, std::size_t count, std::size_t dim,
                       std::size_t bits, std::uint8_t* block);

// Writes the packed bit-plane codes of slots first .. first + count - 1, back to back.
void planes_from_block(const std::uint8_t* block, std::size_t first, std::size_t count,
                       std::size_t dim, std::size_t bits, std::uint8_t* planes);

}  // namespace tessaly
