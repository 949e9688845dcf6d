/*
 * Runs a map from 64-bit ids to positions in lockstep with std::unordered_map over random inserts,
 * overwrites, erases and lookups, comparing results and sizes as it goes. Separate cases try the
 * smallest and largest ids and an empty map. The last two check the hash: fresh random keys must
 * change its output, and a fixed key must reproduce known values.
 */
#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "index/keyed_hash_map.h"

namespace tessaly {
namespace {

TEST(IdPositionMap, AgreesWithAReferenceMapUnderRandomOperations) {
    // A small id range forces long probe runs, re-inserts after erases and many backward shifts.
    for (std::uint64_t range : {16ULL, 300ULL, 1ULL << 40}) {
        // Seeding with the range itself replays the same operations on each run, so a failure can
        // be reproduced.
        std::mt19937_64 rng(range);
        IdPositionMap map;
        std::unordered_map<std::uint64_t, std::uint64_t> reference;
        for (int step = 0; step < 200000; ++step) {
            const std::uint64_t id = rng() % range;
            const std::uint64_t position = rng() % 1000;
            switch (rng() % 4) {
                case 0:
                    EXPECT_EQ(map.try_insert(id, position),
                              reference.try_emplace(id, position).second);
                    break;
                case 1:
                    map.insert_or_assign(id, position);
                    reference.insert_or_assign(id, position);
                    break;
                case 2: {
                    auto erased = map.erase(id);
                    auto found = reference.find(id);
                    // An assertion that stops the test here keeps the next lines from
                    // dereferencing an end iterator.
                    ASSERT_EQ(erased.has_value(), found != reference.end());
                    if (erased) {
                        EXPECT_EQ(*erased, found->second);
                        reference.erase(found);
                    }
                    break;
                }
                default: {
                    auto found = map.find(id);
                    auto expected = reference.find(id);
                    ASSERT_EQ(found.has_value(), expected != reference.end());
                    if (found) {
                        EXPECT_EQ(*found, expected->second);
                    }
                }
            }
            ASSERT_EQ(map.size(), reference.size());
        }
        // Equal sizes plus each reference entry found means the map holds nothing extra.
        for (const auto& [id, position] : reference) EXPECT_EQ(map.find(id), position);
    }
}

TEST(IdPositionMap, ExtremeIdsAndEmptyMap) {
    IdPositionMap map;
    EXPECT_TRUE(map.empty());
    EXPECT_FALSE(map.contains(0));
    // Zero and the all-ones id must work as ordinary keys, so neither can mark a free slot.
    EXPECT_FALSE(map.erase(~0ULL).has_value());
    map.reserve(1000);
    EXPECT_TRUE(map.try_insert(0, 5));
    EXPECT_TRUE(map.try_insert(~0ULL, 6));
    // A refused insert must leave the stored 5 in place.
    EXPECT_FALSE(map.try_insert(0, 7));
    EXPECT_EQ(map.find(0), 5u);
    EXPECT_EQ(map.find(~0ULL), 6u);
    EXPECT_EQ(map.size(), 2u);
}

TEST(IdPositionMap, KeysDifferBetweenMaps) {
    std::uint64_t a0, a1, b0, b1;
    os_random_keys(a0, a1);
    os_random_keys(b0, b1);
    EXPECT_FALSE(a0 == b0 && a1 == b1);
    EXPECT_NE(siphash13_u64(a0, a1, 42), siphash13_u64(b0, b1, 42));
}

TEST(SipHash13, MatchesIndependentValuesForEightByteMessages) {
    // Zero key, message = the id's eight little-endian bytes (the interpreter's bytes hash with
    // hash randomisation off computes the same function).
    EXPECT_EQ(siphash13_u64(0, 0, 0), 0xbd60acb658c79e45ULL);
    // In little-endian order this id is the bytes 0, 1, ... 7, so a byte-order mistake changes the
    // hash.
    EXPECT_EQ(siphash13_u64(0, 0, 0x0706050403020100ULL), 0xead411e67ebe2eeaULL);
    EXPECT_EQ(siphash13_u64(0, 0, 12345), 0x9a3e638a5f0824ecULL);
}

}  // namespace
}  // namespace tessaly
