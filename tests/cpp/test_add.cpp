/*
 * Checks what adding vectors leaves in an index: its length, its packed codes, its norms, and the
 * faults raised for bad lengths. The tests add fixed or gaussian values to a small index and
 * compare the stored bytes directly, or unpack them when single cells matter. Equality is exact
 * throughout, for norms as well as codes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "bit_planes.h"
#include "index/index_core.h"
#include "quantizer/codebook.h"
#include "support/fault.h"
#include "test_support.h"

namespace tessaly {
namespace {

using test::fault_of;
using test::gaussian;

TEST(Add, EmptyBatchChangesNothing) {
    IndexCore core(8, 2, Rotation::Rotor3);
    // A null pointer is accepted when the length is 0.
    core.add(nullptr, 0);
    EXPECT_EQ(core.len(), 0u);
    EXPECT_TRUE(core.codes().empty());
    EXPECT_TRUE(core.norms().empty());
}

TEST(Add, LengthChecks) {
    IndexCore core(8, 2, Rotation::Rotor3);
    auto values = gaussian(16, 1);
    // 10 floats are not a whole number of 8-wide vectors. The rejected call must leave the index
    // empty, and the same index then takes a valid batch.
    EXPECT_EQ(fault_of([&] { core.add(values.data(), 10); }),
              "assertion `left == right` failed: vectors length not a multiple of dim\n"
              "  left: 10\n right: 8");
    EXPECT_EQ(core.len(), 0u);
    // Building an index of dim 0 succeeds; the fault comes from the add.
    IndexCore zero_dim(0, 2, Rotation::Rotor3);
    EXPECT_EQ(fault_of([&] { zero_dim.add(values.data(), 16); }), "attempt to divide by zero");
    core.add(values.data(), 16);
    EXPECT_EQ(core.len(), 2u);
    // Two vectors of 8 coordinates at 2 bits take 2 * 8 * 2 / 8 = 4 bytes.
    EXPECT_EQ(core.codes().size(), 4u);
    EXPECT_EQ(core.norms().size(), 2u);
    EXPECT_FALSE(core.walsh_signs().has_value());
}

TEST(Add, TinyAndZeroVectorsAreCodedAsZeroButKeepTheirNorm) {
    for (Rotation kind :
         {Rotation::Planar2, Rotation::Rotor3, Rotation::Iso4, Rotation::WalshRotor3}) {
        IndexCore core(16, 3, kind);
        std::vector<float> values(32, 0.0f);
        // This is the first coordinate of the second vector. Scaled to unit length it would become
        // 1 and spread over other cells, so finding only the zero cell shows that the vector was
        // coded as zero.
        values[16] = 1e-11f;
        core.add(values.data(), values.size());
        EXPECT_EQ(core.norms()[0], 0.0f);
        EXPECT_EQ(core.norms()[1], 1e-11f);
        const auto codebook = build_codebook(16, 3);
        // The cell of a zero coordinate is the number of boundaries strictly below 0, counted from
        // the codebook instead of being written as a constant.
        std::uint8_t below_zero = 0;
        for (float b : codebook.boundaries) below_zero += 0.0f > b ? 1 : 0;
        std::vector<std::uint8_t> cells(16);
        for (int v = 0; v < 2; ++v) {
            unpack_bit_planes(core.codes().data() + v * core.bytes_per_vector(), 16, 3,
                              cells.data());
            for (auto c : cells) EXPECT_EQ(c, below_zero);
        }
    }
}

TEST(Add, SameBatchTwiceAppendsIdenticalRuns) {
    IndexCore core(24, 4, Rotation::Rotor3);
    auto values = gaussian(24 * 5, 2);
    core.add(values.data(), values.size());
    core.add(values.data(), values.size());
    const auto& codes = core.codes();
    const std::size_t half = codes.size() / 2;
    EXPECT_TRUE(std::equal(codes.begin(), codes.begin() + half, codes.begin() + half));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(core.norms()[i], core.norms()[i + 5]);
}

TEST(Add, BatchSplitsGiveTheSameCodesAsOneCall) {
    // Encoding runs in chunks internally; any split of the input must give identical bytes.
    auto values = gaussian(64 * 2500, 3);
    IndexCore whole(64, 3, Rotation::WalshRotor3);
    whole.add(values.data(), values.size());
    IndexCore pieces(64, 3, Rotation::WalshRotor3);
    // The split of 7 and 2493 vectors gives the second call a start that differs from that of the
    // single call.
    pieces.add(values.data(), 64 * 7);
    pieces.add(values.data() + 64 * 7, values.size() - 64 * 7);
    EXPECT_EQ(whole.codes(), pieces.codes());
    EXPECT_EQ(test::values_of(whole.norms()), test::values_of(pieces.norms()));
}

TEST(Add, NormIsTheFloatSumOfSquaresInOrder) {
    IndexCore core(8, 2, Rotation::Rotor3);
    // 1e8 squared is about 1e16, where float32 values lie 2^30 apart, so the squares of the small
    // entries leave the sum unchanged. The expected value is therefore summed in float32 in the
    // same order.
    std::vector<float> v = {1e8f, 1.0f, -1e8f, 3.0f, 0.5f, 0.25f, 2.0f, 7.0f};
    core.add(v.data(), v.size());
    float sum = 0.0f;
    for (float x : v) sum = sum + x * x;
    EXPECT_EQ(core.norms()[0], std::sqrt(sum));
}

TEST(Add, ScalingAVectorScalesItsNorm) {
    IndexCore core(32, 4, Rotation::Iso4);
    auto v = gaussian(32, 4);
    std::vector<float> twice(v);
    for (auto& x : twice) x *= 2.0f;
    core.add(v.data(), v.size());
    core.add(twice.data(), twice.size());
    // Doubling changes only the exponents: the squares grow by exactly 4 and the root by 2, so
    // exact equality holds. The direction is the same, and so are the 4 * 32 / 8 = 16 code bytes.
    EXPECT_EQ(core.norms()[1], 2.0f * core.norms()[0]);
    const std::vector<std::uint8_t> codes = core.codes();
    EXPECT_TRUE(std::equal(codes.begin(), codes.begin() + 16, codes.begin() + 16));
}

}  // namespace
}  // namespace tessaly
