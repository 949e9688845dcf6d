// The rotation stream must reproduce the exact words and deviates that stored indexes were
// built with, so most checks here pin concrete values.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "rotation/rng.h"

namespace tessaly {
namespace {

using Key = std::array<std::uint32_t, 8>;
using Block = std::array<std::uint32_t, 16>;

// The 64 words of the first refill followed by the words of the second one.
std::vector<std::uint32_t> keystream_words(std::uint64_t seed, std::uint64_t blocks) {
    const Key key = expand_seed(seed);
    std::vector<std::uint32_t> words;
    for (std::uint64_t t = 0; t < blocks; ++t) {
        const Block block = chacha8_block(key, t, 0);
        words.insert(words.end(), block.begin(), block.end());
    }
    return words;
}

std::uint64_t join(std::uint32_t low, std::uint32_t high) {
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

TEST(RotationRngSeed, SeedZeroExpandsToKnownKey) {
    const Key expected = {0xF973F2EC, 0x45CDB581, 0x7346F087, 0xAD6CAD06,
                          0xE3A3D0D0, 0x67E71733, 0x72EA9BF2, 0xFE7D8AD7};
    EXPECT_EQ(expand_seed(0), expected);
    EXPECT_EQ(RotationRng(0).key(), expected);
}

TEST(RotationRngSeed, SeedZeroFirstWord) {
    RotationRng rng(0);
    EXPECT_EQ(rng.next_u32(), 0xA79A3B6Cu);
}

TEST(RotationRngSeed, DifferentSeedsGiveDifferentKeys) {
    EXPECT_NE(expand_seed(DEFAULT_SEED), expand_seed(DEFAULT_SEED + WALSH_SEED_OFFSET));
    EXPECT_NE(expand_seed(0), expand_seed(1));
}

// Known answer from the ChaCha20 block function test vector (key 00..1f, nonce
// 00:00:00:09:00:00:00:4a:00:00:00:00, block count 1). In the 64-bit counter / 64-bit stream
// layout the nonce's first word is the counter's high half and the rest is the stream id.
TEST(ChaChaBlock, TwentyRoundKnownAnswer) {
    Key key{};
    for (std::uint32_t i = 0; i < 8; ++i) {
        const std::uint32_t b = 4 * i;
        key[i] = b | (b + 1) << 8 | (b + 2) << 16 | (b + 3) << 24;
    }
    const Block expected = {0xE4E7F110, 0x15593BD1, 0x1FDD0F50, 0xC47120A3, 0xC7F4D1C7, 0x0368C033,
                            0x9AAA2204, 0x4E6CD4C3, 0x466482D2, 0x09AA9F07, 0x05D7C214, 0xA2028BD9,
                            0xD19C12B5, 0xB94E16DE, 0xE883D0CB, 0x4E3C50A2};
    EXPECT_EQ(chacha_block(key, 0x0900000000000001ULL, 0x4A000000ULL, 10), expected);
}

// Known answer for eight rounds: all-zero key, counter and stream.
TEST(ChaChaBlock, EightRoundZeroKeyKnownAnswer) {
    const Block expected = {0x2FEF003E, 0xD6405F89, 0xE8B85B7F, 0xA1A5091F, 0xC30E842C, 0x3B7F9ACE,
                            0x88E11B18, 0x1E1A71EF, 0x72E14C98, 0x416F21B9, 0x6753449F, 0x19566D45,
                            0xA3424A31, 0x01B086DA, 0xB8FD7B38, 0x42FE0C0E};
    EXPECT_EQ(chacha8_block(Key{}, 0, 0), expected);
    EXPECT_EQ(chacha_block(Key{}, 0, 0, 4), expected);
}

TEST(ChaChaBlock, CounterAndStreamHalvesAllMatter) {
    const Key key = expand_seed(DEFAULT_SEED);
    const Block base = chacha8_block(key, 0, 0);
    EXPECT_NE(chacha8_block(key, 1, 0), base);
    EXPECT_NE(chacha8_block(key, std::uint64_t{1} << 32, 0), base);
    EXPECT_NE(chacha8_block(key, 0, 1), base);
    EXPECT_NE(chacha8_block(key, 0, std::uint64_t{1} << 32), base);
}

TEST(RotationRngBuffer, WordsFollowConsecutiveBlocksAcrossRefills) {
    const std::vector<std::uint32_t> words = keystream_words(DEFAULT_SEED, 8);
    RotationRng rng(DEFAULT_SEED);
    for (std::size_t i = 0; i < words.size(); ++i) {
        ASSERT_EQ(rng.next_u32(), words[i]) << "word " << i;
    }
}

// A 64-bit draw takes two consecutive words, low word first, wherever it falls: inside the buffer,
// on its last two words, straddling a refill (the refilled buffer then continues at its second
// word) or right after one. The draws after it go on with the following words.
class RotationRngDraws : public ::testing::TestWithParam<int> {};

TEST_P(RotationRngDraws, SixtyFourBitDrawTakesTheNextTwoWordsLowFirst) {
    const int skipped = GetParam();
    const std::vector<std::uint32_t> words = keystream_words(DEFAULT_SEED, 8);
    RotationRng rng(DEFAULT_SEED);
    for (int i = 0; i < skipped; ++i) rng.next_u32();
    EXPECT_EQ(rng.next_u64(), join(words[skipped], words[skipped + 1]));
    EXPECT_EQ(rng.next_u32(), words[skipped + 2]);
    EXPECT_EQ(rng.next_u64(), join(words[skipped + 3], words[skipped + 4]));
}

INSTANTIATE_TEST_SUITE_P(WordsSkippedBefore, RotationRngDraws,
                         ::testing::Values(0, 1, 61, 62, 63, 64, 65));

// A unit draw uses one word and lands on the grid of 2^-24 in [0, 1): exact in float32, so no
// rounding can carry it up to 1.
TEST(RotationRngConversions, UnitF32TakesOneWordOntoTheGridBelowOne) {
    const std::vector<std::uint32_t> words = keystream_words(DEFAULT_SEED, 8);
    RotationRng rng(DEFAULT_SEED);
    for (int i = 0; i < 100; ++i) {
        const float value = rng.unit_f32();
        EXPECT_GE(value, 0.0f);
        EXPECT_LT(value, 1.0f);
        const float scaled = std::ldexp(value, 24);
        EXPECT_EQ(scaled, std::floor(scaled)) << "draw " << i;
    }
    EXPECT_EQ(rng.next_u32(), words[100]);
}

TEST(RotationRngConversions, DefaultSeedFirstUnitAngle) {
    RotationRng rng(DEFAULT_SEED);
    const float theta = rng.unit_f32() * 6.2831855f;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(theta), 0x405C3ABBu);  // 3.4410846
}

// ---- Ziggurat tables ----

double density(double x) {
    return std::exp(-x * x / 2.0);
}

double rounded_to_18_places(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.18f", value);
    return std::strtod(text, nullptr);
}

TEST(ZigguratTables, PinnedEntries) {
    const ZigguratTables& t = ziggurat_tables();
    EXPECT_EQ(t.x[0], 3.91075795953709);
    EXPECT_EQ(t.x[1], 3.654152885361009);
    EXPECT_EQ(t.x[1], ZIGGURAT_R);
    EXPECT_EQ(t.x[255], 0.2152418959132738);
    EXPECT_EQ(t.x[256], 0.0);
    EXPECT_EQ(t.f[0], 0.000477467764586655);
    EXPECT_EQ(t.f[94], 0.2064054063986793);
    EXPECT_EQ(t.f[255], 0.9771017012827313);
    EXPECT_EQ(t.f[256], 1.0);
}

TEST(ZigguratTables, WidthsFollowTheLayerRecurrence) {
    const ZigguratTables& t = ziggurat_tables();
    EXPECT_EQ(t.x[0], ZIGGURAT_V / density(ZIGGURAT_R));
    for (std::size_t i = 2; i < 256; ++i) {
        const double expected =
            std::sqrt(-2.0 * std::log(density(t.x[i - 1]) + ZIGGURAT_V / t.x[i - 1]));
        EXPECT_EQ(t.x[i], expected) << "x[" << i << "]";
        EXPECT_LT(t.x[i], t.x[i - 1]) << "x[" << i << "]";
    }
}

TEST(ZigguratTables, DensitiesAreRoundedToEighteenPlaces) {
    const ZigguratTables& t = ziggurat_tables();
    for (std::size_t i = 0; i <= 256; ++i) {
        const double rule = rounded_to_18_places(density(t.x[i]));
        if (i == 94) {
            EXPECT_EQ(t.f[i], std::nextafter(rule, 0.0)) << "f[94] is one ulp below the rule";
        } else {
            EXPECT_EQ(t.f[i], rule) << "f[" << i << "]";
        }
    }
}

TEST(ZigguratTables, SameTableOnEveryCall) {
    EXPECT_EQ(&ziggurat_tables(), &ziggurat_tables());
}

// ---- Normal deviates ----

TEST(StandardNormal, DefaultSeedFirstFourDeviates) {
    RotationRng rng(DEFAULT_SEED);
    const std::array<std::uint32_t, 4> expected_bits = {0x3F3D4A03, 0x3FCCAEA0, 0xBEA1FF0B,
                                                        0xBF09CB2F};
    const std::array<float, 4> approx = {0.739411f, 1.599079f, -0.316399f, -0.538257f};
    for (std::size_t i = 0; i < 4; ++i) {
        const float g = rng.standard_normal();
        EXPECT_EQ(std::bit_cast<std::uint32_t>(g), expected_bits[i]) << "deviate " << i;
        EXPECT_NEAR(g, approx[i], 1e-6f);
    }
}

// Each accepted draw from a thin layer consumes one 64-bit word: after the four deviates above
// (all inside their layer's rectangle) the stream has advanced by exactly four 64-bit words.
TEST(StandardNormal, FastPathConsumesOneWordPair) {
    const std::vector<std::uint32_t> words = keystream_words(DEFAULT_SEED, 4);
    RotationRng rng(DEFAULT_SEED);
    for (int i = 0; i < 4; ++i) rng.standard_normal();
    EXPECT_EQ(rng.next_u32(), words[8]);
}

// Deviates that leave the fast path, with the stream position after them: 201 is accepted under
// the wedge of its layer, 439 needed a second attempt after a wedge rejection, 1497 comes from
// the tail sampler and 16652 from the tail sampler's second attempt.
TEST(StandardNormal, SlowPathsDrawAndConsumeExactly) {
    struct Probe {
        int draw;
        std::uint32_t bits;
        std::uint64_t next_word;  // position in the keystream of the word after this draw
    };
    const std::array<Probe, 4> probes = {
        Probe{201, 0x3FACCE01, 24 * 16 + 22}, Probe{439, 0xBF7F879D, 52 * 16 + 56},
        Probe{1497, 0x4074D556, 188 * 16 + 52}, Probe{16652, 0x4077E4F8, 2132 * 16 + 6}};
    const std::vector<std::uint32_t> words = keystream_words(DEFAULT_SEED, 2136);
    std::size_t probe = 0;
    RotationRng rng(DEFAULT_SEED);
    for (int draw = 0; probe < probes.size(); ++draw) {
        const float g = rng.standard_normal();
        if (draw != probes[probe].draw) continue;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(g), probes[probe].bits) << "draw " << draw;
        // Peek at the stream position on a copy so the sequence itself is unchanged.
        RotationRng peek = rng;
        EXPECT_EQ(peek.next_u32(), words[probes[probe].next_word]) << "draw " << draw;
        ++probe;
    }
}

TEST(StandardNormal, MomentsAndTailOverManyDraws) {
    RotationRng rng(12345);
    const int count = 400000;
    double sum = 0.0;
    double sum_sq = 0.0;
    int beyond_tail = 0;
    for (int i = 0; i < count; ++i) {
        const double g = rng.standard_normal();
        ASSERT_TRUE(std::isfinite(g));
        sum += g;
        sum_sq += g * g;
        if (std::fabs(g) > ZIGGURAT_R) ++beyond_tail;
    }
    const double mean = sum / count;
    const double variance = sum_sq / count - mean * mean;
    EXPECT_NEAR(mean, 0.0, 0.01);
    EXPECT_NEAR(variance, 1.0, 0.01);
    // P(|g| > R) is about 2.6e-4, so roughly 100 draws come from the tail sampler.
    EXPECT_GT(beyond_tail, 40);
    EXPECT_LT(beyond_tail, 200);
}

TEST(StandardNormal, SameSeedSameSequence) {
    RotationRng first(DEFAULT_SEED);
    RotationRng second(DEFAULT_SEED);
    for (int i = 0; i < 10000; ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(first.standard_normal()),
                  std::bit_cast<std::uint32_t>(second.standard_normal()));
    }
}

}  // namespace
}  // namespace tessaly
