/*
 * Checks the rules of IndexCore that hold without any file: which constructor arguments are
 * refused and with what message, what an empty index looks like, and how swap_remove keeps codes
 * and norms in step. Violations are thrown as Fault, and the tests compare the message text. The
 * removal tests each start from a fresh three_vectors() index, whose code bytes show which vector
 * ended up where.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "index/index_core.h"
#include "support/fault.h"
#include "test_support.h"

namespace tessaly {
namespace {

// Returns the message of the fault that construction raises, or an empty string if it succeeds. An
// empty expectation in the table therefore means that the arguments are accepted.
std::string fault_message(std::uint64_t dim, std::uint64_t bits, Rotation kind) {
    try {
        IndexCore core(dim, bits, kind);
    } catch (const Fault& fault) {
        return fault.message();
    }
    return "";
}

using ConstructionCase = std::tuple<std::uint64_t, std::uint64_t, Rotation, const char*>;
class ConstructionChecks : public ::testing::TestWithParam<ConstructionCase> {};

TEST_P(ConstructionChecks, ReportTheFirstBrokenRule) {
    const auto& [dim, bits, kind, expected] = GetParam();
    EXPECT_EQ(fault_message(dim, bits, kind), expected);
}

// Bits are checked first, then the multiple of 8, then the Walsh rule. So {12, 5} reports the bits
// although 12 is wrong too, and {12, 2, WalshRotor3} reports the multiple of 8. Dimension 0 is a
// multiple of 8 but no power of 2, so WalshRotor3 refuses it and Rotor3 takes it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConstructionChecks,
    ::testing::Values(
        ConstructionCase{12, 5, Rotation::Rotor3, "bits must be 2, 3, or 4"},
        ConstructionCase{8, 1, Rotation::Rotor3, "bits must be 2, 3, or 4"},
        ConstructionCase{8, 0, Rotation::Rotor3, "bits must be 2, 3, or 4"},
        ConstructionCase{8, ~0ULL, Rotation::Rotor3, "bits must be 2, 3, or 4"},
        ConstructionCase{12, 2, Rotation::WalshRotor3, "dim must be a multiple of 8"},
        ConstructionCase{24, 2, Rotation::WalshRotor3,
                         "Rotation::WalshRotor3 requires dim to be a power of 2 (got 24)"},
        ConstructionCase{0, 2, Rotation::WalshRotor3,
                         "Rotation::WalshRotor3 requires dim to be a power of 2 (got 0)"},
        ConstructionCase{24, 2, Rotation::Planar2, ""},
        ConstructionCase{0, 4, Rotation::Rotor3, ""},
        ConstructionCase{8, 3, Rotation::WalshRotor3, ""},
        ConstructionCase{32, 4, Rotation::WalshRotor3, ""}));

TEST(IndexCore, NewIndexIsEmpty) {
    IndexCore core(128, 4, Rotation::Rotor3);
    EXPECT_EQ(core.len(), 0u);
    EXPECT_EQ(core.seed(), DEFAULT_SEED);
    // 4 bits * 128 dimensions / 8 = 64.
    EXPECT_EQ(core.bytes_per_vector(), 64u);
}

IndexCore three_vectors() {
    // Codes 0x11.., 0x22.., 0x33.. make every vector's bytes recognisable.
    std::vector<std::uint8_t> codes;
    // Two copies of v per vector, because 2 bits * 8 dimensions / 8 = 2 bytes.
    for (std::uint8_t v : {0x11, 0x22, 0x33}) codes.insert(codes.end(), 2, v);
    return IndexCore::from_parts(8, 2, Rotation::Rotor3, DEFAULT_SEED, 3, codes,
                                 {1.0f, 2.0f, 3.0f});
}

TEST(IndexCore, SwapRemoveMovesTheLastVectorIntoTheHole) {
    IndexCore core = three_vectors();
    // The result is the old position of the vector that filled the hole, here the last one, 2. A
    // caller that maps ids to positions needs it to update the moved entry. The order of the
    // vectors is not kept.
    EXPECT_EQ(core.swap_remove(0), 2u);
    EXPECT_EQ(core.len(), 2u);
    EXPECT_EQ(core.codes(), (std::vector<std::uint8_t>{0x33, 0x33, 0x22, 0x22}));
    EXPECT_EQ(test::values_of(core.norms()), (std::vector<float>{3.0f, 2.0f}));
}

TEST(IndexCore, SwapRemoveOfTheLastPositionMovesNothing) {
    IndexCore core = three_vectors();
    // The result equals the argument, which tells the caller that nothing was moved.
    EXPECT_EQ(core.swap_remove(2), 2u);
    EXPECT_EQ(core.codes(), (std::vector<std::uint8_t>{0x11, 0x11, 0x22, 0x22}));
    EXPECT_EQ(test::values_of(core.norms()), (std::vector<float>{1.0f, 2.0f}));
}

TEST(IndexCore, SwapRemoveOutOfBoundsChangesNothing) {
    IndexCore core = three_vectors();
    try {
        // Position 3 equals the length and is the first invalid one.
        core.swap_remove(3);
        FAIL();
    } catch (const Fault& fault) {
        EXPECT_STREQ(fault.what(), "index 3 out of bounds");
    }
    EXPECT_EQ(core.len(), 3u);
    // With length 0 a "last position" of length - 1 would wrap around in unsigned arithmetic, so
    // the bounds check has to come before it.
    IndexCore empty(8, 2, Rotation::Rotor3);
    EXPECT_THROW(
        {
            try {
                empty.swap_remove(0);
            } catch (const Fault& fault) {
                EXPECT_STREQ(fault.what(), "index 0 out of bounds");
                // Thrown again so that EXPECT_THROW still sees the Fault after its text was
                // compared.
                throw;
            }
        },
        Fault);
}

// The optional third argument is put after "failed: "; without it the colon disappears as well.
// Left is indented by two spaces and right by one, which lines up the values.
TEST(IndexCore, EqualityAssertionMessageFormat) {
    EXPECT_EQ(equality_assertion_message(10, 8, "vectors length not a multiple of dim"),
              "assertion `left == right` failed: vectors length not a multiple of dim\n"
              "  left: 10\n right: 8");
    EXPECT_EQ(equality_assertion_message(12, 8),
              "assertion `left == right` failed\n"
              "  left: 12\n right: 8");
}

}  // namespace
}  // namespace tessaly
