// The distance search's per-vector squared lengths are kept up to date as an index changes: after
// adds and removals, in any order relative to searches, results equal those of an index read
// afresh from the same codes and norms.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "index/allowed_positions.h"
#include "index/index_core.h"
#include "test_support.h"

namespace tessaly {
namespace {

using test::gaussian;

IndexCore fresh_copy(const IndexCore& core) {
    return IndexCore::from_parts(core.dim(), core.bits(), core.rotation(), core.seed(), core.len(),
                                 core.codes(), test::values_of(core.norms()), core.mean());
}

void expect_same_distances(const IndexCore& changed, const std::vector<float>& queries,
                           const std::string& what) {
    const IndexCore fresh = fresh_copy(changed);
    const SearchResult expected =
        fresh.search(Metric::SquaredL2, queries.data(), queries.size(), changed.len());
    const SearchResult actual =
        changed.search(Metric::SquaredL2, queries.data(), queries.size(), changed.len());
    ASSERT_EQ(expected.scores.size(), actual.scores.size()) << what;
    EXPECT_EQ(0, std::memcmp(expected.scores.data(), actual.scores.data(),
                             expected.scores.size() * sizeof(float)))
        << what;
    EXPECT_EQ(expected.indices, actual.indices) << what;
}

TEST(SquaredLengths, FollowAddsAndRemovals) {
    const std::size_t dim = 24;
    const std::vector<float> data = gaussian(100 * dim, 50);
    const std::vector<float> queries = gaussian(3 * dim, 51);
    std::vector<float> mean(dim, 0.5f);
    IndexCore core = IndexCore::with_mean(dim, 3, Rotation::Rotor3, mean);
    core.add(data.data(), 40 * dim);
    expect_same_distances(core, queries, "after the first add");
    core.swap_remove(3);   // the last position moves into a known slot
    core.swap_remove(38);  // the last position itself
    core.add(data.data() + 40 * dim, 30 * dim);
    core.swap_remove(5);  // the last position is not yet known: position 5 is forgotten
    core.swap_remove(0);
    expect_same_distances(core, queries, "after adds and removals");
    core.add(data.data() + 70 * dim, 30 * dim);
    core.swap_remove(core.len() - 1);
    expect_same_distances(core, queries, "after a last add");
    while (core.len() > 0) core.swap_remove(0);
    const SearchResult empty = core.search(Metric::SquaredL2, queries.data(), queries.size(), 4);
    EXPECT_EQ(empty.scores, std::vector<float>(3, std::numeric_limits<float>::infinity()));
    EXPECT_EQ(empty.indices, std::vector<std::uint64_t>(3, EMPTY_SLOT));
}

// A filtered distance search ranks the allowed vectors as a search of an index holding only them.
TEST(SquaredLengths, FilteredSearchRanksTheAllowedVectorsAlone) {
    const std::size_t dim = 16;
    const std::vector<float> data = gaussian(200 * dim, 52);
    const std::vector<float> queries = gaussian(5 * dim, 53);
    IndexCore core(dim, 4, Rotation::Iso4);
    core.add(data.data(), data.size());
    std::vector<std::int64_t> allowed;
    std::vector<float> kept;
    for (std::int64_t p = 0; p < 200; p += 3) {
        allowed.push_back(p);
        kept.insert(kept.end(), data.begin() + p * dim, data.begin() + (p + 1) * dim);
    }
    IndexCore alone(dim, 4, Rotation::Iso4);
    alone.add(kept.data(), kept.size());
    const SearchResult expected =
        alone.search(Metric::SquaredL2, queries.data(), queries.size(), 10);
    const SearchResult actual = core.search_filtered(
        Metric::SquaredL2, queries.data(), queries.size(), 10,
        AllowedPositions::from_positions(core.len(), allowed.data(), allowed.size()));
    EXPECT_EQ(expected.scores, actual.scores);
    for (std::size_t i = 0; i < actual.indices.size(); ++i)
        EXPECT_EQ(static_cast<std::uint64_t>(allowed[expected.indices[i]]), actual.indices[i]);
}

// Range search keeps exactly the distances of a full search that are at most the radius, in the
// same order; a NaN radius keeps nothing and an infinite one every distance that is a number.
TEST(SquaredLengths, RangeSearchKeepsTheDistancesWithinTheRadius) {
    const std::size_t dim = 32;
    std::vector<float> data = gaussian(150 * dim, 54);
    data[7 * dim] = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> queries = gaussian(2 * dim, 55);
    IndexCore core(dim, 2, Rotation::Planar2);
    core.add(data.data(), data.size());
    const SearchResult all = core.search(Metric::SquaredL2, queries.data(), queries.size(), 150);
    for (std::size_t q = 0; q < 2; ++q) {
        const float radius = all.scores[q * 150 + 20];
        const RangeResult within =
            core.range_search(Metric::SquaredL2, queries.data() + q * dim, dim, radius);
        std::vector<float> expected_scores;
        std::vector<std::uint64_t> expected_indices;
        for (std::size_t i = 0; i < 150; ++i) {
            if (all.scores[q * 150 + i] <= radius) {
                expected_scores.push_back(all.scores[q * 150 + i]);
                expected_indices.push_back(all.indices[q * 150 + i]);
            }
        }
        EXPECT_GE(expected_scores.size(), 21u);
        EXPECT_EQ(expected_scores, within.scores);
        EXPECT_EQ(expected_indices, within.indices);
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(core.range_search(Metric::SquaredL2, queries.data(), dim, nan).scores.empty());
    EXPECT_EQ(core.range_search(Metric::SquaredL2, queries.data(), dim,
                                std::numeric_limits<float>::infinity())
                  .scores.size(),
              149u);
}

}  // namespace
}  // namespace tessaly
