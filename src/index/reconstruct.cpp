#include <string>
#include <vector>

#include "index/code_blocks.h"
#include "index/index_core.h"
#include "rotation/walsh.h"
#include "support/checked_math.h"
#include "support/fault.h"

namespace tessaly {

// A stored vector is scored as norm * <R q, c>, with R the rotation and c its centroids, so the
// vector it stands for is norm * R^-1 c: searching with a query scores about q . reconstruction.
// With a mean, the codes stand for the centred vector, and the mean is added back.
std::vector<float> IndexCore::reconstruct(const std::int64_t* positions, std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i) {
        if (positions[i] < 0 || static_cast<std::uint64_t>(positions[i]) >= n_) {
            raise_fault("index " + std::to_string(positions[i]) + " out of bounds");
        }
    }
    if (count == 0) return {};
    const BlockRotation& rotation = block_rotation();
    const std::vector<float>& levels = centroids();
    const WalshSigns& signs = walsh_signs();

    const std::uint64_t padded = rotation.padded_dim;
    const std::uint64_t block_bytes = code_block_bytes(dim_, bits_);
    std::vector<float> rows(mul_or_bad_alloc(count, padded), 0.0f);
    const std::span<const std::uint8_t> blocks = code_blocks();
    const std::span<const float> stored_norms = norms();
    std::vector<std::uint8_t> cells(dim_);
    for (std::size_t i = 0; i < count; ++i) {
        const auto position = static_cast<std::uint64_t>(positions[i]);
        load_slot_cells(blocks.data() + position / CODE_BLOCK * block_bytes, position % CODE_BLOCK,
                        dim_, bits_, cells.data());
        float* row = rows.data() + i * padded;
        for (std::uint64_t j = 0; j < dim_; ++j) row[j] = levels[cells[j]];
    }
    apply_inverse_block_rotation(rotation, rows.data(), count);

    std::vector<float> vectors(mul_or_bad_alloc(count, dim_));
    for (std::size_t i = 0; i < count; ++i) {
        float* row = rows.data() + i * padded;
        if (signs) undo_walsh_stage(row, dim_, *signs);
        const float norm = stored_norms[static_cast<std::uint64_t>(positions[i])];
        for (std::uint64_t j = 0; j < dim_; ++j) vectors[i * dim_ + j] = row[j] * norm;
        if (mean_) {
            for (std::uint64_t j = 0; j < dim_; ++j) vectors[i * dim_ + j] += (*mean_)[j];
        }
    }
    return vectors;
}

}  // namespace tessaly
