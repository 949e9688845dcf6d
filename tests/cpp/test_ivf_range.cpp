// The range search of the inverted-file index against its top-k search: with the same probes,
// the range results are the leading entries of a search for every vector (k = n) that reach the
// threshold, bit for bit, at every kernel level and thread count; the exact rule gives those of
// visiting every list while visiting fewer; a filter keeps just the allowed ids.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "forced_level.h"
#include "ivf/ivf_index.h"
#include "support/worker_pool.h"
#include "test_support.h"

namespace tessaly {
namespace {

using test::ALL_LEVELS;
using test::fault_of;
using test::ForcedLevel;
using test::gaussian;
using test::level_name;

// Builds a small clustered index for each metric and checks range_search() against results derived
// from other calls on the same index. filled() makes the index, threshold_of() takes a real score
// of the first query as the threshold, range_of_search() cuts a full search at it, and
// expect_same() compares offsets, score bits and ids. Queries come from the same generator as the
// stored vectors, so they fall near the same groups.
constexpr std::size_t DIM = 16;
constexpr std::uint64_t LISTS = 6;
constexpr std::uint64_t N = 300;

// Vectors in LISTS groups around far-apart points, each group wider than the last.
std::vector<float> grouped(std::size_t n, std::uint32_t seed) {
    // The seed of the points is fixed at 7 while the noise takes the caller's seed, so data and
    // queries made by separate calls lie around the same six points.
    const std::vector<float> points = gaussian(LISTS * DIM, 7);
    std::vector<float> data = gaussian(n * DIM, seed);
    for (std::size_t i = 0; i < n * DIM; ++i) {
        // With 16 components to a vector, i = 100 is component 4 of vector 6, which is in group 0
        // again. The spread runs from 0.25 in group 0 to 1.0 in group 5.
        const std::size_t group = i / DIM % LISTS;
        data[i] = 4.0f * points[group * DIM + i % DIM] +
                  (0.25f + 0.15f * static_cast<float>(group)) * data[i];
    }
    return data;
}

IvfIndex filled(Metric metric) {
    IvfIndex index(DIM, LISTS, 3, Rotation::Rotor3, DEFAULT_SEED, metric);
    const std::vector<float> data = grouped(N, 3);
    index.train(data.data(), data.size(), KMeansOptions{});
    std::vector<std::uint64_t> ids(N);
    // Ids run from 5000 to 5897 in steps of 3, so a place in the index is never a valid id, and
    // small numbers such as 17 or 1 can serve as ids that are not stored.
    for (std::size_t i = 0; i < N; ++i) ids[i] = 5000 + 3 * i;
    index.add(data.data(), data.size(), ids.data(), ids.size());
    return index;
}

// Equality counts as reaching, which matters because threshold_of() returns a score that some
// vector really has. A NaN threshold is reached by nothing.
bool reaches(Metric metric, float score, float threshold) {
    return metric == Metric::SquaredL2 ? score <= threshold : score >= threshold;
}

// The entries of a search of every vector that reach the threshold, as a range result.
IvfRangeResult range_of_search(const IvfSearchResult& all, Metric metric, float threshold) {
    IvfRangeResult model;
    // lims holds one more entry than there are queries: the results of query q are lims[q] up to
    // lims[q + 1], so a query without results repeats the previous value.
    model.lims = {0};
    for (std::uint64_t q = 0; q < all.nq; ++q) {
        for (std::uint64_t i = q * all.k; i < (q + 1) * all.k; ++i) {
            // Stopping at the first miss counts on each row running best score first with its
            // empty slots at the end; an unsorted row would lose entries here.
            if (all.ids[i] == EMPTY_SLOT || !reaches(metric, all.scores[i], threshold)) break;
            model.scores.push_back(all.scores[i]);
            model.ids.push_back(all.ids[i]);
        }
        model.lims.push_back(model.scores.size());
    }
    return model;
}

void expect_same(const IvfRangeResult& found, const IvfRangeResult& wanted,
                 const std::string& what) {
    // Differing counts end the helper here, before memcmp uses the wanted length on both arrays.
    // Comparing bytes is stricter than ==, since 0.0 and -0.0 differ.
    ASSERT_EQ(found.lims, wanted.lims) << what;
    ASSERT_EQ(std::memcmp(found.scores.data(), wanted.scores.data(),
                          wanted.scores.size() * sizeof(float)),
              0)
        << what;
    ASSERT_EQ(found.ids, wanted.ids) << what;
}

// A threshold that about `share` of one query's vectors reach.
float threshold_of(const IvfIndex& index, const std::vector<float>& queries, double share) {
    const IvfSearchResult all =
        index.search(queries.data(), DIM, N, ProbeRule{LISTS, false}, nullptr);
    // The scores are those of the first query alone. A share of 0.02 picks index 6, so its seven
    // best vectors reach the threshold, ties aside; a share of 1 would index past the 300 scores.
    return all.scores[static_cast<std::size_t>(share * N)];
}

class IvfRangeLevels : public ::testing::TestWithParam<KernelLevel> {};

TEST_P(IvfRangeLevels, RangeIsTheSearchOfEveryVectorCutAtTheThreshold) {
    const ForcedLevel forced(GetParam());
    if (!forced.ok()) GTEST_SKIP() << level_name(GetParam()) << " not supported here";
    WorkerPool one(1), three(3);
    const std::vector<float> queries = grouped(7, 11);
    for (const Metric metric : {Metric::InnerProduct, Metric::SquaredL2}) {
        const IvfIndex index = filled(metric);
        for (const double share : {0.02, 0.3}) {
            const float threshold = threshold_of(index, queries, share);
            for (const std::uint64_t probes : {std::uint64_t{1}, std::uint64_t{2}, LISTS}) {
                // k = N leaves room for every vector in the probed lists, so k cannot cut off one
                // that reaches the threshold; with few probes the rest of each row is empty slots.
                const IvfSearchResult all = index.search(queries.data(), queries.size(), N,
                                                         ProbeRule{probes, false}, nullptr, &one);
                const IvfRangeResult wanted = range_of_search(all, metric, threshold);
                for (WorkerPool* pool : {&one, &three}) {
                    const std::string what =
                        level_name(GetParam()) + " metric " + std::to_string(int(metric)) +
                        " share " + std::to_string(share) + " probes " + std::to_string(probes);
                    const IvfRangeResult found =
                        index.range_search(queries.data(), queries.size(), threshold,
                                           ProbeRule{probes, false}, nullptr, pool);
                    expect_same(found, wanted, what);
                    // With a fixed probe count the threshold must not save any lists, so the count
                    // has to match the search's.
                    EXPECT_EQ(found.lists_visited, all.lists_visited) << what;
                }
            }
        }
    }
}

TEST_P(IvfRangeLevels, ExactRuleEqualsVisitingEveryListAndVisitsFewer) {
    const ForcedLevel forced(GetParam());
    if (!forced.ok()) GTEST_SKIP() << level_name(GetParam()) << " not supported here";
    WorkerPool one(1), two(2);
    const std::vector<float> queries = grouped(12, 13);
    std::vector<std::uint64_t> allowed;
    // Every fourth vector is allowed, 75 in all. As i % 6 is then 0, 4 or 2, they come from just
    // three of the six groups.
    for (std::size_t i = 0; i < N; i += 4) allowed.push_back(5000 + 3 * i);
    allowed.push_back(17);  // not stored
    for (const Metric metric : {Metric::InnerProduct, Metric::SquaredL2}) {
        const IvfIndex index = filled(metric);
        const float threshold = threshold_of(index, queries, 0.05);
        for (const std::vector<std::uint64_t>* filter :
             {static_cast<decltype(&allowed)>(nullptr), &allowed}) {
            const std::string what =
                "metric " + std::to_string(int(metric)) + (filter ? " filtered" : "");
            const IvfRangeResult all = index.range_search(queries.data(), queries.size(), threshold,
                                                          ProbeRule{LISTS, false}, filter, &one);
            for (WorkerPool* pool : {&one, &two}) {
                const IvfRangeResult exact = index.range_search(
                    queries.data(), queries.size(), threshold, ProbeRule{0, true}, filter, pool);
                expect_same(exact, all, what);
                // This holds because the threshold is tight, about 16 of 300 vectors for the first
                // query, and the groups lie far apart. With a threshold that keeps everything, the
                // exact rule visits every list and the strict comparison would fail.
                EXPECT_LT(exact.lists_visited, all.lists_visited) << what;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, IvfRangeLevels, ::testing::ValuesIn(ALL_LEVELS),
                         [](const auto& info) { return level_name(info.param); });

TEST(IvfRange, FilterKeepsJustTheAllowedIds) {
    const std::vector<float> queries = grouped(5, 17);
    for (const Metric metric : {Metric::InnerProduct, Metric::SquaredL2}) {
        const IvfIndex index = filled(metric);
        const float threshold = threshold_of(index, queries, 0.4);
        // Out of order and with one id that is not stored, so the filter may not count on sorted
        // or known ids.
        const std::vector<std::uint64_t> allowed = {5000 + 3 * 7, 5000 + 3 * 100, 5000 + 3 * 299,
                                                    5000 + 3 * 8, 1};
        const std::set<std::uint64_t> only(allowed.begin(), allowed.end());
        // Every list, since a filtered search chooses its probes among the lists holding an
        // allowed id only.
        const IvfRangeResult every =
            index.range_search(queries.data(), queries.size(), threshold, ProbeRule{LISTS, false});
        const IvfRangeResult filtered = index.range_search(
            queries.data(), queries.size(), threshold, ProbeRule{LISTS, false}, &allowed);
        IvfRangeResult wanted;
        wanted.lims = {0};
        for (std::size_t q = 0; q + 1 < every.lims.size(); ++q) {
            for (std::uint64_t i = every.lims[q]; i < every.lims[q + 1]; ++i) {
                if (!only.contains(every.ids[i])) continue;
                wanted.scores.push_back(every.scores[i]);
                wanted.ids.push_back(every.ids[i]);
            }
            // Pushed even when no entry of the query was kept, or later queries would be read at
            // the wrong offsets.
            wanted.lims.push_back(wanted.ids.size());
        }
        expect_same(filtered, wanted, "metric " + std::to_string(int(metric)));
        // Two empty results would also compare equal, so the threshold must be loose enough to let
        // some allowed id through.
        EXPECT_GT(wanted.ids.size(), 0u);
    }
}

TEST(IvfRange, EdgesGiveNothingAndBadCallsFault) {
    const std::vector<float> queries = grouped(3, 19);
    const IvfIndex untrained(DIM, LISTS, 4, Rotation::Rotor3);
    const IvfRangeResult none =
        untrained.range_search(queries.data(), queries.size(), 0.0f, ProbeRule{0, true});
    // Three queries give four offsets, all zero, even without centroids to probe.
    EXPECT_EQ(none.lims, std::vector<std::uint64_t>(4, 0));
    for (const Metric metric : {Metric::InnerProduct, Metric::SquaredL2}) {
        const IvfIndex index = filled(metric);
        const IvfRangeResult nan =
            index.range_search(queries.data(), queries.size(), NAN, ProbeRule{0, true});
        EXPECT_EQ(nan.lims, std::vector<std::uint64_t>(4, 0));
        EXPECT_EQ(nan.lists_visited, 0u);
        // Every list reaches a threshold that keeps everything.
        const float everything = metric == Metric::SquaredL2 ? INFINITY : -INFINITY;
        const IvfRangeResult all =
            index.range_search(queries.data(), queries.size(), everything, ProbeRule{0, true});
        // The last offset and lists_visited both sum over the three queries: 900 results and 18
        // list visits.
        EXPECT_EQ(all.lims.back(), 3 * N);
        EXPECT_EQ(all.lists_visited, 3 * LISTS);
        const std::vector<std::uint64_t> absent = {1, 2};
        EXPECT_EQ(index
                      .range_search(queries.data(), queries.size(), everything, ProbeRule{0, true},
                                    &absent)
                      .lims.back(),
                  0u);
        // ProbeRule{0, true} is accepted above; zero probes is a fault when the exact rule is off.
        EXPECT_EQ(fault_of([&] {
                      index.range_search(queries.data(), DIM, 0.0f, ProbeRule{0, false});
                  }),
                  "probes must be at least 1");
    }
}

}  // namespace
}  // namespace tessaly
