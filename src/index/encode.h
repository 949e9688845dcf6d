// Turning vectors into norms and packed bit-plane codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "index/index_core.h"

namespace tessaly {

struct EncodeParams {
    std::size_t dim;
    std::size_t bits;
    const BlockRotation& rotation;
    const WalshSigns& walsh_signs;
    std::span<const float> boundaries;
};

// Encodes `count` vectors of dim values. `codes` receives count * bits * dim / 8 bytes and `norms`
// count floats. `rows` is scratch of count * padded_dim floats.
void encode_vectors(const EncodeParams& params, const float* values, std::size_t count, float* rows,
                    std::uint8_t* codes, float* norms);

// Number of boundaries strictly below `value` (NaN gives 0).
inline std::uint8_t quantize(float value, std::span<const float> boundaries) {
    std::uint8_t cell = 0;
    for (float boundary : boundaries) cell += value > boundary ? 1 : 0;
    return cell;
}

}  // namespace tessaly
