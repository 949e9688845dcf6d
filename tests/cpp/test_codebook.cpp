#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "quantizer/codebook.h"
#include "support/fault.h"

namespace tessaly {
namespace {

std::vector<std::uint32_t> bit_patterns(const std::vector<float>& values) {
    std::vector<std::uint32_t> bits;
    for (float v : values) bits.push_back(std::bit_cast<std::uint32_t>(v));
    return bits;
}

// ---- Known quantisers ---------------------------------------------------------------------

struct KnownCodebook {
    std::uint64_t dim;
    std::vector<float> centroids;   // to four decimals
    std::vector<float> boundaries;  // to four decimals
};

class CodebookKnownValues : public ::testing::TestWithParam<KnownCodebook> {};

TEST_P(CodebookKnownValues, MatchesToFourDecimals) {
    const KnownCodebook& known = GetParam();
    const Codebook codebook = build_codebook(known.dim, 2);
    ASSERT_EQ(codebook.centroids.size(), known.centroids.size());
    ASSERT_EQ(codebook.boundaries.size(), known.boundaries.size());
    for (std::size_t i = 0; i < known.centroids.size(); ++i) {
        EXPECT_NEAR(codebook.centroids[i], known.centroids[i], 5e-5) << "centroid " << i;
    }
    for (std::size_t j = 0; j < known.boundaries.size(); ++j) {
        EXPECT_NEAR(codebook.boundaries[j], known.boundaries[j], 5e-5) << "boundary " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(
    TwoBits, CodebookKnownValues,
    ::testing::Values(
        KnownCodebook{128, {-0.1330f, -0.0400f, 0.0400f, 0.1330f}, {-0.0865f, 0.0f, 0.0865f}},
        KnownCodebook{8, {-0.5048f, -0.1579f, 0.1579f, 0.5048f}, {-0.3314f, 0.0f, 0.3314f}}));

// dim 3: a coordinate is uniform on [-1, 1], whose Lloyd-Max levels are the cell centres. dim 5:
// the density is proportional to 1 - x^2, and the one-bit levels are ±E|x| = ±3/8. Simpson's rule
// is exact for both integrands, so the converged levels round to these values exactly.
TEST(Codebook, ClosedFormSmallDimensions) {
    EXPECT_EQ(build_codebook(3, 1).centroids, (std::vector<float>{-0.5f, 0.5f}));
    EXPECT_EQ(build_codebook(3, 1).boundaries, (std::vector<float>{0.0f}));
    const Codebook uniform = build_codebook(3, 2);
    EXPECT_EQ(uniform.centroids, (std::vector<float>{-0.75f, -0.25f, 0.25f, 0.75f}));
    EXPECT_EQ(uniform.boundaries, (std::vector<float>{-0.5f, 0.0f, 0.5f}));
    EXPECT_EQ(build_codebook(5, 1).centroids, (std::vector<float>{-0.375f, 0.375f}));
}

// For large dim a coordinate times sqrt(dim) is close to a standard normal variable, whose
// Lloyd-Max quantisers are tabulated (Max, 1960).
TEST(Codebook, LargeDimensionApproachesGaussianQuantiser) {
    const std::uint64_t dim = 65536;
    const double scale = std::sqrt(static_cast<double>(dim));
    const std::vector<std::vector<double>> gaussian_levels = {
        {0.4527800, 1.5104176},
        {0.2450942, 0.7560052, 1.3439092, 2.1519457},
    };
    for (std::uint64_t bits = 2; bits <= 3; ++bits) {
        const Codebook codebook = build_codebook(dim, bits);
        const std::vector<double>& upper_half = gaussian_levels[bits - 2];
        const std::size_t n = codebook.centroids.size();
        for (std::size_t i = 0; i < upper_half.size(); ++i) {
            EXPECT_NEAR(codebook.centroids[n / 2 + i] * scale, upper_half[i], 1e-3)
                << "bits " << bits << ", level " << n / 2 + i;
        }
    }
}

// The exact float32 results. Stored codes are computed from the boundaries and scores from the
// centroids, so a change here changes what existing index files mean.
TEST(Codebook, ExactBitPatterns) {
    const Codebook d128b2 = build_codebook(128, 2);
    EXPECT_EQ(bit_patterns(d128b2.centroids),
              (std::vector<std::uint32_t>{0xbe083c09, 0xbd23ce3a, 0x3d23ce3a, 0x3e083c09}));
    EXPECT_EQ(bit_patterns(d128b2.boundaries)[0], 0xbdb12f98u);
    EXPECT_EQ(bit_patterns(d128b2.boundaries)[2], 0x3db12f98u);

    const Codebook d8b2 = build_codebook(8, 2);
    EXPECT_EQ(bit_patterns(d8b2.centroids),
              (std::vector<std::uint32_t>{0xbf013c30, 0xbe21b655, 0x3e21b655, 0x3f013c30}));
    EXPECT_EQ(bit_patterns(d8b2.boundaries)[0], 0xbea9a9c5u);
    EXPECT_EQ(bit_patterns(d8b2.boundaries)[2], 0x3ea9a9c5u);

    const Codebook d128b4 = build_codebook(128, 4);
    EXPECT_EQ(bit_patterns(d128b4.centroids),
              (std::vector<std::uint32_t>{0xbe735deb, 0xbe392ccc, 0xbe11351c, 0xbde1de5a,
                                          0xbda9a184, 0xbd6ca1f3, 0xbd0be214, 0xbc392d81,
                                          0x3c392d81, 0x3d0be214, 0x3d6ca1f3, 0x3da9a184,
                                          0x3de1de5a, 0x3e11351c, 0x3e392ccc, 0x3e735deb}));

    // A boundary is the rounded midpoint of the double-precision levels. In these cases the
    // midpoint of the rounded levels would round to the neighbouring float32 instead.
    const Codebook d16b2 = build_codebook(16, 2);
    EXPECT_EQ(bit_patterns(d16b2.boundaries)[0], 0xbe759ab0u);
    EXPECT_EQ(bit_patterns(d16b2.boundaries)[2], 0x3e759ab0u);
    const Codebook d8b4 = build_codebook(8, 4);
    EXPECT_EQ(bit_patterns(d8b4.boundaries)[0], 0xbf312e25u);
    EXPECT_EQ(bit_patterns(d8b4.boundaries)[3], 0xbeb4a587u);
}

// ---- The iteration ------------------------------------------------------------------------

TEST(Codebook, InitialHalfWidth) {
    EXPECT_EQ(detail::initial_half_width((128.0 + (-1.0)) * 0.5), 0.1875);
    for (double dim : {8.0, 100.0, 4096.0, 65536.0}) {
        EXPECT_NEAR(detail::initial_half_width((dim - 1.0) * 0.5), 3.0 / std::sqrt(2.0 * dim),
                    1e-15)
            << "dim " << dim;
    }
}

// Four-bit codebooks of these sizes are still moving by more than 1e-12 after 200 steps; the
// levels of the last step are returned as a normal result.
TEST(Codebook, StepLimitEndsIterationWithoutError) {
    for (std::uint64_t dim : {128, 1024}) {
        const detail::CodebookBuild build = detail::build_codebook_with_stats(dim, 4);
        EXPECT_EQ(build.steps, detail::LLOYD_MAX_STEPS) << "dim " << dim;
        ASSERT_EQ(build.codebook.centroids.size(), 16u);
        for (std::size_t i = 0; i + 1 < 16; ++i) {
            EXPECT_LT(build.codebook.centroids[i], build.codebook.centroids[i + 1])
                << "dim " << dim;
        }
    }
}

TEST(Codebook, ConvergedIterationStopsEarly) {
    for (std::uint64_t dim : {8, 128, 65536}) {
        const int steps = detail::build_codebook_with_stats(dim, 2).steps;
        EXPECT_GT(steps, 1) << "dim " << dim;
        EXPECT_LT(steps, detail::LLOYD_MAX_STEPS) << "dim " << dim;
    }
    // One step reaches the exact levels ±3/8, the next one changes nothing and ends the loop.
    EXPECT_EQ(detail::build_codebook_with_stats(5, 1).steps, 2);
}

// ---- Invariants over every shape an index can have ------------------------------------------

class CodebookShape : public ::testing::TestWithParam<std::tuple<std::uint64_t, std::uint64_t>> {};

TEST_P(CodebookShape, IsSymmetricOrderedAndConsistent) {
    const auto [dim, bits] = GetParam();
    const Codebook codebook = build_codebook(dim, bits);
    const std::size_t n = std::size_t{1} << bits;
    ASSERT_EQ(codebook.centroids.size(), n);
    ASSERT_EQ(codebook.boundaries.size(), n - 1);
    const std::vector<float>& c = codebook.centroids;
    const std::vector<float>& b = codebook.boundaries;

    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(std::isfinite(c[i])) << "centroid " << i;
        // Mirror images up to the rounding of each level on its own.
        const float mirrored = -c[n - 1 - i];
        EXPECT_GE(mirrored, std::nextafter(c[i], -1.0f)) << "centroid " << i;
        EXPECT_LE(mirrored, std::nextafter(c[i], 1.0f)) << "centroid " << i;
    }
    EXPECT_LE(std::fabs(b[n / 2 - 1]), 1e-6f * c[n / 2]) << "middle boundary";
    for (std::size_t j = 0; j + 1 < n; ++j) {
        EXPECT_GT(b[j], -1.0f) << "boundary " << j;
        EXPECT_LT(b[j], 1.0f) << "boundary " << j;
        EXPECT_LT(c[j], b[j]) << "boundary " << j;
        EXPECT_LT(b[j], c[j + 1]) << "boundary " << j;
        // The boundary is the rounded midpoint of the double levels, which lie within half a
        // float32 unit of the rounded ones: it cannot be further than one unit from their mean.
        const double midpoint = (static_cast<double>(c[j]) + static_cast<double>(c[j + 1])) * 0.5;
        const float widest = std::fabs(c[j]) > std::fabs(c[j + 1]) ? c[j] : c[j + 1];
        const float outward = std::nextafter(widest, widest < 0.0f ? -2.0f : 2.0f);
        const double unit = std::fabs(static_cast<double>(outward) - widest);
        EXPECT_LE(std::fabs(b[j] - midpoint), unit) << "boundary " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(IndexShapes, CodebookShape,
                         ::testing::Combine(::testing::Values(8, 16, 24, 64, 128, 256, 1000, 1024,
                                                              4096, 65536, std::uint64_t{1} << 20,
                                                              std::uint64_t{1} << 32),
                                            ::testing::Values(2, 3, 4)),
                         [](const auto& info) {
                             return "dim" + std::to_string(std::get<0>(info.param)) + "_bits" +
                                    std::to_string(std::get<1>(info.param));
                         });

TEST(Codebook, RepeatedCallsAreBitIdentical) {
    for (auto [dim, bits] : {std::tuple<std::uint64_t, std::uint64_t>{8, 2}, {256, 3}, {4096, 4}}) {
        const Codebook first = build_codebook(dim, bits);
        const Codebook second = build_codebook(dim, bits);
        EXPECT_EQ(bit_patterns(first.centroids), bit_patterns(second.centroids)) << "dim " << dim;
        EXPECT_EQ(bit_patterns(first.boundaries), bit_patterns(second.boundaries)) << "dim " << dim;
    }
}

// ---- Faults -----------------------------------------------------------------------------

TEST(Codebook, DimensionBelowTwoFaults) {
    for (std::uint64_t dim : {0, 1}) {
        try {
            build_codebook(dim, 2);
            ADD_FAILURE() << "dim " << dim << " did not fault";
        } catch (const Fault& fault) {
            EXPECT_EQ(fault.message(),
                      "codebook requires dim >= 2 (got " + std::to_string(dim) + ")");
        }
    }
}

TEST(Codebook, ExcessiveBitsFault) {
    EXPECT_THROW(build_codebook(128, 17), Fault);
    EXPECT_THROW(build_codebook(128, 64), Fault);
}

}  // namespace
}  // namespace tessaly
