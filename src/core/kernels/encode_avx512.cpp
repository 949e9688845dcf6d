// AVX-512 block encoder: the 16 vectors of a block are gathered coordinate by coordinate, so that
// lane v of every register belongs to vector v and each step below is the reference step of each
// vector, done for 16 at once.
// GCC 12 reports its own AVX-512 headers (their deliberately undefined registers) as possibly
// uninitialised once inlined; the warning says nothing about this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "core/code_blocks.h"
#include "core/kernels/avx512_ordered.h"
#include "core/kernels/avx512_transpose.h"
#include "core/kernels/encode_kernels.h"

namespace tessaly {

namespace {

constexpr float NORM_FLOOR = 1e-10f;

// Coordinates j0 .. j0 + width - 1 (width 8 or 16) of the 16 vectors, transposed into cols[j]
// (16 floats each, lane v = vector v). Rows are read in order, which the prefetchers follow.
void transpose_tile(const float* values, std::size_t dim, std::size_t j0, std::size_t width,
                    float* cols) {
    const __mmask16 mask = width == 16 ? __mmask16(0xFFFF) : __mmask16(0x00FF);
    __m512 r[16];
    for (std::size_t v = 0; v < 16; ++v) r[v] = _mm512_maskz_loadu_ps(mask, values + v * dim + j0);
    __m512 c[16];
    transpose_16x16(r, c);
    for (std::size_t j = 0; j < width; ++j) _mm512_store_ps(cols + (j0 + j) * CODE_BLOCK, c[j]);
}

// Norm of each vector: sum of squares in coordinate order, then the square root. Leaves the
// transposed coordinates in `cols` and returns the scale, 1 / norm or 0 at or below the floor.
__m512 gather_and_norm(const float* values, std::size_t dim, float* norms, float* cols) {
    __m512 sum = _mm512_setzero_ps();
    for (std::size_t j0 = 0; j0 < dim; j0 += 16) {
        const std::size_t width = std::min<std::size_t>(16, dim - j0);
        // The next block's dim cache lines, 16 per tile of this one, so that they arrive in time.
        const char* next = reinterpret_cast<const char*>(values + CODE_BLOCK * dim) + j0 * 64;
        for (std::size_t line = 0; line < 16; ++line) {
            _mm_prefetch(next + line * 64, _MM_HINT_T0);
        }
        transpose_tile(values, dim, j0, width, cols);
        for (std::size_t j = j0; j < j0 + width; ++j) {
            const __m512 x = _mm512_load_ps(cols + j * CODE_BLOCK);
            sum = add_in_order(sum, _mm512_mul_ps(x, x));
        }
    }
    const __m512 norm = _mm512_sqrt_ps(sum);
    _mm512_storeu_ps(norms, norm);
    const __mmask16 above = _mm512_cmp_ps_mask(norm, _mm512_set1_ps(NORM_FLOOR), _CMP_GT_OQ);
    return _mm512_maskz_div_ps(above, _mm512_set1_ps(1.0f), norm);
}

// Signed, unnormalised Hadamard transform and scaling, on whole coordinates.
void walsh_stage(const EncodePlan& plan, float* cols) {
    const std::size_t dim = plan.dim;
    const std::size_t flipped = std::min(dim, plan.walsh_sign_count);
    for (std::size_t j = 0; j < flipped; ++j) {
        float* col = cols + j * CODE_BLOCK;
        _mm512_store_ps(col,
                        _mm512_mul_ps(_mm512_set1_ps(plan.walsh_signs[j]), _mm512_load_ps(col)));
    }
    for (std::size_t h = 1; h < dim; h *= 2) {
        for (std::size_t start = 0; start < dim; start += 2 * h) {
            for (std::size_t j = start; j < start + h; ++j) {
                float* low = cols + j * CODE_BLOCK;
                float* high = cols + (j + h) * CODE_BLOCK;
                const __m512 a = _mm512_load_ps(low);
                const __m512 b = _mm512_load_ps(high);
                _mm512_store_ps(low, _mm512_add_ps(a, b));
                _mm512_store_ps(high, _mm512_sub_ps(a, b));
            }
        }
    }
    const float root = std::sqrt(static_cast<float>(dim));
    const __m512 scale = _mm512_set1_ps(1.0f / root);
    for (std::size_t j = 0; j < dim; ++j) {
        float* col = cols + j * CODE_BLOCK;
        _mm512_store_ps(col, _mm512_mul_ps(_mm512_load_ps(col), scale));
    }
}

template <std::size_t K>
void rotate_blocks(const EncodePlan& plan, float* cols) {
    for (std::size_t block = 0; block < plan.rotation_blocks; ++block) {
        const float* m = plan.matrices + block * K * K;
        float* u = cols + block * K * CODE_BLOCK;
        __m512 in[K];
        for (std::size_t c = 0; c < K; ++c) in[c] = _mm512_load_ps(u + c * CODE_BLOCK);
        for (std::size_t r = 0; r < K; ++r) {
            __m512 sum = _mm512_setzero_ps();
            for (std::size_t c = 0; c < K; ++c) {
                sum = add_in_order(sum, _mm512_mul_ps(_mm512_set1_ps(m[r * K + c]), in[c]));
            }
            _mm512_store_ps(u + r * CODE_BLOCK, sum);
        }
    }
}

// Number of boundaries below x (strictly), by binary search over the ascending boundaries: every
// comparison with a NaN is false, so a NaN gets cell 0.
template <int BITS>
inline __m512i quantize(__m512 x, __m512 boundaries) {
    __m512i cell = _mm512_setzero_si512();
    for (int step = 1 << (BITS - 1); step >= 1; step >>= 1) {
        const __m512i candidate = _mm512_add_epi32(cell, _mm512_set1_epi32(step));
        const __m512 boundary =
            _mm512_permutexvar_ps(_mm512_sub_epi32(candidate, _mm512_set1_epi32(1)), boundaries);
        const __mmask16 above = _mm512_cmp_ps_mask(x, boundary, _CMP_GT_OQ);
        cell = _mm512_mask_mov_epi32(cell, above, candidate);
    }
    return cell;
}

template <int BITS>
void quantize_and_store(const EncodePlan& plan, const float* cols, std::uint8_t* block) {
    const __m512 boundaries = _mm512_maskz_loadu_ps(
        static_cast<__mmask16>((1u << plan.boundary_count) - 1), plan.boundaries);
    for (std::size_t g = 0; g < plan.dim / 8; ++g) {
        __m512i word = _mm512_setzero_si512();
        for (int i = 0; i < 8; ++i) {
            const __m512i cell =
                quantize<BITS>(_mm512_load_ps(cols + (8 * g + i) * CODE_BLOCK), boundaries);
            word = _mm512_or_si512(word, _mm512_sllv_epi32(cell, _mm512_set1_epi32(BITS * i)));
        }
        std::uint8_t* group = block + g * code_group_bytes(BITS);
        if constexpr (BITS == 4) {
            _mm512_storeu_si512(group, word);
        } else {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(group), _mm512_cvtepi32_epi16(word));
            if constexpr (BITS == 3) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(group + 2 * CODE_BLOCK),
                                 _mm512_cvtepi32_epi8(_mm512_srli_epi32(word, 16)));
            }
        }
    }
}

void encode_block_avx512(const EncodePlan& plan, const float* values, float* norms,
                         std::uint8_t* block, float* cols) {
    const __m512 scale = gather_and_norm(values, plan.dim, norms, cols);
    for (std::size_t j = 0; j < plan.dim; ++j) {
        float* col = cols + j * CODE_BLOCK;
        _mm512_store_ps(col, _mm512_mul_ps(_mm512_load_ps(col), scale));
    }
    for (std::size_t j = plan.dim; j < plan.padded_dim; ++j) {
        _mm512_store_ps(cols + j * CODE_BLOCK, _mm512_setzero_ps());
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
            return quantize_and_store<2>(plan, cols, block);
        case 3:
            return quantize_and_store<3>(plan, cols, block);
        default:
            return quantize_and_store<4>(plan, cols, block);
    }
}

}  // namespace

EncodeBlockFn avx512_block_encoder() {
    return &encode_block_avx512;
}

}  // namespace tessaly
