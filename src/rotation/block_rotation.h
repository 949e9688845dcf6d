// Block-diagonal random rotations: one small k x k matrix per block of coordinates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rotation/rotation_kind.h"

namespace tessaly {

struct BlockRotation {
    std::vector<float> matrices;   // F blocks of k*k floats, row-major, back to back
    std::uint64_t padded_dim = 0;  // F * k
    std::size_t block_size = 0;    // k
};

BlockRotation generate_block_rotation(std::uint64_t dim, Rotation kind, std::uint64_t seed);

// dim signs of +1/-1 for the Walsh stage, drawn from seed + WALSH_SEED_OFFSET.
std::vector<float> generate_walsh_signs(std::uint64_t dim, std::uint64_t seed);

// Rotate `rows` rows of padded_dim floats in place. Scalar reference form: every output is
// ((0 + M(r,0)*u0) + M(r,1)*u1) + ... in float32 with each product rounded.
void apply_block_rotation(const BlockRotation& rotation, float* rows, std::size_t row_count);
// The transpose of every block, which is its inverse since the blocks are orthogonal (up to the
// float32 rounding of their entries). Same order of operations as apply_block_rotation.
void apply_inverse_block_rotation(const BlockRotation& rotation, float* rows,
                                  std::size_t row_count);

}  // namespace tessaly
