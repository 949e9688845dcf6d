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
#include "reference_scan.h"
#include "rotation/walsh.h"
#include "support/worker_pool.h"
#include "test_support.h"

namespace tessaly {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NAN_VALUE = std::numeric_limits<float>::quiet_NaN();

using test::ALL_LEVELS;
using test::ForcedLevel;
using test::gaussian;
using test::level_name;

// q.m of one query, every product and sum in float32, in coordinate order.
std::optional<float> reference_mean_term(const IndexCore& core, const float* query) {
    if (!core.mean()) return std::nullopt;
    float term = 0.0f;
    for (std::size_t j = 0; j < core.dim(); ++j) term = term + query[j] * (*core.mean())[j];
    return term;
}

// The reference: reference_scan over the packed codes, one query at a time, plus the mean term when
// the index has a mean.
SearchResult reference_search(const IndexCore& core, const float* queries, std::size_t nq,
                              std::uint64_t k) {
    const BlockRotation& rotation = core.block_rotation();
    const WalshSigns& signs = core.walsh_signs();
    const std::size_t dim = core.dim();
    const std::uint64_t effective_k = std::max<std::uint64_t>(1, std::min(k, core.len()));
    std::vector<float> rows(nq * rotation.padded_dim, 0.0f);
    for (std::size_t q = 0; q < nq; ++q) {
        float* row = rows.data() + q * rotation.padded_dim;
        std::copy(queries + q * dim, queries + (q + 1) * dim, row);
        if (signs) apply_walsh_stage(row, dim, *signs);
    }
    apply_block_rotation(rotation, rows.data(), nq);

    const std::vector<std::uint8_t> codes = core.codes();
    SearchResult result;
    result.nq = nq;
    result.k = effective_k;
    for (std::size_t q = 0; q < nq; ++q) {
        CandidateBuffer best(effective_k);
        reference_scan(core, codes, rows.data() + q * rotation.padded_dim, best,
                       reference_mean_term(core, queries + q * dim));
        for (const Candidate& c : best.finish()) {
            result.scores.push_back(c.score);
            result.indices.push_back(c.position);
        }
    }
    return result;
}

// How NaN scores are compared. The reference scan is plain C++, whose compiler may swap the
// operands of an add and so pick the other operand's NaN; the kernel levels pin the order, so
// among themselves even the sign and payload of every NaN must agree.
enum class NanBits { MayDiffer, MustAgree };

void expect_identical(const SearchResult& expected, const SearchResult& actual,
                      const std::string& what, NanBits nan_bits) {
    ASSERT_EQ(expected.nq, actual.nq) << what;
    ASSERT_EQ(expected.k, actual.k) << what;
    ASSERT_EQ(expected.scores.size(), actual.scores.size()) << what;
    for (std::size_t i = 0; i < expected.scores.size(); ++i) {
        std::uint32_t wanted;
        std::uint32_t got;
        std::memcpy(&wanted, &expected.scores[i], sizeof wanted);
        std::memcpy(&got, &actual.scores[i], sizeof got);
        const bool both_nan = std::isnan(expected.scores[i]) && std::isnan(actual.scores[i]);
        if (wanted != got && !(both_nan && nan_bits == NanBits::MayDiffer)) {
            ADD_FAILURE() << what << ": score " << i << " has bits " << std::hex << got
                          << " instead of " << wanted;
            break;
        }
    }
    EXPECT_EQ(expected.indices, actual.indices) << what;
}

// Searches at every supported level, on one thread and on several (a single query is then shared
// by the threads, a batch is split into query groups), against the reference, and every level
// against the scalar level.
void expect_all_levels_match(const IndexCore& core, const std::vector<float>& queries,
                             const std::vector<std::uint64_t>& ks, const std::string& what,
                             std::initializer_list<std::size_t> thread_counts = {1, 3}) {
    const std::size_t nq = queries.size() / core.dim();
    std::vector<std::unique_ptr<WorkerPool>> pools;
    for (std::size_t threads : thread_counts)
        pools.push_back(std::make_unique<WorkerPool>(threads));
    for (std::uint64_t k : ks) {
        const SearchResult expected = reference_search(core, queries.data(), nq, k);
        const SearchResult expected_one = reference_search(core, queries.data(), 1, k);
        SearchResult scalar;
        SearchResult scalar_one;
        {
            ForcedLevel forced(KernelLevel::Scalar);
            WorkerPool one(1);
            scalar = core.search(queries.data(), queries.size(), k, &one);
            scalar_one = core.search(queries.data(), core.dim(), k, &one);
        }
        for (KernelLevel level : ALL_LEVELS) {
            ForcedLevel forced(level);
            if (!forced.ok()) continue;
            for (const auto& owned : pools) {
                WorkerPool* pool = owned.get();
                const std::string label = what + " k=" + std::to_string(k) + " level " +
                                          level_name(level) + " threads " +
                                          std::to_string(pool->thread_count());
                const SearchResult batch = core.search(queries.data(), queries.size(), k, pool);
                expect_identical(expected, batch, label, NanBits::MayDiffer);
                expect_identical(scalar, batch, label + " against the scalar level",
                                 NanBits::MustAgree);
                // One query alone takes the shared-query path when there are several threads.
                const SearchResult single = core.search(queries.data(), core.dim(), k, pool);
                expect_identical(expected_one, single, label + " nq=1", NanBits::MayDiffer);
                expect_identical(scalar_one, single, label + " nq=1 against the scalar level",
                                 NanBits::MustAgree);
            }
        }
    }
}

struct Shape {
    std::size_t dim;
    std::size_t bits;
    Rotation rotation;
};

std::string shape_name(const testing::TestParamInfo<Shape>& info) {
    return "dim" + std::to_string(info.param.dim) + "_bits" + std::to_string(info.param.bits) +
           "_" + std::string(canonical_name(info.param.rotation));
}

std::vector<Shape> all_shapes() {
    std::vector<Shape> shapes;
    for (std::size_t dim : {8, 24, 40, 64, 128, 136, 1024}) {
        for (std::size_t bits : {2, 3, 4}) {
            for (Rotation rotation :
                 {Rotation::Planar2, Rotation::Rotor3, Rotation::Iso4, Rotation::WalshRotor3}) {
                if (rotation == Rotation::WalshRotor3 && (dim & (dim - 1)) != 0) continue;
                shapes.push_back({dim, bits, rotation});
            }
        }
    }
    return shapes;
}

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
    expect_all_levels_match(core, queries, {1, 10, 20, 21, core.len()}, "adversarial");
}

// Each row holds the best numbers among the query's scores, best first, and NaN scores only in
// the slots left when fewer than k numbers exist; every entry is the score of its position.
void expect_numbers_before_nans(const IndexCore& core, const std::vector<float>& queries,
                                const SearchResult& result, const std::string& what) {
    const std::size_t nq = queries.size() / core.dim();
    for (std::size_t q = 0; q < nq; ++q) {
        const SearchResult all =
            reference_search(core, queries.data() + q * core.dim(), 1, core.len());
        std::vector<float> by_position(core.len());
        std::vector<float> numbers;
        for (std::size_t i = 0; i < all.scores.size(); ++i) {
            by_position[all.indices[i]] = all.scores[i];
            if (!std::isnan(all.scores[i])) numbers.push_back(all.scores[i]);
        }
        std::sort(numbers.begin(), numbers.end(), std::greater<float>());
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
        expect_all_levels_match(core, queries, ks, "nan order");
        WorkerPool one(1);
        WorkerPool three(3);
        for (KernelLevel level : ALL_LEVELS) {
            ForcedLevel forced(level);
            if (!forced.ok()) continue;
            for (std::uint64_t k : ks) {
                for (WorkerPool* pool : {&one, &three}) {
                    const std::string what = "bits " + std::to_string(bits) + " level " +
                                             level_name(level) + " k " + std::to_string(k) +
                                             " threads " + std::to_string(pool->thread_count());
                    expect_numbers_before_nans(
                        core, queries, core.search(queries.data(), queries.size(), k, pool), what);
                    const std::vector<float> first(queries.begin(), queries.begin() + dim);
                    expect_numbers_before_nans(core, first, core.search(first.data(), dim, k, pool),
                                               what);
                }
            }
        }
    }
}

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
    // Two threads as well: a single query's pieces and a batch's groups split differently.
    expect_all_levels_match(core, param.queries(param.dim), param.ks, param.name, {1, 2, 3});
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
                    const SearchResult result = core.search(queries.data(), nq * dim, 10, pool);
                    if (nq < pool->thread_count() && !kernel.one_query) {
                        EXPECT_EQ(result.exact_scored, nq * n) << level_name(level);
                        continue;
                    }
                    EXPECT_LT(result.exact_scored, nq * n / 4)
                        << level_name(level) << " bits " << bits << " nq " << nq << " threads "
                        << pool->thread_count();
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
    const BlockRun run{codes.data(), norms.data(), blocks, positions, dim, bits};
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
    // The bounds of every slot for query q, from byte sums taken cell by cell.
    const auto bounds = [&](std::size_t q) {
        std::vector<float> all;
        for (std::size_t p = 0; p < positions; ++p) {
            const std::uint8_t* block = codes.data() + p / CODE_BLOCK * code_block_bytes(dim, bits);
            std::int32_t sum = 0;
            for (std::size_t j = 0; j < dim; ++j) {
                const std::uint32_t word =
                    code_word(block + j / 8 * code_group_bytes(bits), p % CODE_BLOCK, bits);
                const std::uint32_t cell = word >> (bits * (j % 8)) & ((1u << bits) - 1);
                sum += entries[q][bound_entry_index(j, bits)] * cells[cell];
            }
            all.push_back(slot_bound(sum, norms[p], queries[q].constants));
        }
        return all;
    };
    // Thresholds that split the slots (the median bound, and one bound of the block of largest
    // sums, which only its exact value tells apart from its neighbours), and ones that pass every
    // slot; the same four kinds again for queries 4-7.
    for (std::size_t q = 0; q < BOUND_QUERIES; ++q) {
        std::vector<float> all = bounds(q);
        std::nth_element(all.begin(), all.begin() + positions / 2, all.end());
        const float kinds[4] = {all[positions / 2], -INF, NAN_VALUE, bounds(q)[2 * CODE_BLOCK + 5]};
        queries[q].threshold = kinds[q % 4];
    }
    for (std::size_t count = 1; count <= BOUND_QUERIES; ++count) {
        std::vector<const std::int8_t*> tables;
        for (std::size_t q = 0; q < count; ++q) tables.push_back(entries[q].data());
        std::vector<std::int8_t> interleaved(count * dim);
        interleave_bound_entries(tables.data(), count, dim, interleaved.data());
        std::vector<std::vector<std::uint16_t>> expected(count, std::vector<std::uint16_t>(blocks));
        std::vector<std::uint16_t*> expected_pointers;
        for (auto& e : expected) expected_pointers.push_back(e.data());
        {
            ForcedLevel forced(KernelLevel::Scalar);
            kernels().bound.blocks(run, cells, interleaved.data(), queries, count,
                                   expected_pointers.data());
        }
        EXPECT_NE(expected[0], std::vector<std::uint16_t>(blocks, 0));
        EXPECT_NE(expected[0], std::vector<std::uint16_t>(blocks, 0xFFFF));
        for (KernelLevel level : ALL_LEVELS) {
            ForcedLevel forced(level);
            const BoundKernel kernel = kernels().bound;
            if (!forced.ok() || kernel.blocks == nullptr || (kernel.bits >> bits & 1u) == 0)
                continue;
            std::vector<std::vector<std::uint16_t>> actual(count,
                                                           std::vector<std::uint16_t>(blocks));
            std::vector<std::uint16_t*> actual_pointers;
            for (auto& a : actual) actual_pointers.push_back(a.data());
            kernel.blocks(run, cells, interleaved.data(), queries, count, actual_pointers.data());
            EXPECT_EQ(expected, actual) << "queries " << count << " level " << level_name(level);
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
}

std::vector<Shape> mean_shapes() {
    return {{8, 2, Rotation::Rotor3},        {40, 3, Rotation::Planar2}, {64, 4, Rotation::Iso4},
            {128, 2, Rotation::WalshRotor3}, {128, 4, Rotation::Rotor3}, {136, 3, Rotation::Iso4}};
}

INSTANTIATE_TEST_SUITE_P(Shapes, MeanTermLevels, testing::ValuesIn(mean_shapes()), shape_name);

// The score kernels directly, on one run with a partial last block, for every number of queries
// that one call serves; padding slots are not compared.
TEST(KernelScores, EveryQueryCountMatchesTheScalarLevel) {
    std::mt19937 rng(3);
    for (std::size_t bits : {2, 3, 4}) {
        const std::size_t dim = 40;
        const std::size_t blocks = 6;
        const std::size_t positions = blocks * CODE_BLOCK - 5;
        std::vector<std::uint8_t> codes(blocks * code_block_bytes(dim, bits));
        for (auto& byte : codes) byte = static_cast<std::uint8_t>(rng());
        const std::vector<float> norms = gaussian(positions, 4);
        std::vector<std::vector<float>> tables(MAX_PASS_QUERIES);
        std::vector<float> centroids = gaussian(16, 5);
        for (std::size_t q = 0; q < MAX_PASS_QUERIES; ++q) {
            tables[q].resize(dim * TABLE_WIDTH);
            const std::vector<float> row = gaussian(dim, 20 + q);
            build_query_table(row.data(), dim, bits, centroids.data(), tables[q].data());
        }
        const BlockRun run{codes.data(), norms.data(), blocks, positions, dim, bits};
        // Queries across the lanes: the same scores from one lane table for up to 16 queries.
        std::vector<std::vector<float>> lane_rows;
        std::vector<std::vector<float>> lane_tables;
        for (std::size_t q = 0; q < QUERY_LANES; ++q) {
            lane_rows.push_back(gaussian(dim, 40 + q));
            lane_tables.emplace_back(dim * TABLE_WIDTH);
            build_query_table(lane_rows[q].data(), dim, bits, centroids.data(),
                              lane_tables[q].data());
        }
        for (std::size_t count : {1, 12, 16}) {
            std::vector<float> lane_table((dim << bits) * QUERY_LANES, 0.0f);
            std::vector<const float*> table_pointers;
            std::vector<std::vector<float>> expected(count,
                                                     std::vector<float>(blocks * CODE_BLOCK));
            std::vector<std::vector<float>> actual(count, std::vector<float>(blocks * CODE_BLOCK));
            std::vector<float*> expected_pointers;
            std::vector<float*> actual_pointers;
            for (std::size_t q = 0; q < count; ++q) {
                fill_lane_table(lane_rows[q].data(), dim, bits, centroids.data(), q,
                                lane_table.data());
                table_pointers.push_back(lane_tables[q].data());
                expected_pointers.push_back(expected[q].data());
                actual_pointers.push_back(actual[q].data());
            }
            ASSERT_TRUE(set_kernel_level(KernelLevel::Scalar));
            for (std::size_t q = 0; q < count; ++q) {
                kernels().score(run, &table_pointers[q], 1, &expected_pointers[q]);
            }
            for (KernelLevel level : ALL_LEVELS) {
                ForcedLevel forced(level);
                if (!forced.ok() || kernels().score_lanes == nullptr) continue;
                kernels().score_lanes(run, lane_table.data(), count, actual_pointers.data());
                for (std::size_t q = 0; q < count; ++q) {
                    EXPECT_EQ(0, std::memcmp(expected[q].data(), actual[q].data(),
                                             positions * sizeof(float)))
                        << "bits " << bits << " lanes " << count << " level " << level_name(level);
                }
            }
        }
        for (std::size_t count = 1; count <= MAX_PASS_QUERIES; ++count) {
            std::vector<const float*> table_pointers;
            for (std::size_t q = 0; q < count; ++q) table_pointers.push_back(tables[q].data());
            std::vector<std::vector<float>> expected(count,
                                                     std::vector<float>(blocks * CODE_BLOCK));
            std::vector<float*> expected_pointers;
            for (auto& e : expected) expected_pointers.push_back(e.data());
            ASSERT_TRUE(set_kernel_level(KernelLevel::Scalar));
            kernels().score(run, table_pointers.data(), count, expected_pointers.data());
            for (KernelLevel level : ALL_LEVELS) {
                ForcedLevel forced(level);
                if (!forced.ok()) continue;
                std::vector<std::vector<float>> actual(count,
                                                       std::vector<float>(blocks * CODE_BLOCK));
                std::vector<float*> actual_pointers;
                for (auto& a : actual) actual_pointers.push_back(a.data());
                kernels().score(run, table_pointers.data(), count, actual_pointers.data());
                for (std::size_t q = 0; q < count; ++q) {
                    EXPECT_EQ(0, std::memcmp(expected[q].data(), actual[q].data(),
                                             positions * sizeof(float)))
                        << "bits " << bits << " queries " << count << " level "
                        << level_name(level);
                }
            }
        }
    }
    reset_kernel_level();
}

// Selection fed in pieces, with ties, NaNs and infinities: the bulk pre-test must never drop a
// candidate that insert would take, however the threshold moves.
TEST(KernelSelect, MatchesInsertingOneByOne) {
    std::mt19937 rng(4);
    const float specials[] = {NAN_VALUE, INF, -INF, 0.0f, -0.0f, 1.0f, 1.0f, 2.0f};
    for (std::size_t k : {1, 2, 10, 20, 21, 50}) {
        std::vector<float> scores(1000);
        for (auto& s : scores) {
            const unsigned pick = rng() % 16;
            s = pick < 8 ? specials[pick] : static_cast<float>(rng() % 200) / 8.0f;
        }
        CandidateBuffer expected(k);
        for (std::size_t i = 0; i < scores.size(); ++i) expected.insert(scores[i], i);
        const std::vector<Candidate> wanted = expected.finish();
        for (KernelLevel level : ALL_LEVELS) {
            ForcedLevel forced(level);
            if (!forced.ok()) continue;
            CandidateBuffer best(k);
            for (std::size_t start = 0; start < scores.size(); start += 137) {
                const std::size_t count = std::min<std::size_t>(137, scores.size() - start);
                select_scores(kernels(), scores.data() + start, count, start, best);
            }
            const std::vector<Candidate>& got = best.finish();
            ASSERT_EQ(wanted.size(), got.size());
            for (std::size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(0, std::memcmp(&wanted[i].score, &got[i].score, sizeof(float)))
                    << "k " << k << " entry " << i << " level " << level_name(level);
                EXPECT_EQ(wanted[i].position, got[i].position)
                    << "k " << k << " entry " << i << " level " << level_name(level);
            }
        }
    }
}

// After swap_remove, the moved vector is scored from its new slot (often in another block).
TEST(KernelLevelsAfterRemoval, MatchTheReference) {
    IndexCore core(64, 3, Rotation::Rotor3);
    const std::vector<float> data = gaussian(70 * 64, 13);
    core.add(data.data(), data.size());
    for (std::uint64_t idx : {3, 20, 0, 40, 62}) core.swap_remove(idx);
    ASSERT_EQ(core.len(), 65u);
    expect_all_levels_match(core, gaussian(5 * 64, 14), {10, 65}, "after removal");
}

// Whole blocks of one add are shared by the threads; the split must not show in the codes.
TEST(KernelEncoding, ParallelAddMatchesTheScalarLevel) {
    const std::size_t dim = 24;
    const std::vector<float> data = gaussian(3 * 64 * 16 * dim + 13 * dim, 17);
    WorkerPool three(3);
    IndexCore expected(dim, 3, Rotation::Iso4);
    {
        ForcedLevel forced(KernelLevel::Scalar);
        expected.add(data.data(), data.size(), &three);
    }
    IndexCore actual(dim, 3, Rotation::Iso4);
    actual.add(data.data(), 7 * dim, &three);
    actual.add(data.data() + 7 * dim, data.size() - 7 * dim, &three);
    EXPECT_EQ(expected.codes(), actual.codes());
    EXPECT_EQ(expected.norms(), actual.norms());
}

TEST(KernelDispatch, ScalarIsAlwaysAvailableAndTheBestLevelIsSupported) {
    EXPECT_TRUE(kernel_level_supported(KernelLevel::Scalar));
    EXPECT_TRUE(kernel_level_supported(best_kernel_level()));
    EXPECT_EQ(kernels().level, best_kernel_level());
    ASSERT_TRUE(set_kernel_level(KernelLevel::Scalar));
    EXPECT_EQ(kernels().level, KernelLevel::Scalar);
    reset_kernel_level();
    EXPECT_EQ(kernels().level, best_kernel_level());
}

}  // namespace
}  // namespace tessaly
