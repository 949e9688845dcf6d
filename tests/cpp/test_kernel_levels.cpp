// Every kernel level must reproduce the reference scan bit for bit: a plain per-vector loop over
// packed bit-plane codes (reference_scan.h), fed by the same query preparation as search.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "forced_level.h"
#include "index/bound_table.h"
#include "index/code_blocks.h"
#include "index/index_core.h"
#include "index/select_scores.h"
#include "kernels/dispatch.h"
#include "kernels/query_tables.h"
#include "level_search_checks.h"
#include "reference_scan.h"
#include "rotation/walsh.h"
#include "support/worker_pool.h"
#include "test_support.h"

namespace tessaly {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NAN_VALUE = std::numeric_limits<float>::quiet_NaN();

using test::ALL_LEVELS;
using test::all_shapes;
using test::expect_all_levels_match;
using test::ForcedLevel;
using test::gaussian;
using test::level_name;
using test::metric_name;
using test::METRICS;
using test::reference_search;
using test::Shape;
using test::shape_name;

class KernelLevels : public testing::TestWithParam<Shape> {};

// Random data: n not a multiple of the block, queries in every group width, k across the
// insertion-sort limit and up to n.
TEST_P(KernelLevels, RandomDataMatchesTheReference) {
    const Shape shape = GetParam();
    const std::size_t n = shape.dim >= 1024 ? 77 : 181;
    IndexCore core(shape.dim, shape.bits, shape.rotation);
    const std::vector<float> data = gaussian(n * shape.dim, 5);
    core.add(data.data(), data.size());
    // 29 queries: on one thread a group of 16 and one of 13 (queries across the lanes), on three
    // threads groups of 10 and fewer (stored vectors across the lanes).
    const std::vector<float> queries = gaussian(29 * shape.dim, 6);
    expect_all_levels_match(core, queries, {1, 10, 20, 21, n}, "random");
}

// Infinities and NaNs in stored vectors and queries, zero vectors, and many identical vectors
// whose equal scores make the order of entry visible.
TEST_P(KernelLevels, AdversarialDataMatchesTheReference) {
    const Shape shape = GetParam();
    const std::size_t dim = shape.dim;
    std::vector<float> data = gaussian(40 * dim, 7);
    const std::vector<float> repeated = gaussian(dim, 8);
    for (std::size_t v = 0; v < 30; ++v) data.insert(data.end(), repeated.begin(), repeated.end());
    data.insert(data.end(), dim, 0.0f);
    std::vector<float> odd = gaussian(3 * dim, 9);
    odd[1] = INF;
    odd[dim + 2] = -INF;
    odd[2 * dim] = NAN_VALUE;
    data.insert(data.end(), odd.begin(), odd.end());
    data.insert(data.end(), repeated.begin(), repeated.end());
    IndexCore core(dim, shape.bits, shape.rotation);
    core.add(data.data(), data.size());

    std::vector<float> queries = repeated;
    queries.insert(queries.end(), dim, 0.0f);
    std::vector<float> nan_query = gaussian(dim, 10);
    nan_query[dim / 2] = NAN_VALUE;
    queries.insert(queries.end(), nan_query.begin(), nan_query.end());
    std::vector<float> inf_query = gaussian(dim, 11);
    inf_query[0] = INF;
    queries.insert(queries.end(), inf_query.begin(), inf_query.end());
    // A NaN of the caller's (positive) and one made by inf - inf (negative) in the same sums.
    std::vector<float> mixed_nan_query = gaussian(dim, 15);
    mixed_nan_query[0] = NAN_VALUE;
    mixed_nan_query[dim - 1] = -INF;
    mixed_nan_query[dim - 2] = INF;
    queries.insert(queries.end(), mixed_nan_query.begin(), mixed_nan_query.end());
    std::vector<float> huge = gaussian(dim, 12);
    for (float& v : huge) v *= 1e37f;  // sums overflow to infinity part-way
    queries.insert(queries.end(), huge.begin(), huge.end());
    // Enough further queries that one thread takes all of the above in one group of 16.
    const std::vector<float> more = gaussian(10 * dim, 18);
    queries.insert(queries.end(), more.begin(), more.end());
    for (Metric metric : METRICS) {
        expect_all_levels_match(core, queries, {1, 10, 20, 21, core.len()},
                                "adversarial " + metric_name(metric), {1, 3}, metric);
    }
}

// Each row holds the best numbers among the query's scores, best first, and NaN scores only in
// the slots left when fewer than k numbers exist; every entry is the score of its position.
void expect_numbers_before_nans(const IndexCore& core, const std::vector<float>& queries,
                                const SearchResult& result, const std::string& what,
                                Metric metric) {
    const std::size_t nq = queries.size() / core.dim();
    for (std::size_t q = 0; q < nq; ++q) {
        const SearchResult all =
            reference_search(core, queries.data() + q * core.dim(), 1, core.len(), metric);
        std::vector<float> by_position(core.len());
        std::vector<float> numbers;
        for (std::size_t i = 0; i < all.scores.size(); ++i) {
            by_position[all.indices[i]] = all.scores[i];
            if (!std::isnan(all.scores[i])) numbers.push_back(all.scores[i]);
        }
        if (metric == Metric::SquaredL2) {
            std::sort(numbers.begin(), numbers.end());
        } else {
            std::sort(numbers.begin(), numbers.end(), std::greater<float>());
        }
        for (std::size_t i = 0; i < result.k; ++i) {
            const float score = result.scores[q * result.k + i];
            const float own = by_position[result.indices[q * result.k + i]];
            const std::string where =
                what + " query " + std::to_string(q) + " entry " + std::to_string(i);
            if (i < numbers.size()) {
                EXPECT_EQ(numbers[i], score) << where;
            } else {
                EXPECT_TRUE(std::isnan(score)) << where;
            }
            EXPECT_TRUE(own == score || (std::isnan(own) && std::isnan(score))) << where;
        }
    }
}

// Stored NaN, infinite and overflowing vectors mixed with ordinary ones, the first of them at
// position 0: no NaN score may hold a number out of the result, at any level, thread count or k
// (across the insertion-sort limit). A zero query turns the infinite norms into NaN scores, and
// a NaN query makes every score NaN.
TEST(KernelLevelsNanOrder, NanScoresNeverHoldNumbersOut) {
    const std::size_t dim = 32;
    std::vector<float> data(dim, NAN_VALUE);
    data.insert(data.end(), dim, INF);
    data.insert(data.end(), dim, 3e30f);  // its squared norm overflows
    const std::vector<float> ordinary = gaussian(90 * dim, 21);
    data.insert(data.end(), ordinary.begin(), ordinary.begin() + 40 * dim);
    data.insert(data.end(), dim, NAN_VALUE);
    data.insert(data.end(), dim, -INF);
    data.insert(data.end(), ordinary.begin() + 40 * dim, ordinary.end());
    data.insert(data.end(), dim, NAN_VALUE);
    for (std::size_t bits : {2, 4}) {
        IndexCore core(dim, bits, Rotation::Rotor3);
        core.add(data.data(), data.size());
        std::vector<float> queries(ordinary.begin() + 7 * dim, ordinary.begin() + 8 * dim);
        queries.insert(queries.end(), dim, 0.0f);
        queries.insert(queries.end(), dim, NAN_VALUE);
        const std::vector<float> more = gaussian(14 * dim, 22);
        queries.insert(queries.end(), more.begin(), more.end());
        const std::vector<std::uint64_t> ks = {1, 3, 20, 21, 40, core.len()};
        WorkerPool one(1);
        WorkerPool three(3);
        for (Metric metric : METRICS) {
            expect_all_levels_match(core, queries, ks, "nan order " + metric_name(metric), {1, 3},
                                    metric);
            for (KernelLevel level : ALL_LEVELS) {
                ForcedLevel forced(level);
                if (!forced.ok()) continue;
                for (std::uint64_t k : ks) {
                    for (WorkerPool* pool : {&one, &three}) {
                        const std::string what = metric_name(metric) + " bits " +
                                                 std::to_string(bits) + " level " +
                                                 level_name(level) + " k " + std::to_string(k) +
                                                 " threads " + std::to_string(pool->thread_count());
                        expect_numbers_before_nans(
                            core, queries,
                            core.search(metric, queries.data(), queries.size(), k, pool), what,
                            metric);
                        const std::vector<float> first(queries.begin(), queries.begin() + dim);
                        expect_numbers_before_nans(core, first,
                                                   core.search(metric, first.data(), dim, k, pool),
                                                   what, metric);
                    }
                }
            }
        }
    }
}

// Encoding at every level gives the reference codes and norms, bit for bit: two batches, so that
// whole blocks as well as slots before and after them are encoded, with infinities, NaNs, zero and
// tiny vectors, and sums that overflow.
TEST_P(KernelLevels, EncodingMatchesTheReference) {
    const Shape shape = GetParam();
    const std::size_t dim = shape.dim;
    std::vector<float> data = gaussian(75 * dim, 16);
    data[3 * dim + 1] = INF;
    data[20 * dim + 2] = -INF;
    data[21 * dim] = NAN_VALUE;
    data[21 * dim + 1] = -NAN_VALUE;  // a second NaN, told apart by its sign, in the same norm sum
    std::fill(data.begin() + 22 * dim, data.begin() + 23 * dim, 0.0f);
    std::fill(data.begin() + 23 * dim, data.begin() + 24 * dim, 0.0f);
    data[23 * dim + dim / 2] = 1e-11f;  // norm below the floor: coded like a zero vector
    for (std::size_t j = 0; j < dim; ++j) data[40 * dim + j] *= 1e20f;
    for (std::size_t j = 0; j < dim; ++j) data[41 * dim + j] *= 1e-20f;

    auto encode = [&](KernelLevel level) {
        ForcedLevel forced(level);
        IndexCore core(dim, shape.bits, shape.rotation);
        if (!forced.ok()) return core;
        core.add(data.data(), 5 * dim);
        core.add(data.data() + 5 * dim, data.size() - 5 * dim);
        return core;
    };
    const IndexCore expected = encode(KernelLevel::Scalar);
    for (KernelLevel level : ALL_LEVELS) {
        if (!kernel_level_supported(level)) continue;
        const IndexCore actual = encode(level);
        EXPECT_EQ(expected.codes(), actual.codes()) << level_name(level);
        ASSERT_EQ(expected.len(), actual.len());
        EXPECT_EQ(0, std::memcmp(expected.norms().data(), actual.norms().data(),
                                 expected.len() * sizeof(float)))
            << level_name(level);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, KernelLevels, testing::ValuesIn(all_shapes()), shape_name);

class MeanTermLevels : public testing::TestWithParam<Shape> {};

// Vectors far from the origin, stored around their mean. The mean is so large against the spread
// that many distinct scores of the centred vectors round to one final score: the order of equal
// final scores shows whether selection saw the final scores, at every level and thread count.
TEST_P(MeanTermLevels, FarFromTheOriginMatchesTheReference) {
    const Shape shape = GetParam();
    const std::size_t dim = shape.dim;
    const std::size_t n = 181;
    std::vector<float> mean = gaussian(dim, 30);
    for (float& v : mean) v = 1e6f + 1e5f * v;
    std::vector<float> data = gaussian(n * dim, 31);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] += mean[i % dim];
    IndexCore core = IndexCore::with_mean(dim, shape.bits, shape.rotation, mean);
    core.add(data.data(), data.size());

    std::vector<float> queries = gaussian(28 * dim, 32);
    std::vector<float> nan_query = gaussian(dim, 33);
    nan_query[dim / 2] = NAN_VALUE;
    queries.insert(queries.end(), nan_query.begin(), nan_query.end());

    // The data must make the point: some final scores tie although their centred scores differ.
    IndexCore plain(dim, shape.bits, shape.rotation);
    std::vector<float> centred(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) centred[i] = data[i] - mean[i % dim];
    plain.add(centred.data(), centred.size());
    const SearchResult centred_only = plain.search(queries.data(), dim, n);
    const SearchResult final_scores = core.search(queries.data(), dim, n);
    std::vector<float> centred_score(n);
    for (std::size_t i = 0; i < n; ++i)
        centred_score[centred_only.indices[i]] = centred_only.scores[i];
    std::size_t collapsed = 0;
    for (std::size_t i = 1; i < n; ++i) {
        collapsed +=
            final_scores.scores[i] == final_scores.scores[i - 1] &&
            centred_score[final_scores.indices[i]] != centred_score[final_scores.indices[i - 1]];
    }
    EXPECT_GT(collapsed, 3u);

    expect_all_levels_match(core, queries, {1, 10, 20, 21, n}, "mean");
    expect_all_levels_match(core, queries, {1, 10, 20, 21, n}, "mean l2", {1, 3},
                            Metric::SquaredL2);
}

std::vector<Shape> mean_shapes() {
    return {{8, 2, Rotation::Rotor3},        {40, 3, Rotation::Planar2}, {64, 4, Rotation::Iso4},
            {128, 2, Rotation::WalshRotor3}, {128, 4, Rotation::Rotor3}, {136, 3, Rotation::Iso4}};
}

INSTANTIATE_TEST_SUITE_P(Shapes, MeanTermLevels, testing::ValuesIn(mean_shapes()), shape_name);

// After swap_remove, the moved vector is scored from its new slot (often in another block).
TEST(KernelLevelsAfterRemoval, MatchTheReference) {
    IndexCore core(64, 3, Rotation::Rotor3);
    const std::vector<float> data = gaussian(70 * 64, 13);
    core.add(data.data(), data.size());
    for (std::uint64_t idx : {3, 20, 0, 40, 62}) core.swap_remove(idx);
    ASSERT_EQ(core.len(), 65u);
    expect_all_levels_match(core, gaussian(5 * 64, 14), {10, 65}, "after removal");
}

}  // namespace
}  // namespace tessaly
