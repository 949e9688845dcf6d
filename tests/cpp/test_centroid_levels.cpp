// The nearest-centroid pass at every kernel level and thread count: labels, values, inner
// products and squared distances bit for bit those of a plain loop in the documented float32
// order, and the same k-means centroids everywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "forced_level.h"
#include "ivf/kmeans.h"
#include "ivf/nearest_centroid.h"
#include "support/worker_pool.h"
#include "test_support.h"

namespace tessaly {
namespace {

using test::ALL_LEVELS;
using test::ForcedLevel;
using test::gaussian;
using test::level_name;

// Compares bytes rather than floats: under == a NaN would fail against itself and -0.0 would pass
// for 0.0. The sizes are compared first, so memcmp never reads past the shorter vector.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The order of ivf/nearest_centroid.h, one coordinate at a time.
float model_product(const float* x, const float* c, std::size_t dim) {
    // Float addition is not associative, so the sum has to run from coordinate 0 upward; another
    // order could change the last bits that the tests compare.
    float d = 0.0f;
    for (std::size_t j = 0; j < dim; ++j) d = d + x[j] * c[j];
    return d;
}

// Sums the squared differences directly. Deriving the distance from the inner product would round
// differently and break the bitwise comparison.
float model_squared_distance(const float* x, const float* c, std::size_t dim) {
    float d = 0.0f;
    for (std::size_t j = 0; j < dim; ++j) {
        const float e = x[j] - c[j];
        d = d + e * e;
    }
    return d;
}

// Labels and values hold one entry per point; products and distances hold one row per point with
// one entry per centroid.
struct Model {
    std::vector<std::uint32_t> labels;
    std::vector<float> values;
    std::vector<float> products;
    std::vector<float> distances;
};

// Scores each centroid as half its squared length minus its product with the point. The squared
// distance is the point's squared length plus twice that score, so both rank alike: for point 1
// and centroid 3 the score is 4.5 - 3 = 1.5, and 1 + 2 * 1.5 = 4 = (1 - 3)^2.
Model model_assign(const std::vector<float>& points, const std::vector<float>& centroids,
                   std::size_t dim) {
    const std::size_t n = points.size() / dim, count = centroids.size() / dim;
    Model model{std::vector<std::uint32_t>(n), std::vector<float>(n), std::vector<float>(n * count),
                std::vector<float>(n * count)};
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t c = 0; c < count; ++c) {
            const float* row = centroids.data() + c * dim;
            const float half = 0.5f * model_product(row, row, dim);
            const float d = model_product(points.data() + i * dim, row, dim);
            model.products[i * count + c] = d;
            model.distances[i * count + c] =
                model_squared_distance(points.data() + i * dim, row, dim);
            // If half has overflowed to infinity, a product of +infinity gives NaN here, while a
            // finite or -infinity product gives +infinity.
            const float value = half - d;
            // The first centroid is taken unconditionally. A NaN taken there stays, since every
            // later comparison with it is false, and the label remains 0.
            if (c == 0 || value < model.values[i]) {
                model.values[i] = value;
                model.labels[i] = static_cast<std::uint32_t>(c);
            }
        }
    }
    return model;
}

struct Case {
    std::string name;
    std::size_t dim, count, n;
    std::vector<float> centroids, points;
};

std::vector<Case> cases() {
    std::vector<Case> all;
    // Counts below, at and across the 64-centroid blocks; point counts that leave short tiles.
    for (const auto& [dim, count, n] :
         {std::array<std::size_t, 3>{1, 3, 7}, {13, 64, 66}, {40, 150, 301}, {24, 1, 5}}) {
        all.push_back({"dim " + std::to_string(dim) + ", " + std::to_string(count) + " centroids",
                       dim, count, n, gaussian(count * dim, 21), gaussian(n * dim, 22)});
    }
    // Repeated centroids, one of them in a later block: equal values go to the lower index.
    Case repeated{"repeated centroids", 8, 130, 40, gaussian(130 * 8, 23), {}};
    // Copies centroid 2 to 70 and 129, which puts the three equal rows in blocks 0, 1 and 2, so
    // the tie must hold across block borders.
    for (std::size_t j = 0; j < 8; ++j) {
        repeated.centroids[129 * 8 + j] = repeated.centroids[2 * 8 + j];
        repeated.centroids[70 * 8 + j] = repeated.centroids[2 * 8 + j];
    }
    // Points sit on or just beside centroids 0, 1 and 2. Point 5, for example, has 5 % 3 = 2 and 5
    // % 5 = 0, so it equals centroid 2 exactly and scores the same against 2, 70 and 129.
    for (std::size_t i = 0; i < 40; ++i) {
        for (std::size_t j = 0; j < 8; ++j)
            repeated.points.push_back(repeated.centroids[(i % 3) * 8 + j] + 0.01f * (i % 5));
    }
    all.push_back(repeated);
    // Finite values whose products overflow: infinite and NaN values, which only the first
    // centroid may take without being below the best.
    Case huge{"overflowing products", 4, 70, 9, gaussian(70 * 4, 24), gaussian(9 * 4, 25)};
    // A stride of 3 over rows of 4 moves the scaled coordinates from row to row: 0 and 3 in
    // centroid 0, 2 in centroid 1, 1 in centroid 2. The points' stride of 2 scales coordinates 0
    // and 2 in each of them.
    for (std::size_t i = 0; i < huge.centroids.size(); i += 3) huge.centroids[i] *= 3e38f;
    for (std::size_t i = 0; i < huge.points.size(); i += 2) huge.points[i] *= 3e38f;
    all.push_back(huge);
    return all;
}

// The parameter is the kernel level that each test forces before it calls the code under test.
class CentroidLevels : public ::testing::TestWithParam<KernelLevel> {};

TEST_P(CentroidLevels, AssignProductsAndDistancesEqualThePlainLoopAtEveryThreadCount) {
    const ForcedLevel forced(GetParam());
    if (!forced.ok()) GTEST_SKIP() << level_name(GetParam()) << " not supported here";
    WorkerPool one(1), three(3);
    for (const Case& one_case : cases()) {
        const Model model = model_assign(one_case.points, one_case.centroids, one_case.dim);
        if (one_case.name == "overflowing products") {
            // The fixture reaches what it is for: points left with centroid 0's NaN value, and
            // infinite values elsewhere.
            EXPECT_TRUE(std::any_of(model.values.begin(), model.values.end(),
                                    [](float v) { return std::isnan(v); }));
            EXPECT_TRUE(std::any_of(model.products.begin(), model.products.end(),
                                    [](float v) { return std::isinf(v); }));
        }
        const CentroidTable table(one_case.centroids.data(), one_case.count, one_case.dim);
        for (WorkerPool* pool : {&one, &three}) {
            SCOPED_TRACE(one_case.name + ", " + std::to_string(pool == &one ? 1 : 3) + " threads");
            // Fresh buffers for each pool keep the results of the first from satisfying the checks
            // of the second.
            std::vector<std::uint32_t> labels(one_case.n);
            std::vector<float> values(one_case.n), products(one_case.n * one_case.count);
            table.assign(one_case.points.data(), one_case.n, labels.data(), values.data(), pool);
            EXPECT_EQ(labels, model.labels);
            EXPECT_TRUE(same_bits(values, model.values));
            table.inner_products(one_case.points.data(), one_case.n, products.data(), pool);
            EXPECT_TRUE(same_bits(products, model.products));
            // Reuses the products buffer, so the inner products must be checked before this call
            // overwrites them.
            table.squared_distances(one_case.points.data(), one_case.n, products.data(), pool);
            EXPECT_TRUE(same_bits(products, model.distances));
        }
    }
}

// There is no plain-loop model here: the scalar level's centroids on two threads are the
// reference, and one and five threads must reproduce them. For the scalar level itself this tests
// the thread count alone.
TEST_P(CentroidLevels, KMeansGivesTheScalarLevelsCentroids) {
    const std::size_t dim = 20, n = 3000;
    const std::vector<float> data = gaussian(n * dim, 26);
    KMeansOptions options;
    options.lists = 70;  // two blocks, the second partial
    options.sample_per_list = 30;
    WorkerPool two(2);
    std::vector<float> reference;
    {
        // The inner scope ends this forcing before the level under test is forced below.
        const ForcedLevel scalar(KernelLevel::Scalar);
        reference = train_kmeans(data.data(), n, dim, options, &two);
    }
    const ForcedLevel forced(GetParam());
    if (!forced.ok()) GTEST_SKIP() << level_name(GetParam()) << " not supported here";
    WorkerPool one(1), five(5);
    for (WorkerPool* pool : {&one, &five}) {
        EXPECT_TRUE(same_bits(train_kmeans(data.data(), n, dim, options, pool), reference));
    }
}

// The level's name becomes part of the test name, so a failure shows which level it came from.
INSTANTIATE_TEST_SUITE_P(Levels, CentroidLevels, ::testing::ValuesIn(ALL_LEVELS),
                         [](const auto& info) { return level_name(info.param); });

}  // namespace
}  // namespace tessaly
