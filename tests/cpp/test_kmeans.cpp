// Seeded k-means and the nearest-centroid assignment it shares with the inverted-file index:
// the same centroids at every thread count, and the answers of plain float64 models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ivf/kmeans.h"
#include "ivf/nearest_centroid.h"
#include "ivf/seeded_draws.h"
#include "support/worker_pool.h"
#include "test_support.h"

namespace tessaly {
namespace {

using test::fault_of;
using test::gaussian;

// `blobs` tight clusters of `per_blob` vectors each, centres far apart; vector i is in blob i %
// blobs, so every blob is spread over the whole array.
std::vector<float> blob_data(std::size_t blobs, std::size_t per_blob, std::size_t dim,
                             std::vector<float>& centres) {
    // Centres and noise come from the same helper under different seeds. The factor of 50 applies
    // to the centres alone, which keeps the spread inside a blob small against the gaps between
    // blobs.
    centres = gaussian(blobs * dim, 7);
    for (float& v : centres) v *= 50.0f;
    std::vector<float> data = gaussian(blobs * per_blob * dim, 8);
    for (std::size_t i = 0; i < blobs * per_blob; ++i) {
        // With 10 blobs, vector 23 gets centre 3.
        for (std::size_t j = 0; j < dim; ++j) data[i * dim + j] += centres[(i % blobs) * dim + j];
    }
    return data;
}

// Comparing bytes is stricter than comparing floats: 0.0 and -0.0 differ here, while identical NaN
// patterns match. The size test comes first so that memcmp stays inside both buffers.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(KMeans, SameSeedGivesTheSameCentroidsAtEveryThreadCount) {
    // More vectors than the sample takes, so that sampling, seeding and Lloyd rounds all run.
    const std::size_t dim = 24, lists = 12, n = 2000;
    const std::vector<float> data = gaussian(n * dim, 3);
    KMeansOptions options;
    options.lists = lists;
    // 12 lists at 100 vectors each ask for 1200 of the 2000 vectors.
    options.sample_per_list = 100;
    WorkerPool one(1), two(2), five(5);
    const std::vector<float> first = train_kmeans(data.data(), n, dim, options, &one);
    EXPECT_EQ(first.size(), lists * dim);
    // The single-thread pool is used again here, so a plain rerun is checked along with the other
    // thread counts.
    for (WorkerPool* pool : {&one, &two, &five}) {
        EXPECT_TRUE(same_bits(train_kmeans(data.data(), n, dim, options, pool), first));
    }
    options.seed += 1;
    // Without this check, a trainer that ignored its seed would still pass the loop above.
    EXPECT_FALSE(same_bits(train_kmeans(data.data(), n, dim, options, &two), first));
}

// With well separated blobs every list ends on one blob, its centroid the blob's mean.
TEST(KMeans, FindsSeparatedBlobsAndTheirMeans) {
    const std::size_t dim = 16, blobs = 10, per_blob = 40;
    std::vector<float> centres;
    const std::vector<float> data = blob_data(blobs, per_blob, dim, centres);
    KMeansOptions options;
    options.lists = blobs;
    const std::vector<float> centroids = train_kmeans(data.data(), blobs * per_blob, dim, options);
    // There are as many lists as blobs, so if no blob is claimed twice, each one has exactly one
    // list.
    std::vector<bool> found(blobs, false);
    for (std::size_t c = 0; c < blobs; ++c) {
        // The blob whose true centre is nearest; its float64 mean must match to float32 rounding.
        std::size_t blob = 0;
        double best = INFINITY;
        for (std::size_t b = 0; b < blobs; ++b) {
            double d = 0;
            for (std::size_t j = 0; j < dim; ++j) {
                const double diff = centroids[c * dim + j] - centres[b * dim + j];
                d += diff * diff;
            }
            if (d < best) best = d, blob = b;
        }
        EXPECT_FALSE(found[blob]) << "two lists on blob " << blob;
        found[blob] = true;
        for (std::size_t j = 0; j < dim; ++j) {
            double sum = 0;
            // Starting at the blob number and stepping by the blob count visits its members: blob
            // 3 of 10 sums vectors 3, 13, ... 393, which is the 40 that the division below
            // expects. The comparison is exact, so a trainer that let float32 error build up in
            // its sums could miss it.
            for (std::size_t i = blob; i < blobs * per_blob; i += blobs) sum += data[i * dim + j];
            EXPECT_EQ(centroids[c * dim + j], static_cast<float>(sum / per_blob));
        }
    }
}

// As many lists as distinct vectors: every vector becomes a centroid. With repeated vectors some
// lists stay empty and keep a copy; nothing fails and the answer is reproducible.
TEST(KMeans, AsManyListsAsVectorsAndRepeatedVectors) {
    const std::size_t dim = 8, n = 9;
    const std::vector<float> data = gaussian(n * dim, 11);
    KMeansOptions options;
    options.lists = n;
    std::vector<float> centroids = train_kmeans(data.data(), n, dim, options);
    std::vector<std::vector<float>> rows, expected;
    for (std::size_t i = 0; i < n; ++i) {
        rows.emplace_back(centroids.begin() + i * dim, centroids.begin() + (i + 1) * dim);
        expected.emplace_back(data.begin() + i * dim, data.begin() + (i + 1) * dim);
    }
    // The order of the centroids depends on the seeding, so both sides are sorted and compared as
    // sets of rows. A list with one member has that vector as its mean, hence the exact equality.
    std::sort(rows.begin(), rows.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rows, expected);

    std::vector<float> repeated;
    // Alternates the first two vectors, six copies of each, so five lists compete for two distinct
    // points.
    for (std::size_t i = 0; i < 12; ++i)
        repeated.insert(repeated.end(), data.begin() + (i % 2) * dim,
                        data.begin() + (i % 2 + 1) * dim);
    options.lists = 5;
    centroids = train_kmeans(repeated.data(), 12, dim, options);
    for (std::size_t c = 0; c < 5; ++c) {
        // A centroid that mixed the two vectors would equal neither, so exact equality also shows
        // that no list averaged across them.
        const bool first =
            std::equal(data.begin(), data.begin() + dim, centroids.begin() + c * dim);
        const bool second =
            std::equal(data.begin() + dim, data.begin() + 2 * dim, centroids.begin() + c * dim);
        EXPECT_TRUE(first || second) << c;
    }
    EXPECT_TRUE(same_bits(train_kmeans(repeated.data(), 12, dim, options), centroids));
}

TEST(KMeans, RejectsBadInputBeforeAnyWork) {
    const std::vector<float> data = gaussian(40, 1);
    KMeansOptions options;
    // The list count is left at its default here, which the trainer must refuse. The 40 floats
    // form 5 vectors of 8.
    EXPECT_EQ(fault_of([&] { train_kmeans(data.data(), 5, 8, options); }),
              "lists must be at least 1");
    options.lists = 6;
    EXPECT_EQ(fault_of([&] { train_kmeans(data.data(), 5, 8, options); }),
              "training needs at least 6 vectors (got 5)");
    std::vector<float> bad = data;
    // Element 17 is coordinate 1 of vector 2, away from both ends of the data. Two lists for five
    // vectors pass the count check, so the finiteness check is the one that fires.
    bad[17] = NAN;
    options.lists = 2;
    EXPECT_EQ(fault_of([&] { train_kmeans(bad.data(), 5, 8, options); }),
              "training vectors must be finite");
    bad[17] = INFINITY;
    EXPECT_EQ(fault_of([&] { train_kmeans(bad.data(), 5, 8, options); }),
              "training vectors must be finite");
}

// The nearest centroid of a float64 model wherever the model's margin is clear of rounding.
TEST(NearestCentroid, MatchesAFloat64ModelAtEveryThreadCount) {
    const std::size_t dim = 40, count = 150, n = 301;
    const std::vector<float> centroids = gaussian(count * dim, 5);
    const std::vector<float> points = gaussian(n * dim, 6);
    const CentroidTable table(centroids.data(), count, dim);
    std::vector<std::uint32_t> labels(n);
    // The null argument takes the place of the per-point values requested further down, so labels
    // can be had without them.
    table.assign(points.data(), n, labels.data(), nullptr);
    std::size_t checked = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<double> d(count);
        for (std::size_t c = 0; c < count; ++c) {
            for (std::size_t j = 0; j < dim; ++j) {
                // Widening the point first makes the subtraction run in float64 too, not just the
                // square.
                const double diff = double{points[i * dim + j]} - centroids[c * dim + j];
                d[c] += diff * diff;
            }
        }
        std::vector<double> sorted = d;
        std::sort(sorted.begin(), sorted.end());
        // The gap between the two smallest squared distances decides whether a point is judged.
        // Below 1e-3, float32 rounding could fairly pick either centroid.
        if (sorted[1] - sorted[0] < 1e-3) continue;
        ++checked;
        EXPECT_EQ(labels[i], std::min_element(d.begin(), d.end()) - d.begin()) << i;
    }
    // At least 297 of the 301 points must be judged, so the skip above cannot hollow out the test.
    EXPECT_GT(checked, n - 5);
    WorkerPool one(1), three(3);
    for (WorkerPool* pool : {&one, &three}) {
        std::vector<std::uint32_t> again(n);
        std::vector<float> values(n), first_values(n);
        table.assign(points.data(), n, again.data(), values.data(), pool);
        EXPECT_EQ(again, labels);
        // Values have no model to match, so each pool is held bit for bit to a single-thread run.
        table.assign(points.data(), n, again.data(), first_values.data(), &one);
        EXPECT_TRUE(same_bits(values, first_values));
    }
}

TEST(NearestCentroid, EqualDistancesGoToTheLowerCentroid) {
    std::vector<float> centroids(3 * 8, 0.0f);
    centroids[0] = 1.0f;   // (1, 0, ...)
    centroids[8] = -1.0f;  // (-1, 0, ...)
    centroids[16] = 1.0f;  // (1, 0, ...) again
    const CentroidTable table(centroids.data(), 3, 8);
    // Point 0 is the origin, at squared distance 1 from all three centroids, so it goes to 0.
    // Point 1 coincides with centroids 0 and 2 and also goes to 0. Point 2, at -0.5, is 0.25 from
    // centroid 1 and 2.25 from the others, so a result that is always 0 fails.
    std::vector<float> points(3 * 8, 0.0f);
    points[8] = 1.0f;
    points[16] = -0.5f;
    std::vector<std::uint32_t> labels(3);
    table.assign(points.data(), 3, labels.data(), nullptr);
    EXPECT_EQ(labels, (std::vector<std::uint32_t>{0, 0, 1}));
}

TEST(SeededDraws, DistinctIndicesCoverTheRangeWithoutRepeats) {
    RotationRng rng(4);
    // Drawing 50 from a range of 50 must give a permutation, so after sorting, value i sits at
    // index i; a repeat would push some number out.
    std::vector<std::uint64_t> all = draw_distinct(rng, 50, 50);
    std::sort(all.begin(), all.end());
    for (std::uint64_t i = 0; i < 50; ++i) EXPECT_EQ(all[i], i);
    RotationRng a(9), b(9);
    // A range of 10^12 is far too large to list and shuffle, so the draw has to work from the few
    // indices it takes. Equal seeds must also give them in the same order.
    EXPECT_EQ(draw_distinct(a, 1'000'000'000'000, 20), draw_distinct(b, 1'000'000'000'000, 20));
    std::vector<std::uint64_t> counts(3, 0);
    for (int i = 0; i < 3000; ++i) ++counts[draw_below(rng, 3)];
    // A fair draw has a standard deviation near 26 here (the root of 3000 * 1/3 * 2/3), so 120
    // allows more than four of them. The seed is fixed, so the outcome does not vary between runs.
    for (std::uint64_t count : counts) EXPECT_NEAR(static_cast<double>(count), 1000.0, 120.0);
}

}  // namespace
}  // namespace tessaly
