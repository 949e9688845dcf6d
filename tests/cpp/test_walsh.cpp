// The Walsh stage: the natural-order Hadamard transform, the sign flip and the rounded scaling.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "rotation/block_rotation.h"
#include "rotation/rng.h"
#include "rotation/walsh.h"

namespace tessaly {
namespace {

std::vector<float> unit_vector(std::size_t n, std::size_t hot) {
    std::vector<float> v(n, 0.0f);
    v[hot] = 1.0f;
    return v;
}

std::vector<float> transformed(std::vector<float> values) {
    fwht(values.data(), values.size());
    return values;
}

TEST(Fwht, UnitVectorsGiveHadamardRows) {
    EXPECT_EQ(transformed(unit_vector(8, 0)), (std::vector<float>{1, 1, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(transformed(unit_vector(8, 1)), (std::vector<float>{1, -1, 1, -1, 1, -1, 1, -1}));
    EXPECT_EQ(transformed(unit_vector(8, 2)), (std::vector<float>{1, 1, -1, -1, 1, 1, -1, -1}));
}

// Natural (Sylvester) order: y[i] = sum_j (-1)^popcount(i & j) x[j].
TEST(Fwht, MatchesTheHadamardSumForIntegers) {
    const std::size_t n = 32;
    std::vector<float> x(n);
    for (std::size_t j = 0; j < n; ++j) x[j] = static_cast<float>((j * 7 + 3) % 11) - 5.0f;
    const std::vector<float> y = transformed(x);
    for (std::size_t i = 0; i < n; ++i) {
        float expected = 0.0f;
        for (std::size_t j = 0; j < n; ++j) {
            expected += (std::popcount(i & j) % 2 == 0) ? x[j] : -x[j];
        }
        EXPECT_EQ(y[i], expected) << "entry " << i;
    }
}

TEST(Fwht, TwiceMultipliesByLength) {
    const std::size_t n = 16;
    std::vector<float> x(n);
    for (std::size_t j = 0; j < n; ++j) x[j] = static_cast<float>(static_cast<int>(j * 5 % 9) - 4);
    std::vector<float> y = transformed(transformed(x));
    for (std::size_t j = 0; j < n; ++j) EXPECT_EQ(y[j], static_cast<float>(n) * x[j]) << j;
}

// Passes run with h = 1 first: (1e8, 1e8, 3, 1) -> (2e8, 0, 4, 2) -> (2e8, 2, 2e8, -2), the 4 being
// lost against 2e8. Running the h = 2 pass first would lose the 3 and 1 against 1e8 instead and
// give (2e8, 0, 2e8, 0).
TEST(Fwht, PassesRunFromNarrowToWide) {
    EXPECT_EQ(transformed({1e8f, 1e8f, 3.0f, 1.0f}), (std::vector<float>{2e8f, 2.0f, 2e8f, -2.0f}));
}

TEST(Fwht, LengthOneIsUnchanged) {
    EXPECT_EQ(transformed({2.5f}), (std::vector<float>{2.5f}));
}

TEST(WalshStage, FirstUnitVectorSpreadsEvenly) {
    std::vector<float> row = unit_vector(8, 0);
    const std::vector<float> signs(8, 1.0f);
    apply_walsh_stage(row.data(), 8, signs);
    for (float v : row) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(v), 0x3EB504F3u);  // 0.35355338
        EXPECT_EQ(v, 0.35355338f);
    }
}

// The stage multiplies by the rounded reciprocal 1/sqrt(8); for 3 that differs in the last bit
// from dividing by sqrt(8) (1.0606601 against 1.0606602).
TEST(WalshStage, ScalesByRoundedReciprocal) {
    std::vector<float> row(8, 0.0f);
    row[0] = 3.0f;
    const std::vector<float> signs(8, 1.0f);
    apply_walsh_stage(row.data(), 8, signs);
    const float reciprocal = 1.0f / std::sqrt(8.0f);
    for (float v : row) {
        EXPECT_EQ(v, 3.0f * reciprocal);
        EXPECT_NE(v, 3.0f / std::sqrt(8.0f));
    }
}

// Flipping x_j and then transforming negates column j of the Hadamard matrix.
TEST(WalshStage, SignsFlipInputsBeforeTransform) {
    const std::size_t dim = 16;
    const std::vector<float> signs = generate_walsh_signs(dim, DEFAULT_SEED);
    const float scale = 1.0f / std::sqrt(static_cast<float>(dim));
    for (std::size_t j = 0; j < dim; ++j) {
        std::vector<float> row = unit_vector(dim, j);
        apply_walsh_stage(row.data(), dim, signs);
        for (std::size_t i = 0; i < dim; ++i) {
            const float hadamard = (std::popcount(i & j) % 2 == 0) ? 1.0f : -1.0f;
            EXPECT_EQ(row[i], signs[j] * hadamard * scale) << "column " << j << " row " << i;
        }
    }
}

TEST(WalshStage, PreservesLengthAndLeavesPaddingAlone) {
    for (const std::size_t dim : {16u, 1024u}) {
        const std::size_t padded = dim + (3 - dim % 3) % 3;
        const std::vector<float> signs = generate_walsh_signs(dim, DEFAULT_SEED);
        RotationRng rng(dim);
        std::vector<float> row(padded, 0.0f);
        double before = 0.0;
        for (std::size_t i = 0; i < dim; ++i) {
            row[i] = rng.standard_normal();
            before += double(row[i]) * row[i];
        }
        apply_walsh_stage(row.data(), dim, signs);
        double after = 0.0;
        for (std::size_t i = 0; i < dim; ++i) after += double(row[i]) * row[i];
        EXPECT_NEAR(after, before, 1e-5 * before) << "dim " << dim;
        for (std::size_t i = dim; i < padded; ++i) EXPECT_EQ(row[i], 0.0f) << "dim " << dim;
    }
}

TEST(WalshStage, ZeroRowStaysZero) {
    const std::vector<float> signs = generate_walsh_signs(64, DEFAULT_SEED);
    std::vector<float> row(64, 0.0f);
    apply_walsh_stage(row.data(), 64, signs);
    for (float v : row) EXPECT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace tessaly
