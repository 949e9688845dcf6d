// A search that needs only the results above a bar per query (IndexCore::search_above, which the
// inverted-file search passes its running k-th key): every result of the plain search above the
// bar is there, in its place, and what follows is at most the bar, at every kernel level, thread
// count and batch shape, with and without a filter, for both metrics, and where many scores tie.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "forced_level.h"
#include "index/allowed_positions.h"
#include "index/candidate_buffer.h"
#include "index/index_core.h"
#include "support/worker_pool.h"
#include "test_support.h"

namespace tessaly {
namespace {

using test::ALL_LEVELS;
using test::ForcedLevel;
using test::gaussian;
using test::level_name;

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr std::size_t N = 16 * 41 + 5;  // runs, skipped blocks and a partial last block
constexpr std::size_t DIM = 24;
constexpr std::uint64_t K = 10;

struct Case {
    Metric metric;
    float mean_scale;  // above 0: vectors around a mean this far out, whose scores often tie
    bool filtered;
};

float key_of(float score, Metric metric) {
    return metric == Metric::SquaredL2 ? -score : score;
}

class SearchAbove : public ::testing::TestWithParam<Case> {};

TEST_P(SearchAbove, KeepsEveryResultOfTheSearchAboveTheBar) {
    const Case c = GetParam();
    std::vector<float> mean = gaussian(DIM, 12);
    for (float& v : mean) v = c.mean_scale * (1.0f + 0.1f * v);
    IndexCore core = c.mean_scale != 0.0f ? IndexCore::with_mean(DIM, 3, Rotation::Iso4, mean)
                                          : IndexCore(DIM, 3, Rotation::Iso4);
    std::vector<float> vectors = gaussian(DIM * N, 11);
    for (std::size_t i = 0; i < vectors.size(); ++i) vectors[i] += mean[i % DIM];
    // Repeated vectors: equal scores, which only their position orders.
    for (std::size_t i = 0; i < DIM * 50; ++i) vectors[DIM * 300 + i] = vectors[i];
    core.add(vectors.data(), vectors.size());
    std::vector<std::int64_t> positions;
    for (std::size_t p = 0; p < N; ++p) {
        if (!c.filtered || p % 3 != 1) positions.push_back(static_cast<std::int64_t>(p));
    }
    const AllowedPositions allowed =
        AllowedPositions::from_positions(N, positions.data(), positions.size());
    const AllowedPositions* among = c.filtered ? &allowed : nullptr;
    WorkerPool one(1), two(2), sixteen(16);

    // 1 query spreads over the threads, 5 and 20 take query groups.
    for (std::size_t nq : {1, 5, 20}) {
        std::vector<float> queries = gaussian(DIM * nq, 13);
        // Some queries equal to stored vectors, whose repeats then tie at the top.
        for (std::size_t i = 0; i < DIM; ++i) queries[i] = vectors[i];
        SearchResult plain;
        {
            ForcedLevel scalar(KernelLevel::Scalar);
            plain = c.filtered ? core.search_filtered(c.metric, queries.data(), queries.size(), K,
                                                      allowed, &one)
                               : core.search(c.metric, queries.data(), queries.size(), K, &one);
        }
        // Bars just below a kept key (its equals must stay), at a kept key, none, and beyond
        // every score; a different choice for each query.
        for (std::size_t choice = 0; choice < 6; ++choice) {
            std::vector<float> bars(nq);
            for (std::size_t q = 0; q < nq; ++q) {
                const float key = key_of(plain.scores[q * K + (q + choice) % K], c.metric);
                const std::size_t pick = (q + choice) % 6;
                bars[q] = pick == 0   ? std::nextafter(key, -INF)
                          : pick == 1 ? key
                          : pick == 2 ? -INF
                          : pick == 3 ? INF
                          : pick == 4
                              ? std::nextafter(key_of(plain.scores[q * K], c.metric), -INF)
                              : std::nextafter(key_of(plain.scores[q * K + K - 1], c.metric), -INF);
            }
            for (KernelLevel level : ALL_LEVELS) {
                ForcedLevel forced(level);
                if (!forced.ok()) continue;
                for (WorkerPool* pool : {&one, &two, &sixteen}) {
                    const SearchResult got = core.search_above(
                        c.metric, queries.data(), queries.size(), K, bars.data(), among, pool);
                    ASSERT_EQ(got.k, K);
                    for (std::size_t q = 0; q < nq; ++q) {
                        const std::string where =
                            "nq " + std::to_string(nq) + " query " + std::to_string(q) +
                            " choice " + std::to_string(choice) + " " + level_name(level) +
                            " threads " + std::to_string(pool->thread_count());
                        std::size_t i = 0;
                        for (; i < K && plain.indices[q * K + i] != EMPTY_SLOT &&
                               ranks_above(key_of(plain.scores[q * K + i], c.metric), bars[q]);
                             ++i) {
                            ASSERT_EQ(std::bit_cast<std::uint32_t>(got.scores[q * K + i]),
                                      std::bit_cast<std::uint32_t>(plain.scores[q * K + i]))
                                << where << " slot " << i;
                            ASSERT_EQ(got.indices[q * K + i], plain.indices[q * K + i])
                                << where << " slot " << i;
                        }
                        for (; i < K; ++i) {
                            if (got.indices[q * K + i] == EMPTY_SLOT) continue;
                            ASSERT_FALSE(
                                ranks_above(key_of(got.scores[q * K + i], c.metric), bars[q]))
                                << where << " slot " << i;
                        }
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SearchAbove,
    ::testing::Values(Case{Metric::InnerProduct, 0.0f, false},
                      Case{Metric::InnerProduct, 0.0f, true}, Case{Metric::SquaredL2, 0.0f, false},
                      Case{Metric::SquaredL2, 0.0f, true}, Case{Metric::InnerProduct, 1e5f, false},
                      Case{Metric::SquaredL2, 1e5f, true}),
    [](const auto& info) {
        return std::string(info.param.metric == Metric::SquaredL2 ? "l2" : "ip") +
               (info.param.mean_scale != 0.0f ? "Mean" : "") +
               (info.param.filtered ? "Filtered" : "");
    });

}  // namespace
}  // namespace tessaly
