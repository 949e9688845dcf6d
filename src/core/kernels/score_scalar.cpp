// Portable level: one stored vector at a time, in the reference order.
#include "core/code_blocks.h"
#include "core/kernels/kernel_levels.h"
#include "core/ordered_float.h"

namespace tessaly {

namespace {

void score_scalar(const BlockRun& run, const float* const* tables, std::size_t query_count,
                  float* const* scores) {
    const std::size_t groups = run.dim / 8;
    const std::size_t group_bytes = code_group_bytes(run.bits);
    const std::size_t block_bytes = code_block_bytes(run.dim, run.bits);
    const std::uint32_t mask = (1u << run.bits) - 1;
    for (std::size_t b = 0; b < run.block_count; ++b) {
        const std::uint8_t* block = run.blocks + b * block_bytes;
        for (std::size_t slot = 0; slot < CODE_BLOCK; ++slot) {
            const std::size_t position = b * CODE_BLOCK + slot;
            // Slots past the last stored vector pad the final block and have no entry in norms, so
            // they take norm 0 instead of reading past its end. Their scores are still written, so
            // each score row needs room for block_count * CODE_BLOCK floats.
            const float norm = position < run.positions ? run.norms[position] : 0.0f;
            for (std::size_t q = 0; q < query_count; ++q) {
                const float* table = tables[q];
                float s = 0.0f;
                for (std::size_t g = 0; g < groups; ++g) {
                    const std::uint32_t word = code_word(block + g * group_bytes, slot, run.bits);
                    for (std::size_t i = 0; i < 8; ++i) {
                        // Cells are packed from the low bits up: with 3 bits, coordinate 2 of a
                        // group sits in bits 6 to 8 of the word, so the word is shifted by 6 and
                        // masked with 7.
                        const std::uint32_t cell = (word >> (run.bits * i)) & mask;
                        s = add_in_order(s, table[(8 * g + i) * TABLE_WIDTH + cell]);
                    }
                }
                scores[q][position] = mul_in_order(s, norm);
            }
        }
    }
}

void select_scalar(const float* scores, std::size_t count, std::uint64_t first,
                   CandidateBuffer& best) {
    for (std::size_t i = 0; i < count; ++i) best.insert(scores[i], first + i);
}

}  // namespace

ScanKernels scalar_scan_kernels() {
    // There is no lane scorer, so scan_query_group takes the score path for every batch size.
    return {KernelLevel::Scalar, &score_scalar, nullptr, 0, &select_scalar};
}

}  // namespace tessaly
