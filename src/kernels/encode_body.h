// The block encoder, written once for every level (see traits.h for the traits type L). The
// vectors of a code block are encoded L::LANES at a time, transposed so that one register holds one
// coordinate of L::LANES vectors (lane v = vector v); every step below is then the reference step
// of each vector (index/encode.cpp): the norm's sum runs over the coordinates in order, the Walsh
// butterflies and the block rotation combine whole coordinates, and quantisation compares each
// lane on its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "index/code_blocks.h"
#include "kernels/dispatch.h"
#include "kernels/traits.h"

namespace tessaly::kernel_body {

constexpr float NORM_FLOOR = 1e-10f;

// Norm of each vector: sum of squares in coordinate order, then the square root. Leaves the
// transposed coordinates in `cols` and returns the scale, 1 / norm or 0 at or below the floor.
template <class L>
typename L::F transpose_and_norm(const float* values, std::size_t dim, float* norms, float* cols) {
    using F = typename L::F;
    // The next vectors' cache lines, spread over the tiles of these, so that they arrive in time.
    constexpr std::size_t LINES_PER_TILE = L::LANES * L::TILE * sizeof(float) / 64;
    const char* next = reinterpret_cast<const char*>(values + L::LANES * dim);
    F sum = L::zero();
    for (std::size_t j0 = 0; j0 < dim; j0 += L::TILE) {
        const std::size_t width = dim - j0 < L::TILE ? dim - j0 : L::TILE;
        for (std::size_t line = 0; line < LINES_PER_TILE; ++line) {
            L::prefetch(next + (j0 * L::LANES * sizeof(float)) + line * 64);
        }
        L::load_tile(values, dim, j0, width, cols);
        for (std::size_t j = j0; j < j0 + width; ++j) {
            const F x = L::load(cols + j * L::LANES);
            sum = L::add_in_order(sum, L::mul(x, x));
        }
    }
    const F norm = L::sqrt(sum);
    L::store(norms, norm);
    return L::select(L::greater(norm, L::set1(NORM_FLOOR)), L::div(L::set1(1.0f), norm), L::zero());
}

// Signed, unnormalised Hadamard transform and scaling, on whole coordinates.
template <class L>
void walsh_stage(const EncodePlan& plan, float* cols) {
    using F = typename L::F;
    const std::size_t dim = plan.dim;
    const std::size_t flipped = dim < plan.walsh_sign_count ? dim : plan.walsh_sign_count;
    for (std::size_t j = 0; j < flipped; ++j) {
        float* col = cols + j * L::LANES;
        L::store(col, L::mul(L::set1(plan.walsh_signs[j]), L::load(col)));
    }
    for (std::size_t h = 1; h < dim; h *= 2) {
        for (std::size_t start = 0; start < dim; start += 2 * h) {
            for (std::size_t j = start; j < start + h; ++j) {
                float* low = cols + j * L::LANES;
                float* high = cols + (j + h) * L::LANES;
                const F a = L::load(low);
                const F b = L::load(high);
                L::store(low, L::add_in_order(a, b));
                L::store(high, L::sub(a, b));
            }
        }
    }
    const F scale = L::div(L::set1(1.0f), L::sqrt(L::set1(static_cast<float>(dim))));
    for (std::size_t j = 0; j < dim; ++j) {
        float* col = cols + j * L::LANES;
        L::store(col, L::mul(L::load(col), scale));
    }
}

template <class L, std::size_t K>
void rotate_blocks(const EncodePlan& plan, float* cols) {
    using F = typename L::F;
    for (std::size_t block = 0; block < plan.rotation_blocks; ++block) {
        const float* m = plan.matrices + block * K * K;
        float* u = cols + block * K * L::LANES;
        F in[K];
        for (std::size_t c = 0; c < K; ++c) in[c] = L::load(u + c * L::LANES);
        for (std::size_t r = 0; r < K; ++r) {
            F sum = L::zero();
            for (std::size_t c = 0; c < K; ++c) {
                sum = L::add_in_order(sum, L::mul(L::set1(m[r * K + c]), in[c]));
            }
            L::store(u + r * L::LANES, sum);
        }
    }
}

// Number of boundaries below x (strictly), by binary search over the ascending boundaries, which
// `table` holds from entry 0: every comparison with a NaN is false, so a NaN gets cell 0.
template <class L, int BITS>
inline typename L::I quantize(typename L::F x, const float* table) {
    typename L::I cell = L::ints(0);
    for (int step = 1 << (BITS - 1); step >= 1; step >>= 1) {
        const typename L::I candidate = L::add_ints(cell, L::ints(step));
        const typename L::F boundary =
            L::template look_up<BITS>(L::add_ints(cell, L::ints(step - 1)), table);
        cell = L::select(L::greater(x, boundary), candidate, cell);
    }
    return cell;
}

template <class L, int BITS>
void quantize_and_store(const EncodePlan& plan, const float* cols, std::size_t slot,
                        std::uint8_t* block) {
    constexpr std::size_t GROUP_BYTES = code_group_bytes(BITS);
    alignas(64) float table[16] = {};
    for (std::size_t i = 0; i < plan.boundary_count; ++i) table[i] = plan.boundaries[i];
    for (std::size_t g = 0; g < plan.dim / 8; ++g) {
        typename L::I word = L::ints(0);
        for (int i = 0; i < 8; ++i) {
            const typename L::I cell =
                quantize<L, BITS>(L::load(cols + (8 * g + i) * L::LANES), table);
            word = L::or_ints(word, L::shift_left(cell, BITS * i));
        }
        L::template store_words<BITS>(word, block + g * GROUP_BYTES, slot);
    }
}

// L::LANES vectors into slots slot .. slot + L::LANES - 1 of the block.
template <class L>
void encode_lanes(const EncodePlan& plan, const float* values, float* norms, std::size_t slot,
                  std::uint8_t* block, float* cols) {
    const typename L::F scale = transpose_and_norm<L>(values, plan.dim, norms, cols);
    for (std::size_t j = 0; j < plan.dim; ++j) {
        float* col = cols + j * L::LANES;
        L::store(col, L::mul(L::load(col), scale));
    }
    for (std::size_t j = plan.dim; j < plan.padded_dim; ++j) {
        L::store(cols + j * L::LANES, L::zero());
    }
    if (plan.walsh_signs) walsh_stage<L>(plan, cols);
    switch (plan.block_size) {
        case 2:
            rotate_blocks<L, 2>(plan, cols);
            break;
        case 3:
            rotate_blocks<L, 3>(plan, cols);
            break;
        case 4:
            rotate_blocks<L, 4>(plan, cols);
            break;
        default:
            break;
    }
    with_code_width(plan.bits,
                    [&]<int BITS>() { quantize_and_store<L, BITS>(plan, cols, slot, block); });
}

template <EncodeTraits L>
void encode_block(const EncodePlan& plan, const float* values, float* norms, std::uint8_t* block,
                  float* scratch) {
    for (std::size_t slot = 0; slot < CODE_BLOCK; slot += L::LANES) {
        encode_lanes<L>(plan, values + slot * plan.dim, norms + slot, slot, block, scratch);
    }
}

}  // namespace tessaly::kernel_body
