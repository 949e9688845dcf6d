// A search whose lists two indexes hold, each the whole of half the lists, with the centroids of
// one index: the plan of a third index that holds no vector, given every list's R, and each
// part's search of its planned lists, merged in the order of ivf/hit_order.h, equal one index's
// search bit for bit, at every kernel level and thread count, for both metrics and a filter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "forced_level.h"
#include "ivf/hit_order.h"
#include "ivf/ivf_index.h"
#include "support/worker_pool.h"
#include "test_support.h"

namespace tessaly {
namespace {

constexpr std::size_t DIM = 24;
constexpr std::size_t LISTS = 10;
// Ninety vectors per list on average, so a k of 300 leaves empty slots when a query probes a
// single list, and the unfilled tail of a result gets compared as well.
constexpr std::size_t N = 900;

// All the indexes here share one dimension, list count, rotation, seed and set of centroids, so a
// list number means the same thing in each of them and a plan from one can be run on another.
struct Split {
    IvfIndex whole;
    IvfIndex planner;
    std::vector<IvfIndex> parts;  // part p holds the lists l with l % 2 == p
};

Split split_index(Metric metric) {
    std::vector<float> data = test::gaussian(N * DIM, 3);
    // Row i moves 6 along axis i % 24, so rows 1 and 25 both lie out along axis 1.
    for (std::size_t i = 0; i < N; ++i) data[i * DIM + i % DIM] += 6.0f;  // clusters on the axes
    std::vector<std::uint64_t> ids(N);
    // Ids differ from row numbers (row 3 has id 17), so a mix-up between an id and a row or
    // position shows up in the comparison.
    for (std::size_t i = 0; i < N; ++i) ids[i] = 5 * i + 2;
    IvfIndex whole(DIM, LISTS, 4, Rotation::Rotor3, DEFAULT_SEED, metric);
    whole.train(data.data(), data.size(), KMeansOptions{});
    whole.add(data.data(), data.size(), ids.data(), ids.size());
    const std::vector<std::uint64_t> removed = {ids[3], ids[40], ids[41], ids[500]};
    whole.remove(removed.data(), removed.size());

    Split split{
        std::move(whole), IvfIndex(DIM, LISTS, 4, Rotation::Rotor3, DEFAULT_SEED, metric), {}};
    // The planner gets its centroids from the trained index and is never given a vector; they must
    // be set before it can assign rows or plan.
    split.planner.set_centroids(split.whole.centroids());
    const std::vector<std::uint32_t> lists = split.planner.nearest_lists(data.data(), data.size());
    for (std::uint64_t p = 0; p < 2; ++p) {
        IvfIndex part(DIM, LISTS, 4, Rotation::Rotor3, DEFAULT_SEED, metric);
        part.set_centroids(split.whole.centroids());
        std::vector<float> rows;
        std::vector<std::uint64_t> mine;
        // Rows go in by ascending i, the order in which the whole index received them, so that a
        // vector has the same position within its list in both. The merge works on list and
        // position, so a different order could change which of two equal scores comes first.
        for (std::size_t i = 0; i < N; ++i) {
            if (lists[i] % 2 != p) continue;
            rows.insert(rows.end(), data.begin() + i * DIM, data.begin() + (i + 1) * DIM);
            mine.push_back(ids[i]);
        }
        part.add(rows.data(), rows.size(), mine.data(), mine.size());
        // Each part is given all four ids although a row went to only one part. Removing after the
        // add, with the same ids in the same order as in the whole index, keeps the list layouts
        // comparable.
        part.remove(removed.data(), removed.size());
        split.parts.push_back(std::move(part));
    }
    return split;
}

// The parts' hits for the first `probes` planned lists of each query, merged into rows of k.
IvfSearchResult routed(const Split& split, const std::vector<float>& queries, std::uint64_t k,
                       std::uint64_t probes, const std::vector<std::uint64_t>* allowed,
                       WorkerPool* pool) {
    std::vector<double> reach(LISTS);
    std::vector<std::uint64_t> eligible;
    for (std::uint64_t l = 0; l < LISTS; ++l) {
        const IvfIndex& owner = split.parts[l % 2];
        reach[l] = owner.residual_bound(l);
        // Exact equality on purpose: a part that holds a complete list must report the same bound
        // as the whole index, or the plan would start from different numbers.
        EXPECT_EQ(reach[l], split.whole.residual_bound(l));
        bool any = owner.list(l).len() != 0;
        if (allowed != nullptr) {
            // With a filter, holding vectors is not enough: the list needs at least one allowed
            // id. An empty list holds none and stays out in both cases.
            any = false;
            for (const std::uint64_t id : *allowed) {
                for (const std::uint64_t held : owner.list_ids(l)) any = any || held == id;
            }
        }
        // Ascending l gives the strictly increasing order that probe_plan demands of its eligible
        // lists.
        if (any) eligible.push_back(l);
    }
    const IvfProbePlan plan =
        split.planner.probe_plan(queries.data(), queries.size(), reach, eligible, pool);
    const std::uint64_t nq = queries.size() / DIM;
    std::vector<std::vector<ListHit>> best(nq);
    for (std::uint64_t p = 0; p < 2; ++p) {
        // Query q owns lists[starts[q]] up to, but excluding, lists[starts[q + 1]]. If query 0
        // plans lists 4, 7, 2, part 0 gets lists {4, 2} and starts {0, 2}, while part 1 gets {7}
        // and {0, 1}.
        std::vector<std::uint64_t> starts{0}, lists;
        for (std::uint64_t q = 0; q < nq; ++q) {
            // A plan row can be narrower than the probes asked for, so the smaller of the two
            // bounds the loop, while plan.width stays the stride between queries.
            for (std::uint64_t i = 0; i < std::min(probes, plan.width); ++i) {
                if (plan.lists[q * plan.width + i] % 2 == p) {
                    lists.push_back(plan.lists[q * plan.width + i]);
                }
            }
            starts.push_back(lists.size());
        }
        const IvfListHits hits =
            split.parts[p].search_lists(queries.data(), queries.size(), k, starts.data(),
                                        starts.size(), lists.data(), lists.size(), allowed, pool);
        for (std::uint64_t q = 0; q < nq; ++q) {
            std::vector<ListHit> incoming;
            for (std::uint64_t i = 0; i < k; ++i) {
                if (hits.ids[q * k + i] == EMPTY_SLOT) continue;
                const float score = hits.scores[q * k + i];
                // The merge wants larger keys to be better, so squared distances are negated here
                // and turned back when the merged rows are written.
                const float key = split.whole.metric() == Metric::SquaredL2 ? -score : score;
                incoming.push_back({key, hits.lists[q * k + i], hits.positions[q * k + i]});
                EXPECT_EQ(split.parts[p].list_ids(hits.lists[q * k + i])[hits.positions[q * k + i]],
                          hits.ids[q * k + i]);
            }
            // Taking k hits from each part is enough: a hit among the best k overall is also among
            // the best k of its own part.
            keep_best(best[q], incoming, k);
        }
    }
    IvfSearchResult merged;
    const bool distance = split.whole.metric() == Metric::SquaredL2;
    // Slots beyond the last hit keep the worst score of the metric and EMPTY_SLOT, as the
    // comparison with the whole index covers all k slots of each row.
    merged.scores.assign(nq * k, distance ? INFINITY : -INFINITY);
    merged.ids.assign(nq * k, EMPTY_SLOT);
    for (std::uint64_t q = 0; q < nq; ++q) {
        for (std::size_t i = 0; i < best[q].size(); ++i) {
            const float key = best[q][i].score;
            // Negating a key of +0.0 would give -0.0, which equals 0.0 but has other bits and
            // would fail the memcmp in the test.
            merged.scores[q * k + i] = distance ? (key == 0.0f ? 0.0f : -key) : key;
            merged.ids[q * k + i] =
                split.parts[best[q][i].list % 2].list_ids(best[q][i].list)[best[q][i].position];
        }
    }
    return merged;
}

class RoutedLevels : public ::testing::TestWithParam<KernelLevel> {};

TEST_P(RoutedLevels, PlanAndListSearchesOfTwoPartsEqualOneIndex) {
    const test::ForcedLevel forced(GetParam());
    if (!forced.ok()) GTEST_SKIP() << test::level_name(GetParam()) << " not supported here";
    WorkerPool one(1), three(3);
    std::vector<std::uint64_t> allowed;
    // Same formula as the ids in split_index, for every fourth row: 225 ids. Rows 40 and 500 were
    // removed, so the filter also names two ids that no index holds any more, and k = 300 exceeds
    // all that can match.
    for (std::uint64_t i = 0; i < N; i += 4) allowed.push_back(5 * i + 2);
    std::vector<float> queries = test::gaussian(7 * DIM, 9);
    for (std::size_t j = 0; j < DIM; ++j) queries[6 * DIM + j] = 0.0f;  // ties across lists
    for (const Metric metric : {Metric::InnerProduct, Metric::SquaredL2}) {
        const Split split = split_index(metric);
        for (const std::vector<std::uint64_t>* filter :
             {static_cast<decltype(&allowed)>(nullptr), &allowed}) {
            // Ten probes cover every list; one probe leaves one of the two parts with no list to
            // search for a given query.
            for (const std::uint64_t probes : {1u, 3u, 10u}) {
                for (const std::uint64_t k : {1u, 12u, 300u}) {
                    for (WorkerPool* pool : {&one, &three}) {
                        const std::string what = test::level_name(GetParam()) + " metric " +
                                                 std::to_string(int(metric)) + " probes " +
                                                 std::to_string(probes) + " k " +
                                                 std::to_string(k) + (filter ? " filtered" : "");
                        const IvfSearchResult expected =
                            split.whole.search(queries.data(), queries.size(), k,
                                               ProbeRule{probes, false}, filter, pool);
                        const IvfSearchResult got = routed(split, queries, k, probes, filter, pool);
                        // Compares bits, so even a zero of the wrong sign counts as a difference.
                        ASSERT_EQ(std::memcmp(got.scores.data(), expected.scores.data(),
                                              expected.scores.size() * sizeof(float)),
                                  0)
                            << what;
                        ASSERT_EQ(got.ids, expected.ids) << what;
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, RoutedLevels, ::testing::ValuesIn(test::ALL_LEVELS),
                         [](const auto& info) { return test::level_name(info.param); });

TEST(RoutedSearch, BadPlansAndListsAreFaults) {
    const Split split = split_index(Metric::InnerProduct);
    const std::vector<float> queries = test::gaussian(2 * DIM, 4);
    // One bound per list, so the order of the eligible lists is what the first call gets wrong.
    const std::vector<double> reach(LISTS, 1.0);
    const std::vector<std::uint64_t> decreasing = {3, 2};
    EXPECT_NE(test::fault_of([&] {
                  split.planner.probe_plan(queries.data(), queries.size(), reach, decreasing);
              }).find("increasing"),
              std::string::npos);
    // Two queries need three offsets: query 0 owns both entries and so names list 1 twice, query 1
    // owns none. List 1 is odd, hence part 1.
    const std::vector<std::uint64_t> starts = {0, 2, 2}, twice = {1, 1};
    EXPECT_NE(test::fault_of([&] {
                  split.parts[1].search_lists(queries.data(), queries.size(), 3, starts.data(),
                                              starts.size(), twice.data(), twice.size());
              }).find("twice"),
              std::string::npos);
    // The first and last offsets fit the two lists; only the step from 5 down to 2 gives the fault
    // away.
    const std::vector<std::uint64_t> beyond = {0, 5, 2};  // a middle offset past the lists
    EXPECT_NE(test::fault_of([&] {
                  split.parts[1].search_lists(queries.data(), queries.size(), 3, beyond.data(),
                                              beyond.size(), twice.data(), twice.size());
              }).find("decrease"),
              std::string::npos);
    // Never given centroids. The call repeats the decreasing lists, so the expected message also
    // shows that missing training is reported ahead of their order.
    IvfIndex untrained(DIM, LISTS, 4, Rotation::Rotor3);
    EXPECT_NE(test::fault_of([&] {
                  untrained.probe_plan(queries.data(), queries.size(), reach, decreasing);
              }).find("not trained"),
              std::string::npos);
}

}  // namespace
}  // namespace tessaly
