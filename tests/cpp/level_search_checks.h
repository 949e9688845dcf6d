// Searches every kernel level against the reference scan, on one thread and on several: the
// checks that the per-level test files share.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "index/index_core.h"
#include "rotation/rotation_kind.h"

namespace tessaly::test {

// Both metrics, for the tests that run each.
inline constexpr Metric METRICS[] = {Metric::InnerProduct, Metric::SquaredL2};

inline std::string metric_name(Metric metric) {
    return metric == Metric::SquaredL2 ? "l2" : "ip";
}

// The reference: reference_scan over the packed codes, one query at a time, plus the mean term when
// the index has a mean; or reference_scan_l2 over the centred queries, keys turned to distances.
SearchResult reference_search(const IndexCore& core, const float* queries, std::size_t nq,
                              std::uint64_t k, Metric metric = Metric::InnerProduct);

// How NaN scores are compared. The reference scan is plain C++, whose compiler may swap the
// operands of an add and so pick the other operand's NaN; the kernel levels pin the order, so
// among themselves even the sign and payload of every NaN must agree.
enum class NanBits { MayDiffer, MustAgree };

void expect_identical(const SearchResult& expected, const SearchResult& actual,
                      const std::string& what, NanBits nan_bits);

// Searches at every supported level, on one thread and on several (a single query is then shared
// by the threads, a batch is split into query groups), against the reference, and every level
// against the scalar level.
void expect_all_levels_match(const IndexCore& core, const std::vector<float>& queries,
                             const std::vector<std::uint64_t>& ks, const std::string& what,
                             std::initializer_list<std::size_t> thread_counts = {1, 3},
                             Metric metric = Metric::InnerProduct);

struct Shape {
    std::size_t dim;
    std::size_t bits;
    Rotation rotation;
};

std::string shape_name(const testing::TestParamInfo<Shape>& info);

// Every dim, code width and rotation the level tests cover.
std::vector<Shape> all_shapes();

}  // namespace tessaly::test
