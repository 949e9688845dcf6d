// An index with a mean stores every vector relative to it and adds the query's inner product with
// the mean to every score.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "index/id_map.h"
#include "index/index_core.h"
#include "support/fault.h"
#include "test_support.h"

namespace tessaly {
namespace {

using test::fault_of;
using test::gaussian;

// Coordinates are shifted to around 3, so the mean is large against the scatter later added to it.
// The seed is fixed: two calls with the same dim return equal vectors, and tests rely on that when
// they rebuild the expected mean.
std::vector<float> far_mean(std::size_t dim) {
    std::vector<float> mean = gaussian(dim, 40);
    for (float& v : mean) v = 3.0f + 0.5f * v;
    return mean;
}

// n vectors scattered around the mean.
std::vector<float> around(const std::vector<float>& mean, std::size_t n, std::uint32_t seed) {
    std::vector<float> vectors = gaussian(mean.size() * n, seed);
    // Vectors lie one after another, so the remainder by the mean's length is the coordinate
    // number.
    for (std::size_t i = 0; i < vectors.size(); ++i) vectors[i] += mean[i % mean.size()];
    return vectors;
}

TEST(Mean, ConstructorChecksComeFirstThenTheMeanLength) {
    // Each call breaks several rules or just the last one, which pins the order of the checks.
    // Here bits, dim and the empty mean are all wrong and bits is reported; next, 12 is refused as
    // a dim before the mean is looked at; then 24 passes the multiple-of-8 rule but is no power of
    // 2. The final call is wrong in the mean's length alone.
    EXPECT_EQ(fault_of([] { IndexCore::with_mean(12, 5, Rotation::Rotor3, {}); }),
              "bits must be 2, 3, or 4");
    EXPECT_EQ(fault_of([] { IndexCore::with_mean(12, 2, Rotation::Rotor3, {}); }),
              "dim must be a multiple of 8");
    EXPECT_EQ(fault_of([] { IndexCore::with_mean(24, 2, Rotation::WalshRotor3, {}); }),
              "Rotation::WalshRotor3 requires dim to be a power of 2 (got 24)");
    EXPECT_EQ(
        fault_of([] { IndexCore::with_mean(8, 2, Rotation::Rotor3, std::vector<float>(7)); }),
        "assertion `left == right` failed: mean length not equal to dim\n  left: 7\n right: 8");
    const IndexCore core = IndexCore::with_mean(8, 3, Rotation::Iso4, far_mean(8));
    ASSERT_TRUE(core.mean());
    EXPECT_EQ(*core.mean(), far_mean(8));
    EXPECT_EQ(core.len(), 0u);
    EXPECT_FALSE(IndexCore(8, 3, Rotation::Iso4).mean());
}

// The codes and norms stored are exactly those of the centred vectors, each coordinate rounded
// once in float32, as a plain index would store them.
TEST(Mean, AddStoresTheCentredVectors) {
    for (Rotation kind : {Rotation::Planar2, Rotation::WalshRotor3}) {
        const std::size_t dim = 64;
        const std::vector<float> mean = far_mean(dim);
        const std::vector<float> data = around(mean, 70, 41);
        std::vector<float> centred(data.size());
        for (std::size_t i = 0; i < data.size(); ++i) centred[i] = data[i] - mean[i % dim];

        IndexCore with_mean = IndexCore::with_mean(dim, 4, kind, mean);
        // Five vectors go in first and the other 65 after them, while the plain index takes all 70
        // at once. Equal codes therefore also show that splitting an add does not change what is
        // stored.
        with_mean.add(data.data(), 5 * dim);  // slots before the first whole block
        with_mean.add(data.data() + 5 * dim, data.size() - 5 * dim);
        IndexCore plain(dim, 4, kind);
        plain.add(centred.data(), centred.size());
        EXPECT_EQ(with_mean.codes(), plain.codes());
        EXPECT_EQ(0, std::memcmp(with_mean.norms().data(), plain.norms().data(),
                                 plain.norms().size() * sizeof(float)));
    }
}

// Every score is the centred vector's score plus the mean term, one float32 add after it; ranked
// by the final score, and close to the exact inner product with the vector as it was given.
TEST(Mean, ScoresAreTheCentredScoresPlusTheMeanTerm) {
    const std::size_t dim = 32;
    const std::size_t n = 50;
    const std::vector<float> mean = far_mean(dim);
    const std::vector<float> data = around(mean, n, 42);
    std::vector<float> centred(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) centred[i] = data[i] - mean[i % dim];
    IndexCore with_mean = IndexCore::with_mean(dim, 4, Rotation::Rotor3, mean);
    with_mean.add(data.data(), data.size());
    IndexCore plain(dim, 4, Rotation::Rotor3);
    plain.add(centred.data(), centred.size());

    const std::vector<float> query = gaussian(dim, 43);
    // Scores are compared by bits below, so this sum has to round as the index's own does:
    // float32, from coordinate 0 upward. Summing in double or in another order could change the
    // last bit.
    float term = 0.0f;
    for (std::size_t j = 0; j < dim; ++j) term = term + query[j] * mean[j];
    // Asking for all n results gives every slot a score in both searches.
    const SearchResult got = with_mean.search(query.data(), dim, n);
    const SearchResult centred_scores = plain.search(query.data(), dim, n);
    std::vector<float> expected(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Stored by slot, not by rank, because the two searches may order vectors differently:
        // adding the term can round two distinct centred scores to the same float, and the tie may
        // then fall another way.
        expected[centred_scores.indices[i]] = centred_scores.scores[i] + term;
    }
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got.scores[i]),
                  std::bit_cast<std::uint32_t>(expected[got.indices[i]]));
        if (i > 0) {
            // Equal neighbours are allowed, since rounding can create ties.
            EXPECT_GE(got.scores[i - 1], got.scores[i]);
        }
        // The quantisation error is that of the centred vector, small against the score.
        double exact = 0;
        double query_norm = 0;
        double centred_norm = 0;
        for (std::size_t j = 0; j < dim; ++j) {
            exact += double(query[j]) * data[got.indices[i] * dim + j];
            query_norm += double(query[j]) * query[j];
            centred_norm +=
                double(centred[got.indices[i] * dim + j]) * centred[got.indices[i] * dim + j];
        }
        // By Cauchy-Schwarz, an error of at most a tenth of the centred vector's length moves the
        // inner product by at most a tenth of the product of the two lengths. Using the full
        // vector's length would loosen the bound by the size of the mean.
        EXPECT_NEAR(got.scores[i], exact, 0.1 * std::sqrt(query_norm * centred_norm));
    }
}

TEST(Mean, EmptyIndexAndZeroQueries) {
    const IndexCore core = IndexCore::with_mean(8, 2, Rotation::Rotor3, far_mean(8));
    // 16 floats at dim 8 make two queries.
    const std::vector<float> queries = gaussian(16, 44);
    const SearchResult empty = core.search(queries.data(), queries.size(), 3);
    // With nothing stored, the requested 3 comes back as a k of 1, so each of the two queries gets
    // a single padding entry.
    EXPECT_EQ(empty.k, 1u);
    EXPECT_EQ(empty.indices, (std::vector<std::uint64_t>{EMPTY_SLOT, EMPTY_SLOT}));
    // Padding must stay at minus infinity, mean term or not.
    EXPECT_TRUE(std::isinf(empty.scores[0]) && empty.scores[0] < 0);
    EXPECT_EQ(core.search(queries.data(), 0, 3).nq, 0u);
}

TEST(Mean, IdMapSearchesAroundTheMean) {
    const std::size_t dim = 16;
    const std::vector<float> mean = far_mean(dim);
    IdMapIndex index(IndexCore::with_mean(dim, 3, Rotation::Iso4, mean));
    const std::vector<float> data = around(mean, 3, 45);
    // Ids unlike any position make a mix-up visible: position 1 must come back as 80.
    const std::uint64_t ids[] = {70, 80, 90};
    index.add_with_ids(data.data(), data.size(), ids, 3);
    IndexCore positional = IndexCore::with_mean(dim, 3, Rotation::Iso4, mean);
    positional.add(data.data(), data.size());
    // The first stored vector doubles as the query.
    const IdSearchResult by_id = index.search(data.data(), dim, 3);
    const SearchResult by_position = positional.search(data.data(), dim, 3);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(by_id.ids[i], ids[by_position.indices[i]]);
        // Both indexes hold the same vectors under the same settings, so the scores must be equal,
        // not just close.
        EXPECT_EQ(by_id.scores[i], by_position.scores[i]);
    }
}

// Reconstruction adds the mean back: near the vector as it was given, and its inner product with
// a query is the search score up to float32 rounding.
TEST(Mean, ReconstructionAddsTheMeanBack) {
    const std::size_t dim = 32;
    const std::size_t n = 20;
    const std::vector<float> mean = far_mean(dim);
    const std::vector<float> vectors = around(mean, n, 53);
    IndexCore core = IndexCore::with_mean(dim, 4, Rotation::Rotor3, mean);
    core.add(vectors.data(), vectors.size());
    std::vector<std::int64_t> positions(n);
    // Asking for positions 0 to n - 1 in order makes row p the reconstruction of position p, so
    // the rows can be looked up by the indices a search returns.
    for (std::size_t p = 0; p < n; ++p) positions[p] = static_cast<std::int64_t>(p);
    const std::vector<float> rows = core.reconstruct(positions.data(), n);
    const std::vector<float> query = gaussian(dim, 54);
    const SearchResult full = core.search(query.data(), dim, n);
    for (std::size_t i = 0; i < n; ++i) {
        const float* row = rows.data() + full.indices[i] * dim;
        const float* original = vectors.data() + full.indices[i] * dim;
        double dot = 0.0;
        double row_norm = 0.0;
        double query_norm = 0.0;
        double error = 0.0;
        double centred_norm = 0.0;
        for (std::size_t j = 0; j < dim; ++j) {
            dot += double(query[j]) * row[j];
            row_norm += double(row[j]) * row[j];
            query_norm += double(query[j]) * query[j];
            error += (double(row[j]) - original[j]) * (double(row[j]) - original[j]);
            centred_norm += (double(original[j]) - mean[j]) * (double(original[j]) - mean[j]);
        }
        // The tolerance grows with both lengths, as float32 rounding does. The row's length
        // includes the mean, because the mean term adds its own rounding to the score.
        EXPECT_NEAR(dot, full.scores[i], 1e-5 * std::sqrt(query_norm * row_norm));
        // Both sides are squared lengths, so 0.05 allows an error of about 22% of the centred
        // vector's length. Measured against the whole vector, the large mean would hide a poor
        // reconstruction.
        EXPECT_LT(error, 0.05 * centred_norm);
    }
}

}  // namespace
}  // namespace tessaly
