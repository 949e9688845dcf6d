// Portable level of the filter phase, and the reference the wide levels are tested against: each
// slot's byte sum built cell by cell, then its bound compared with the threshold.
#include "core/code_blocks.h"
#include "core/kernels/bound_kernels.h"
#include "core/kernels/kernel_levels.h"

namespace tessaly {

namespace {

std::uint32_t slot_byte_sum(const std::uint8_t* block, std::size_t slot, std::size_t dim,
                            std::size_t bits, const std::uint8_t* entries) {
    const std::uint32_t mask = (1u << bits) - 1;
    std::uint32_t sum = 0;
    for (std::size_t g = 0; g < dim / 8; ++g) {
        // One word carries the slot's 8 cells of this group, coordinate i at bit bits * i. With
        // 3-bit codes, coordinate 2 sits in bits 6 to 8.
        const std::uint32_t word = code_word(block + g * code_group_bytes(bits), slot, bits);
        for (std::size_t i = 0; i < 8; ++i)
            sum += entries[bound_entry_index(8 * g + i, (word >> (bits * i)) & mask)];
    }
    return sum;
}

void bound_blocks_scalar(const BlockRun& run, const BoundQuery* queries, std::size_t query_count,
                         std::uint16_t* const* masks) {
    const std::size_t block_bytes = code_block_bytes(run.dim, run.bits);
    for (std::size_t b = 0; b < run.block_count; ++b) {
        const std::uint8_t* block = run.blocks + b * block_bytes;
        for (std::size_t q = 0; q < query_count; ++q) {
            std::uint16_t passing = 0;
            for (std::size_t slot = 0; slot < CODE_BLOCK; ++slot) {
                const std::size_t position = b * CODE_BLOCK + slot;
                // The last block may be partly filled: with 20 positions, block 1 tests slots 0 to
                // 3 only. Later bits stay 0 and no norm past the run is read.
                if (position >= run.positions) break;
                const std::uint32_t sum =
                    slot_byte_sum(block, slot, run.dim, run.bits, queries[q].entries);
                // Written as a negated less-than so that a NaN bound or threshold lets the slot
                // pass; turning it into >= would drop such slots.
                if (!(slot_bound(sum, run.norms[position], queries[q].constants) <
                      queries[q].threshold))
                    passing |= static_cast<std::uint16_t>(1u << slot);
            }
            masks[q][b] = passing;
        }
    }
}

}  // namespace

BoundKernel scalar_bound_kernel() {
    // Bit b stands for b-bit codes, so this level covers 2, 3 and 4 bits.
    return {&bound_blocks_scalar, (1u << 2) | (1u << 3) | (1u << 4)};
}

}  // namespace tessaly
