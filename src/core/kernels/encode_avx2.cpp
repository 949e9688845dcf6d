// AVX2 block encoder: the AVX-512 encoder's scheme with 8 lanes, each block encoded as two halves
// of 8 vectors. Lane v of every register belongs to vector v of the half, and each step is the
// reference step of each vector.
#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "core/code_blocks.h"
#include "core/kernels/avx2_ordered.h"
#include "core/kernels/encode_kernels.h"

namespace tessaly {

namespace {

constexpr std::size_t LANES = 8;
constexpr float NORM_FLOOR = 1e-10f;

// Coordinates j0 .. j0 + 7 of the 8 vectors, transposed into cols[j] (lane v = vector v).
void transpose_tile(const float* values, std::size_t dim, std::size_t j0, float* cols) {
    // The rows are dim floats apart, so r[v] holds eight neighbouring coordinates of vector v. The
    // unpacks and shuffles below work inside 128-bit lanes; only the final permute crosses them.
    __m256 r[8];
    for (std::size_t v = 0; v < 8; ++v) r[v] = _mm256_loadu_ps(values + v * dim + j0);
    __m256 t[8];
    for (std::size_t i = 0; i < 4; ++i) {
        t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
    // u[4 * g + m], 128-bit lane L: coordinate 4L + m of vectors 4g .. 4g + 3.
    __m256 u[8];
    for (std::size_t g = 0; g < 2; ++g) {
        u[4 * g + 0] = _mm256_shuffle_ps(t[4 * g], t[4 * g + 2], _MM_SHUFFLE(1, 0, 1, 0));
        u[4 * g + 1] = _mm256_shuffle_ps(t[4 * g], t[4 * g + 2], _MM_SHUFFLE(3, 2, 3, 2));
        u[4 * g + 2] = _mm256_shuffle_ps(t[4 * g + 1], t[4 * g + 3], _MM_SHUFFLE(1, 0, 1, 0));
        u[4 * g + 3] = _mm256_shuffle_ps(t[4 * g + 1], t[4 * g + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    for (std::size_t m = 0; m < 4; ++m) {
        // 0x20 joins the low lanes of both vector groups, giving coordinate m; 0x31 joins the high
        // lanes, giving coordinate 4 + m. The aligned stores need cols on a 32-byte boundary.
        _mm256_store_ps(cols + (j0 + m) * LANES, _mm256_permute2f128_ps(u[m], u[4 + m], 0x20));
        _mm256_store_ps(cols + (j0 + 4 + m) * LANES, _mm256_permute2f128_ps(u[m], u[4 + m], 0x31));
    }
}

// Norms of the 8 vectors, their transposed coordinates in `cols`, and the scale (1 / norm, or 0
// at or below the floor).
__m256 transpose_and_norm(const float* values, std::size_t dim, float* norms, float* cols) {
    __m256 sum = _mm256_setzero_ps();
    for (std::size_t j0 = 0; j0 < dim; j0 += 8) {
        transpose_tile(values, dim, j0, cols);
        // Squares are added in coordinate order, one at a time in each lane. Float addition is not
        // associative, so unrolling into several partial sums could change the norm's last bits
        // and then the codes.
        for (std::size_t j = j0; j < j0 + 8; ++j) {
            const __m256 x = _mm256_load_ps(cols + j * LANES);
            sum = add_in_order(sum, _mm256_mul_ps(x, x));
        }
    }
    const __m256 norm = _mm256_sqrt_ps(sum);
    _mm256_storeu_ps(norms, norm);
    // The mask also clears the infinity from 1 / 0, so an all-zero vector gets scale 0 rather than
    // NaN coordinates. The comparison is ordered, so a NaN norm gives scale 0 too. The stored norm
    // is the raw one, not the floored one.
    const __m256 above = _mm256_cmp_ps(norm, _mm256_set1_ps(NORM_FLOOR), _CMP_GT_OQ);
    return _mm256_and_ps(above, _mm256_div_ps(_mm256_set1_ps(1.0f), norm));
}

// Flips signs, applies an unnormalised Walsh-Hadamard transform in place, then scales by 1 /
// sqrt(dim) to keep lengths up to rounding. It needs dim to be a power of two, otherwise j + h
// would run past the dim rows. Padding rows are not touched.
void walsh_stage(const EncodePlan& plan, float* cols) {
    const std::size_t dim = plan.dim;
    const std::size_t flipped = std::min(dim, plan.walsh_sign_count);
    for (std::size_t j = 0; j < flipped; ++j) {
        float* col = cols + j * LANES;
        _mm256_store_ps(col,
                        _mm256_mul_ps(_mm256_set1_ps(plan.walsh_signs[j]), _mm256_load_ps(col)));
    }
    // Each pass pairs rows h apart; for dim 8 the distances are 1, 2 and 4. In the first pass rows
    // 0 and 1 become their sum and difference.
    for (std::size_t h = 1; h < dim; h *= 2) {
        for (std::size_t start = 0; start < dim; start += 2 * h) {
            for (std::size_t j = start; j < start + h; ++j) {
                float* low = cols + j * LANES;
                float* high = cols + (j + h) * LANES;
                const __m256 a = _mm256_load_ps(low);
                const __m256 b = _mm256_load_ps(high);
                _mm256_store_ps(low, _mm256_add_ps(a, b));
                _mm256_store_ps(high, _mm256_sub_ps(a, b));
            }
        }
    }
    const float root = std::sqrt(static_cast<float>(dim));
    const __m256 scale = _mm256_set1_ps(1.0f / root);
    for (std::size_t j = 0; j < dim; ++j) {
        float* col = cols + j * LANES;
        _mm256_store_ps(col, _mm256_mul_ps(_mm256_load_ps(col), scale));
    }
}

// Multiplies each run of K rows by its own row-major K x K matrix, for 8 vectors at once.
template <std::size_t K>
void rotate_blocks(const EncodePlan& plan, float* cols) {
    for (std::size_t block = 0; block < plan.rotation_blocks; ++block) {
        const float* m = plan.matrices + block * K * K;
        float* u = cols + block * K * LANES;
        __m256 in[K];
        // All K inputs are loaded before the first store, because the results overwrite the same
        // rows.
        for (std::size_t c = 0; c < K; ++c) in[c] = _mm256_load_ps(u + c * LANES);
        for (std::size_t r = 0; r < K; ++r) {
            __m256 sum = _mm256_setzero_ps();
            for (std::size_t c = 0; c < K; ++c) {
                sum = add_in_order(sum, _mm256_mul_ps(_mm256_set1_ps(m[r * K + c]), in[c]));
            }
            _mm256_store_ps(u + r * LANES, sum);
        }
    }
}

// Number of boundaries strictly below x by binary search; a NaN compares false and gets cell 0.
// vpermps reads 3 index bits, so 15 boundaries take two table halves picked by bit 3.
template <int BITS>
inline __m256i quantize(__m256 x, __m256 low_boundaries, __m256 high_boundaries) {
    __m256i cell = _mm256_setzero_si256();
    // Takes BITS halving steps. With 2 bits and x between boundaries 1 and 2, candidate 2 tests
    // boundary 1 and is kept, then candidate 3 tests boundary 2 and is refused, leaving cell 2.
    for (int step = 1 << (BITS - 1); step >= 1; step >>= 1) {
        const __m256i candidate = _mm256_add_epi32(cell, _mm256_set1_epi32(step));
        const __m256i index = _mm256_sub_epi32(candidate, _mm256_set1_epi32(1));
        __m256 boundary = _mm256_permutevar8x32_ps(low_boundaries, index);
        if constexpr (BITS == 4) {
            // The blend looks only at each lane's sign bit, so the shift by 28 moves index bit 3
            // there. Index 9 thus takes entry 1 of the high half.
            boundary = _mm256_blendv_ps(boundary, _mm256_permutevar8x32_ps(high_boundaries, index),
                                        _mm256_castsi256_ps(_mm256_slli_epi32(index, 28)));
        }
        const __m256 above = _mm256_cmp_ps(x, boundary, _CMP_GT_OQ);
        cell = _mm256_blendv_epi8(cell, candidate, _mm256_castps_si256(above));
    }
    return cell;
}

template <int BITS>
void quantize_and_store(const EncodePlan& plan, const float* cols, std::size_t half,
                        std::uint8_t* block) {
    // Copied into 16 floats so that both 8-float loads stay in bounds for short boundary lists.
    // The search reads no index above 2^BITS - 2, so with 2^BITS - 1 boundaries the zero fill is
    // never compared.
    alignas(32) float table[16] = {};
    std::copy(plan.boundaries, plan.boundaries + plan.boundary_count, table);
    const __m256 low = _mm256_load_ps(table);
    const __m256 high = _mm256_load_ps(table + 8);
    for (std::size_t g = 0; g < plan.dim / 8; ++g) {
        __m256i word = _mm256_setzero_si256();
        for (int i = 0; i < 8; ++i) {
            const __m256i cell =
                quantize<BITS>(_mm256_load_ps(cols + (8 * g + i) * LANES), low, high);
            // The eight cells of a vector fill 16, 24 or 32 bits of its lane. With 3 bits a cell
            // may straddle bytes: coordinate 5 occupies bits 15 to 17.
            word = _mm256_or_si256(word, _mm256_slli_epi32(cell, BITS * i));
        }
        alignas(32) std::uint32_t words[LANES];
        _mm256_store_si256(reinterpret_cast<__m256i*>(words), word);
        std::uint8_t* group = block + g * code_group_bytes(BITS);
        for (std::size_t v = 0; v < LANES; ++v) {
            // The second half writes slots 8 to 15 of the same group, so the two halves touch
            // separate bytes.
            const std::size_t slot = half * LANES + v;
            const std::uint32_t w = words[v];
            if constexpr (BITS == 4) {
                for (int b = 0; b < 4; ++b)
                    group[4 * slot + b] = static_cast<std::uint8_t>(w >> (8 * b));
            } else {
                group[2 * slot] = static_cast<std::uint8_t>(w);
                group[2 * slot + 1] = static_cast<std::uint8_t>(w >> 8);
                // The third byte of 3-bit codes lies in its own plane after the 2-byte entries of
                // all slots: slot 5 uses bytes 10, 11 and 2 * CODE_BLOCK + 5.
                if constexpr (BITS == 3)
                    group[2 * CODE_BLOCK + slot] = static_cast<std::uint8_t>(w >> 16);
            }
        }
    }
}

// Normalise, pad, Walsh stage, block rotation, quantise: the order matters, as each step rewrites
// cols in place for the next. The scratch must hold padded_dim * 8 floats.
void encode_half(const EncodePlan& plan, const float* values, float* norms, std::size_t half,
                 std::uint8_t* block, float* cols) {
    const __m256 scale = transpose_and_norm(values, plan.dim, norms, cols);
    for (std::size_t j = 0; j < plan.dim; ++j) {
        float* col = cols + j * LANES;
        _mm256_store_ps(col, _mm256_mul_ps(_mm256_load_ps(col), scale));
    }
    // A block size that does not divide dim makes the last rotation block reach past it: dim 8
    // with blocks of 3 needs 9 rows. The scratch is reused, so stale values there would leak into
    // real coordinates. Only the first dim rows are quantised.
    for (std::size_t j = plan.dim; j < plan.padded_dim; ++j) {
        _mm256_store_ps(cols + j * LANES, _mm256_setzero_ps());
    }
    if (plan.walsh_signs) walsh_stage(plan, cols);
    switch (plan.block_size) {
        case 2:
            rotate_blocks<2>(plan, cols);
            break;
        case 3:
            rotate_blocks<3>(plan, cols);
            break;
        case 4:
            rotate_blocks<4>(plan, cols);
            break;
        default:
            break;
    }
    switch (plan.bits) {
        case 2:
            return quantize_and_store<2>(plan, cols, half, block);
        case 3:
            return quantize_and_store<3>(plan, cols, half, block);
        default:
            return quantize_and_store<4>(plan, cols, half, block);
    }
}

// Reads 16 full vectors and writes 16 norms, so the caller must provide that many even for a
// partly filled block. Both halves share one scratch area, which must be 32-byte aligned.
void encode_block_avx2(const EncodePlan& plan, const float* values, float* norms,
                       std::uint8_t* block, float* scratch) {
    for (std::size_t half = 0; half < 2; ++half) {
        encode_half(plan, values + half * LANES * plan.dim, norms + half * LANES, half, block,
                    scratch);
    }
}

}  // namespace

EncodeBlockFn avx2_block_encoder() {
    return &encode_block_avx2;
}

}  // namespace tessaly
