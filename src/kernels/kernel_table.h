// Every kernel algorithm has one body (score_body.h, lane_score_body.h, filter_body.h,
// encode_body.h, bound_body.h), a template over a traits type L that supplies the level's registers
// and operations. A level is one file, level_<name>.cpp, compiled with its instruction-set flags,
// that defines L and hands its instantiations to dispatch.cpp through kernel_table<L>.
//
// Isolation: code built with wider instruction-set flags must define nothing that baseline code
// can also define, or the linker may keep the wide copy for everybody (a crash on an older CPU).
// So a level file defines L inside an anonymous namespace: every body instantiated with it has
// internal linkage. The bodies use no standard containers or algorithms and no inline function
// shared with baseline code (only constants, intrinsics and builtins); a kernel reads and writes
// plain buffers, and only baseline code selects, allocates or grows. scripts/check-symbols.sh
// enforces this on the objects of every build.
//
// The traits type L (F: L::LANES floats, I: L::LANES 32-bit integers, M: a per-lane condition):
//   LANES                             floats per register; divides 16 (CODE_BLOCK, QUERY_LANES)
//   UNITS_IN_FLIGHT[q]                units of LANES slots that score() keeps in flight for q
//                                     queries (q = 1 .. MAX_PASS_QUERIES; index 0 unused)
//   LANE_TABLE_SLICE_BYTES            lane table bytes score_lanes() keeps in L1 beside its sums
//   TILE                              coordinates that load_tile() transposes at once
//   F zero(), F set1(float), F load(const float*), void store(float*, F)   (unaligned)
//   F load_partial(const float* p, size_t n)      n < LANES floats, the other lanes 0
//   F add_in_order(F sum, F term), F add_in_order(F sum, const float* term),
//   F mul_in_order(F value, F factor)
//       pinned operand order: when both operands are NaN the result carries the running value's
//       NaN, as the scalar reference's s = s + t and s = s * norm do on x86
//   F mul(F, F), F sub(F, F), F div(F, F), F sqrt(F)   (operand order free: no stored result
//       depends on which NaN they return), M greater(F, F)   (false when either is NaN)
//   F select(M, F if_true, F if_false), I select(M, I, I)
//   I ints(int), I add_ints(I, I), I or_ints(I, I), I shift_left(I, int), I shift_right(I, int)
//   I load_words<BITS>(const uint8_t* group, size_t slot)        words of slots slot .. + LANES - 1
//   void store_words<BITS>(I words, uint8_t* group, size_t slot)  of a group (index/code_blocks.h)
//   F look_up<BITS>(I index, const float* row)   row[index mod 16] per lane; for BITS < 4 a level
//                                                may read only row[index mod 8]
//   unsigned not_at_most(F scores, F bar)        bit i set: !(scores[i] <= bar[i])
//   void prefetch(const void*)
//   void load_tile(const float* values, size_t dim, size_t j0, size_t width, float* cols)
//       coordinates j0 .. j0 + width - 1 (width <= TILE) of LANES vectors of dim values into
//       cols[j * LANES + v]
//   optional: void store_transposed(const float* products, size_t query_count,
//                                   float* const* scores, size_t start)
//       scores[q][start + v] = products[v * 16 + q] for 16 vectors v (a plain loop otherwise)
// score, score_lanes and filter need LANES, UNITS_IN_FLIGHT, LANE_TABLE_SLICE_BYTES, zero, set1,
// load, store, load_partial, the pinned operations, shift_right, load_words, look_up,
// not_at_most and prefetch (level_scalar.cpp has just these); encode_block needs all.
//
// Adding a level (say SVE on aarch64): write level_sve.cpp with its traits type and an exported
// sve_scan_kernels(); build it only for its architecture in CMakeLists.txt; add the level to
// KernelLevel, to kernel_levels.h and to dispatch.cpp behind its CPU check; the kernel tests then
// compare it with the scalar reference like every other level.
//
// bound_blocks (the filter phase of the two-phase scan, bound_body.h) needs LANES, set1, load,
// load_partial, add_in_order, mul_in_order, prefetch and the integer half below. It may live in a
// level file of its own (level_avx512vbmi.cpp: byte permutes and byte dot products) whose traits
// type has only these:
//   BOUND_BITS                        bit b set: the level sums b-bit codes
//   BOUND_ONE_QUERY                   whether a single query shared by the threads is filtered
//   BOUND_QUERIES_PER_PASS            queries whose sums the registers hold at once (1 to
//                                     BOUND_QUERIES)
//   BoundCells bound_cells(const uint8_t* cells)           the 64 cell bytes, loaded once per call
//   BoundCodes bound_codes<BITS>(const uint8_t* group, const BoundCells&)
//       one group's cells as cell bytes, prepared once for every query
//   BoundSums bound_zero()
//   BoundSums bound_add(BoundSums, const BoundCodes&, const int8_t* entries)
//       adds, for each of the 16 slots, the products of its 8 cell bytes with the query's 8 bytes
//       of the group (bound_entry_index: the low half's four coordinates first)
//   void bound_store(const BoundSums&, int32_t* sums)      the 16 slots' sums
//   F load_sums(const int32_t*)       LANES sums as floats, rounded to nearest
//   F by_sign(F norm, F if_negative, F otherwise)   if_negative where norm < 0, otherwise elsewhere
//   unsigned not_below(F value, F bar)  bit i set: !(value[i] < bar[i])
#pragma once

#include "kernels/bound_body.h"
#include "kernels/encode_body.h"
#include "kernels/filter_body.h"
#include "kernels/lane_score_body.h"
#include "kernels/scan_kernels.h"
#include "kernels/score_body.h"

namespace tessaly {

// The kernel table of level L; score_lanes and encode_block only where the level has them.
template <class L, bool WITH_LANES, bool WITH_BLOCK_ENCODER>
ScanKernels kernel_table(KernelLevel level, unsigned lane_bits) {
    ScanKernels table{level,     &kernel_body::score<L>,  nullptr,
                      lane_bits, &kernel_body::filter<L>, nullptr};
    if constexpr (WITH_LANES) table.score_lanes = &kernel_body::score_lanes<L>;
    if constexpr (WITH_BLOCK_ENCODER) table.encode_block = &kernel_body::encode_block<L>;
    return table;
}

// The filter-phase kernel of level L.
template <class L>
BoundKernel bound_kernel_table() {
    return {&kernel_body::bound_blocks<L>, L::BOUND_BITS, L::BOUND_ONE_QUERY};
}

}  // namespace tessaly
