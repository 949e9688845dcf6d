// AVX2 level: 8 lanes, so a code block is two units of 8 slots. vpermps reads 3 index bits, so a
// 4-bit lookup reads both halves of the 16-entry row and picks by bit 3 of the index.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "kernels/level.h"
#include "kernels/x86_pinned_order.h"

namespace tessaly {

namespace {

struct Avx2 : X86PinnedOrder<Avx2> {
    using F = __m256;
    using I = __m256i;
    using M = __m256;

    static constexpr std::size_t LANES = 8;
    static constexpr int UNITS_IN_FLIGHT[MAX_PASS_QUERIES + 1] = {0, 4, 2, 2, 2};
    static constexpr std::size_t LANE_TABLE_SLICE_BYTES = 32 * 1024;
    static constexpr std::size_t TILE = 8;
    // A quarter of a block of centroids per pass: 8 sums, 2 columns and a point of the 16
    // registers.
    static constexpr std::size_t CENTROID_REGS = 2;

    static F zero() { return _mm256_setzero_ps(); }
    static F set1(float value) { return _mm256_set1_ps(value); }
    static F load(const float* from) { return _mm256_loadu_ps(from); }
    static void store(float* to, F value) { _mm256_storeu_ps(to, value); }
    static F load_partial(const float* from, std::size_t count) {
        alignas(32) float partial[LANES] = {};
        for (std::size_t i = 0; i < count; ++i) partial[i] = from[i];
        return _mm256_load_ps(partial);
    }

    static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
    static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
    // vminps returns its second operand when either is NaN.
    static F least(F value, F low) { return _mm256_min_ps(value, low); }
    static F div(F a, F b) { return _mm256_div_ps(a, b); }
    static F sqrt(F a) { return _mm256_sqrt_ps(a); }
    static M greater(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
    static F select(M m, F if_true, F if_false) { return _mm256_blendv_ps(if_false, if_true, m); }
    static I select(M m, I if_true, I if_false) {
        return _mm256_blendv_epi8(if_false, if_true, _mm256_castps_si256(m));
    }

    static I ints(int value) { return _mm256_set1_epi32(value); }
    static I add_ints(I a, I b) { return _mm256_add_epi32(a, b); }
    static I or_ints(I a, I b) { return _mm256_or_si256(a, b); }
    static I shift_left(I words, int count) { return _mm256_slli_epi32(words, count); }
    static I shift_right(I words, int count) { return _mm256_srli_epi32(words, count); }

    template <int BITS>
    static I load_words(const std::uint8_t* group, std::size_t slot) {
        if constexpr (BITS == 2) {
            return _mm256_cvtepu16_epi32(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + 2 * slot)));
        } else if constexpr (BITS == 3) {
            const I low = _mm256_cvtepu16_epi32(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + 2 * slot)));
            const I high = _mm256_cvtepu8_epi32(
                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(group + 2 * CODE_BLOCK + slot)));
            return _mm256_or_si256(low, _mm256_slli_epi32(high, 16));
        } else {
            return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group + 4 * slot));
        }
    }

    template <int BITS>
    static void store_words(I words, std::uint8_t* group, std::size_t slot) {
        if constexpr (BITS == 4) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(group + 4 * slot), words);
        } else {
            // The low 16 bits of each word, packed in order (packus works within 128-bit halves).
            const __m256i low = _mm256_and_si256(words, _mm256_set1_epi32(0xFFFF));
            const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(low, low), 0x08);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(group + 2 * slot),
                             _mm256_castsi256_si128(packed));
            if constexpr (BITS == 3) {
                const __m256i high = _mm256_srli_epi32(words, 16);
                const __m256i bytes =
                    _mm256_packus_epi16(_mm256_packus_epi32(high, high), _mm256_setzero_si256());
                const __m128i both = _mm_unpacklo_epi32(_mm256_castsi256_si128(bytes),
                                                        _mm256_extracti128_si256(bytes, 1));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(group + 2 * CODE_BLOCK + slot), both);
            }
        }
    }

    template <int BITS>
    static F look_up(I index, const float* row) {
        const F low = _mm256_permutevar8x32_ps(_mm256_loadu_ps(row), index);
        if constexpr (BITS < 4) {
            return low;
        } else {
            const F high = _mm256_permutevar8x32_ps(_mm256_loadu_ps(row + 8), index);
            return _mm256_blendv_ps(low, high, _mm256_castsi256_ps(_mm256_slli_epi32(index, 28)));
        }
    }

    static unsigned not_at_most(F scores, F bar) {
        return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(scores, bar, _CMP_NLE_UQ)));
    }

    static void prefetch(const void* at) {
        _mm_prefetch(static_cast<const char*>(at), _MM_HINT_T0);
    }

    // The filter phase. 4-bit codes: vpshufb turns each nibble into its cell byte (the cell table
    // in both 128-bit halves). 2- and 3-bit codes: see spread_cells. Then vpmaddubsw multiplies
    // the cell bytes with the query's bytes and adds neighbours into 16-bit lanes (two products of
    // at most 127 * 127 each: no saturation), and vpmaddwd adds those pairs into each slot's 32-bit
    // lane. Slots 0-7 and slots 8-15 take a register each.
    static constexpr unsigned BOUND_BITS = (1u << 2) | (1u << 3) | (1u << 4);
    // Eight sums and four registers of cell bytes fill 12 of the 16 registers.
    static constexpr std::size_t BOUND_QUERIES_PER_PASS = 4;
    // One query shared by two threads was measured slower filtered than scored exactly.
    static constexpr bool BOUND_ONE_QUERY = false;
    using BoundCells = __m256i;
    struct BoundCodes {
        // Cell bytes of the low and high half of each slot's word (for 4-bit codes its low and
        // high nibbles), slots 0-7 and 8-15.
        __m256i low[2], high[2];
    };
    struct BoundSums {
        __m256i slots[2];  // slots 0-7 and 8-15
    };
    static BoundCells bound_cells(const std::uint8_t* cells) {
        return _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(cells)));
    }
    static BoundSums bound_zero() { return {{_mm256_setzero_si256(), _mm256_setzero_si256()}}; }

    // 2- and 3-bit codes: from the 32-bit words of 8 slots, cells 4 * half .. 4 * half + 3 of each
    // word in the low bits of the four bytes of its lane. Each byte keeps only its bits 0-3, which
    // vpshufb reads (bit 7 set would read zero); the cell table's period 2^BITS makes those above
    // the cell irrelevant. A cell at bit o of the word lies in the 16-bit window of word bytes
    // o / 8 and o / 8 + 1, at bit r = o % 8. For the cell of an odd byte, vpshufb copies that
    // window into the byte's 16-bit lane and vpmullw by 2^(8 - r) lifts the cell to bit 8. For the
    // cell of an even byte, vpmulhuw by 2^(16 - r) brings it to bit 0 (for r = 0 the window starts
    // one byte lower, below word byte 0 a zero byte, and the factor is 2^8: such a cell lies
    // within its byte).
    template <int BITS>
    struct CellSpread {
        struct Pick {
            int first_byte;  // the window's low byte within the word; -1: a zero byte
            std::uint16_t factor;
        };
        static constexpr Pick pick(int cell, bool odd) {
            const int offset = BITS * cell;
            const int r = offset % 8;
            const int byte = offset / 8;
            if (odd) return {byte, static_cast<std::uint16_t>(1u << (8 - r))};
            if (r != 0) return {byte, static_cast<std::uint16_t>(1u << (16 - r))};
            return {byte - 1, 1u << 8};
        }
        // vpshufb control of one 128-bit half (four words) as two 64-bit halves.
        static constexpr long long windows(int half, bool odd, int words_from) {
            std::uint64_t control = 0;
            for (int word = words_from; word < words_from + 2; ++word) {
                for (int lane = 0; lane < 2; ++lane) {
                    const Pick p = pick(4 * half + 2 * lane + (odd ? 1 : 0), odd);
                    for (int b = 0; b < 2; ++b) {
                        const int at = 4 * (word - words_from) + 2 * lane + b;
                        const int from = p.first_byte + b;
                        control |= std::uint64_t(from < 0 ? 0x80 : 4 * word + from) << (8 * at);
                    }
                }
            }
            return static_cast<long long>(control);
        }
        static constexpr int factors(int half, bool odd) {
            return static_cast<int>(pick(4 * half + (odd ? 1 : 0), odd).factor |
                                    std::uint32_t{pick(4 * half + 2 + (odd ? 1 : 0), odd).factor}
                                        << 16);
        }
    };
    template <int BITS>
    static __m256i spread_cells(__m256i words, int half) {
        using S = CellSpread<BITS>;
        const auto window = [&](bool odd) {
            const __m128i control =
                _mm_set_epi64x(S::windows(half, odd, 2), S::windows(half, odd, 0));
            return _mm256_shuffle_epi8(words, _mm256_broadcastsi128_si256(control));
        };
        const __m256i odd =
            _mm256_mullo_epi16(window(true), _mm256_set1_epi32(S::factors(half, true)));
        const __m256i even =
            _mm256_mulhi_epu16(window(false), _mm256_set1_epi32(S::factors(half, false)));
        return _mm256_or_si256(_mm256_and_si256(odd, _mm256_set1_epi16(0x0F00)),
                               _mm256_and_si256(even, _mm256_set1_epi16(0x000F)));
    }
    template <int BITS>
    static BoundCodes bound_codes(const std::uint8_t* group, const BoundCells& cells) {
        BoundCodes codes;
        for (int half = 0; half < 2; ++half) {
            if constexpr (BITS == 4) {
                const __m256i nibble = _mm256_set1_epi8(0x0F);
                const __m256i bytes =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group + 32 * half));
                codes.low[half] = _mm256_shuffle_epi8(cells, _mm256_and_si256(bytes, nibble));
                codes.high[half] = _mm256_shuffle_epi8(
                    cells, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble));
            } else {
                const __m256i words = load_words<BITS>(group, 8 * half);
                codes.low[half] = _mm256_shuffle_epi8(cells, spread_cells<BITS>(words, 0));
                codes.high[half] = _mm256_shuffle_epi8(cells, spread_cells<BITS>(words, 1));
            }
        }
        return codes;
    }
    static BoundSums bound_add(BoundSums sums, const BoundCodes& codes,
                               const std::int8_t* entries) {
        std::int32_t low, high;
        std::memcpy(&low, entries, 4);
        std::memcpy(&high, entries + 4, 4);
        const __m256i low_bytes = _mm256_set1_epi32(low);
        const __m256i high_bytes = _mm256_set1_epi32(high);
        const __m256i ones = _mm256_set1_epi16(1);
        for (int half = 0; half < 2; ++half) {
            const __m256i low_sums =
                _mm256_madd_epi16(_mm256_maddubs_epi16(codes.low[half], low_bytes), ones);
            const __m256i high_sums =
                _mm256_madd_epi16(_mm256_maddubs_epi16(codes.high[half], high_bytes), ones);
            sums.slots[half] =
                _mm256_add_epi32(sums.slots[half], _mm256_add_epi32(low_sums, high_sums));
        }
        return sums;
    }
    static void bound_store(const BoundSums& sums, std::int32_t* to) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), sums.slots[0]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 8), sums.slots[1]);
    }
    static F load_sums(const std::int32_t* sums) {
        return _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums)));
    }
    static F by_sign(F norm, F if_negative, F otherwise) {
        return _mm256_blendv_ps(otherwise, if_negative,
                                _mm256_cmp_ps(norm, _mm256_setzero_ps(), _CMP_LT_OQ));
    }
    static unsigned not_below(F value, F bar) {
        return static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(value, bar, _CMP_NLT_UQ)));
    }

    // An 8 x 8 transpose: cols[j * 8 + v] = values[v * dim + j] for the 8 coordinates from j0.
    static void load_tile(const float* values, std::size_t dim, std::size_t j0, std::size_t,
                          float* cols) {
        F r[8];
        for (std::size_t v = 0; v < 8; ++v) r[v] = _mm256_loadu_ps(values + v * dim + j0);
        F t[8];
        for (std::size_t i = 0; i < 4; ++i) {
            t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
            t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
        }
        // u[4 * g + m], 128-bit lane L: coordinate 4L + m of vectors 4g .. 4g + 3.
        F u[8];
        for (std::size_t g = 0; g < 2; ++g) {
            u[4 * g + 0] = _mm256_shuffle_ps(t[4 * g], t[4 * g + 2], _MM_SHUFFLE(1, 0, 1, 0));
            u[4 * g + 1] = _mm256_shuffle_ps(t[4 * g], t[4 * g + 2], _MM_SHUFFLE(3, 2, 3, 2));
            u[4 * g + 2] = _mm256_shuffle_ps(t[4 * g + 1], t[4 * g + 3], _MM_SHUFFLE(1, 0, 1, 0));
            u[4 * g + 3] = _mm256_shuffle_ps(t[4 * g + 1], t[4 * g + 3], _MM_SHUFFLE(3, 2, 3, 2));
        }
        for (std::size_t m = 0; m < 4; ++m) {
            _mm256_storeu_ps(cols + (j0 + m) * LANES, _mm256_permute2f128_ps(u[m], u[4 + m], 0x20));
            _mm256_storeu_ps(cols + (j0 + 4 + m) * LANES,
                             _mm256_permute2f128_ps(u[m], u[4 + m], 0x31));
        }
    }
};

}  // namespace

Kernels avx2_kernels() {
    // Measured on Zen 4: queries across the lanes beat the lookups of 4-bit codes (two vpermps and
    // a blend each) but not of 2- and 3-bit codes, which one vpermps serves.
    return level_kernels<Avx2, LevelParts{.block_encoder = true, .bound = true}>(KernelLevel::Avx2,
                                                                                 1u << 4);
}

}  // namespace tessaly
