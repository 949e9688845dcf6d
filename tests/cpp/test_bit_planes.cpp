/*
 * Checks the packing of cells into bit planes against worked bytes, then packs and unpacks random
 * cells for several widths and dims. The worked cases fix the layout itself, which a round trip
 * alone could not do.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "bit_planes.h"

namespace tessaly {
namespace {

struct PackingCase {
    std::size_t dim;
    std::size_t bits;
    // One cell per coordinate, each below 2^bits; the packed form holds bits planes of dim / 8
    // bytes.
    std::vector<std::uint8_t> cells;
    std::vector<std::uint8_t> packed;
};

class WorkedPackingExamples : public ::testing::TestWithParam<PackingCase> {};

TEST_P(WorkedPackingExamples, PackAndUnpackByteForByte) {
    const PackingCase& c = GetParam();
    // The buffer starts with a nonzero pattern, so packing must write each byte in full, the zero
    // ones included.
    std::vector<std::uint8_t> packed(c.bits * c.dim / 8, 0xAA);
    pack_bit_planes(c.cells.data(), c.dim, c.bits, packed.data());
    EXPECT_EQ(packed, c.packed);
    std::vector<std::uint8_t> cells(c.dim);
    unpack_bit_planes(packed.data(), c.dim, c.bits, cells.data());
    EXPECT_EQ(cells, c.cells);
}

std::vector<std::uint8_t> one_hot(std::size_t dim, std::size_t at, std::uint8_t value) {
    std::vector<std::uint8_t> cells(dim, 0);
    cells[at] = value;
    return cells;
}

// Planes run from the lowest bit up, with the first cell in the top bit of a byte. In the first
// case the low bits of the cells are 1,0,1,1,0,1,0,0, which is 0xb4. In the last, cell 9 falls in
// the second byte of each two-byte plane, at 0x40.
INSTANTIATE_TEST_SUITE_P(
    Examples, WorkedPackingExamples,
    ::testing::Values(PackingCase{8, 3, {5, 0, 7, 1, 2, 3, 4, 6}, {0xb4, 0x2d, 0xa3}},
                      PackingCase{16, 2, std::vector<std::uint8_t>(16, 1), {0xff, 0xff, 0, 0}},
                      PackingCase{16, 2, one_hot(16, 0, 2), {0, 0, 0x80, 0}},
                      PackingCase{16, 2, one_hot(16, 9, 3), {0, 0x40, 0, 0x40}}));

TEST(BitPlanes, RandomCodesRoundTrip) {
    // The fixed seed makes the generator yield the same cells in each run, so a failure can be
    // repeated.
    std::mt19937 rng(7);
    for (std::size_t bits : {2, 3, 4}) {
        for (std::size_t dim : {8, 64, 136}) {
            std::vector<std::uint8_t> cells(dim);
            for (auto& c : cells) c = static_cast<std::uint8_t>(rng() % (1u << bits));
            std::vector<std::uint8_t> packed(bits * dim / 8);
            pack_bit_planes(cells.data(), dim, bits, packed.data());
            std::vector<std::uint8_t> back(dim);
            unpack_bit_planes(packed.data(), dim, bits, back.data());
            EXPECT_EQ(back, cells) << "bits " << bits << " dim " << dim;
        }
    }
}

}  // namespace
}  // namespace tessaly
