// The integer bound alone: whatever the query, the cells and the norm, the bound must never fall
// below the exact float32 score of the ordered scalar sum, and a query it cannot cover must be
// refused rather than bounded wrongly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "index/bound_table.h"
#include "index/ordered_float.h"
#include "quantizer/codebook.h"
#include "test_support.h"

namespace tessaly {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NAN_VALUE = std::numeric_limits<float>::quiet_NaN();
constexpr float LARGEST = std::numeric_limits<float>::max();
constexpr float SMALLEST_SUBNORMAL = std::numeric_limits<float>::denorm_min();

const float NORMS[] = {1.0f,     0.0f, -0.0f, SMALLEST_SUBNORMAL, -2.5f, 3e-39f, 7.25f, LARGEST,
                       -LARGEST, INF,  -INF,  NAN_VALUE};

struct BoundCase {
    std::string name;
    std::size_t dim;
    std::size_t bits;
    // Centroids: the real codebook unless this is set (2^bits values).
    std::function<std::vector<float>(std::size_t bits)> centroids;
    std::function<std::vector<float>(std::size_t dim)> query;
};

std::vector<float> codebook_centroids(std::size_t dim, std::size_t bits) {
    return build_codebook(dim, bits).centroids;
}

// The exact scan's float32 sum for one vector's cells, in the reference order.
float exact_sum(const std::vector<float>& query, const std::vector<float>& centroids,
                const std::vector<std::uint8_t>& cells) {
    float s = 0.0f;
    for (std::size_t j = 0; j < query.size(); ++j)
        s = add_in_order(s, query[j] * centroids[cells[j]]);
    return s;
}

// The kernels' integer sum, product by product.
std::int32_t integer_sum(const std::vector<std::int8_t>& entries, std::size_t bits,
                         const std::vector<float>& centroids,
                         const std::vector<std::uint8_t>& cells) {
    std::uint8_t cell_bytes[BOUND_CELL_BYTES];
    bound_cell_bytes(centroids.data(), bits, cell_bytes);
    std::int32_t sum = 0;
    for (std::size_t j = 0; j < cells.size(); ++j)
        sum += entries[bound_entry_index(j, bits)] * cell_bytes[cells[j]];
    return sum;
}

// Cells chosen to push the quantisation error (the exact entry minus its integer model) all one
// way, plus uniformly random cells.
std::vector<std::vector<std::uint8_t>> adversarial_cells(const std::vector<float>& query,
                                                         std::size_t bits,
                                                         const std::vector<float>& centroids,
                                                         const std::vector<std::int8_t>& entries,
                                                         const BoundConstants& constants) {
    const std::size_t dim = query.size();
    const std::size_t cells = centroids.size();
    std::uint8_t cell_bytes[BOUND_CELL_BYTES];
    bound_cell_bytes(centroids.data(), bits, cell_bytes);
    std::vector<std::uint8_t> above(dim), below(dim), largest(dim), smallest(dim);
    for (std::size_t j = 0; j < dim; ++j) {
        double most = -INFINITY, least = INFINITY;
        for (std::size_t c = 0; c < cells; ++c) {
            const double t = query[j] * centroids[c];
            const double error = t - double{constants.step} * entries[bound_entry_index(j, bits)] *
                                         (cell_bytes[c] - 64);
            if (error > most) most = error, above[j] = static_cast<std::uint8_t>(c);
            if (error < least) least = error, below[j] = static_cast<std::uint8_t>(c);
            if (t >= query[j] * centroids[largest[j]]) largest[j] = static_cast<std::uint8_t>(c);
            if (t <= query[j] * centroids[smallest[j]]) smallest[j] = static_cast<std::uint8_t>(c);
        }
    }
    std::vector<std::vector<std::uint8_t>> all = {above, below, largest, smallest};
    std::mt19937 rng(7);
    for (int r = 0; r < 8; ++r) {
        std::vector<std::uint8_t> random(dim);
        for (auto& c : random) c = static_cast<std::uint8_t>(rng() % cells);
        all.push_back(random);
    }
    return all;
}

class BoundTableTest : public ::testing::TestWithParam<BoundCase> {};

TEST_P(BoundTableTest, NeverBelowTheExactScore) {
    const BoundCase& param = GetParam();
    const std::vector<float> centroids =
        param.centroids ? param.centroids(param.bits) : codebook_centroids(param.dim, param.bits);
    const std::vector<float> query = param.query(param.dim);
    std::vector<std::int8_t> entries(param.dim);
    BoundConstants constants;
    ASSERT_TRUE(build_bound_table(query.data(), param.dim, param.bits, centroids.data(),
                                  entries.data(), constants));
    for (const auto& cells : adversarial_cells(query, param.bits, centroids, entries, constants)) {
        const float s = exact_sum(query, centroids, cells);
        const std::int32_t sum = integer_sum(entries, param.bits, centroids, cells);
        // The interval before the norm, evaluated as the kernels do.
        const float scaled = static_cast<float>(sum) * constants.step;
        ASSERT_LE(scaled + constants.low, s);
        ASSERT_GE(scaled + constants.high, s);
        for (const float norm : NORMS) {
            const float score = mul_in_order(s, norm);
            const float bound = slot_bound(sum, norm, constants);
            if (!std::isnan(score)) {
                ASSERT_LE(score, bound) << "norm " << norm;
            }
        }
    }
}

std::vector<float> gaussian_query(std::size_t dim) {
    return test::gaussian(dim, static_cast<std::uint32_t>(dim));
}

// Each value 2^e with e uniform in [-60, 60] and a random sign: every sum loses low bits.
std::vector<float> wide_range_query(std::size_t dim) {
    std::mt19937 rng(11);
    std::vector<float> q(dim);
    for (auto& v : q) v = std::ldexp(rng() % 2 ? 1.0f : -1.0f, static_cast<int>(rng() % 121) - 60);
    return q;
}

// One huge term first, then many small ones that the float sum absorbs entirely.
std::vector<float> absorbing_query(std::size_t dim) {
    std::vector<float> q(dim, 1.0f);
    q[0] = 0x1p24f;
    return q;
}

// Alternating huge terms that cancel, with small ones in between rounded away at each step.
std::vector<float> cancelling_query(std::size_t dim) {
    std::vector<float> q(dim);
    for (std::size_t j = 0; j < dim; ++j) q[j] = j % 2 ? 0.75f : (j % 4 ? -0x1p30f : 0x1p30f);
    return q;
}

// Products that underflow into the subnormals or to zero.
std::vector<float> subnormal_query(std::size_t dim) {
    std::vector<float> q = test::gaussian(dim, 5);
    for (auto& v : q) v *= 1e-38f;
    return q;
}

// Close to the largest magnitudes the bound covers (A a little below 2^100).
std::vector<float> near_limit_query(std::size_t dim) {
    std::vector<float> q = test::gaussian(dim, 6);
    double total = 0.0;
    for (float v : q) total += std::fabs(v);
    const float scale = static_cast<float>(0x1p99 / total / 2.0);
    for (auto& v : q) v *= scale;
    return q;
}

// Every coordinate at the top of the query's byte range: with the largest cells the integer sum
// passes 2^24, where its conversion to float32 rounds.
std::vector<float> constant_query(std::size_t dim) {
    return std::vector<float>(dim, 1.5f);
}

// Centroids so close together that the byte table is almost exact and the float sum's own
// rounding decides the bound.
std::vector<float> crowded_centroids(std::size_t bits) {
    std::vector<float> c(std::size_t{1} << bits);
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = 1.0f + static_cast<float>(i) * 0x1p-20f;
    return c;
}

// Centroids of very different sizes, both signs.
std::vector<float> lopsided_centroids(std::size_t bits) {
    std::vector<float> c(std::size_t{1} << bits);
    for (std::size_t i = 0; i < c.size(); ++i)
        c[i] = std::ldexp(i % 2 ? -1.0f : 1.0f, static_cast<int>(3 * i) - 20);
    return c;
}

std::vector<BoundCase> bound_cases() {
    std::vector<BoundCase> cases;
    for (std::size_t bits = 2; bits <= 4; ++bits) {
        for (std::size_t dim : {8, 128, 4096}) {
            cases.push_back({"gaussian", dim, bits, nullptr, gaussian_query});
            cases.push_back({"constant", dim, bits, nullptr, constant_query});
            cases.push_back({"wide_range", dim, bits, nullptr, wide_range_query});
            cases.push_back({"absorbing_crowded", dim, bits, crowded_centroids, absorbing_query});
            cases.push_back({"cancelling_crowded", dim, bits, crowded_centroids, cancelling_query});
            cases.push_back(
                {"cancelling_lopsided", dim, bits, lopsided_centroids, cancelling_query});
            cases.push_back({"subnormal", dim, bits, nullptr, subnormal_query});
            cases.push_back({"near_limit", dim, bits, nullptr, near_limit_query});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Queries, BoundTableTest, ::testing::ValuesIn(bound_cases()),
                         [](const ::testing::TestParamInfo<BoundCase>& info) {
                             return info.param.name + "_dim" + std::to_string(info.param.dim) +
                                    "_bits" + std::to_string(info.param.bits);
                         });

// Queries the bound cannot cover are refused, so that the scan scores them exactly.
TEST(BoundTable, RefusesWhatItCannotCover) {
    const std::size_t dim = 16;
    const std::vector<float> centroids = codebook_centroids(dim, 4);
    std::vector<std::int8_t> entries(BOUND_MAX_DIM + 8);
    BoundConstants constants;
    const auto covers = [&](std::vector<float> query) {
        return build_bound_table(query.data(), query.size(), 4, centroids.data(), entries.data(),
                                 constants);
    };
    std::vector<float> query = test::gaussian(dim, 3);
    EXPECT_TRUE(covers(query));
    for (const float bad : {NAN_VALUE, INF, -INF, LARGEST, 0x1p101f}) {
        std::vector<float> spoiled = query;
        spoiled[5] = bad;
        EXPECT_FALSE(covers(spoiled)) << bad;
    }
    EXPECT_FALSE(covers(std::vector<float>(BOUND_MAX_DIM + 8, 1.0f)));
    EXPECT_TRUE(covers(std::vector<float>(BOUND_MAX_DIM, 1.0f)));
}

// A zero query: every score is a signed zero (or NaN); the bound stays within its tiny absolute
// margin of zero.
TEST(BoundTable, ZeroQueryBoundsAtZero) {
    const std::size_t dim = 64;
    const std::vector<float> centroids = codebook_centroids(dim, 3);
    const std::vector<float> query(dim, 0.0f);
    std::vector<std::int8_t> entries(dim);
    BoundConstants constants;
    ASSERT_TRUE(
        build_bound_table(query.data(), dim, 3, centroids.data(), entries.data(), constants));
    EXPECT_GE(slot_bound(0, 1.0f, constants), 0.0f);
    EXPECT_LT(slot_bound(0, 1.0f, constants), 1e-30f);
    EXPECT_EQ(slot_bound(0, INF, constants), INF);
}

}  // namespace
}  // namespace tessaly
