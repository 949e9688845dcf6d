// The rotation stream: PCG32 seed expansion, ChaCha8 keystream in four-block refills, and the
// conversions from keystream words to uniform and normal deviates.
#include "rotation/rng.h"

#include <bit>
#include <cmath>

namespace tessaly {
namespace {

// The odd increment, with a multiplier that is 1 modulo 4, gives the generator its full period of
// 2^64. Each step is also a bijection, so two different seeds never share a state at the same
// step.
constexpr std::uint64_t PCG_MULTIPLIER = 6364136223846793005ULL;
constexpr std::uint64_t PCG_INCREMENT = 11634580027462260723ULL;

constexpr std::array<std::uint32_t, 4> CHACHA_CONSTANTS = {0x61707865u, 0x3320646Eu, 0x79622D32u,
                                                           0x6B206574u};
constexpr unsigned CHACHA8_DOUBLE_ROUNDS = 4;
constexpr unsigned BLOCKS_PER_REFILL = 4;
constexpr unsigned BUFFER_WORDS = 64;

constexpr double TWO_POW_MINUS_53 = 0x1.0p-53;
constexpr float TWO_POW_MINUS_24 = 0x1.0p-24f;

// Add, xor and rotate on four words of the state, named by index. The additions are meant to wrap
// modulo 2^32.
inline void quarter_round(std::array<std::uint32_t, 16>& s, int a, int b, int c, int d) {
    s[a] += s[b];
    s[d] = std::rotl(s[d] ^ s[a], 16);
    s[c] += s[d];
    s[b] = std::rotl(s[b] ^ s[c], 12);
    s[a] += s[b];
    s[d] = std::rotl(s[d] ^ s[a], 8);
    s[c] += s[d];
    s[b] = std::rotl(s[b] ^ s[c], 7);
}

// A double in (0, 1): 52 random mantissa bits on [1, 2), shifted down by 1 - 2^-53 so that
// neither end is reachable (the tail sampler takes its logarithm).
inline double open_unit(std::uint64_t word) {
    // A zero word gives 2^-53 and an all-ones word gives 1 - 2^-53, so the logarithm is finite and
    // strictly negative.
    const double one_to_two = std::bit_cast<double>((word >> 12) | 0x3FF0000000000000ULL);
    return one_to_two - (1.0 - TWO_POW_MINUS_53);
}

// A double in [0, 1) with 53 random bits.
inline double closed_open_unit(std::uint64_t word) {
    // The largest result is (2^53 - 1) * 2^-53, just below 1; conversion and product are both
    // exact.
    return static_cast<double>(word >> 11) * TWO_POW_MINUS_53;
}

// Unnormalised, so its peak is 1 at x = 0, on the same scale as the table's f values.
inline double gaussian_density(double x) {
    return std::exp((x * x) * -0.5);
}

}  // namespace

// Steps the state before each output, so the raw seed itself is never used as output.
std::array<std::uint32_t, 8> expand_seed(std::uint64_t seed) {
    std::array<std::uint32_t, 8> key{};
    std::uint64_t state = seed;
    for (auto& word : key) {
        state = state * PCG_MULTIPLIER + PCG_INCREMENT;
        const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
        // The top five bits of the state choose the rotation, which therefore stays within 0 to
        // 31.
        word = std::rotr(xorshifted, static_cast<int>(state >> 59));
    }
    return key;
}

std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 8>& key,
                                           std::uint64_t counter, std::uint64_t stream,
                                           unsigned double_rounds) {
    std::array<std::uint32_t, 16> initial{};
    // Constants fill words 0-3, the key 4-11, the counter 12-13 and the stream 14-15, low half
    // first.
    for (int i = 0; i < 4; ++i) initial[i] = CHACHA_CONSTANTS[i];
    for (int i = 0; i < 8; ++i) initial[4 + i] = key[i];
    initial[12] = static_cast<std::uint32_t>(counter);
    initial[13] = static_cast<std::uint32_t>(counter >> 32);
    initial[14] = static_cast<std::uint32_t>(stream);
    initial[15] = static_cast<std::uint32_t>(stream >> 32);

    std::array<std::uint32_t, 16> s = initial;
    for (unsigned round = 0; round < double_rounds; ++round) {
        // Four column rounds, then four diagonal rounds. Within each group the calls touch
        // disjoint words, but the diagonals need the finished columns.
        quarter_round(s, 0, 4, 8, 12);
        quarter_round(s, 1, 5, 9, 13);
        quarter_round(s, 2, 6, 10, 14);
        quarter_round(s, 3, 7, 11, 15);
        quarter_round(s, 0, 5, 10, 15);
        quarter_round(s, 1, 6, 11, 12);
        quarter_round(s, 2, 7, 8, 13);
        quarter_round(s, 3, 4, 9, 14);
    }
    // Adding the input back makes the block one-way; the rounds alone could be run backwards to
    // the key.
    for (int i = 0; i < 16; ++i) s[i] += initial[i];
    return s;
}

std::array<std::uint32_t, 16> chacha8_block(const std::array<std::uint32_t, 8>& key,
                                            std::uint64_t counter, std::uint64_t stream) {
    return chacha_block(key, counter, stream, CHACHA8_DOUBLE_ROUNDS);
}

RotationRng::RotationRng(std::uint64_t seed) : key_(expand_seed(seed)) {}

// Fills all 64 words from four consecutive counter values, then moves the counter past them so no
// block repeats. The read position is left to the caller, which must reset index_.
void RotationRng::refill() {
    for (unsigned j = 0; j < BLOCKS_PER_REFILL; ++j) {
        const auto block = chacha8_block(key_, counter_ + j, stream_);
        for (unsigned i = 0; i < 16; ++i) buffer_[16 * j + i] = block[i];
    }
    counter_ += BLOCKS_PER_REFILL;
}

// index_ starts at 64, so the first draw triggers the first refill.
std::uint32_t RotationRng::next_u32() {
    if (index_ >= BUFFER_WORDS) {
        refill();
        index_ = 0;
    }
    return buffer_[index_++];
}

// Takes the next two words of the stream, low half first, and skips none, so 32-bit and 64-bit
// draws can be mixed. At index 63, the low half must be read before the refill overwrites it.
std::uint64_t RotationRng::next_u64() {
    std::uint32_t low;
    std::uint32_t high;
    if (index_ < BUFFER_WORDS - 1) {
        low = buffer_[index_];
        high = buffer_[index_ + 1];
        index_ += 2;
    } else if (index_ == BUFFER_WORDS - 1) {
        // The value straddles two refills: its low half is the last word of the old buffer.
        low = buffer_[BUFFER_WORDS - 1];
        refill();
        high = buffer_[0];
        index_ = 1;
    } else {
        refill();
        low = buffer_[0];
        high = buffer_[1];
        index_ = 2;
    }
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

float RotationRng::unit_f32() {
    // 24 bits fit a float mantissa exactly, so the product is exact.
    return static_cast<float>(next_u32() >> 8) * TWO_POW_MINUS_24;
}

// Each attempt takes the layer from the low 8 bits and the position from the top 52, so the two
// are independent. The number of words consumed varies: two on the fast path, more after a wedge
// test, a tail or a rejection.
float RotationRng::standard_normal() {
    const ZigguratTables& table = ziggurat_tables();
    for (;;) {
        const std::uint64_t bits = next_u64();
        const auto layer = static_cast<std::size_t>(bits & 0xFF);
        // 52 random mantissa bits on [2, 4), shifted to a signed uniform in [-1, 1).
        const double u = std::bit_cast<double>((bits >> 12) | 0x4000000000000000ULL) - 3.0;
        const double x = u * table.x[layer];

        // Inside the next layer's width the point is surely under the curve. Layer 255 never
        // passes here, since x[256] is 0, and goes on to the wedge test.
        if (std::fabs(x) < table.x[layer + 1]) return static_cast<float>(x);

        if (layer == 0) {
            // Base layer: sample the tail beyond R (Marsaglia's exponential rejection).
            double tail;
            for (;;) {
                // Separate statements fix which draw comes first; inside one expression the order
                // could be unspecified and the stream would change meaning.
                const double o1 = open_unit(next_u64());
                const double o2 = open_unit(next_u64());
                tail = std::log(o1) / ZIGGURAT_R;
                const double y = std::log(o2);
                if (tail * tail <= y * -2.0) break;
            }
            // The logarithm made tail negative, so both forms move outwards from R, on the side
            // given by the sign of u.
            return static_cast<float>(u < 0.0 ? tail - ZIGGURAT_R : ZIGGURAT_R - tail);
        }

        // A uniform height between the layer's two density values; x is kept if the curve lies
        // above it. A rejection restarts with a new layer, because retrying in the same one would
        // skew the distribution.
        const double limit = closed_open_unit(next_u64()) * (table.f[layer] - table.f[layer + 1]) +
                             table.f[layer + 1];
        if (gaussian_density(x) > limit) return static_cast<float>(x);
    }
}

}  // namespace tessaly
