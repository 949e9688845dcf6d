// The three caches of an index (block rotation, centroids, Walsh signs) are built on the first use
// that needs them and then kept: observed through the values the accessors hand out, and through
// an index whose codebook cannot be built.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "index/index_core.h"
#include "io/index_file.h"
#include "test_support.h"

namespace tessaly {
namespace {

using test::fault_of;

constexpr const char* NO_CODEBOOK = "codebook requires dim >= 2 (got 0)";

// dim 0 passes the constructor of the kinds without Walsh signs, but no codebook exists for it: an
// index that built its caches when made or loaded would fault there, not at the first use.
TEST(Caches, NothingIsBuiltBeforeItsFirstUse) {
    const IndexCore made(0, 2, Rotation::Rotor3);
    const IndexCore loaded = read_index_bytes(index_file_bytes(made));
    for (const IndexCore* core : {&made, &loaded}) {
        EXPECT_EQ(core->block_rotation().padded_dim, 0u);
        EXPECT_EQ(fault_of([&] { core->centroids(); }), NO_CODEBOOK);
    }
}

// A build that fails leaves nothing behind: the next use builds again and fails again.
TEST(Caches, AFailedBuildIsRetriedAndFailsAgain) {
    const IndexCore core(0, 2, Rotation::Rotor3);
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(fault_of([&] { core.prepare(); }), NO_CODEBOOK);
        EXPECT_EQ(core.block_rotation().padded_dim, 0u);
    }
}

// Every later use hands out the value the first one built: a rebuild would hand out new buffers.
TEST(Caches, EachCacheIsBuiltOnceAndKept) {
    IndexCore core(16, 3, Rotation::WalshRotor3);
    core.prepare();
    const float* rotation = core.block_rotation().matrices.data();
    const float* centroids = core.centroids().data();
    core.prepare();
    const auto vectors = test::gaussian(16 * 3, 1);
    core.add(vectors.data(), vectors.size());
    ASSERT_TRUE(core.walsh_signs().has_value());
    const float* signs = core.walsh_signs()->data();
    core.search(vectors.data(), 16, 1);
    EXPECT_EQ(core.block_rotation().matrices.data(), rotation);
    EXPECT_EQ(core.centroids().data(), centroids);
    EXPECT_EQ(core.walsh_signs()->data(), signs);
    EXPECT_EQ(core.walsh_signs()->size(), 16u);
}

// Threads that reach a cache first at the same time all get the one value built for them.
TEST(Caches, ConcurrentFirstUsersShareOneBuild) {
    const IndexCore core(64, 4, Rotation::Iso4);
    std::vector<const float*> seen(4, nullptr);
    std::vector<std::thread> users;
    for (std::size_t t = 0; t < seen.size(); ++t) {
        users.emplace_back([&, t] { seen[t] = core.centroids().data(); });
    }
    for (std::thread& user : users) user.join();
    for (const float* value : seen) EXPECT_EQ(value, core.centroids().data());
}

TEST(Caches, KindsWithoutSignsGetTheEmptyValue) {
    for (Rotation kind : {Rotation::Planar2, Rotation::Rotor3, Rotation::Iso4}) {
        IndexCore core(8, 2, kind);
        EXPECT_FALSE(core.walsh_signs().has_value());
    }
}

TEST(Caches, SameParametersGiveIdenticalRotations) {
    IndexCore a(40, 4, Rotation::Iso4), b(40, 2, Rotation::Iso4);
    const auto& ra = a.block_rotation().matrices;
    const auto& rb = b.block_rotation().matrices;
    ASSERT_EQ(ra.size(), rb.size());
    EXPECT_EQ(0, std::memcmp(ra.data(), rb.data(), ra.size() * sizeof(float)));
}

}  // namespace
}  // namespace tessaly
