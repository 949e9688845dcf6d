// Reconstruction: the vector a code stands for is what a search scores against, so the inner
// product of a query with it must equal the search score up to float32 rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "index/id_map.h"
#include "index/index_core.h"
#include "support/fault.h"
#include "test_support.h"

namespace tessaly {
namespace {

using test::fault_of;
using test::gaussian;

// A Shape is one index configuration, and the parameterised test runs once for each one listed
// further down. It fills an IndexCore with random vectors, searches for all of them, reconstructs
// them in another order and matches every score against a dot product computed here. The plain
// tests after it cover repeated positions, a zero vector, faults, and the id lookup that
// IdMapIndex puts in front of the same reconstruction.
struct Shape {
    std::size_t dim;
    std::size_t bits;
    Rotation rotation;
};

class Reconstruct : public ::testing::TestWithParam<Shape> {};

// Sums in double, so the norm's own rounding stays far below the 1e-5 relative tolerance it is
// used for.
double norm_of(const float* values, std::size_t count) {
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) sum += double(values[i]) * values[i];
    return std::sqrt(sum);
}

TEST_P(Reconstruct, InnerProductWithAQueryIsTheSearchScore) {
    const auto [dim, bits, rotation] = GetParam();
    const std::size_t n = 50;
    std::vector<float> vectors = gaussian(dim * n, 21);
    // Only the vector at position 7 is scaled, so the tolerance below has to follow the norm of
    // the row: a fixed one would be too tight for this row or too loose for the others.
    for (std::size_t j = 0; j < dim; ++j) vectors[7 * dim + j] *= 1000.0f;  // norms differ widely
    IndexCore core(dim, bits, rotation);
    core.add(vectors.data(), vectors.size());
    const std::vector<float> queries = gaussian(dim * 4, 22);
    // With k equal to n every stored vector comes back for each query, so no score goes unchecked,
    // including the lowest ones.
    const SearchResult full = core.search(queries.data(), queries.size(), n);

    std::vector<std::int64_t> positions(n);
    // Asks for the rows back to front, so row r holds position n - 1 - r. A reconstruct that
    // ignored the requested positions would then fail.
    for (std::size_t p = 0; p < n; ++p) positions[p] = static_cast<std::int64_t>(n - 1 - p);
    const std::vector<float> rows = core.reconstruct(positions.data(), n);
    ASSERT_EQ(rows.size(), n * dim);

    for (std::size_t q = 0; q < 4; ++q) {
        const float* query = queries.data() + q * dim;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t position = full.indices[q * n + i];
            // Undoes the reversed order: position 49 is in row 0 and position 7 in row 42.
            const float* row = rows.data() + (n - 1 - position) * dim;
            double dot = 0.0;
            for (std::size_t j = 0; j < dim; ++j) dot += double(query[j]) * row[j];
            // float32 rounding of the rotation (applied once each way) and of the sums.
            const double tolerance = 1e-5 * norm_of(query, dim) * norm_of(row, dim);
            EXPECT_NEAR(dot, full.scores[q * n + i], tolerance) << "position " << position;
        }
    }

    // The reconstruction points the way of the original vector.
    for (std::size_t p = 0; p < n; ++p) {
        const float* original = vectors.data() + p * dim;
        const float* row = rows.data() + (n - 1 - p) * dim;
        double dot = 0.0;
        for (std::size_t j = 0; j < dim; ++j) dot += double(original[j]) * row[j];
        // The quotient is the cosine of the angle between the two vectors, so length plays no part
        // in this check.
        EXPECT_GT(dot / (norm_of(original, dim) * norm_of(row, dim)), 0.85) << "position " << p;
        // Lloyd-Max centroids shrink the 2-bit codes most.
        EXPECT_NEAR(norm_of(row, dim), norm_of(original, dim), 0.35 * norm_of(original, dim));
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, Reconstruct,
                         ::testing::Values(Shape{16, 2, Rotation::Planar2},
                                           Shape{40, 3, Rotation::Rotor3},
                                           Shape{24, 4, Rotation::Iso4},
                                           Shape{64, 3, Rotation::WalshRotor3},
                                           Shape{32, 4, Rotation::WalshRotor3}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // differ, so the rotation goes in as its enum number. The first shape
                             // gives a name starting with dim16bits2kind.
                             return "dim" + std::to_string(info.param.dim) + "bits" +
                                    std::to_string(info.param.bits) + "kind" +
                                    std::to_string(static_cast<int>(info.param.rotation));
                         });

TEST(Reconstruct, RepeatedPositionsAndAZeroVector) {
    IndexCore core(8, 3, Rotation::Rotor3);
    std::vector<float> vectors = gaussian(8 * 3, 1);
    // Values 8 to 15 are the whole vector at position 1, which has no direction to normalise.
    std::fill(vectors.begin() + 8, vectors.begin() + 16, 0.0f);
    core.add(vectors.data(), vectors.size());
    const std::vector<std::int64_t> positions = {2, 1, 2};
    const std::vector<float> rows = core.reconstruct(positions.data(), 3);
    // Rows 0 and 2 both ask for position 2, so they must be equal value for value.
    EXPECT_EQ(std::vector<float>(rows.begin(), rows.begin() + 8),
              std::vector<float>(rows.begin() + 16, rows.end()));
    // A NaN from dividing by the zero norm would fail here, while a negative zero would pass.
    for (std::size_t j = 8; j < 16; ++j) EXPECT_EQ(rows[j], 0.0f);
    // A count of zero must work with a null pointer.
    EXPECT_TRUE(core.reconstruct(nullptr, 0).empty());
}

TEST(Reconstruct, PositionsOutOfRangeAndAbsentIdsAreFaults) {
    IndexCore core(8, 2, Rotation::Rotor3);
    const std::vector<float> vectors = gaussian(8 * 3, 2);
    core.add(vectors.data(), vectors.size());
    // Three vectors are stored, so 3 is the first position past the end. The valid 0 before it
    // doesn't save the call.
    const std::vector<std::int64_t> late = {0, 3};
    EXPECT_EQ(fault_of([&] { core.reconstruct(late.data(), 2); }), "index 3 out of bounds");
    // The message must show the signed value, not a huge unsigned one.
    const std::vector<std::int64_t> negative = {-5};
    EXPECT_EQ(fault_of([&] { core.reconstruct(negative.data(), 1); }), "index -5 out of bounds");

    IdMapIndex ids(8, 2, Rotation::Rotor3);
    const std::vector<std::uint64_t> labels = {10, 20, 30};
    ids.add_with_ids(vectors.data(), vectors.size(), labels.data(), 3);
    const std::vector<std::uint64_t> wanted = {30, 10};
    // Labels 30 and 10 were added third and first, so they stand for positions 2 and 0.
    const std::vector<std::int64_t> at = {2, 0};
    EXPECT_EQ(ids.reconstruct(wanted.data(), 2), ids.core().reconstruct(at.data(), 2));
    // The known id comes first, so the fault has to name the second one.
    const std::vector<std::uint64_t> absent = {10, 11};
    EXPECT_EQ(fault_of([&] { ids.reconstruct(absent.data(), 2); }), "id 11 not present in index");
}

}  // namespace
}  // namespace tessaly
