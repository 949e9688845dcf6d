// Block rotations: the exact matrices drawn from a seed, their layout, and how rows are rotated.
#include <gtest/gtest.h>
#include <math.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "rotation/block_rotation.h"
#include "rotation/rng.h"

namespace tessaly {
namespace {

// Comparing bits tells +0 from -0, which float equality does not.
std::uint32_t bits_of(float value) {
    return std::bit_cast<std::uint32_t>(value);
}

// Matrices lie end to end, each k * k floats in row order: with k = 3, block 2 starts at float 18.
const float* block_matrix(const BlockRotation& rotation, std::size_t block) {
    const std::size_t k = rotation.block_size;
    return rotation.matrices.data() + block * k * k;
}

// The comparison is exact, so a matrix merely close to the identity does not count, though a -0
// off the diagonal does pass as 0.
bool is_identity(const float* m, std::size_t k) {
    for (std::size_t r = 0; r < k; ++r)
        for (std::size_t c = 0; c < k; ++c)
            if (m[r * k + c] != (r == c ? 1.0f : 0.0f)) return false;
    return true;
}

// The unit 4-vector a block draws: four normals scaled by their float32 length.
std::array<float, 4> draw_unit4(RotationRng& rng) {
    // Separate statements fix the order of the four draws; as arguments of one call they could be
    // evaluated in any order.
    const float g0 = rng.standard_normal();
    const float g1 = rng.standard_normal();
    const float g2 = rng.standard_normal();
    const float g3 = rng.standard_normal();
    // The squares are added from left to right, and the grouping matters because the results are
    // compared bit for bit.
    const float s = std::sqrt(((g0 * g0 + g1 * g1) + g2 * g2) + g3 * g3);
    return {g0 / s, g1 / s, g2 / s, g3 / s};
}

// This is the rotation matrix, in row order, of the unit quaternion with scalar part a and vector
// part (-d, c, -b); q = (1, 0, 0, 0) gives the identity. It is orthogonal only for a q of unit
// length. The grouping of the sums and products has to stay as written, because generated blocks
// are compared with it by their bits.
std::array<float, 9> rotor_matrix(const std::array<float, 4>& q) {
    const float a = q[0], b = q[1], c = q[2], d = q[3];
    return {((a * a + d * d) - b * b) - c * c,
            2.0f * (a * b - c * d),
            2.0f * (b * d + a * c),
            -2.0f * (a * b + c * d),
            ((a * a + c * c) - b * b) - d * d,
            2.0f * (d * a - c * b),
            2.0f * (b * d - a * c),
            -2.0f * (c * b + d * a),
            ((a * a + b * b) - c * c) - d * d};
}

// The count is the number of floats in the block, k * k, and not the block size: 4, 9 or 16 in the
// calls below.
void expect_block_equals(const float* actual, const float* expected, std::size_t count,
                         const std::string& what) {
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(bits_of(actual[i]), bits_of(expected[i])) << what << " entry " << i;
    }
}

// ---- Pinned draws from the default seed ----

TEST(BlockRotationGeneration, Planar2DefaultSeedFirstBlock) {
    const BlockRotation rotation = generate_block_rotation(8, Rotation::Planar2, DEFAULT_SEED);
    const float theta = std::bit_cast<float>(0x405C3ABBu);  // 3.4410846
    const float* m = block_matrix(rotation, 0);
    // The layout is cos, -sin, sin, cos. The angle lies just past pi, so both cosine and sine are
    // negative and the second entry comes out positive. The bit checks depend on the platform's
    // cosf and sinf, while the decimal values below hold the result to fixed numbers.
    EXPECT_EQ(bits_of(m[0]), bits_of(::cosf(theta)));
    EXPECT_EQ(bits_of(m[1]), bits_of(-::sinf(theta)));
    EXPECT_EQ(bits_of(m[2]), bits_of(::sinf(theta)));
    EXPECT_EQ(bits_of(m[3]), bits_of(::cosf(theta)));
    EXPECT_NEAR(m[0], -0.955486f, 1e-6f);
    EXPECT_NEAR(m[1], 0.295035f, 1e-6f);
    EXPECT_NEAR(m[2], -0.295035f, 1e-6f);
    EXPECT_NEAR(m[3], -0.955486f, 1e-6f);
}

TEST(BlockRotationGeneration, Planar2BlocksTakeOneWordEach) {
    const BlockRotation rotation = generate_block_rotation(16, Rotation::Planar2, DEFAULT_SEED);
    RotationRng rng(DEFAULT_SEED);
    for (std::size_t block = 0; block < 8; ++block) {
        // One draw is scaled by 2 pi in float32. The test's generator advances once per block, so
        // an extra or missing draw in any block would shift the angles of the ones after it.
        const float theta = rng.unit_f32() * 6.2831855f;
        const std::array<float, 4> expected = {::cosf(theta), -::sinf(theta), ::sinf(theta),
                                               ::cosf(theta)};
        expect_block_equals(block_matrix(rotation, block), expected.data(), 4,
                            "block " + std::to_string(block));
    }
}

TEST(BlockRotationGeneration, Rotor3DefaultSeedFirstBlock) {
    RotationRng rng(DEFAULT_SEED);
    const std::array<float, 4> q = draw_unit4(rng);
    // The pinned bits check the test's own draw_unit4 as well as the stream, which later tests
    // rely on for their expected values.
    const std::array<std::uint32_t, 4> q_bits = {0x3ECA8B25, 0x3F5B03B0, 0xBE2D56EF, 0xBE93713A};
    const std::array<float, 4> q_approx = {0.395593f, 0.855525f, -0.169277f, -0.287973f};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(bits_of(q[i]), q_bits[i]) << "component " << i;
        EXPECT_NEAR(q[i], q_approx[i], 1e-6f);
    }

    const BlockRotation rotation = generate_block_rotation(8, Rotation::Rotor3, DEFAULT_SEED);
    const float* m = block_matrix(rotation, 0);
    // The first entry follows from q above as a*a + d*d - b*b - c*c, about 0.1565 + 0.0829 -
    // 0.7319 - 0.0287 = -0.5212.
    const std::array<std::uint32_t, 3> row0_bits = {0xBF056A72, 0x3F14528E, 0xBF206D30};
    const std::array<float, 3> row0_approx = {-0.521155f, 0.579385f, -0.626666f};
    for (std::size_t c = 0; c < 3; ++c) {
        EXPECT_EQ(bits_of(m[c]), row0_bits[c]) << "column " << c;
        EXPECT_NEAR(m[c], row0_approx[c], 1e-6f);
    }
}

// dim 8 has two full rotor blocks and an identity block that must not consume the stream.
TEST(BlockRotationGeneration, Rotor3Dim8DrawsExactlyEightNormals) {
    const BlockRotation rotation = generate_block_rotation(8, Rotation::Rotor3, DEFAULT_SEED);
    // Dim 8 is padded to 9, which makes three blocks of 9 floats.
    ASSERT_EQ(rotation.matrices.size(), 27u);
    RotationRng rng(DEFAULT_SEED);
    for (std::size_t block = 0; block < 2; ++block) {
        const std::array<float, 9> expected = rotor_matrix(draw_unit4(rng));
        expect_block_equals(block_matrix(rotation, block), expected.data(), 9,
                            "block " + std::to_string(block));
    }
    EXPECT_TRUE(is_identity(block_matrix(rotation, 2), 3));

    // With dim 9 the third block is real and continues with normals 8 to 11.
    const BlockRotation full = generate_block_rotation(9, Rotation::Rotor3, DEFAULT_SEED);
    // The test's generator has made exactly eight normal draws by now, so this quaternion takes
    // the next four.
    const std::array<float, 9> third = rotor_matrix(draw_unit4(rng));
    expect_block_equals(block_matrix(full, 2), third.data(), 9, "dim 9 block 2");
    // The first 18 floats are the two full blocks, which must not depend on whether a third one is
    // drawn.
    EXPECT_EQ(std::memcmp(full.matrices.data(), rotation.matrices.data(), 18 * sizeof(float)), 0);
}

// The Walsh signs have a generator of their own, so choosing the Walsh kind must not shift the
// draws of the blocks.
TEST(BlockRotationGeneration, WalshRotor3MatchesRotor3) {
    const BlockRotation rotor = generate_block_rotation(64, Rotation::Rotor3, DEFAULT_SEED);
    const BlockRotation walsh = generate_block_rotation(64, Rotation::WalshRotor3, DEFAULT_SEED);
    ASSERT_EQ(rotor.matrices.size(), walsh.matrices.size());
    EXPECT_EQ(std::memcmp(rotor.matrices.data(), walsh.matrices.data(),
                          rotor.matrices.size() * sizeof(float)),
              0);
}

TEST(BlockRotationGeneration, Iso4UsesTheSameUnitVectorsAsQuaternions) {
    const BlockRotation rotation = generate_block_rotation(16, Rotation::Iso4, DEFAULT_SEED);
    RotationRng rng(DEFAULT_SEED);
    for (std::size_t block = 0; block < 4; ++block) {
        const auto [a, b, c, d] = draw_unit4(rng);
        // This is the matrix of multiplying by the quaternion (a, b, c, d) from the left, in row
        // order. Its first column is the quaternion itself.
        const std::array<float, 16> expected = {a, -b, -c, -d, b, a,  -d, c,
                                                c, d,  a,  -b, d, -c, b,  a};
        expect_block_equals(block_matrix(rotation, block), expected.data(), 16,
                            "block " + std::to_string(block));
    }
}

TEST(BlockRotationGeneration, DefaultSeedWalshSignsDim8) {
    const std::vector<float> signs = generate_walsh_signs(8, DEFAULT_SEED);
    const std::vector<float> expected = {-1, -1, -1, 1, -1, -1, -1, -1};
    EXPECT_EQ(signs, expected);
}

TEST(BlockRotationGeneration, WalshSignsAreTopBitsOfTheOffsetStream) {
    const std::vector<float> signs = generate_walsh_signs(1024, DEFAULT_SEED);
    RotationRng rng(DEFAULT_SEED + WALSH_SEED_OFFSET);
    for (std::size_t i = 0; i < signs.size(); ++i) {
        // A word with its top bit set gives +1: 0x80000000 maps to 1 and 0x7FFFFFFF to -1. Each
        // sign uses up one word.
        EXPECT_EQ(signs[i], rng.next_u32() >= 0x80000000u ? 1.0f : -1.0f) << "sign " << i;
    }
}

TEST(BlockRotationGeneration, WalshSeedOffsetWrapsModulo64Bits) {
    // The largest seed is -1 modulo 2^64, so adding the offset must wrap to the offset minus 1.
    const std::uint64_t seed = ~std::uint64_t{0};
    const std::vector<float> signs = generate_walsh_signs(64, seed);
    RotationRng rng(WALSH_SEED_OFFSET - 1);
    for (std::size_t i = 0; i < signs.size(); ++i) {
        EXPECT_EQ(signs[i], rng.next_u32() >= 0x80000000u ? 1.0f : -1.0f) << "sign " << i;
    }
}

// No blocks means empty matrices and a padded dim of 0, and no signs are drawn either.
TEST(BlockRotationGeneration, DimZeroHasNoBlocks) {
    const BlockRotation rotation = generate_block_rotation(0, Rotation::Rotor3, DEFAULT_SEED);
    EXPECT_TRUE(rotation.matrices.empty());
    EXPECT_EQ(rotation.padded_dim, 0u);
    EXPECT_TRUE(generate_walsh_signs(0, DEFAULT_SEED).empty());
}

// The constructor accepts every multiple of 8; for the widest, k * k floats per block cannot even
// be counted in 64 bits. That must be an allocation failure, not a buffer sized by the wrapped
// count.
class UncountableRotation : public testing::TestWithParam<std::pair<std::uint64_t, Rotation>> {};

// The request has to fail before anything of a wrapped size is allocated or written.
TEST_P(UncountableRotation, FailsAsOutOfMemory) {
    const auto [dim, kind] = GetParam();
    EXPECT_THROW(generate_block_rotation(dim, kind, DEFAULT_SEED), std::bad_alloc);
}

// The count of floats is padded_dim * k. For the third case the dim is padded to
// 6148914691236517209, and three times that is 2^64 + 11, so a wrapped count would ask for only 11
// floats. The dims near 2^64 also test the rounding up to whole blocks.
INSTANTIATE_TEST_SUITE_P(WidestDims, UncountableRotation,
                         testing::Values(std::pair{std::uint64_t{1} << 63,
                                                   Rotation::Planar2},  // 2^64 floats: wraps to 0
                                         std::pair{(std::uint64_t{1} << 63) + 8, Rotation::Rotor3},
                                         std::pair{std::uint64_t{6148914691236517208},
                                                   Rotation::Rotor3},
                                         std::pair{~std::uint64_t{0} - 7, Rotation::Iso4},
                                         std::pair{~std::uint64_t{0} - 7, Rotation::WalshRotor3}));

// ---- Layout and partial blocks, per kind ----

struct LayoutCase {
    Rotation kind;
    std::uint64_t dim;
    std::uint64_t padded_dim;
    // True when dim is not a multiple of the block size, so that the last block mixes real
    // coordinates with padding.
    bool identity_last_block;
};

// The test framework needs distinct names of letters, digits and underscores; kind and dim
// together tell the cases apart.
std::string layout_name(const testing::TestParamInfo<LayoutCase>& info) {
    return std::string(canonical_name(info.param.kind)) + "_dim" + std::to_string(info.param.dim);
}

class BlockLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(BlockLayout, PaddedDimAndLastBlock) {
    const LayoutCase& c = GetParam();
    const std::size_t k = block_size(c.kind);
    const BlockRotation rotation = generate_block_rotation(c.dim, c.kind, DEFAULT_SEED);
    EXPECT_EQ(rotation.block_size, k);
    EXPECT_EQ(rotation.padded_dim, c.padded_dim);
    const std::size_t blocks = c.padded_dim / k;
    ASSERT_EQ(rotation.matrices.size(), blocks * k * k);
    // The last block is left out here because it may be the identity; it is compared with the
    // expected flag after the loop.
    for (std::size_t block = 0; block + 1 < blocks; ++block) {
        EXPECT_FALSE(is_identity(block_matrix(rotation, block), k)) << "block " << block;
    }
    EXPECT_EQ(is_identity(block_matrix(rotation, blocks - 1), k), c.identity_last_block);
}

// The real coordinates of a partial last block pass through unchanged and padding stays zero.
TEST_P(BlockLayout, PartialBlockPassesTrailingCoordinates) {
    const LayoutCase& c = GetParam();
    const BlockRotation rotation = generate_block_rotation(c.dim, c.kind, DEFAULT_SEED);
    std::vector<float> row(rotation.padded_dim, 0.0f);
    // The inputs are nonzero and all different, so a block that was skipped or a coordinate that
    // moved shows up below.
    for (std::size_t i = 0; i < c.dim; ++i) row[i] = 0.25f * static_cast<float>(i + 1);
    const std::vector<float> input = row;
    apply_block_rotation(rotation, row.data(), 1);

    const std::size_t k = block_size(c.kind);
    // For Rotor3 at dim 16 the padded dim is 18 and the tail starts at 15: coordinate 15 is real,
    // 16 and 17 are padding. Without a partial block the tail is empty and the first loop does
    // nothing.
    const std::size_t tail_start = c.identity_last_block ? c.padded_dim - k : c.padded_dim;
    for (std::size_t i = tail_start; i < c.padded_dim; ++i) {
        EXPECT_EQ(bits_of(row[i]), bits_of(input[i])) << "coordinate " << i;
    }
    for (std::size_t i = 0; i < tail_start; i += k) {
        // One changed coordinate is enough, since a rotation may leave single coordinates as they
        // were.
        bool moved = false;
        for (std::size_t r = 0; r < k; ++r) moved = moved || row[i + r] != input[i + r];
        EXPECT_TRUE(moved) << "block at " << i << " left its coordinates unchanged";
    }
}

// The cases pair dims that fill their last block with dims that do not. Dims 7, 9 and 10 work
// because the generator is called directly and accepts dims that are no multiple of 8.
INSTANTIATE_TEST_SUITE_P(Kinds, BlockLayout,
                         testing::Values(LayoutCase{Rotation::Rotor3, 8, 9, true},
                                         LayoutCase{Rotation::Rotor3, 9, 9, false},
                                         LayoutCase{Rotation::Rotor3, 16, 18, true},
                                         LayoutCase{Rotation::WalshRotor3, 16, 18, true},
                                         LayoutCase{Rotation::WalshRotor3, 8, 9, true},
                                         LayoutCase{Rotation::Planar2, 8, 8, false},
                                         LayoutCase{Rotation::Iso4, 8, 8, false},
                                         LayoutCase{Rotation::Iso4, 10, 12, true},
                                         LayoutCase{Rotation::Planar2, 7, 8, true}),
                         layout_name);

// ---- Orthogonality and preservation of lengths and inner products ----

struct KindDim {
    Rotation kind;
    std::uint64_t dim;
};

std::string kind_dim_name(const testing::TestParamInfo<KindDim>& info) {
    return std::string(canonical_name(info.param.kind)) + "_dim" + std::to_string(info.param.dim);
}

class OrthogonalBlocks : public testing::TestWithParam<KindDim> {};

TEST_P(OrthogonalBlocks, EveryBlockIsOrthogonal) {
    const auto [kind, dim] = GetParam();
    // Mixing dim into the seed gives the cases of one kind different matrices instead of longer
    // runs of the same ones.
    const BlockRotation rotation = generate_block_rotation(dim, kind, DEFAULT_SEED ^ dim);
    const std::size_t k = rotation.block_size;
    const std::size_t blocks = rotation.padded_dim / k;
    for (std::size_t block = 0; block < blocks; ++block) {
        const float* m = block_matrix(rotation, block);
        for (std::size_t r = 0; r < k; ++r) {
            for (std::size_t s = 0; s < k; ++s) {
                double dot = 0.0;
                // The product of two float32 values is exact in double, so the tolerance has to
                // absorb little more than the rounding of the stored entries. Comparing each row
                // with itself and with the others covers unit length and right angles in one loop.
                for (std::size_t c = 0; c < k; ++c) dot += double(m[r * k + c]) * m[s * k + c];
                ASSERT_NEAR(dot, r == s ? 1.0 : 0.0, 2e-6) << "block " << block;
            }
        }
    }
}

// Only the dim real coordinates of a row are drawn; the rest stay zero, as a block rotation
// expects of padding.
std::vector<float> random_rows(std::uint64_t seed, std::size_t count, std::size_t dim,
                               std::size_t padded_dim) {
    RotationRng rng(seed);
    std::vector<float> rows(count * padded_dim, 0.0f);
    for (std::size_t r = 0; r < count; ++r)
        for (std::size_t i = 0; i < dim; ++i) rows[r * padded_dim + i] = rng.standard_normal();
    return rows;
}

// The sum is kept in double so that its own rounding stays far below the tolerance of the callers.
double dot(const float* x, const float* y, std::size_t n) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += double(x[i]) * y[i];
    return sum;
}

TEST_P(OrthogonalBlocks, RotationPreservesLengthsAndInnerProducts) {
    const auto [kind, dim] = GetParam();
    const BlockRotation rotation = generate_block_rotation(dim, kind, DEFAULT_SEED);
    const std::size_t padded = rotation.padded_dim;
    const std::size_t count = 4;
    std::vector<float> rows = random_rows(dim + 7, count, dim, padded);
    const std::vector<float> input = rows;
    apply_block_rotation(rotation, rows.data(), count);

    for (std::size_t a = 0; a < count; ++a) {
        // Starting at a includes each row with itself, which checks its squared length; four rows
        // give 10 pairs.
        for (std::size_t b = a; b < count; ++b) {
            const double before = dot(&input[a * padded], &input[b * padded], padded);
            const double after = dot(&rows[a * padded], &rows[b * padded], padded);
            // The allowed error grows with the number of coordinates: 8e-5 at dim 8 and 0.01 at
            // dim 1000.
            EXPECT_NEAR(after, before, 1e-5 * static_cast<double>(dim)) << a << "," << b;
        }
        for (std::size_t i = dim; i < padded; ++i) EXPECT_EQ(rows[a * padded + i], 0.0f);
    }
}

TEST_P(OrthogonalBlocks, ZeroRowStaysZero) {
    const auto [kind, dim] = GetParam();
    const BlockRotation rotation = generate_block_rotation(dim, kind, DEFAULT_SEED);
    std::vector<float> row(rotation.padded_dim, 0.0f);
    apply_block_rotation(rotation, row.data(), 1);
    // Float equality also accepts -0, which a negative matrix entry times zero can produce.
    for (float v : row) EXPECT_EQ(v, 0.0f);
}

TEST_P(OrthogonalBlocks, SameInputsGiveBitIdenticalRotations) {
    const auto [kind, dim] = GetParam();
    const BlockRotation first = generate_block_rotation(dim, kind, DEFAULT_SEED);
    const BlockRotation second = generate_block_rotation(dim, kind, DEFAULT_SEED);
    // The sizes must agree before the memory comparison, which reads the same number of bytes from
    // both.
    ASSERT_EQ(first.matrices.size(), second.matrices.size());
    EXPECT_EQ(first.padded_dim, second.padded_dim);
    EXPECT_EQ(std::memcmp(first.matrices.data(), second.matrices.data(),
                          first.matrices.size() * sizeof(float)),
              0);
    // A neighbouring seed must give other matrices; otherwise a generator that ignored its seed
    // would pass the checks above.
    const BlockRotation other = generate_block_rotation(dim, kind, DEFAULT_SEED + 1);
    EXPECT_NE(std::memcmp(first.matrices.data(), other.matrices.data(),
                          first.matrices.size() * sizeof(float)),
              0);
}

// Dim 24 fills its Rotor3 blocks exactly, while 8, 16, 128 and 1000 leave a partial one. The
// WalshRotor3 dims listed are powers of two.
INSTANTIATE_TEST_SUITE_P(
    Kinds, OrthogonalBlocks,
    testing::Values(KindDim{Rotation::Planar2, 8}, KindDim{Rotation::Planar2, 24},
                    KindDim{Rotation::Planar2, 128}, KindDim{Rotation::Planar2, 1000},
                    KindDim{Rotation::Rotor3, 8}, KindDim{Rotation::Rotor3, 16},
                    KindDim{Rotation::Rotor3, 24}, KindDim{Rotation::Rotor3, 128},
                    KindDim{Rotation::Rotor3, 1000}, KindDim{Rotation::Iso4, 8},
                    KindDim{Rotation::Iso4, 24}, KindDim{Rotation::Iso4, 128},
                    KindDim{Rotation::Iso4, 1000}, KindDim{Rotation::WalshRotor3, 8},
                    KindDim{Rotation::WalshRotor3, 16}, KindDim{Rotation::WalshRotor3, 128},
                    KindDim{Rotation::WalshRotor3, 1024}),
    kind_dim_name);

// ---- Applying blocks ----

TEST(ApplyBlockRotation, Iso4MapsFirstUnitVectorToFirstColumn) {
    const BlockRotation rotation = generate_block_rotation(8, Rotation::Iso4, DEFAULT_SEED);
    std::vector<float> row(8, 0.0f);
    row[0] = 1.0f;
    apply_block_rotation(rotation, row.data(), 1);
    const float* m = block_matrix(rotation, 0);
    // A unit vector picks out a column of the matrix without rounding. Getting the first row
    // instead, (a, -b, -c, -d), would mean that the transpose had been applied.
    for (std::size_t r = 0; r < 4; ++r) EXPECT_EQ(bits_of(row[r]), bits_of(m[r * 4])) << r;
    // The second block saw only zeros, so nothing may leak into it from the first.
    for (std::size_t r = 4; r < 8; ++r) EXPECT_EQ(row[r], 0.0f);

    RotationRng rng(DEFAULT_SEED);
    const std::array<float, 4> q = draw_unit4(rng);
    for (std::size_t r = 0; r < 4; ++r) EXPECT_EQ(bits_of(row[r]), bits_of(q[r])) << r;
}

TEST(ApplyBlockRotation, ZeroAnglePlanarBlockIsIdentity) {
    BlockRotation rotation;
    rotation.block_size = 2;
    rotation.padded_dim = 2;
    // The rotation is filled in by hand, with no generator involved. The sine entries are zeros of
    // either sign, and adding their products leaves the other coordinate's value exact.
    rotation.matrices = {::cosf(0.0f), -::sinf(0.0f), ::sinf(0.0f), ::cosf(0.0f)};
    std::vector<float> row = {0.3f, -1.7f};
    apply_block_rotation(rotation, row.data(), 1);
    EXPECT_EQ(row, (std::vector<float>{0.3f, -1.7f}));
}

// All outputs of a block come from the unrotated inputs: a swap must not read its own output.
TEST(ApplyBlockRotation, OutputsComeFromUnchangedInputs) {
    BlockRotation rotation;
    rotation.block_size = 3;
    rotation.padded_dim = 3;
    // The matrix swaps coordinates 0 and 2. Writing the first output in place too early would turn
    // (1, 2, 3) into (3, 2, 3).
    rotation.matrices = {0, 0, 1,  //
                         0, 1, 0,  //
                         1, 0, 0};
    std::vector<float> row = {1.0f, 2.0f, 3.0f};
    apply_block_rotation(rotation, row.data(), 1);
    EXPECT_EQ(row, (std::vector<float>{3.0f, 2.0f, 1.0f}));
}

// Columns are summed in ascending order with each product rounded. 1e8 has a float32 spacing of
// 8, so a 1 added to it vanishes: with the row (1, 1, -1), input (1e8, 1, 1e8) gives 0 only if
// the columns 0 and 2 are not combined first, and (1, 1e8, 1e8) gives 0 only if column 2 is not
// added before column 0.
TEST(ApplyBlockRotation, ColumnsAreSummedInAscendingOrder) {
    BlockRotation rotation;
    rotation.block_size = 3;
    rotation.padded_dim = 3;
    rotation.matrices = {1, 1, -1,  //
                         0, 1, 0,   //
                         0, 0, 1};
    std::vector<float> rows = {1e8f, 1.0f, 1e8f,  //
                               1.0f, 1e8f, 1e8f};
    apply_block_rotation(rotation, rows.data(), 2);
    // Both rows reach 1e8 after two columns, as the 1 is lost in rounding, and the third column
    // then cancels it. The second row starts at index 3.
    EXPECT_EQ(rows[0], 0.0f);
    EXPECT_EQ(rows[3], 0.0f);
    EXPECT_EQ(rows[1], 1.0f);
    EXPECT_EQ(rows[5], 1e8f);
}

// Products are rounded to float32 before the sum: with a = 1 + 2^-12, a*a = 1 + 2^-11 + 2^-24
// rounds to 1 + 2^-11, and subtracting 1 + 2^-11 leaves exactly 0. A fused multiply-add keeps
// the 2^-24 term.
TEST(ApplyBlockRotation, ProductsAreRoundedBeforeAdding) {
    const float a = 1.0f + std::ldexp(1.0f, -12);
    BlockRotation rotation;
    rotation.block_size = 2;
    rotation.padded_dim = 2;
    rotation.matrices = {-1.0f, a, 0.0f, 1.0f};
    // The first output is -(1 + 2^-11) plus the rounded a * a. The 2^-24 in that product is
    // exactly half a float32 step above 1, and the tie goes to the even neighbour, which drops it.
    std::vector<float> row = {1.0f + std::ldexp(1.0f, -11), a};
    apply_block_rotation(rotation, row.data(), 1);
    EXPECT_EQ(row[0], 0.0f);
}

// Dim 24 is a multiple of 3, so the padded dim is also 24 and rows can be stepped by 24. Rotating
// five rows in one call must give the same bytes as five calls of one row, so no state may pass
// from row to row.
TEST(ApplyBlockRotation, RowsAreRotatedIndependently) {
    const BlockRotation rotation = generate_block_rotation(24, Rotation::Rotor3, DEFAULT_SEED);
    const std::size_t count = 5;
    std::vector<float> batch = random_rows(99, count, 24, 24);
    std::vector<float> single = batch;
    apply_block_rotation(rotation, batch.data(), count);
    for (std::size_t r = 0; r < count; ++r) apply_block_rotation(rotation, &single[r * 24], 1);
    EXPECT_EQ(std::memcmp(batch.data(), single.data(), batch.size() * sizeof(float)), 0);
}

}  // namespace
}  // namespace tessaly
