// The seeded random stream behind every rotation: PCG32 seed expansion into a ChaCha8 key, a
// 64-word keystream buffer, and the number conversions drawn from it. Part of the file contract:
// a loaded index regenerates its rotation from this stream, so it must never change.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tessaly {

inline constexpr std::uint64_t DEFAULT_SEED = 117900524;     // 0x70704EC
inline constexpr std::uint64_t WALSH_SEED_OFFSET = 5720148;  // 0x574854

class RotationRng {
  public:
    explicit RotationRng(std::uint64_t seed);

    std::uint32_t next_u32();
    std::uint64_t next_u64();
    float unit_f32();         // [0, 1), exact multiple of 2^-24
    float standard_normal();  // 256-layer ziggurat, rounded to float32

    const std::array<std::uint32_t, 8>& key() const { return key_; }

  private:
    void refill();

    std::array<std::uint32_t, 8> key_{};
    std::uint64_t counter_ = 0;
    std::uint64_t stream_ = 0;
    std::array<std::uint32_t, 64> buffer_{};
    unsigned index_ = 64;
};

// One ChaCha block (16 words) for the given key, 64-bit block counter and 64-bit stream id,
// with the given number of double rounds (4 for ChaCha8, 10 for ChaCha20).
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 8>& key,
                                           std::uint64_t counter, std::uint64_t stream,
                                           unsigned double_rounds);

// One ChaCha8 block (16 words): the keystream block behind RotationRng.
std::array<std::uint32_t, 16> chacha8_block(const std::array<std::uint32_t, 8>& key,
                                            std::uint64_t counter, std::uint64_t stream);

// The key words PCG32 (XSH-RR output) expands a 64-bit seed into.
std::array<std::uint32_t, 8> expand_seed(std::uint64_t seed);

// Ziggurat tables (257 entries each), derived once from their defining recurrence.
// x[0] = V / f(R) is the base layer's equivalent width, x[1] = R the tail start, x[256] = 0;
// f[i] = exp(-x[i]^2 / 2) rounded to 18 decimal places.
inline constexpr std::size_t ZIGGURAT_LAYERS = 256;
inline constexpr double ZIGGURAT_R = 3.6541528853610088;
inline constexpr double ZIGGURAT_V = 0.00492867323399;

struct ZigguratTables {
    std::array<double, ZIGGURAT_LAYERS + 1> x;
    std::array<double, ZIGGURAT_LAYERS + 1> f;
};
const ZigguratTables& ziggurat_tables();

}  // namespace tessaly
