// What a kernel level supplies. Every kernel algorithm has one body (score_body.h,
// lane_score_body.h, filter_body.h, encode_body.h, bound_body.h, centroid_body.h), a template over
// a traits type L that supplies the level's registers and operations; the concepts below state
// what each body needs, and the compiler checks every level's traits type against them where
// level_kernels (level.h) instantiates the bodies. The comments add what a compiler cannot check.
//
// Isolation: code built with wider instruction-set flags must define nothing that baseline code
// can also define, or the linker may keep the wide copy for everybody (a crash on an older CPU).
// So a level file defines L inside an anonymous namespace: every body instantiated with it has
// internal linkage. The bodies use no standard containers or algorithms and no inline function
// shared with baseline code (only constants, intrinsics and builtins); a kernel reads and writes
// plain buffers, and only baseline code selects, allocates or grows. scripts/check-symbols.sh
// enforces this on the objects of every build.
//
// Adding a level (say SVE on aarch64): write level_sve.cpp with its traits type and an exported
// sve_kernels() that returns level_kernels<L, ...>(); declare it in level.h; build it only for its
// architecture in CMakeLists.txt; add the level to KernelLevel, to dispatch.cpp behind its CPU
// check and in best_kernel_level, and to ALL_LEVELS of the C++ tests, which then compare it with
// the scalar reference like every other level.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "index/code_blocks.h"
#include "kernels/dispatch.h"

namespace tessaly {

// The float half that every body needs. F holds L::LANES floats.
template <class L>
concept LaneFloats =
    requires(typename L::F f, float value, const float* from, std::size_t count, const void* at) {
        requires L::LANES > 0 && CODE_BLOCK % L::LANES == 0 && QUERY_LANES % L::LANES == 0;
        { L::set1(value) } -> std::same_as<typename L::F>;
        { L::load(from) } -> std::same_as<typename L::F>;  // unaligned
        // count < LANES floats, the other lanes 0.
        { L::load_partial(from, count) } -> std::same_as<typename L::F>;
        // Pinned operand order: when both operands are NaN the result carries the running value's
        // NaN, as the scalar reference's s = s + t and s = s * norm do on x86 (the term may also
        // come from memory, one register's worth of floats).
        { L::add_in_order(f, f) } -> std::same_as<typename L::F>;
        { L::add_in_order(f, from) } -> std::same_as<typename L::F>;
        { L::mul_in_order(f, f) } -> std::same_as<typename L::F>;
        { L::prefetch(at) } -> std::same_as<void>;
    };

// What score, score_lanes and filter need (level_scalar.cpp has just these and the filter phase).
// I holds L::LANES 32-bit integers.
template <class L>
concept ScanTraits =
    LaneFloats<L> && requires(typename L::F f, typename L::I words, float* to, int count,
                              const std::uint8_t* group, std::size_t slot, const float* row) {
        // Units of LANES slots that score() keeps in flight for q queries (q = 1 ..
        // MAX_PASS_QUERIES; index 0 unused).
        requires std::extent_v<decltype(L::UNITS_IN_FLIGHT)> == MAX_PASS_QUERIES + 1;
        // Lane table bytes that score_lanes() keeps in L1 beside its sums.
        { L::LANE_TABLE_SLICE_BYTES } -> std::convertible_to<std::size_t>;
        { L::zero() } -> std::same_as<typename L::F>;
        { L::store(to, f) } -> std::same_as<void>;  // unaligned
        { L::shift_right(words, count) } -> std::same_as<typename L::I>;
        // The words of slots slot .. slot + LANES - 1 of a group (index/code_blocks.h).
        { L::template load_words<2>(group, slot) } -> std::same_as<typename L::I>;
        { L::template load_words<3>(group, slot) } -> std::same_as<typename L::I>;
        { L::template load_words<4>(group, slot) } -> std::same_as<typename L::I>;
        // row[index mod 16] per lane; for BITS < 4 a level may read only row[index mod 8].
        { L::template look_up<2>(words, row) } -> std::same_as<typename L::F>;
        { L::template look_up<3>(words, row) } -> std::same_as<typename L::F>;
        { L::template look_up<4>(words, row) } -> std::same_as<typename L::F>;
        // Bit i set: !(scores[i] <= bar[i]).
        { L::not_at_most(f, f) } -> std::same_as<unsigned>;
        // Optional, used by score_lanes where present (a plain loop otherwise):
        // store_transposed(products, query_count, scores, start) sets
        // scores[q][start + v] = products[v * 16 + q] for 16 vectors v.
    };

// What encode_block needs besides: M is a per-lane condition.
template <class L>
concept EncodeTraits =
    ScanTraits<L> &&
    requires(typename L::F f, typename L::I i, typename L::M m, int value, std::uint8_t* group,
             std::size_t slot, const float* values, std::size_t dim, float* cols) {
        // Coordinates that load_tile transposes at once.
        { L::TILE } -> std::convertible_to<std::size_t>;
        // Operand order free: no stored result depends on which NaN they return.
        { L::mul(f, f) } -> std::same_as<typename L::F>;
        { L::sub(f, f) } -> std::same_as<typename L::F>;
        { L::div(f, f) } -> std::same_as<typename L::F>;
        { L::sqrt(f) } -> std::same_as<typename L::F>;
        { L::greater(f, f) } -> std::same_as<typename L::M>;  // false when either is NaN
        { L::select(m, f, f) } -> std::same_as<typename L::F>;
        { L::select(m, i, i) } -> std::same_as<typename L::I>;
        { L::ints(value) } -> std::same_as<typename L::I>;
        { L::add_ints(i, i) } -> std::same_as<typename L::I>;
        { L::or_ints(i, i) } -> std::same_as<typename L::I>;
        { L::shift_left(i, value) } -> std::same_as<typename L::I>;
        // The inverse of load_words.
        { L::template store_words<2>(i, group, slot) } -> std::same_as<void>;
        { L::template store_words<3>(i, group, slot) } -> std::same_as<void>;
        { L::template store_words<4>(i, group, slot) } -> std::same_as<void>;
        // load_tile(values, dim, j0, width, cols): coordinates j0 .. j0 + width - 1
        // (width <= TILE) of LANES vectors of dim values into cols[j * LANES + v].
        { L::load_tile(values, dim, slot, slot, cols) } -> std::same_as<void>;
    };

// What centroid_block and centroid_distances (the sums of ivf/nearest_centroid.h) need besides.
template <class L>
concept CentroidTraits = ScanTraits<L> && requires(typename L::F f) {
    // Registers of sums per point that one pass over the coordinates keeps, CENTROID_POINTS
    // points at a time.
    requires L::CENTROID_REGS > 0 && CENTROID_BLOCK % (L::CENTROID_REGS * L::LANES) == 0;
    // Operand order free: no stored result depends on which NaN it returns.
    { L::sub(f, f) } -> std::same_as<typename L::F>;
    // least(value, low): value where value < low, low otherwise (so a NaN value is passed over).
    { L::least(f, f) } -> std::same_as<typename L::F>;
};

// bound_codes for BITS, where L::BOUND_BITS offers that width.
template <class L, int BITS>
concept BoundCodesOfWidth =
    ((L::BOUND_BITS >> BITS) & 1u) == 0 ||
    requires(const std::uint8_t* group, const typename L::BoundCells& cells) {
        // One group's cells as cell bytes, prepared once for every query.
        { L::template bound_codes<BITS>(group, cells) } -> std::same_as<typename L::BoundCodes>;
    };

// What bound_blocks (the filter phase of the two-phase scan) needs: the float half and an integer
// half of its own. It may live in a level file of its own (level_avx512vbmi.cpp: byte permutes
// and byte dot products) whose traits type has only these.
template <class L>
concept BoundTraits =
    LaneFloats<L> &&
    requires(typename L::F f, const std::uint8_t* cells, typename L::BoundSums sums,
             const typename L::BoundCodes& codes, const std::int8_t* entries, std::int32_t* to,
             const std::int32_t* from) {
        // Bit b set: the level sums b-bit codes.
        { L::BOUND_BITS } -> std::convertible_to<unsigned>;
        // Whether a single query shared by the threads is filtered.
        { L::BOUND_ONE_QUERY } -> std::convertible_to<bool>;
        // Queries whose sums the registers hold at once.
        requires L::BOUND_QUERIES_PER_PASS >= 1 && L::BOUND_QUERIES_PER_PASS <= BOUND_QUERIES;
        // The 64 cell bytes, loaded once per call.
        { L::bound_cells(cells) } -> std::same_as<typename L::BoundCells>;
        { L::bound_zero() } -> std::same_as<typename L::BoundSums>;
        // Adds, for each of the 16 slots, the products of its 8 cell bytes with the query's 8
        // bytes of the group (bound_entry_index: the low half's four coordinates first).
        { L::bound_add(sums, codes, entries) } -> std::same_as<typename L::BoundSums>;
        { L::bound_store(sums, to) } -> std::same_as<void>;     // the 16 slots' sums
        { L::load_sums(from) } -> std::same_as<typename L::F>;  // LANES sums, rounded to nearest
        // by_sign(norm, if_negative, otherwise): if_negative where norm < 0, otherwise elsewhere.
        { L::by_sign(f, f, f) } -> std::same_as<typename L::F>;
        // Bit i set: !(value[i] < bar[i]).
        { L::not_below(f, f) } -> std::same_as<unsigned>;
    } &&
    BoundCodesOfWidth<L, 2> && BoundCodesOfWidth<L, 3> && BoundCodesOfWidth<L, 4>;

namespace kernel_body {

// Calls body.template operator()<BITS>() with BITS the code width `bits`: the one place where the
// width of a run picks the instance of a body compiled for it. The index makes 2-, 3- and 4-bit
// codes only; any other width gets the 4-bit instance.
template <class Body>
void with_code_width(std::size_t bits, const Body& body) {
    switch (bits) {
        case 2:
            return body.template operator()<2>();
        case 3:
            return body.template operator()<3>();
        default:
            return body.template operator()<4>();
    }
}

}  // namespace kernel_body

}  // namespace tessaly
