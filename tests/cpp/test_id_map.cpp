/*
 * Checks that an index addressed by caller-chosen ids keeps each id with its vector while vectors
 * are added, removed and searched. The fixture stores ids 10, 20 and 30 at positions 0, 1 and 2,
 * and the tests follow how those positions shift. Failed adds must leave this state intact,
 * removals fill the gap with the last vector, and searches must translate positions back to ids.
 * Small indexes built on the spot cover empty, extreme and zero-dimension cases.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "index/id_map.h"
#include "support/fault.h"
#include "test_support.h"

namespace tessaly {
namespace {

using test::fault_of;
using test::gaussian;

// Each test gets a freshly built fixture, so removals in one cannot affect another.
class IdMapTest : public ::testing::Test {
  protected:
    IdMapTest() : index(8, 2, Rotation::Rotor3), vectors(gaussian(8 * 3, 1)) {
        std::vector<std::uint64_t> ids = {10, 20, 30};
        index.add_with_ids(vectors.data(), vectors.size(), ids.data(), ids.size());
    }

    // Order, vector count and lookup are checked separately, since an add that was only partly
    // undone could leave them disagreeing.
    void expect_unchanged() {
        EXPECT_EQ(test::values_of(index.ids()), (std::vector<std::uint64_t>{10, 20, 30}));
        EXPECT_EQ(index.core().len(), 3u);
        for (std::uint64_t id : {10, 20, 30}) EXPECT_TRUE(index.contains(id));
    }

    IdMapIndex index;
    std::vector<float> vectors;
};

TEST_F(IdMapTest, FailedAddsChangeNothing) {
    auto more = gaussian(8 * 3, 2);
    // The new id 5 precedes the clashing 30, so an add that registered ids as it went would leave
    // 5 behind.
    std::vector<std::uint64_t> clash = {5, 30};
    EXPECT_EQ(fault_of([&] { index.add_with_ids(more.data(), 16, clash.data(), 2); }),
              "id 30 already present in index");
    EXPECT_FALSE(index.contains(5));
    // Neither 5 is stored yet; the clash is within the batch itself.
    std::vector<std::uint64_t> twice = {5, 5};
    EXPECT_EQ(fault_of([&] { index.add_with_ids(more.data(), 16, twice.data(), 2); }),
              "id 5 already present in index");
    // 24 floats are three vectors for two ids. The same ids would also fail as duplicates, so the
    // message shows that the count is checked first.
    EXPECT_EQ(fault_of([&] { index.add_with_ids(more.data(), 24, twice.data(), 2); }),
              "assertion `left == right` failed: expected 3 ids, got 2\n  left: 2\n right: 3");
    // 20 floats round down to two whole vectors, 16 floats, which matches the id count, so only
    // the buffer check can explain this message.
    EXPECT_EQ(fault_of([&] { index.add_with_ids(more.data(), 20, twice.data(), 2); }),
              "assertion `left == right` failed: vector buffer not a multiple of dim\n"
              "  left: 20\n right: 16");
    expect_unchanged();
}

TEST_F(IdMapTest, RemoveMovesTheLastVectorWithItsId) {
    EXPECT_TRUE(index.remove(10));
    EXPECT_FALSE(index.remove(10));
    EXPECT_FALSE(index.contains(10));
    EXPECT_EQ(test::values_of(index.ids()), (std::vector<std::uint64_t>{30, 20}));
    // The vector of id 30 now sits at position 0 and is still reported as 30.
    IdSearchResult r = index.search(vectors.data() + 16, 8, 1);
    EXPECT_EQ(r.ids[0], 30u);
    // Id 20 is now last, so nothing has to move into its place.
    EXPECT_TRUE(index.remove(20));
    EXPECT_EQ(test::values_of(index.ids()), (std::vector<std::uint64_t>{30}));
    EXPECT_FALSE(index.remove(99));
}

TEST_F(IdMapTest, SearchTranslatesPositionsAndKeepsTheEmptyMarker) {
    IdSearchResult r = index.search(vectors.data(), vectors.size(), 3);
    ASSERT_EQ(r.ids.size(), 9u);
    for (std::uint64_t id : r.ids) EXPECT_TRUE(id == 10 || id == 20 || id == 30);
    IdMapIndex empty(8, 2, Rotation::Rotor3);
    IdSearchResult none = empty.search(vectors.data(), 16, 5);
    // Two queries on an empty index get one slot each despite k = 5, and the marker must pass
    // through without being looked up as a position.
    EXPECT_EQ(none.ids, (std::vector<std::uint64_t>{EMPTY_SLOT, EMPTY_SLOT}));
    EXPECT_FALSE(empty.contains(0));
    EXPECT_FALSE(empty.remove(0));
}

TEST_F(IdMapTest, RemoveIdsRemovesEachInTurnAndCountsThePresentOnes) {
    // The unknown 99 and the second 20 are skipped without a fault, which leaves a count of 2.
    const std::vector<std::uint64_t> gone = {20, 99, 20, 10};
    EXPECT_EQ(index.remove_ids(gone.data(), gone.size()), 2u);
    // As remove(20) then remove(10): 30 moved into 0 when 10 went.
    EXPECT_EQ(test::values_of(index.ids()), (std::vector<std::uint64_t>{30}));
    EXPECT_EQ(index.core().len(), 1u);
    EXPECT_EQ(index.remove_ids(nullptr, 0), 0u);
}

TEST_F(IdMapTest, FilteredAndRangeSearchReportIds) {
    // Id 77 is not stored and is ignored, so k shrinks from 5 to 2. Passed alone below, it leaves
    // nothing allowed and yields an empty slot.
    const std::vector<std::uint64_t> allowed = {30, 77, 10};
    const IdSearchResult best = index.search_filtered(vectors.data() + 8, 8, 5, allowed.data(), 3);
    EXPECT_EQ(best.k, 2u);
    for (std::uint64_t id : best.ids) EXPECT_TRUE(id == 10 || id == 30);
    const IdSearchResult none = index.search_filtered(vectors.data(), 8, 5, allowed.data() + 1, 1);
    EXPECT_EQ(none.ids, (std::vector<std::uint64_t>{EMPTY_SLOT}));

    const IdRangeResult all =
        index.range_search(vectors.data(), 8, -std::numeric_limits<float>::infinity());
    EXPECT_EQ(all.lims, (std::vector<std::uint64_t>{0, 3}));
    const SearchResult positions = index.core().search(vectors.data(), 8, 3);
    // Range hits must come in the same order as the ranked search, each position translated to its
    // id.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(all.ids[i], index.ids()[positions.indices[i]]);
}

TEST(IdMap, ExtremeIdsAreOrdinary) {
    IdMapIndex index(8, 3, Rotation::Iso4);
    auto v = gaussian(16, 3);
    // Neither end of the 64-bit range is reserved as an id.
    std::vector<std::uint64_t> ids = {0, ~0ULL};
    index.add_with_ids(v.data(), v.size(), ids.data(), ids.size());
    EXPECT_TRUE(index.contains(0));
    EXPECT_TRUE(index.contains(~0ULL));
    EXPECT_TRUE(index.remove(~0ULL));
    EXPECT_EQ(index.len(), 1u);
}

TEST(IdMap, ZeroDimFailsFirst) {
    IdMapIndex index(0, 2, Rotation::Rotor3);
    // The division by dim comes before anything else, so even an empty add faults.
    EXPECT_EQ(fault_of([&] { index.add_with_ids(nullptr, 0, nullptr, 0); }),
              "attempt to divide by zero");
}

}  // namespace
}  // namespace tessaly
