// The in-memory code blocks must carry exactly the packed codes of the file format.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "bit_planes.h"
#include "index/code_blocks.h"
#include "index/index_core.h"

namespace tessaly {
namespace {

std::vector<std::uint8_t> random_bytes(std::size_t count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> bytes(count);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    return bytes;
}

// Any packed codes survive the move into blocks and back, for every partial last block.
TEST(CodeBlocks, PackedCodesRoundTripThroughARecord) {
    for (std::size_t bits : {2, 3, 4}) {
        for (std::size_t dim : {8, 24, 136}) {
            for (std::uint64_t n : {0, 1, 15, 16, 17, 40}) {
                const std::size_t width = bits * dim / 8;
                const std::vector<std::uint8_t> packed = random_bytes(n * width, 1);
                const IndexCore core = IndexCore::from_parts(dim, bits, Rotation::Rotor3, 1, n,
                                                             packed, std::vector<float>(n, 1.0f));
                EXPECT_EQ(core.codes(), packed) << bits << " " << dim << " " << n;
                EXPECT_EQ(core.code_blocks().size(),
                          code_blocks_for(n) * code_block_bytes(dim, bits));
                if (n >= 17) {
                    std::vector<std::uint8_t> middle(3 * width);
                    core.copy_codes(14, 3, middle.data());
                    EXPECT_TRUE(
                        std::equal(middle.begin(), middle.end(), packed.begin() + 14 * width));
                }
            }
        }
    }
}

// The word layout itself: slot 5 of coordinate group 1, with cell indices 0..7 of that group.
TEST(CodeBlocks, GroupWordsHoldCellsAtShiftsOfBits) {
    for (std::size_t bits : {2, 3, 4}) {
        const std::size_t dim = 16;
        std::vector<std::uint8_t> cells(dim, 0);
        for (std::size_t i = 0; i < 8; ++i)
            cells[8 + i] = static_cast<std::uint8_t>(i % (1u << bits));
        std::vector<std::uint8_t> block(code_block_bytes(dim, bits), 0);
        store_slot_cells(block.data(), 5, dim, bits, cells.data());
        std::uint32_t expected = 0;
        for (std::size_t i = 0; i < 8; ++i) expected |= std::uint32_t{cells[8 + i]} << (bits * i);
        EXPECT_EQ(code_word(block.data() + code_group_bytes(bits), 5, bits), expected);
        EXPECT_EQ(code_word(block.data(), 5, bits), 0u);
        std::vector<std::uint8_t> back(dim);
        load_slot_cells(block.data(), 5, dim, bits, back.data());
        EXPECT_EQ(back, cells);
        std::vector<std::uint8_t> planes(bits * dim / 8);
        planes_from_block(block.data(), 5, 1, dim, bits, planes.data());
        std::vector<std::uint8_t> packed(bits * dim / 8);
        pack_bit_planes(cells.data(), dim, bits, packed.data());
        EXPECT_EQ(planes, packed);
    }
}

// Removing positions keeps the other codes and leaves no stale bytes in released or padding slots.
TEST(CodeBlocks, SwapRemoveAcrossBlocksKeepsTheCodes) {
    const std::size_t dim = 24;
    const std::size_t bits = 3;
    const std::size_t width = bits * dim / 8;
    const std::uint64_t n = 33;
    std::vector<std::uint8_t> packed = random_bytes(n * width, 2);
    IndexCore core = IndexCore::from_parts(dim, bits, Rotation::Rotor3, 1, n, packed,
                                           std::vector<float>(n, 1.0f));
    core.swap_remove(2);  // position 32, alone in the third block, moves to 2
    std::copy(packed.begin() + 32 * width, packed.end(), packed.begin() + 2 * width);
    packed.resize(32 * width);
    EXPECT_EQ(core.codes(), packed);
    EXPECT_EQ(core.code_blocks().size(), 2 * code_block_bytes(dim, bits));
    core.swap_remove(31);
    packed.resize(31 * width);
    EXPECT_EQ(core.codes(), packed);
    // The freed slot reads as a zero code, as padding does.
    std::vector<std::uint8_t> cells(dim, 9);
    load_slot_cells(core.code_blocks().data() + code_block_bytes(dim, bits), 15, dim, bits,
                    cells.data());
    EXPECT_EQ(cells, std::vector<std::uint8_t>(dim, 0));
}

}  // namespace
}  // namespace tessaly
