/*
 * These tests fill an IndexCore with seeded random vectors and check what search returns: the
 * number of queries, the effective k, and flat arrays in which query q owns the k slots from q * k
 * on. They cover the edges of k and of the query count, ties and NaN, the size of the scores,
 * their order, and equal results for different worker pools. Expected positions follow from the
 * order in which vectors were added.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "index/index_core.h"
#include "support/fault.h"
#include "support/worker_pool.h"
#include "test_support.h"

namespace tessaly {
namespace {

using test::fault_of;
using test::gaussian;

// The fixed seed makes every run see the same vectors. Positions 0 to n - 1 follow the order of
// the rows in values.
IndexCore filled(std::size_t dim, std::size_t bits, Rotation kind, std::size_t n,
                 std::uint32_t seed = 11) {
    IndexCore core(dim, bits, kind);
    auto values = gaussian(dim * n, seed);
    core.add(values.data(), values.size());
    return core;
}

TEST(Search, EmptyIndexGivesOneEmptySlotPerQuery) {
    IndexCore core(8, 2, Rotation::Rotor3);
    auto queries = gaussian(24, 1);
    // The 24 values make three queries of dimension 8. The requested 10 drops to 1 and not to 0,
    // so each query still has a slot to mark as empty.
    SearchResult r = core.search(queries.data(), queries.size(), 10);
    EXPECT_EQ(r.nq, 3u);
    EXPECT_EQ(r.k, 1u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r.scores[i], -std::numeric_limits<float>::infinity());
        EXPECT_EQ(r.indices[i], EMPTY_SLOT);
    }
}

TEST(Search, EffectiveKAndQueryCounts) {
    IndexCore core = filled(8, 2, Rotation::Rotor3, 5);
    auto queries = gaussian(16, 2);
    // A k above the five stored vectors is cut to 5, and a k of 0 is raised to 1.
    EXPECT_EQ(core.search(queries.data(), 8, 10).k, 5u);
    EXPECT_EQ(core.search(queries.data(), 8, 0).k, 1u);
    SearchResult two = core.search(queries.data(), 16, 3);
    EXPECT_EQ(two.nq, 2u);
    EXPECT_EQ(two.scores.size(), 6u);
    SearchResult none = core.search(queries.data(), 0, 3);
    EXPECT_EQ(none.nq, 0u);
    // The effective k is still reported when there are no queries, though the arrays are empty.
    EXPECT_EQ(none.k, 3u);
    EXPECT_TRUE(none.scores.empty());
    try {
        // Twelve values are one and a half queries of dimension 8. FAIL is reached only if search
        // accepts them.
        core.search(queries.data(), 12, 3);
        FAIL();
    } catch (const Fault& fault) {
        EXPECT_STREQ(fault.what(), "assertion `left == right` failed\n  left: 12\n right: 8");
    }
    // Building an index of dimension 0 must succeed, since it happens outside EXPECT_THROW; the
    // fault has to come from search.
    IndexCore zero_dim(0, 2, Rotation::Rotor3);
    EXPECT_THROW(zero_dim.search(queries.data(), 8, 1), Fault);
}

TEST(Search, ZeroQueryKeepsTheFirstPositionsInOrder) {
    IndexCore core = filled(16, 3, Rotation::Iso4, 40);
    std::vector<float> zero(16, 0.0f);
    SearchResult r = core.search(zero.data(), zero.size(), 5);
    for (std::uint64_t i = 0; i < 5; ++i) {
        // All 40 scores tie at zero, so the lower position must win.
        EXPECT_EQ(r.indices[i], i);
        EXPECT_EQ(r.scores[i], 0.0f);
        // Needed beside the check above, because -0.0f == 0.0f holds.
        EXPECT_FALSE(std::signbit(r.scores[i]));
    }
}

TEST(Search, NanQueryGivesTheFirstPositionsWithNanScores) {
    IndexCore core = filled(16, 2, Rotation::Rotor3, 30);
    std::vector<float> query = gaussian(16, 3);
    // One NaN coordinate must turn all the returned scores into NaN. Comparisons with NaN are
    // false, so this pins the order where sorting by score can't decide it.
    query[5] = std::numeric_limits<float>::quiet_NaN();
    SearchResult r = core.search(query.data(), query.size(), 4);
    for (std::uint64_t i = 0; i < 4; ++i) {
        EXPECT_EQ(r.indices[i], i);
        EXPECT_TRUE(std::isnan(r.scores[i]));
    }
}

TEST(Search, AStoredVectorScoresAboutTheSquaredNormOfAnEqualQuery) {
    for (Rotation kind :
         {Rotation::Planar2, Rotation::Rotor3, Rotation::Iso4, Rotation::WalshRotor3}) {
        IndexCore core(128, 4, kind);
        auto values = gaussian(128 * 50, 5);
        core.add(values.data(), values.size());
        std::vector<float> zero(128, 0.0f);
        core.add(zero.data(), zero.size());
        // The query is a copy of the vector at position 7, so its score should be near that
        // vector's squared norm; the 5 percent allowed below covers the loss from 4-bit codes.
        SearchResult r = core.search(values.data() + 128 * 7, 128, 50);
        EXPECT_EQ(r.indices[0], 7u);
        double squared = 0;
        for (int j = 0; j < 128; ++j) squared += double(values[128 * 7 + j]) * values[128 * 7 + j];
        EXPECT_NEAR(r.scores[0], squared, 0.05 * squared);
        // The zero vector (norm 0) scores exactly 0.
        SearchResult all = core.search(values.data(), 128, 51);
        // Without this flag the loop would pass even if position 50 never came back. Asking for
        // all 51 results brings it in wherever its zero ranks.
        bool saw_zero = false;
        for (std::size_t i = 0; i < 51; ++i) {
            if (all.indices[i] == 50) {
                saw_zero = true;
                EXPECT_EQ(all.scores[i], 0.0f);
            }
        }
        EXPECT_TRUE(saw_zero);
    }
}

TEST(Search, ResultsDoNotDependOnTheNumberOfThreads) {
    IndexCore core = filled(64, 3, Rotation::WalshRotor3, 500);
    // 37 queries don't divide evenly among 2 or 16 threads, so the shares are uneven.
    auto queries = gaussian(64 * 37, 9);
    WorkerPool one(1), two(2), sixteen(16);
    SearchResult a = core.search(queries.data(), queries.size(), 25, &one);
    for (WorkerPool* pool : {&two, &sixteen}) {
        SearchResult b = core.search(queries.data(), queries.size(), 25, pool);
        // Compares the bits of the 4-byte floats, which is stricter than ==: 0.0 and -0.0 would
        // differ.
        EXPECT_EQ(0, std::memcmp(a.scores.data(), b.scores.data(), a.scores.size() * 4));
        EXPECT_EQ(a.indices, b.indices);
    }
}

TEST(Search, ResultsAreSortedBestFirst) {
    IndexCore core = filled(32, 4, Rotation::Planar2, 300);
    auto queries = gaussian(32 * 4, 10);
    for (std::uint64_t k : {1, 7, 20, 21, 64}) {
        SearchResult r = core.search(queries.data(), queries.size(), k);
        for (std::uint64_t q = 0; q < r.nq; ++q) {
            for (std::uint64_t i = 1; i < r.k; ++i) {
                // Equal neighbours are allowed. For k = 7, q = 2 and i = 1 this compares slots 14
                // and 15, so it never crosses into another query's results.
                EXPECT_GE(r.scores[q * r.k + i - 1], r.scores[q * r.k + i]);
            }
        }
    }
}

}  // namespace
}  // namespace tessaly
