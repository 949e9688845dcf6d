/*
 * Keeps the packed codes and norms of n_ vectors next to the parameters that describe them. The
 * rotation, the centroids and the Walsh signs depend on those parameters alone and are built
 * through get_or_build when first asked for. No stored vector feeds them, so a removal leaves them
 * valid.
 */
#include "core/index_core.h"

#include <cstring>
#include <string>

#include "core/fault.h"
#include "rotation/codebook.h"

namespace tessaly {

namespace {

bool is_power_of_two(std::uint64_t value) {
    // For a power of two the top bit survives the xor: 8 ^ 7 = 15 > 7. Otherwise it cancels: 6 ^ 5
    // = 3 < 5. Zero wraps to the maximum on both sides and gives false.
    return (value ^ (value - 1)) > value - 1;
}

}  // namespace

IndexCore::IndexCore(std::uint64_t dim, std::uint64_t bits, Rotation rotation, std::uint64_t seed)
    : dim_(dim), bits_(bits), rotation_(rotation), seed_(seed) {
    // Unsigned wrap-around lets one comparison reject both ends: 0 and 1 become huge values.
    if (bits - 2 >= 3) raise_fault("bits must be 2, 3, or 4");
    if (dim % 8 != 0) raise_fault("dim must be a multiple of 8");
    if (rotation == Rotation::WalshRotor3 && !is_power_of_two(dim)) {
        raise_fault("Rotation::WalshRotor3 requires dim to be a power of 2 (got " +
                    std::to_string(dim) + ")");
    }
}

// Runs none of the constructor's checks, so the caller must pass consistent parts.
IndexCore IndexCore::from_parts(std::uint64_t dim, std::uint64_t bits, Rotation rotation,
                                std::uint64_t seed, std::uint64_t n,
                                std::vector<std::uint8_t> codes, std::vector<float> norms) {
    IndexCore core;
    core.dim_ = dim;
    core.bits_ = bits;
    core.rotation_ = rotation;
    core.seed_ = seed;
    core.n_ = n;
    core.codes_ = std::move(codes);
    core.norms_ = std::move(norms);
    return core;
}

const BlockRotation& IndexCore::block_rotation() const {
    return block_rotation_.get_or_build(
        [this] { return generate_block_rotation(dim_, rotation_, seed_); });
}

const std::vector<float>& IndexCore::centroids() const {
    return centroids_.get_or_build([this] { return build_codebook(dim_, bits_).centroids; });
}

const WalshSigns& IndexCore::walsh_signs() const {
    return walsh_signs_.get_or_build([this]() -> WalshSigns {
        if (rotation_ != Rotation::WalshRotor3) return std::nullopt;
        return generate_walsh_signs(dim_, seed_);
    });
}

void IndexCore::prepare() const {
    block_rotation();
    centroids();
}

// The last vector fills the gap, so order is not kept. The result is that vector's old position,
// or idx itself when nothing moved.
std::uint64_t IndexCore::swap_remove(std::uint64_t idx) {
    if (idx >= n_) raise_fault("index " + std::to_string(idx) + " out of bounds");
    const std::uint64_t last = n_ - 1;
    const std::uint64_t width = bytes_per_vector();
    if (idx != last) {
        std::memcpy(codes_.data() + idx * width, codes_.data() + last * width, width);
        norms_[idx] = norms_[last];
    }
    codes_.resize(last * width);
    norms_.resize(last);
    n_ = last;
    return last;
}

}  // namespace tessaly
