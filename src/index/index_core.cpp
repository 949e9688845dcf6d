/*
 * Sets up index records, converts their codes between packed bit planes and code blocks, and
 * removes positions. from_parts, borrowing and owned_copy start from stored(), which fills in the
 * parameters unchecked; the first then takes over the arrays and rearranges them, the second only
 * records spans into a mapped file, and the third copies. owned_copy and copy_codes read through
 * code_blocks(), which picks the owned or the mapped bytes, while swap_remove works on codes_
 * directly and so must refuse a view first. Rotation, centroids and signs depend on the parameters
 * alone, so a removal leaves them valid.
 */
#include "index/index_core.h"

#include <algorithm>
#include <string>

#include "index/code_blocks.h"
#include "quantizer/codebook_cache.h"
#include "support/checked_math.h"
#include "support/fault.h"
#include "support/read_only.h"

namespace tessaly {

namespace {

// A power of two loses its top bit when one is subtracted, so the xor comes out larger: 8 ^ 7 = 15
// > 7, while 12 ^ 11 = 7 is below 11. Zero wraps to all ones on both sides and is rejected.
bool is_power_of_two(std::uint64_t value) {
    return (value ^ (value - 1)) > value - 1;
}

}  // namespace

IndexCore::IndexCore(std::uint64_t dim, std::uint64_t bits, Rotation rotation, std::uint64_t seed)
    : dim_(dim), bits_(bits), rotation_(rotation), seed_(seed) {
    // The unsigned subtraction tests both limits at once: 0 and 1 wrap to huge values and 5 gives
    // 3, so all three fault.
    if (bits - 2 >= 3) raise_fault("bits must be 2, 3, or 4");
    if (dim % 8 != 0) raise_fault("dim must be a multiple of 8");
    if (rotation == Rotation::WalshRotor3 && !is_power_of_two(dim)) {
        raise_fault("Rotation::WalshRotor3 requires dim to be a power of 2 (got " +
                    std::to_string(dim) + ")");
    }
}

IndexCore IndexCore::with_mean(std::uint64_t dim, std::uint64_t bits, Rotation rotation,
                               std::vector<float> mean, std::uint64_t seed) {
    IndexCore core(dim, bits, rotation, seed);
    check_equal(mean.size(), dim, "mean length not equal to dim");
    core.mean_ = std::move(mean);
    return core;
}

IndexCore IndexCore::stored(std::uint64_t dim, std::uint64_t bits, Rotation rotation,
                            std::uint64_t seed, std::uint64_t n, Mean mean) {
    IndexCore core;
    core.dim_ = dim;
    core.bits_ = bits;
    core.rotation_ = rotation;
    core.seed_ = seed;
    core.n_ = n;
    core.mean_ = std::move(mean);
    return core;
}

IndexCore IndexCore::from_parts(std::uint64_t dim, std::uint64_t bits, Rotation rotation,
                                std::uint64_t seed, std::uint64_t n,
                                std::vector<std::uint8_t> codes, std::vector<float> norms,
                                Mean mean) {
    IndexCore core = stored(dim, bits, rotation, seed, n, std::move(mean));
    core.codes_ = std::move(codes);
    core.norms_ = std::move(norms);
    // Must come last, since it reads dim_, bits_, n_ and codes_ to find the positions and the
    // block layout.
    core.rearrange_plane_codes();
    return core;
}

IndexCore IndexCore::borrowing(std::uint64_t dim, std::uint64_t bits, Rotation rotation,
                               std::uint64_t seed, std::uint64_t n,
                               std::shared_ptr<const MappedFile> file,
                               std::span<const std::uint8_t> code_blocks,
                               std::span<const float> norms, Mean mean) {
    IndexCore core = stored(dim, bits, rotation, seed, n, std::move(mean));
    core.borrowed_ = Borrowed{std::move(file), code_blocks, norms};
    return core;
}

IndexCore IndexCore::owned_copy() const {
    IndexCore core = stored(dim_, bits_, rotation_, seed_, n_, mean_);
    const std::span<const std::uint8_t> blocks = code_blocks();
    const std::span<const float> norms = this->norms();
    core.codes_.assign(blocks.begin(), blocks.end());
    core.norms_.assign(norms.begin(), norms.end());
    // A mapped file may hold anything in the padding slots; an owned index keeps them zero.
    if (n_ % CODE_BLOCK != 0) {
        // With n_ = 20 this is block 1, and slots 4 to 15 are cleared. For a multiple of 16 the
        // offset would lie past the last block, hence the test above.
        std::uint8_t* last = core.codes_.data() + n_ / CODE_BLOCK * code_block_bytes(dim_, bits_);
        for (std::uint64_t slot = n_ % CODE_BLOCK; slot < CODE_BLOCK; ++slot) {
            clear_slot(last, slot, dim_, bits_);
        }
    }
    return core;
}

void IndexCore::check_mutable() const {
    if (borrowed_) throw ReadOnlyView();
}

// Block b's positions have their plane codes in the byte range the block will occupy, so each
// block is rearranged where it lies; only the last one grows by its padding.
void IndexCore::rearrange_plane_codes() {
    const std::uint64_t width = bytes_per_vector();
    if (width == 0) return;
    // The stored n may exceed what the codes hold, so only positions whose bytes are present
    // count. This has to be worked out before the resize below changes the size.
    const std::uint64_t stored = std::min<std::uint64_t>(n_, codes_.size() / width);
    const std::uint64_t block_bytes = code_block_bytes(dim_, bits_);
    codes_.resize(code_bytes_for_blocks(code_blocks_for(stored), dim_, bits_));
    for (std::uint64_t b = 0; b < code_blocks_for(stored); ++b) {
        const std::uint64_t count = std::min<std::uint64_t>(CODE_BLOCK, stored - b * CODE_BLOCK);
        std::uint8_t* block = codes_.data() + b * block_bytes;
        block_from_planes(block, count, dim_, bits_, block);
    }
}

std::vector<std::uint8_t> IndexCore::codes() const {
    const std::uint64_t width = bytes_per_vector();
    if (width == 0) return {};
    const std::uint64_t stored = std::min<std::uint64_t>(n_, codes_.size() / width);
    std::vector<std::uint8_t> planes(mul_or_bad_alloc(stored, width));
    copy_codes(0, stored, planes.data());
    return planes;
}

void IndexCore::copy_codes(std::uint64_t first, std::uint64_t count, std::uint8_t* out) const {
    const std::uint64_t width = bytes_per_vector();
    const std::uint64_t block_bytes = code_block_bytes(dim_, bits_);
    while (count > 0) {
        const std::uint64_t slot = first % CODE_BLOCK;
        // Each pass stops at a block boundary: first = 10 with count = 30 takes 6, then 16, then 8
        // positions.
        const std::uint64_t take = std::min<std::uint64_t>(count, CODE_BLOCK - slot);
        planes_from_block(code_blocks().data() + first / CODE_BLOCK * block_bytes, slot, take, dim_,
                          bits_, out);
        out += take * width;
        first += take;
        count -= take;
    }
}

const BlockRotation& IndexCore::block_rotation() const {
    return block_rotation_.get_or_build(
        [this] { return generate_block_rotation(dim_, rotation_, seed_); });
}

const std::vector<float>& IndexCore::centroids() const {
    return centroids_.get_or_build([this] { return shared_codebook(dim_, bits_)->centroids; });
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

// Fills the gap with the last position, so positions stay dense at the cost of one slot copy. The
// result is the position the moved vector came from, which lets a caller's own map follow the
// move; it equals idx when nothing moved. With n_ = 17, removing 3 copies slot 0 of block 1 into
// slot 3 of block 0 and drops block 1.
std::uint64_t IndexCore::swap_remove(std::uint64_t idx) {
    check_mutable();
    // An empty index faults here for every idx, so n_ - 1 below cannot wrap.
    if (idx >= n_) raise_fault("index " + std::to_string(idx) + " out of bounds");
    const std::uint64_t last = n_ - 1;
    const std::uint64_t block_bytes = code_block_bytes(dim_, bits_);
    std::uint8_t* last_block = codes_.data() + last / CODE_BLOCK * block_bytes;
    if (idx != last) {
        copy_slot(last_block, last % CODE_BLOCK, codes_.data() + idx / CODE_BLOCK * block_bytes,
                  idx % CODE_BLOCK, dim_, bits_);
        norms_[idx] = norms_[last];
    }
    squared_lengths_.moved(idx, last);
    // Padding slots stay zero, and a block that loses its last position is released.
    clear_slot(last_block, last % CODE_BLOCK, dim_, bits_);
    // Must follow the copy and the clearing, because last_block may lie in the part cut off.
    codes_.resize(code_blocks_for(last) * block_bytes);
    norms_.resize(last);
    n_ = last;
    return last;
}

}  // namespace tessaly
