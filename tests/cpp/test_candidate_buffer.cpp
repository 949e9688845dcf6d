#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/candidate_buffer.h"

namespace tessaly {
namespace {

std::vector<std::uint64_t> ranked_positions(const std::vector<float>& scores, std::size_t k) {
    CandidateBuffer best(k);
    for (std::size_t x = 0; x < scores.size(); ++x) best.insert(scores[x], x);
    std::vector<std::uint64_t> positions;
    for (const Candidate& c : best.finish()) positions.push_back(c.position);
    return positions;
}

struct TieCase {
    std::vector<float> scores;
    std::size_t k;
    std::vector<std::uint64_t> expected;
};

class Selection : public ::testing::TestWithParam<TieCase> {};

TEST_P(Selection, KeepsTheSpecifiedPositionsInOrder) {
    EXPECT_EQ(ranked_positions(GetParam().scores, GetParam().k), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Selection,
    ::testing::Values(
        TieCase{{1, 2, 2}, 2, {2, 1}},  // a later equal score enters ahead of the older one
        TieCase{{2, 2, 1}, 2, {0, 1}},  // an equal score at the cut-off does not displace
        TieCase{{3, 1, 2}, 2, {0, 2}}, TieCase{{5, 5, 5, 5}, 3, {0, 1, 2}},
        TieCase{{1, 2, 3, 4, 5}, 1, {4}}, TieCase{{4, 4, 4}, 1, {0}},
        TieCase{{0, 9, 1, 8, 2, 7}, 6, {1, 3, 5, 4, 2, 0}}));

TEST(CandidateBuffer, NanScoresNeverEnterAFullBufferNorMove) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(ranked_positions({nan, nan, nan, nan}, 2), (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(ranked_positions({1, 2, nan, 3}, 2), (std::vector<std::uint64_t>{3, 1}));
}

TEST(CandidateBuffer, LargeBuffersSortSafelyWithNans) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> scores;
    for (int i = 0; i < 200; ++i) scores.push_back(i % 7 == 0 ? nan : float((i * 37) % 101));
    auto positions = ranked_positions(scores, 64);
    EXPECT_EQ(positions.size(), 64u);
    CandidateBuffer best(30);
    for (std::size_t x = 0; x < 100; ++x) best.insert(float(x % 10), x);
    const auto& ranked = best.finish();
    for (std::size_t i = 1; i < ranked.size(); ++i) {
        EXPECT_GE(ranked[i - 1].score, ranked[i].score);
    }
    EXPECT_EQ(ranked.front().score, 9.0f);
}

}  // namespace
}  // namespace tessaly
