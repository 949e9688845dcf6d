#include <gtest/gtest.h>

#include <cstring>

#include "index/index_core.h"
#include "support/fault.h"
#include "test_support.h"

namespace tessaly {
namespace {

TEST(Caches, PrepareBuildsRotationAndCentroidsButNotWalshSigns) {
    IndexCore core(16, 3, Rotation::WalshRotor3);
    core.prepare();
    EXPECT_TRUE(core.block_rotation_built());
    EXPECT_TRUE(core.centroids_built());
    EXPECT_FALSE(core.walsh_signs_built());
    const float* first = core.centroids().data();
    core.prepare();  // a second prepare reuses what is built
    EXPECT_EQ(core.centroids().data(), first);

    auto queries = test::gaussian(16, 1);
    core.search(queries.data(), queries.size(), 1);
    ASSERT_TRUE(core.walsh_signs_built());
    ASSERT_TRUE(core.walsh_signs().has_value());
    EXPECT_EQ(core.walsh_signs()->size(), 16u);
}

TEST(Caches, KindsWithoutSignsGetTheEmptyValue) {
    for (Rotation kind : {Rotation::Planar2, Rotation::Rotor3, Rotation::Iso4}) {
        IndexCore core(8, 2, kind);
        EXPECT_FALSE(core.walsh_signs().has_value());
        EXPECT_TRUE(core.walsh_signs_built());
    }
}

TEST(Caches, AFailedBuildIsRetriedAndFailsAgain) {
    IndexCore core(0, 2, Rotation::Rotor3);
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_THROW(core.prepare(), Fault);
        EXPECT_TRUE(core.block_rotation_built());
        EXPECT_EQ(core.block_rotation().padded_dim, 0u);
        EXPECT_FALSE(core.centroids_built());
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
