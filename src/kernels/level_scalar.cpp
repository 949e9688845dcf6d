// Portable level: one slot per lane, in the reference order, on every CPU.
#include <cstdint>

#include "index/ordered_float.h"
#include "kernels/level.h"

namespace tessaly {

namespace {

struct Scalar {
    using F = float;
    using I = std::uint32_t;

    static constexpr std::size_t LANES = 1;
    static constexpr int UNITS_IN_FLIGHT[MAX_PASS_QUERIES + 1] = {0, 4, 2, 2, 2};
    static constexpr std::size_t LANE_TABLE_SLICE_BYTES = 32 * 1024;
    // Sixteen sums of four points in flight: the nearest-centroid reference.
    static constexpr std::size_t CENTROID_REGS = 4;

    static F zero() { return 0.0f; }
    static F set1(float value) { return value; }
    static F load(const float* from) { return *from; }
    static void store(float* to, F value) { *to = value; }
    static F load_partial(const float*, std::size_t) { return 0.0f; }
    static F add_in_order(F sum, F term) { return tessaly::add_in_order(sum, term); }
    static F add_in_order(F sum, const float* term) { return tessaly::add_in_order(sum, *term); }
    static F mul_in_order(F value, F factor) { return tessaly::mul_in_order(value, factor); }
    static I shift_right(I words, int count) { return words >> count; }
    static F sub(F a, F b) { return a - b; }
    static F least(F value, F low) { return value < low ? value : low; }

    template <int BITS>
    static I load_words(const std::uint8_t* group, std::size_t slot) {
        if constexpr (BITS == 2) {
            return I{group[2 * slot]} | I{group[2 * slot + 1]} << 8;
        } else if constexpr (BITS == 3) {
            return I{group[2 * slot]} | I{group[2 * slot + 1]} << 8 |
                   I{group[2 * CODE_BLOCK + slot]} << 16;
        } else {
            return I{group[4 * slot]} | I{group[4 * slot + 1]} << 8 | I{group[4 * slot + 2]} << 16 |
                   I{group[4 * slot + 3]} << 24;
        }
    }

    template <int BITS>
    static F look_up(I index, const float* row) {
        return row[index % 16];
    }

    static unsigned not_at_most(F score, F bar) { return !(score <= bar) ? 1u : 0u; }
    static void prefetch(const void*) {}

    // The filter phase, cell by cell: the reference the wide levels are tested against. 32-bit
    // sums cannot overflow for any dim the bound covers.
    static constexpr unsigned BOUND_BITS = (1u << 2) | (1u << 3) | (1u << 4);
    static constexpr std::size_t BOUND_QUERIES_PER_PASS = 8;
    static constexpr bool BOUND_ONE_QUERY = false;
    using BoundCells = const std::uint8_t*;
    // Per slot, the group's 8 cell bytes in the order of the query's bytes.
    struct BoundCodes {
        std::uint8_t bytes[CODE_BLOCK][8];
    };
    struct BoundSums {
        std::int32_t slots[CODE_BLOCK];
    };
    static BoundCells bound_cells(const std::uint8_t* cells) { return cells; }
    static BoundSums bound_zero() { return {}; }
    template <int BITS>
    static BoundCodes bound_codes(const std::uint8_t* group, BoundCells cells) {
        // Constant-evaluated, so that no out-of-line copy of bound_entry_index lands here.
        constexpr std::size_t at[8] = {bound_entry_index(0, BITS), bound_entry_index(1, BITS),
                                       bound_entry_index(2, BITS), bound_entry_index(3, BITS),
                                       bound_entry_index(4, BITS), bound_entry_index(5, BITS),
                                       bound_entry_index(6, BITS), bound_entry_index(7, BITS)};
        BoundCodes codes;
        for (std::size_t v = 0; v < CODE_BLOCK; ++v) {
            const I word = load_words<BITS>(group, v);
            for (std::size_t i = 0; i < 8; ++i)
                codes.bytes[v][at[i]] = cells[word >> (BITS * i) & ((1u << BITS) - 1)];
        }
        return codes;
    }
    static BoundSums bound_add(BoundSums sums, const BoundCodes& codes,
                               const std::int8_t* entries) {
        for (std::size_t v = 0; v < CODE_BLOCK; ++v) {
            for (std::size_t i = 0; i < 8; ++i)
                sums.slots[v] += std::int32_t{codes.bytes[v][i]} * std::int32_t{entries[i]};
        }
        return sums;
    }
    static void bound_store(const BoundSums& sums, std::int32_t* to) {
        for (std::size_t v = 0; v < CODE_BLOCK; ++v) to[v] = sums.slots[v];
    }
    static F load_sums(const std::int32_t* sums) { return static_cast<float>(*sums); }
    static F by_sign(F norm, F if_negative, F otherwise) {
        return norm < 0.0f ? if_negative : otherwise;
    }
    static unsigned not_below(F value, F bar) { return !(value < bar) ? 1u : 0u; }
};

}  // namespace

Kernels scalar_kernels() {
    // Queries across the lanes are never the faster choice here (lane_bits 0); the tests still
    // compare them with the rest.
    return level_kernels<Scalar, LevelParts{.bound = true}>(KernelLevel::Scalar, 0);
}

}  // namespace tessaly
