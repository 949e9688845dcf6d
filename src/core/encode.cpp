/*
 * Turns float vectors into packed codes and one norm each, and appends them to an index.
 * IndexCore::add checks the length, reserves the storage, then hands encode_vectors one chunk at a
 * time and packs the cells it returns into the code blocks. Each vector is scaled to unit length,
 * rotated and quantized per coordinate, so its length survives only in the norm. The scratch
 * buffers are shared by all chunks of a call.
 */
#include "core/encode.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/checked_math.h"
#include "core/code_blocks.h"
#include "core/codebook_cache.h"
#include "core/fault.h"
#include "rotation/walsh.h"

namespace tessaly {

namespace {

// Vectors encoded per pass: bounds the scratch memory of a large add.
constexpr std::size_t ENCODE_CHUNK = 1024;

// At or below this norm the scale is 0, which avoids a division by zero; the true norm is still
// stored.
constexpr float NORM_FLOOR = 1e-10f;

// Geometric growth keeps many small adds linear overall; one large add reserves exactly.
template <typename T>
void reserve_growing(std::vector<T>& buffer, std::size_t needed) {
    if (needed <= buffer.capacity()) return;
    // With capacity 100, needing 101 reserves 150, while needing 400 reserves 400.
    buffer.reserve(std::max(needed, buffer.capacity() + buffer.capacity() / 2));
}

}  // namespace

void encode_vectors(const EncodeParams& params, const float* values, std::size_t count, float* rows,
                    std::uint8_t* cells, float* norms) {
    const std::size_t dim = params.dim;
    const std::size_t padded = params.rotation.padded_dim;
    // Rows still hold the previous chunk, and only dim of the padded values are rewritten below;
    // stale padding would leak into the rotation.
    std::fill(rows, rows + count * padded, 0.0f);
    for (std::size_t i = 0; i < count; ++i) {
        const float* vector = values + i * dim;
        float* row = rows + i * padded;
        float sum = 0.0f;
        for (std::size_t j = 0; j < dim; ++j) sum = sum + vector[j] * vector[j];
        const float norm = std::sqrt(sum);
        norms[i] = norm;
        // A component of 1e30 overflows the sum, so the norm is infinite and the scale 0.
        const float scale = norm > NORM_FLOOR ? 1.0f / norm : 0.0f;
        for (std::size_t j = 0; j < dim; ++j) row[j] = vector[j] * scale;
        if (params.walsh_signs) apply_walsh_stage(row, dim, *params.walsh_signs);
    }
    apply_block_rotation(params.rotation, rows, count);

    for (std::size_t i = 0; i < count; ++i) {
        const float* row = rows + i * padded;
        std::uint8_t* vector_cells = cells + i * dim;
        // Coordinates past dim exist only for the rotation and are not stored.
        for (std::size_t j = 0; j < dim; ++j) vector_cells[j] = quantize(row[j], params.boundaries);
    }
}

void IndexCore::add(const float* values, std::size_t len) {
    if (dim_ == 0) raise_fault("attempt to divide by zero");
    // Rounds down, so a partial vector shows up in the next check: len 20 with dim 8 gives 2, and
    // 16 differs from 20.
    const std::uint64_t count = len / dim_;
    check_equal(len, count * dim_, "vectors length not a multiple of dim");
    if (count == 0) return;

    const BlockRotation& rotation = block_rotation();
    const WalshSigns& signs = walsh_signs();
    const auto codebook = shared_codebook(dim_, bits_);
    const std::uint64_t block_bytes = code_block_bytes(dim_, bits_);

    // Reserve everything first: once encoding starts, nothing can fail half-way. New blocks start
    // zeroed, which is what padding slots hold.
    const std::uint64_t new_n = n_ + count;
    const std::uint64_t new_code_bytes = mul_or_bad_alloc(code_blocks_for(new_n), block_bytes);
    reserve_growing(codes_, new_code_bytes);
    reserve_growing(norms_, new_n);
    const std::size_t chunk = std::min<std::uint64_t>(count, ENCODE_CHUNK);
    std::vector<float> rows(mul_or_bad_alloc(chunk, rotation.padded_dim));
    std::vector<std::uint8_t> cells(chunk * dim_);
    std::vector<float> chunk_norms(chunk);
    codes_.resize(new_code_bytes);

    const EncodeParams params{dim_, bits_, rotation, signs, codebook->boundaries};
    for (std::uint64_t start = 0; start < count; start += chunk) {
        // A count of 2500 runs as 1024, 1024 and 452.
        const std::size_t todo = std::min<std::uint64_t>(chunk, count - start);
        encode_vectors(params, values + start * dim_, todo, rows.data(), cells.data(),
                       chunk_norms.data());
        for (std::size_t i = 0; i < todo; ++i) {
            // Continues in the free slots of a partly filled last block.
            const std::uint64_t position = n_ + start + i;
            store_slot_cells(codes_.data() + position / CODE_BLOCK * block_bytes,
                             position % CODE_BLOCK, dim_, bits_, cells.data() + i * dim_);
        }
        norms_.insert(norms_.end(), chunk_norms.begin(), chunk_norms.begin() + todo);
    }
    // Updated last because the positions above count from the old n_.
    n_ = new_n;
}

}  // namespace tessaly
