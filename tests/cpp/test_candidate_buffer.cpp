#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "index/candidate_buffer.h"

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

constexpr float NAN_SCORE = std::numeric_limits<float>::quiet_NaN();
constexpr float INF_SCORE = std::numeric_limits<float>::infinity();

// A NaN ranks below every number and ties with other NaNs: it never holds a number out, and it
// comes back only when fewer than k numbers exist, last.
INSTANTIATE_TEST_SUITE_P(
    NanRanksLast, Selection,
    ::testing::Values(
        TieCase{{NAN_SCORE, NAN_SCORE, NAN_SCORE, NAN_SCORE}, 2, {0, 1}},  // NaNs only: ties
        TieCase{{1, 2, NAN_SCORE, 3}, 2, {3, 1}},                          // never enters
        TieCase{{NAN_SCORE, 1, 2, 3}, 2, {3, 2}},                          // does not block
        TieCase{{NAN_SCORE, 1, 2, 3}, 1, {3}}, TieCase{{NAN_SCORE, 5, 1, 2}, 3, {1, 3, 2}},
        TieCase{{1, NAN_SCORE, 2}, 3, {2, 0, 1}},  // fewer numbers than k: the NaN last
        TieCase{{NAN_SCORE, 0, NAN_SCORE, 7}, 4, {3, 1, 0, 2}},
        TieCase{{-INF_SCORE, NAN_SCORE, -INF_SCORE}, 2, {2, 0}},  // -inf ranks above a NaN
        TieCase{{NAN_SCORE, -INF_SCORE, NAN_SCORE, -INF_SCORE}, 1, {1}}));

// Across the insertion-sort limit (a merge sort above it): the numbers, best first, then NaNs
// only to fill k. Numbers are distinct, so the order of every number is fixed.
TEST(CandidateBuffer, NanRanksBelowEveryNumberAtEverySize) {
    std::vector<float> scores;
    std::vector<float> numbers;
    for (int i = 0; i < 60; ++i) {
        // NaNs first, then mixed, with -inf and +inf among the numbers.
        const float score = i < 12 || i % 4 == 0 ? NAN_SCORE
                            : i == 30            ? -INF_SCORE
                            : i == 41            ? INF_SCORE
                                                 : float((i * 37) % 101) - 50.0f;
        scores.push_back(score);
        if (score == score) numbers.push_back(score);
    }
    std::sort(numbers.begin(), numbers.end(), std::greater<float>());
    for (std::size_t k : std::vector<std::size_t>{1, 3, 19, 20, 21, 32, numbers.size(),
                                                  numbers.size() + 5, scores.size()}) {
        CandidateBuffer best(k);
        for (std::size_t x = 0; x < scores.size(); ++x) best.insert(scores[x], x);
        const auto& ranked = best.finish();
        ASSERT_EQ(ranked.size(), k);
        for (std::size_t i = 0; i < k; ++i) {
            if (i < numbers.size()) {
                EXPECT_EQ(ranked[i].score, numbers[i]) << "k " << k << " entry " << i;
                EXPECT_EQ(scores[ranked[i].position], numbers[i]) << "k " << k << " entry " << i;
            } else {
                EXPECT_TRUE(std::isnan(ranked[i].score)) << "k " << k << " entry " << i;
                EXPECT_TRUE(std::isnan(scores[ranked[i].position])) << "k " << k;
            }
        }
    }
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

// The selection rules written out plainly (append while filling, a stable ascending sort once
// full, a newcomer that ranks above the weakest replaces it and swaps upwards past every entry it
// ranks above, a stable descending sort at the end): the buffer must keep the same positions in
// the same order, with heavy ties, NaNs and infinities, below and above the insertion-sort limit.
std::vector<std::uint64_t> plain_selection(const std::vector<float>& scores, std::size_t k) {
    std::vector<Candidate> kept;
    const auto ascending = [](const Candidate& a, const Candidate& b) {
        return ranks_above(b.score, a.score);
    };
    for (std::size_t x = 0; x < scores.size(); ++x) {
        if (kept.size() < k) {
            kept.push_back({scores[x], x});
            if (kept.size() == k) std::stable_sort(kept.begin(), kept.end(), ascending);
        } else if (ranks_above(scores[x], kept[0].score)) {
            kept[0] = {scores[x], x};
            for (std::size_t i = 0;
                 i + 1 < kept.size() && ranks_above(kept[i].score, kept[i + 1].score); ++i)
                std::swap(kept[i], kept[i + 1]);
        }
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) {
        return ranks_above(a.score, b.score);
    });
    std::vector<std::uint64_t> positions;
    for (const Candidate& c : kept) positions.push_back(c.position);
    return positions;
}

TEST(CandidateBuffer, KeepsWhatThePlainRulesKeep) {
    std::mt19937 rng(17);
    for (std::size_t k : {1, 2, 20, 21, 100}) {
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<float> scores(2000);
            for (auto& score : scores) {
                const unsigned pick = rng() % 40;
                score = pick == 0   ? NAN_SCORE
                        : pick == 1 ? INF_SCORE
                        : pick == 2 ? -INF_SCORE
                                    : float(rng() % 25);  // few values: many ties
            }
            ASSERT_EQ(ranked_positions(scores, k), plain_selection(scores, k))
                << "k " << k << " trial " << trial;
        }
    }
}

}  // namespace
}  // namespace tessaly
