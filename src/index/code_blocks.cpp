/*
 * Converts vector codes between one cell per byte, packed bit planes and the interleaved block
 * layout. Loading, storing and both plane conversions pass through a group word, which holds the
 * cells of eight coordinates of one slot; write_word is the counterpart of code_word. Copying a
 * slot moves its stored bytes without decoding them. Each loop covers dim / 8 groups, so dim is
 * expected to be a multiple of 8.
 */
#include "index/code_blocks.h"

#include <array>
#include <cstring>
#include <vector>

namespace tessaly {

namespace {

// spread[bits][byte]: the eight bits of a plane byte (coordinate i at bit 7 - i) moved to bit
// bits * i of a group word.
constexpr std::array<std::array<std::uint32_t, 256>, 5> make_spread() {
    std::array<std::array<std::uint32_t, 256>, 5> table{};
    // Rows 0 and 1 stay zero and serve only to let the cell width index the table directly.
    for (std::size_t bits = 2; bits <= 4; ++bits) {
        for (std::uint32_t byte = 0; byte < 256; ++byte) {
            std::uint32_t word = 0;
            // Plane bytes put coordinate 0 in the top bit, group words in the lowest cell. With 3
            // bits, byte 0x80 gives bit 0 and byte 0x01 gives bit 21.
            for (std::uint32_t i = 0; i < 8; ++i) word |= ((byte >> (7 - i)) & 1u) << (bits * i);
            table[bits][byte] = word;
        }
    }
    return table;
}

constexpr auto SPREAD = make_spread();

// Touches only the bytes of this slot, so its neighbours in the group keep their codes. With 3
// bits, slot 5 owns bytes 10, 11 and 37. Widths other than 2 and 3 are stored as 4.
void write_word(std::uint8_t* group, std::size_t slot, std::size_t bits, std::uint32_t word) {
    const auto byte = [word](int index) { return static_cast<std::uint8_t>(word >> (8 * index)); };
    switch (bits) {
        case 2:
            group[2 * slot] = byte(0);
            group[2 * slot + 1] = byte(1);
            break;
        case 3:
            group[2 * slot] = byte(0);
            group[2 * slot + 1] = byte(1);
            group[2 * CODE_BLOCK + slot] = byte(2);
            break;
        default:
            for (int i = 0; i < 4; ++i) group[4 * slot + i] = byte(i);
            break;
    }
}

// Packed plane byte `plane` of a group word.
std::uint8_t plane_byte(std::uint32_t word, std::size_t bits, std::size_t plane) {
    std::uint32_t byte = 0;
    // Undoes the spread for one plane: with 3 bits, plane 1 of coordinate 2 moves from word bit 7
    // to byte bit 5.
    for (std::size_t i = 0; i < 8; ++i) byte |= ((word >> (bits * i + plane)) & 1u) << (7 - i);
    return static_cast<std::uint8_t>(byte);
}

}  // namespace

void load_slot_cells(const std::uint8_t* block, std::size_t slot, std::size_t dim, std::size_t bits,
                     std::uint8_t* cells) {
    const std::uint32_t mask = (1u << bits) - 1;
    for (std::size_t g = 0; g < dim / 8; ++g) {
        const std::uint32_t word = code_word(block + g * code_group_bytes(bits), slot, bits);
        for (std::size_t i = 0; i < 8; ++i) {
            cells[8 * g + i] = static_cast<std::uint8_t>((word >> (bits * i)) & mask);
        }
    }
}

// Cells must be below 2^bits. They are not masked here, so a larger one would spill into the next
// coordinate's cell.
void store_slot_cells(std::uint8_t* block, std::size_t slot, std::size_t dim, std::size_t bits,
                      const std::uint8_t* cells) {
    for (std::size_t g = 0; g < dim / 8; ++g) {
        std::uint32_t word = 0;
        for (std::size_t i = 0; i < 8; ++i) word |= std::uint32_t{cells[8 * g + i]} << (bits * i);
        write_word(block + g * code_group_bytes(bits), slot, bits, word);
    }
}

void clear_slot(std::uint8_t* block, std::size_t slot, std::size_t dim, std::size_t bits) {
    for (std::size_t g = 0; g < dim / 8; ++g)
        write_word(block + g * code_group_bytes(bits), slot, bits, 0);
}

namespace {

// A slot's bytes in every group: its word's bytes, where the layout above puts them.
template <std::size_t BITS>
void copy_slot_bytes(const std::uint8_t* from_block, std::size_t from_slot, std::uint8_t* to_block,
                     std::size_t to_slot, std::size_t groups) {
    constexpr std::size_t STRIDE = code_group_bytes(BITS);
    // For 3 bits this covers only the low 16 bits of the word; the third byte lies after all 16
    // low halves and is copied separately.
    constexpr std::size_t LOW_BYTES = BITS == 4 ? 4 : 2;
    for (std::size_t g = 0; g < groups; ++g) {
        const std::uint8_t* from = from_block + g * STRIDE;
        std::uint8_t* to = to_block + g * STRIDE;
        std::memcpy(to + LOW_BYTES * to_slot, from + LOW_BYTES * from_slot, LOW_BYTES);
        if constexpr (BITS == 3) to[2 * CODE_BLOCK + to_slot] = from[2 * CODE_BLOCK + from_slot];
    }
}

}  // namespace

// The two slots must differ, since memcpy does not allow overlapping ranges.
void copy_slot(const std::uint8_t* from_block, std::size_t from_slot, std::uint8_t* to_block,
               std::size_t to_slot, std::size_t dim, std::size_t bits) {
    switch (bits) {
        case 2:
            return copy_slot_bytes<2>(from_block, from_slot, to_block, to_slot, dim / 8);
        case 3:
            return copy_slot_bytes<3>(from_block, from_slot, to_block, to_slot, dim / 8);
        default:
            return copy_slot_bytes<4>(from_block, from_slot, to_block, to_slot, dim / 8);
    }
}

void block_from_planes(const std::uint8_t* planes, std::size_t count, std::size_t dim,
                       std::size_t bits, std::uint8_t* block) {
    const std::size_t plane_bytes = dim / 8;
    const std::size_t code_bytes = bits * plane_bytes;
    // The source may be the block itself, so read everything before writing.
    std::vector<std::uint8_t> source(planes, planes + mul_or_bad_alloc(count, code_bytes));
    // Clearing comes after the copy because planes may be this very block, and it leaves slots
    // from count onwards as zero codes.
    std::memset(block, 0, CODE_BLOCK * code_bytes);
    for (std::size_t slot = 0; slot < count; ++slot) {
        const std::uint8_t* code = source.data() + slot * code_bytes;
        for (std::size_t g = 0; g < plane_bytes; ++g) {
            std::uint32_t word = 0;
            // Plane p holds bit p of each cell, so the shifted planes never collide. With 2 bits,
            // 0x80 in both planes gives 1 | 2, cell 3 for coordinate 0.
            for (std::size_t p = 0; p < bits; ++p)
                word |= SPREAD[bits][code[p * plane_bytes + g]] << p;
            write_word(block + g * code_group_bytes(bits), slot, bits, word);
        }
    }
}

// Unlike block_from_planes, this reads the block while writing, so the output must not overlap it.
// first + count may be at most CODE_BLOCK.
void planes_from_block(const std::uint8_t* block, std::size_t first, std::size_t count,
                       std::size_t dim, std::size_t bits, std::uint8_t* planes) {
    const std::size_t plane_bytes = dim / 8;
    const std::size_t code_bytes = bits * plane_bytes;
    for (std::size_t v = 0; v < count; ++v) {
        std::uint8_t* code = planes + v * code_bytes;
        for (std::size_t g = 0; g < plane_bytes; ++g) {
            const std::uint32_t word =
                code_word(block + g * code_group_bytes(bits), first + v, bits);
            for (std::size_t p = 0; p < bits; ++p)
                code[p * plane_bytes + g] = plane_byte(word, bits, p);
        }
    }
}

}  // namespace tessaly
