// Encoding a whole code block (16 vectors) at once, per instruction set. A wide level holds the 16
// vectors transposed, one register per coordinate with one lane per vector, so that every step
// keeps the reference order of operations per vector: the norm's sum runs over the coordinates in
// order, the Walsh butterflies and the block rotation combine whole coordinates, and quantisation
// compares each lane on its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaly {

// Everything a block encoder needs, fixed for one add call.
struct EncodePlan {
    std::size_t dim;
    std::size_t bits;
    std::size_t padded_dim;
    std::size_t block_size;       // rotation block size k
    std::size_t rotation_blocks;  // blocks that the rotation transforms
    const float* matrices;        // rotation_blocks matrices of k * k floats, row-major
    const float* walsh_signs;     // null unless the kind has a Walsh stage
    std::size_t walsh_sign_count;
    const float* boundaries;  // 2^bits - 1, ascending
    std::size_t boundary_count;
};

// Encodes vectors values[0 .. 16 * dim) into a whole code block and their 16 norms. `scratch`
// holds padded_dim * 16 floats. Null when a level has no block encoder.
using EncodeBlockFn = void (*)(const EncodePlan& plan, const float* values, float* norms,
                               std::uint8_t* block, float* scratch);

// The block encoder of the kernel level in force (scan_kernels().level), or null.
EncodeBlockFn block_encoder();

}  // namespace tessaly
