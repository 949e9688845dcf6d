// Filtered and range search against plain models built from outside: a filtered search must rank
// exactly as a search of an index that holds only the allowed vectors, and a range search must
// return exactly the scores of a full search that reach the threshold, at every kernel level and
// thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "forced_level.h"
#include "index/allowed_positions.h"
#include "index/index_core.h"
#include "range_model.h"
#include "support/fault.h"
#include "support/worker_pool.h"
#include "test_support.h"

namespace tessaly {
namespace {

using test::ALL_LEVELS;
using test::fault_of;
using test::ForcedLevel;
using test::gaussian;
using test::level_name;

// Negated, it serves as the threshold that every number reaches, and as the score expected in an
// empty result slot.
constexpr float INF = std::numeric_limits<float>::infinity();

// Scores are compared as bit patterns: with float equality a NaN would differ from itself, and
// -0.0 would pass for 0.0. Equal bits also mean that no rounding difference between kernels is
// tolerated.
std::vector<std::uint32_t> float_bits(const std::vector<float>& values) {
    std::vector<std::uint32_t> bits(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        bits[i] = std::bit_cast<std::uint32_t>(values[i]);
    return bits;
}

// 41 blocks of 16 and a partial one, so that runs, skipped blocks and the tail all occur.
constexpr std::size_t N = 16 * 41 + 5;

struct Shape {
    std::size_t dim;
    std::size_t bits;
    Rotation rotation;
    // The default lets a three-value Shape mean "no mean", which empty_index and the test names
    // both read from 0.
    float mean_scale = 0.0f;  // above 0: vectors and index around a mean this far out
};

// An empty index of the shape, with its mean if it has one.
IndexCore empty_index(const Shape& shape) {
    // Exactly 0 selects the constructor without a mean.
    if (shape.mean_scale == 0.0f) return IndexCore(shape.dim, shape.bits, shape.rotation);
    // The seed is fixed, so each call for one shape yields the same mean. The full index and its
    // subset rely on this: with different means their scores could not be compared bit for bit.
    std::vector<float> mean = gaussian(shape.dim, 60);
    // Each component lands near mean_scale with about a tenth of it as spread: at 1e5, a draw of 1
    // gives 110000 and a draw of -1 gives 90000.
    for (float& v : mean) v = shape.mean_scale * (1.0f + 0.1f * v);
    return IndexCore::with_mean(shape.dim, shape.bits, shape.rotation, std::move(mean));
}

// N vectors for the index, scattered around its mean if it has one.
std::vector<float> scattered(const IndexCore& index, std::uint32_t seed) {
    std::vector<float> vectors = gaussian(index.dim() * N, seed);
    if (index.mean()) {
        for (std::size_t i = 0; i < vectors.size(); ++i) {
            // The buffer holds the vectors one after another, so i % dim is the component: with
            // dim 24, i = 27 is component 3 of vector 1.
            vectors[i] += (*index.mean())[i % index.dim()];
        }
    }
    return vectors;
}

// Allowed patterns over N positions.
std::vector<std::int64_t> pattern(const std::string& name) {
    // Positions are produced in ascending order, and the tests depend on it. Entry i is the
    // position in the full index of the vector that the subset index stores at i, and any two
    // vectors keep their relative order in both.
    std::vector<std::int64_t> positions;
    for (std::size_t p = 0; p < N; ++p) {
        // With N = 661 the patterns allow 94, 300, 224, 8, 1 and 661 positions. "middle" starts
        // inside a block (100 = 6 * 16 + 4) and stops at a block boundary (400 = 25 * 16);
        // "sparse" adds 660, the last position of the partial block. A name that is not listed
        // falls through to allowing everything, which is how "all" works, so a misspelt name would
        // quietly test that case.
        const bool keep = name == "every7"   ? p % 7 == 3
                          : name == "middle" ? p >= 100 && p < 400
                          : name == "blocks" ? (p / 16) % 3 == 1
                          : name == "sparse" ? p % 97 == 5 || p == N - 1
                          : name == "one"    ? p == 333
                                             : true;
        if (keep) positions.push_back(static_cast<std::int64_t>(p));
    }
    return positions;
}

const char* const PATTERNS[] = {"every7", "middle", "blocks", "sparse", "one", "all"};

// The fixture holds no state; each TEST_P below builds its own indexes from the Shape and runs
// once per shape.
class FilteredSearch : public ::testing::TestWithParam<Shape> {};

TEST_P(FilteredSearch, RanksAsAnIndexOfOnlyTheAllowedVectors) {
    const std::size_t dim = GetParam().dim;
    IndexCore core = empty_index(GetParam());
    const std::vector<float> vectors = scattered(core, 5);
    core.add(vectors.data(), vectors.size());
    // The pools outlive the pattern loop, so the same workers serve many searches in a row.
    WorkerPool one(1), two(2), sixteen(16);

    for (const char* name : PATTERNS) {
        const std::vector<std::int64_t> positions = pattern(name);
        // Encoding is per vector, so the subset index holds the very same codes and norms.
        IndexCore subset = empty_index(GetParam());
        // Vectors are added one at a time, in the order of positions, so position i of the subset
        // corresponds to positions[i] of the full index.
        for (std::int64_t p : positions) subset.add(vectors.data() + p * dim, dim);
        const AllowedPositions allowed =
            AllowedPositions::from_positions(N, positions.data(), positions.size());
        // A pattern has no duplicates, so the set's count must equal the list's length.
        ASSERT_EQ(allowed.count(), positions.size());

        // 1 query spreads over the threads, 5 take the per-vector lanes, 20 the per-query lanes.
        for (std::size_t nq : {1, 5, 20}) {
            const std::vector<float> queries = gaussian(dim * nq, 7);
            // For "sparse" and "one" some of these k exceed the 8 or 1 allowed vectors, so the
            // width has to shrink just as it does for the small index.
            for (std::uint64_t k : {1, 10, 30}) {
                SearchResult expected;
                {
                    // The reference comes from the scalar kernel on one thread. The inner block
                    // ends this object's life before the loop below constructs one for another
                    // level.
                    ForcedLevel scalar(KernelLevel::Scalar);
                    expected = subset.search(queries.data(), queries.size(), k, &one);
                }
                // Turns subset positions into positions of the full index, so that both results
                // can be compared directly. For "every7" the list starts 3, 10, 17, so subset
                // index 2 becomes 17.
                for (std::uint64_t& index : expected.indices) {
                    index = static_cast<std::uint64_t>(positions[index]);
                }
                for (KernelLevel level : ALL_LEVELS) {
                    ForcedLevel forced(level);
                    // A level that cannot be forced is skipped, not failed, so a pass covers only
                    // the levels that report ok.
                    if (!forced.ok()) continue;
                    for (WorkerPool* pool : {&one, &two, &sixteen}) {
                        const SearchResult got =
                            core.search_filtered(queries.data(), queries.size(), k, allowed, pool);
                        const std::string where = std::string(name) + " nq " + std::to_string(nq) +
                                                  " k " + std::to_string(k) + " " +
                                                  level_name(level) + " threads " +
                                                  std::to_string(pool->thread_count());
                        // The width comes first because it fixes the layout of the two arrays
                        // compared next, and a mismatch there would make their differences hard to
                        // read.
                        ASSERT_EQ(got.k, expected.k) << where;
                        ASSERT_EQ(float_bits(got.scores), float_bits(expected.scores)) << where;
                        ASSERT_EQ(got.indices, expected.indices) << where;
                    }
                }
            }
        }
    }
}

TEST_P(FilteredSearch, RangeSearchReturnsEveryScoreOfAFullSearchAboveTheThreshold) {
    const std::size_t dim = GetParam().dim;
    IndexCore core = empty_index(GetParam());
    const std::vector<float> vectors = scattered(core, 8);
    core.add(vectors.data(), vectors.size());
    const std::size_t nq = 13;
    const std::vector<float> queries = gaussian(dim * nq, 9);
    WorkerPool one(1), two(2), sixteen(16);

    SearchResult full;
    {
        ForcedLevel scalar(KernelLevel::Scalar);
        // With k = N every stored vector is ranked, so the result holds 13 * 661 scores, of which
        // the first 661 belong to query 0.
        full = core.search(queries.data(), queries.size(), N, &one);
    }
    // Fixed thresholds, and some among the scores (for an index with a mean, only those fall
    // among its final scores).
    for (float threshold : {-INF, -3.0f, 0.0f, 2.5f, 6.0f, INF, full.scores[N / 3],
                            full.scores[N / 2], full.scores[N - 1]}) {
        // One model per threshold, taken from the scalar result for all 13 queries, serves each
        // level, pool and query count below.
        const RangeResult model = test::range_of_full_search(full, threshold);
        const std::vector<std::uint64_t>& lims = model.lims;
        for (KernelLevel level : ALL_LEVELS) {
            ForcedLevel forced(level);
            if (!forced.ok()) continue;
            for (WorkerPool* pool : {&one, &two, &sixteen}) {
                // A single query and the whole batch are both checked against the same model.
                for (std::size_t count : {std::size_t{1}, nq}) {
                    const RangeResult got =
                        core.range_search(queries.data(), dim * count, threshold, pool);
                    const std::string where = "threshold " + std::to_string(threshold) + " " +
                                              level_name(level) + " threads " +
                                              std::to_string(pool->thread_count()) + " nq " +
                                              std::to_string(count);
                    ASSERT_EQ(got.nq, count) << where;
                    // lims is cumulative: the hits of query q lie from lims[q] up to lims[q + 1].
                    // The first count + 1 entries of the full model are therefore the exact answer
                    // for its first count queries, and lims[count] tells how many scores and
                    // indices belong to them.
                    ASSERT_EQ(got.lims,
                              std::vector<std::uint64_t>(lims.begin(), lims.begin() + count + 1))
                        << where;
                    ASSERT_EQ(
                        float_bits(got.scores),
                        float_bits({model.scores.begin(), model.scores.begin() + lims[count]}))
                        << where;
                    ASSERT_EQ(got.indices,
                              std::vector<std::uint64_t>(model.indices.begin(),
                                                         model.indices.begin() + lims[count]))
                        << where;
                }
            }
        }
    }
}

// The prefix names this suite Shapes/FilteredSearch, which keeps it apart from the plain TEST
// cases below that use FilteredSearch as their suite name.
INSTANTIATE_TEST_SUITE_P(Shapes, FilteredSearch,
                         ::testing::Values(Shape{32, 2, Rotation::Rotor3},
                                           Shape{24, 3, Rotation::Iso4},
                                           Shape{64, 4, Rotation::WalshRotor3},
                                           // Final scores so far out that many of them tie.
                                           Shape{24, 3, Rotation::Iso4, 1e5f}),
                         [](const auto& info) {
                             // Test names must be unique within the suite. Two shapes share dim 24
                             // and 3 bits, so only the "mean" suffix separates dim24bits3 from
                             // dim24bits3mean.
                             return "dim" + std::to_string(info.param.dim) + "bits" +
                                    std::to_string(info.param.bits) +
                                    (info.param.mean_scale != 0.0f ? "mean" : "");
                         });

// NaN scores (from stored NaN vectors) rank below every number, so a buffer can hold a NaN as its
// weakest entry; the filtered scan must rank them as the subset index does then too.
TEST(FilteredSearch, NanScoresRankAsInTheSubsetIndex) {
    const std::size_t dim = 16;
    std::vector<float> vectors = gaussian(dim * N, 31);
    // One NaN component in every third vector, 221 in all.
    for (std::size_t p = 0; p < N; p += 3) vectors[p * dim + 5] = std::nanf("");
    IndexCore core(dim, 3, Rotation::Rotor3);
    core.add(vectors.data(), vectors.size());
    std::vector<std::int64_t> positions;
    // Of the 331 even positions, the 111 multiples of 6 hold a NaN vector, which leaves 220 with
    // ordinary scores.
    for (std::size_t p = 0; p < N; p += 2) positions.push_back(static_cast<std::int64_t>(p));
    IndexCore subset(dim, 3, Rotation::Rotor3);
    for (std::int64_t p : positions) subset.add(vectors.data() + p * dim, dim);
    const AllowedPositions allowed =
        AllowedPositions::from_positions(N, positions.data(), positions.size());
    const std::vector<float> queries = gaussian(dim * 6, 32);
    WorkerPool one(1), two(2);
    // k = 5 can be filled with numbers alone, 250 needs 30 NaN entries after the 220 numbers, and
    // 400 exceeds the 331 allowed vectors, so all 111 NaN entries appear.
    for (std::uint64_t k : {5, 250, 400}) {
        SearchResult expected = subset.search(queries.data(), queries.size(), k, &one);
        for (std::uint64_t& index : expected.indices) {
            index = static_cast<std::uint64_t>(positions[index]);
        }
        for (KernelLevel level : ALL_LEVELS) {
            ForcedLevel forced(level);
            if (!forced.ok()) continue;
            for (WorkerPool* pool : {&one, &two}) {
                const SearchResult got =
                    core.search_filtered(queries.data(), queries.size(), k, allowed, pool);
                // Only the bit comparison can succeed here, since the expected scores contain NaN
                // for the larger k.
                ASSERT_EQ(float_bits(got.scores), float_bits(expected.scores)) << level_name(level);
                ASSERT_EQ(got.indices, expected.indices) << level_name(level);
            }
        }
    }
}

// Vectors have 8 components, so a query buffer of 16 floats in the tests below means two queries.
IndexCore filled(std::size_t n) {
    IndexCore core(8, 2, Rotation::Rotor3);
    const std::vector<float> vectors = gaussian(8 * n, 3);
    core.add(vectors.data(), vectors.size());
    return core;
}

TEST(FilteredSearch, WidthComesFromTheAllowedCountAndNothingAllowedGivesEmptySlots) {
    const IndexCore core = filled(40);
    const std::vector<float> queries = gaussian(16, 4);
    // Four entries but three distinct positions: the repeated 5 counts once, so a requested k of
    // 10 becomes 3, and two queries give 6 slots.
    const std::vector<std::int64_t> three = {5, 39, 5, 17};
    const SearchResult few = core.search_filtered(
        queries.data(), 16, 10, AllowedPositions::from_positions(40, three.data(), three.size()));
    EXPECT_EQ(few.k, 3u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_TRUE(few.indices[i] == 5 || few.indices[i] == 17 || few.indices[i] == 39);
    }

    // With nothing allowed the width is 1, not 0, so each of the two queries still gets a slot,
    // marked as empty.
    const SearchResult none = core.search_filtered(queries.data(), 16, 10, AllowedPositions(40));
    EXPECT_EQ(none.nq, 2u);
    EXPECT_EQ(none.k, 1u);
    EXPECT_EQ(none.scores, (std::vector<float>{-INF, -INF}));
    EXPECT_EQ(none.indices, (std::vector<std::uint64_t>{EMPTY_SLOT, EMPTY_SLOT}));
}

TEST(FilteredSearch, FlagsAllowTheFlaggedPositions) {
    // Any nonzero byte allows its position. The 2 shows that flags are counted, not summed: the
    // sum would be 3, the count is 2.
    const std::uint8_t flags[5] = {0, 1, 0, 2, 0};
    const AllowedPositions allowed = AllowedPositions::from_flags(5, flags, 5);
    EXPECT_EQ(allowed.count(), 2u);
    EXPECT_TRUE(allowed.contains(1));
    EXPECT_TRUE(allowed.contains(3));
    EXPECT_FALSE(allowed.contains(0));
}

TEST(FilteredSearch, BadSetsAreFaultsBeforeAnyWork) {
    // Valid positions end at 39, and of the two bad ones the first in the list is reported.
    const std::vector<std::int64_t> past_end = {3, 40, 41};
    EXPECT_EQ(fault_of([&] { AllowedPositions::from_positions(40, past_end.data(), 3); }),
              "index 40 out of bounds");
    const std::vector<std::int64_t> negative = {-1};
    EXPECT_EQ(fault_of([&] { AllowedPositions::from_positions(40, negative.data(), 1); }),
              "index -1 out of bounds");
    const std::uint8_t flags[3] = {1, 1, 1};
    EXPECT_EQ(fault_of([&] { AllowedPositions::from_flags(4, flags, 3); }),
              "assertion `left == right` failed: one flag per stored vector\n  left: 3\n right: 4");

    const IndexCore core = filled(40);
    const std::vector<float> queries = gaussian(16, 4);
    // 12 floats hold one whole vector of 8, hence the 8 on the right. The query buffer is checked
    // even though the set allows nothing.
    EXPECT_EQ(fault_of([&] { core.search_filtered(queries.data(), 12, 1, AllowedPositions(40)); }),
              "assertion `left == right` failed\n  left: 12\n right: 8");
}

TEST(RangeSearch, EqualScoresComeInPositionOrderAndNanScoresNever) {
    const IndexCore core = filled(40);
    // A zero query scores 0 against each vector, so all 40 tie exactly at the threshold and must
    // be included.
    const std::vector<float> zero(8, 0.0f);
    const RangeResult all = core.range_search(zero.data(), 8, 0.0f);
    ASSERT_EQ(all.lims, (std::vector<std::uint64_t>{0, 40}));
    for (std::uint64_t p = 0; p < 40; ++p) EXPECT_EQ(all.indices[p], p);

    std::vector<float> nan_query(8, 1.0f);
    nan_query[3] = std::numeric_limits<float>::quiet_NaN();
    // A comparison with NaN is false, so even the lowest threshold admits nothing.
    EXPECT_EQ(core.range_search(nan_query.data(), 8, -INF).lims,
              (std::vector<std::uint64_t>{0, 0}));
}

TEST(RangeSearch, EmptyIndexAndNoQueries) {
    const IndexCore empty(8, 2, Rotation::Rotor3);
    const std::vector<float> queries = gaussian(24, 1);
    const RangeResult none = empty.range_search(queries.data(), 24, -INF);
    EXPECT_EQ(none.nq, 3u);
    // 24 floats are three queries, and lims has one entry more than that even when there are no
    // hits.
    EXPECT_EQ(none.lims, (std::vector<std::uint64_t>{0, 0, 0, 0}));
    EXPECT_EQ(filled(5).range_search(nullptr, 0, 0.0f).lims, (std::vector<std::uint64_t>{0}));
    // The number of queries is the buffer length divided by dim, so dim 0 faults even for an empty
    // buffer.
    EXPECT_EQ(fault_of([&] { IndexCore(0, 2, Rotation::Rotor3).range_search(nullptr, 0, 0.0f); }),
              "attempt to divide by zero");
}

}  // namespace
}  // namespace tessaly
