// The filter-and-verify scan at every kernel level: exact results to the bit, and most vectors
// ruled out by their integer bounds.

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
using test::expect_all_levels_match;
using test::ForcedLevel;
using test::gaussian;
using test::level_name;
using test::metric_name;
using test::METRICS;

// The filtered scan (integer bounds, then exact scores for what the bounds cannot rule out) must
// give the reference results to the bit. Data that put many exact scores at the threshold, norms
// from zero and subnormal to the largest finite values, infinite and NaN norms, and queries near
// the bound's limits or beyond them.
struct FilterCase {
    std::string name;
    std::size_t dim;
    std::size_t bits;
    Rotation rotation;
    std::size_t n;
    std::vector<std::uint64_t> ks;
    std::vector<float> (*data)(std::size_t n, std::size_t dim);
    std::vector<float> (*queries)(std::size_t dim);
    bool around_mean = false;  // stored relative to their mean: selection sees s + mean term
};

std::vector<float> gaussian_data(std::size_t n, std::size_t dim) {
    return gaussian(n * dim, 31);
}

// 48 distinct vectors over and over: every score of the top k recurs at the threshold.
std::vector<float> repeating_data(std::size_t n, std::size_t dim) {
    const std::vector<float> distinct = gaussian(48 * dim, 32);
    std::vector<float> data(n * dim);
    for (std::size_t v = 0; v < n; ++v)
        std::copy_n(distinct.begin() + (v % 48) * dim, dim, data.begin() + v * dim);
    return data;
}

// Rows scaled to zero, subnormal, tiny and huge norms, and rows holding infinities and NaNs.
std::vector<float> extreme_data(std::size_t n, std::size_t dim) {
    std::vector<float> data = gaussian(n * dim, 33);
    const float scales[] = {0.0f, 1e-44f, 1e-30f, 1e18f, 3e37f / std::sqrt(float(dim)), 1.0f, 1.0f};
    for (std::size_t v = 0; v < n; ++v) {
        float* row = data.data() + v * dim;
        const std::size_t pick = v % 11;
        if (pick < 7) {
            for (std::size_t j = 0; j < dim; ++j) row[j] *= scales[pick];
        } else if (pick == 7 && v % 3 == 0) {
            row[v % dim] = INF;
        } else if (pick == 8 && v % 5 == 0) {
            row[v % dim] = NAN_VALUE;
        }
    }
    return data;
}

// Gaussian rows moved far from the origin, so that the mean term dominates every score.
std::vector<float> shifted_data(std::size_t n, std::size_t dim) {
    std::vector<float> data = gaussian(n * dim, 42);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] += 3.0f + static_cast<float>(i % 5);
    return data;
}

std::vector<float> gaussian_queries(std::size_t dim) {
    return gaussian(20 * dim, 34);
}

// Copies of stored rows (their own scores top the list, with ties), and queries the bound covers
// only partly or not at all: zero, tiny, near the largest covered magnitude, overflowing, NaN,
// infinite.
std::vector<float> mixed_queries(std::size_t dim) {
    std::vector<float> queries = gaussian(20 * dim, 35);
    const std::vector<float> stored = repeating_data(3, dim);
    std::copy(stored.begin(), stored.end(), queries.begin());
    const float scales[] = {0.0f, 1e-30f, 1e29f / std::sqrt(float(dim)), 1e35f};
    for (std::size_t i = 0; i < 4; ++i) {
        for (std::size_t j = 0; j < dim; ++j) queries[(3 + i) * dim + j] *= scales[i];
    }
    queries[7 * dim + 1] = NAN_VALUE;
    queries[8 * dim] = -INF;
    return queries;
}

std::vector<FilterCase> filter_cases() {
    const Rotation kinds[] = {Rotation::Planar2, Rotation::Rotor3, Rotation::Iso4,
                              Rotation::WalshRotor3};
    std::vector<FilterCase> cases = {
        {"gaussian",
         8,
         4,
         Rotation::Rotor3,
         40000,
         {1, 20, 21, 1000, 40005},
         gaussian_data,
         mixed_queries},
        {"repeating", 8, 2, Rotation::Planar2, 40000, {1, 1000}, repeating_data, mixed_queries},
        {"gaussian", 1024, 4, Rotation::Iso4, 700, {1, 20, 21}, gaussian_data, gaussian_queries},
        {"gaussian", 4096, 4, Rotation::WalshRotor3, 700, {1, 21}, gaussian_data, mixed_queries},
        {"extreme", 4096, 2, Rotation::Rotor3, 700, {1, 21}, extreme_data, mixed_queries},
        {"around_mean",
         128,
         4,
         Rotation::Rotor3,
         3000,
         {1, 20, 21},
         shifted_data,
         mixed_queries,
         true},
        {"around_mean", 64, 3, Rotation::Iso4, 3000, {1, 21}, repeating_data, mixed_queries, true},
    };
    for (Rotation kind : kinds) {
        for (std::size_t bits : {2, 3, 4}) {
            for (std::size_t dim : {64, 128}) {
                cases.push_back({"gaussian",
                                 dim,
                                 bits,
                                 kind,
                                 2000,
                                 {1, 20, 21, 2005},
                                 gaussian_data,
                                 gaussian_queries});
            }
        }
        cases.push_back(
            {"repeating", 128, 4, kind, 3000, {1, 20, 21}, repeating_data, mixed_queries});
        cases.push_back({"extreme", 128, 4, kind, 2000, {1, 20, 21}, extreme_data, mixed_queries});
        cases.push_back({"extreme", 64, 3, kind, 2000, {1, 21}, extreme_data, mixed_queries});
    }
    return cases;
}

class FilteredScan : public testing::TestWithParam<FilterCase> {};

TEST_P(FilteredScan, MatchesTheReference) {
    const FilterCase& param = GetParam();
    const std::vector<float> data = param.data(param.n, param.dim);
    std::vector<float> mean(param.dim, 0.0f);
    for (std::size_t i = 0; i < data.size(); ++i) mean[i % param.dim] += data[i] / param.n;
    IndexCore core = param.around_mean
                         ? IndexCore::with_mean(param.dim, param.bits, param.rotation, mean)
                         : IndexCore(param.dim, param.bits, param.rotation);
    core.add(data.data(), data.size());
    // Two threads as well: a single query's pieces and a batch's groups split differently. The
    // distance search filters on its own bound (bound_table.cpp, 4a).
    for (Metric metric : METRICS) {
        expect_all_levels_match(core, param.queries(param.dim), param.ks,
                                param.name + " " + metric_name(metric), {1, 2, 3}, metric);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FilteredScan, testing::ValuesIn(filter_cases()),
                         [](const testing::TestParamInfo<FilterCase>& info) {
                             return info.param.name + "_dim" + std::to_string(info.param.dim) +
                                    "_bits" + std::to_string(info.param.bits) + "_" +
                                    std::string(canonical_name(info.param.rotation));
                         });

// Most vectors of ordinary data are ruled out by their bounds (a filter that let everything through
// would still give exact results, only slowly): for a batch, and for one query that the threads
// share where the level filters one query, at every code width the level filters.
TEST(FilteredScanShare, RulesOutMostVectorsOfGaussianData) {
    const std::size_t dim = 128;
    const std::size_t n = 20000;
    const std::vector<float> data = gaussian(n * dim, 36);
    const std::vector<float> queries = gaussian(16 * dim, 37);
    WorkerPool one(1);
    WorkerPool two(2);
    for (std::size_t bits : {2, 3, 4}) {
        IndexCore core(dim, bits, Rotation::Rotor3);
        core.add(data.data(), data.size());
        for (KernelLevel level : ALL_LEVELS) {
            ForcedLevel forced(level);
            const BoundKernel kernel = kernels().bound;
            if (!forced.ok() || kernel.blocks == nullptr || (kernel.bits >> bits & 1u) == 0)
                continue;
            for (std::size_t nq : {16, 1}) {
                for (WorkerPool* pool : {&one, &two}) {
                    for (Metric metric : METRICS) {
                        const SearchResult result =
                            core.search(metric, queries.data(), nq * dim, 10, pool);
                        if (nq < pool->thread_count() && !kernel.one_query) {
                            EXPECT_EQ(result.exact_scored, nq * n) << level_name(level);
                            continue;
                        }
                        EXPECT_LT(result.exact_scored, nq * n / 4)
                            << level_name(level) << " bits " << bits << " nq " << nq << " threads "
                            << pool->thread_count() << " " << metric_name(metric);
                    }
                }
            }
        }
    }
}

// The filter kernels directly: every level marks exactly the slots the scalar level marks, for
// every number of queries one call serves, with thresholds and norms of every kind, for dims whose
// largest sums pass 2^24 (where their conversion to float32 rounds) and dims that stay below.
struct BoundShape {
    std::size_t dim;
    std::size_t bits;
};

class BoundKernels : public testing::TestWithParam<BoundShape> {};

TEST_P(BoundKernels, EveryLevelMarksTheScalarSlots) {
    const auto [dim, bits] = GetParam();
    std::mt19937 rng(38);
    const std::size_t blocks = 7;
    const std::size_t positions = blocks * CODE_BLOCK - 3;
    std::vector<std::uint8_t> codes(blocks * code_block_bytes(dim, bits));
    for (auto& byte : codes) byte = static_cast<std::uint8_t>(rng());
    // The largest cells everywhere in one block: every byte sum at its maximum.
    std::fill_n(codes.begin() + 2 * code_block_bytes(dim, bits), code_block_bytes(dim, bits),
                std::uint8_t{0xFF});
    std::vector<float> norms = gaussian(positions, 39);
    const float special_norms[] = {0.0f, -0.0f, 1e-45f, INF, -INF, NAN_VALUE, 3e38f, -1.0f};
    for (std::size_t i = 0; i < 8; ++i) norms[5 + 11 * i] = special_norms[i];
    std::vector<float> centroids = gaussian(std::size_t{1} << bits, 40);
    std::sort(centroids.begin(), centroids.end());
    // A distance search's terms -|y|^2 (with_terms): ordinary ones, zeros, infinities (an infinite
    // bound plus an infinite term of the other sign is NaN), a NaN and the most negative float.
    std::vector<float> terms = gaussian(positions, 42);
    for (float& term : terms) term = -std::fabs(term) * 50.0f;
    const float special_terms[] = {0.0f, -0.0f, -INF, INF, NAN_VALUE, -3.4e38f, -1e-45f};
    for (std::size_t i = 0; i < 7; ++i) terms[4 + 13 * i] = special_terms[i];
    std::vector<std::vector<std::int8_t>> entries(BOUND_QUERIES, std::vector<std::int8_t>(dim));
    std::uint8_t cells[BOUND_CELL_BYTES];
    bound_cell_bytes(centroids.data(), bits, cells);
    BoundQuery queries[BOUND_QUERIES];
    for (std::size_t q = 0; q < BOUND_QUERIES; ++q) {
        // Queries 3 and 7 give every coordinate the largest byte (127): with the block of largest
        // cells their sums are the largest there are.
        const std::vector<float> row =
            q % 4 == 3 ? std::vector<float>(dim, 1.0f) : gaussian(dim, 41 + q);
        ASSERT_TRUE(build_bound_table(row.data(), dim, bits, centroids.data(), entries[q].data(),
                                      queries[q].constants));
    }
    for (bool with_terms : {false, true}) {
        const BlockRun run{codes.data(),
                           norms.data(),
                           blocks,
                           positions,
                           dim,
                           bits,
                           with_terms ? terms.data() : nullptr};
        // The bounds of every slot for query q, from byte sums taken cell by cell.
        const auto bounds = [&](std::size_t q) {
            std::vector<float> all;
            for (std::size_t p = 0; p < positions; ++p) {
                const std::uint8_t* block =
                    codes.data() + p / CODE_BLOCK * code_block_bytes(dim, bits);
                std::int32_t sum = 0;
                for (std::size_t j = 0; j < dim; ++j) {
                    const std::uint32_t word =
                        code_word(block + j / 8 * code_group_bytes(bits), p % CODE_BLOCK, bits);
                    const std::uint32_t cell = word >> (bits * (j % 8)) & ((1u << bits) - 1);
                    sum += entries[q][bound_entry_index(j, bits)] * cells[cell];
                }
                all.push_back(with_terms
                                  ? slot_key_bound(sum, norms[p], terms[p], queries[q].constants)
                                  : slot_bound(sum, norms[p], queries[q].constants));
            }
            return all;
        };
        // Thresholds that split the slots (the median bound, and one bound of the block of
        // largest sums, which only its exact value tells apart from its neighbours), and ones that
        // pass every slot; the same four kinds again for queries 4-7.
        std::vector<std::vector<float>> slot_bounds;
        for (std::size_t q = 0; q < BOUND_QUERIES; ++q) {
            slot_bounds.push_back(bounds(q));
            std::vector<float> all = slot_bounds.back();
            std::nth_element(all.begin(), all.begin() + positions / 2, all.end());
            const float kinds[4] = {all[positions / 2], -INF, NAN_VALUE,
                                    slot_bounds.back()[2 * CODE_BLOCK + 5]};
            queries[q].threshold = kinds[q % 4];
        }
        for (std::size_t count = 1; count <= BOUND_QUERIES; ++count) {
            std::vector<const std::int8_t*> tables;
            for (std::size_t q = 0; q < count; ++q) tables.push_back(entries[q].data());
            std::vector<std::int8_t> interleaved(count * dim);
            interleave_bound_entries(tables.data(), count, dim, interleaved.data());
            std::vector<std::vector<std::uint16_t>> expected(count,
                                                             std::vector<std::uint16_t>(blocks));
            std::vector<std::uint16_t*> expected_pointers;
            for (auto& e : expected) expected_pointers.push_back(e.data());
            {
                ForcedLevel forced(KernelLevel::Scalar);
                kernels().bound.blocks(run, cells, interleaved.data(), queries, count,
                                       expected_pointers.data());
            }
            EXPECT_NE(expected[0], std::vector<std::uint16_t>(blocks, 0));
            EXPECT_NE(expected[0], std::vector<std::uint16_t>(blocks, 0xFFFF));
            // The scalar level marks exactly the slots whose reference bound is not below.
            for (std::size_t q = 0; q < count; ++q) {
                std::vector<std::uint16_t> marked(blocks, 0);
                for (std::size_t p = 0; p < positions; ++p) {
                    if (!(slot_bounds[q][p] < queries[q].threshold))
                        marked[p / CODE_BLOCK] |= std::uint16_t(1u << (p % CODE_BLOCK));
                }
                EXPECT_EQ(marked, expected[q]) << "query " << q << " terms " << with_terms;
            }
            for (KernelLevel level : ALL_LEVELS) {
                ForcedLevel forced(level);
                const BoundKernel kernel = kernels().bound;
                if (!forced.ok() || kernel.blocks == nullptr || (kernel.bits >> bits & 1u) == 0)
                    continue;
                std::vector<std::vector<std::uint16_t>> actual(count,
                                                               std::vector<std::uint16_t>(blocks));
                std::vector<std::uint16_t*> actual_pointers;
                for (auto& a : actual) actual_pointers.push_back(a.data());
                kernel.blocks(run, cells, interleaved.data(), queries, count,
                              actual_pointers.data());
                EXPECT_EQ(expected, actual) << "queries " << count << " level " << level_name(level)
                                            << " terms " << with_terms;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, BoundKernels,
                         testing::Values(BoundShape{8, 4}, BoundShape{72, 4}, BoundShape{512, 4},
                                         BoundShape{1032, 4}, BoundShape{4096, 4}, BoundShape{8, 2},
                                         BoundShape{72, 2}, BoundShape{136, 3},
                                         BoundShape{4096, 3}),
                         [](const testing::TestParamInfo<BoundShape>& info) {
                             return "dim" + std::to_string(info.param.dim) + "_bits" +
                                    std::to_string(info.param.bits);
                         });

}  // namespace
}  // namespace tessaly
