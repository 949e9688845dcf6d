#include "index/encode.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "index/code_blocks.h"
#include "index/ordered_float.h"
#include "kernels/dispatch.h"
#include "quantizer/codebook_cache.h"
#include "rotation/walsh.h"
#include "support/aligned_floats.h"
#include "support/checked_math.h"
#include "support/fault.h"
#include "support/vector_growth.h"
#include "support/worker_pool.h"

namespace tessaly {

namespace {

// Vectors encoded per pass: bounds the scratch memory of a large add.
constexpr std::size_t ENCODE_CHUNK = 1024;

constexpr float NORM_FLOOR = 1e-10f;

// Blocks of 16 vectors that one work item of a parallel add encodes.
constexpr std::size_t ENCODE_BLOCKS_PER_ITEM = 64;

}  // namespace

void encode_vectors(const EncodeParams& params, const float* values, std::size_t count, float* rows,
                    std::uint8_t* cells, float* norms) {
    const std::size_t dim = params.dim;
    const std::size_t padded = params.rotation.padded_dim;
    std::fill(rows, rows + count * padded, 0.0f);
    for (std::size_t i = 0; i < count; ++i) {
        const float* vector = values + i * dim;
        float* row = rows + i * padded;
        float sum = 0.0f;
        // The stored norm may be a NaN; its payload must not depend on the compiler.
        for (std::size_t j = 0; j < dim; ++j) sum = add_in_order(sum, vector[j] * vector[j]);
        const float norm = std::sqrt(sum);
        norms[i] = norm;
        const float scale = norm > NORM_FLOOR ? 1.0f / norm : 0.0f;
        for (std::size_t j = 0; j < dim; ++j) row[j] = vector[j] * scale;
        if (params.walsh_signs) apply_walsh_stage(row, dim, *params.walsh_signs);
    }
    apply_block_rotation(params.rotation, rows, count);

    for (std::size_t i = 0; i < count; ++i) {
        const float* row = rows + i * padded;
        std::uint8_t* vector_cells = cells + i * dim;
        for (std::size_t j = 0; j < dim; ++j) vector_cells[j] = quantize(row[j], params.boundaries);
    }
}

namespace {

// Vectors first .. first + count - 1 of a batch by the reference path, into their slots.
void encode_into_slots(const EncodeParams& params, const float* values, std::uint64_t first,
                       std::uint64_t count, std::uint64_t first_position, std::uint8_t* blocks,
                       float* norms) {
    const std::size_t dim = params.dim;
    const std::uint64_t block_bytes = code_block_bytes(dim, params.bits);
    const std::size_t chunk = std::min<std::uint64_t>(count, ENCODE_CHUNK);
    std::vector<float> rows(mul_or_bad_alloc(chunk, params.rotation.padded_dim));
    std::vector<std::uint8_t> cells(mul_or_bad_alloc(chunk, dim));
    for (std::uint64_t start = first; start < first + count; start += chunk) {
        const std::size_t todo = std::min<std::uint64_t>(chunk, first + count - start);
        const std::uint64_t position = first_position + start;
        encode_vectors(params, values + start * dim, todo, rows.data(), cells.data(),
                       norms + position);
        for (std::size_t i = 0; i < todo; ++i) {
            store_slot_cells(blocks + (position + i) / CODE_BLOCK * block_bytes,
                             (position + i) % CODE_BLOCK, dim, params.bits, cells.data() + i * dim);
        }
    }
}

}  // namespace

void IndexCore::add(const float* values, std::size_t len, WorkerPool* pool) {
    check_mutable();
    if (dim_ == 0) raise_fault("attempt to divide by zero");
    const std::uint64_t count = len / dim_;
    check_equal(len, count * dim_, "vectors length not a multiple of dim");
    if (count == 0) return;

    // A centred copy of the batch: the stored codes and norms are those of the centred vectors.
    std::vector<float> centred;
    if (mean_) {
        centred = centre_vectors(values, count, *mean_);
        values = centred.data();
    }

    const BlockRotation& rotation = block_rotation();
    const WalshSigns& signs = walsh_signs();
    const auto codebook = shared_codebook(dim_, bits_);
    const std::uint64_t block_bytes = code_block_bytes(dim_, bits_);

    // Reserve everything first: once encoding starts, nothing can fail half-way. New blocks start
    // zeroed, which is what padding slots hold.
    const std::uint64_t new_n = add_or_bad_alloc(n_, count);
    const std::uint64_t new_code_bytes = code_bytes_for_blocks(code_blocks_for(new_n), dim_, bits_);
    reserve_growing(codes_, new_code_bytes);
    reserve_growing(norms_, new_n);
    const EncodeBlockFn encoder = codebook->boundaries.size() + 1 == (std::size_t{1} << bits_)
                                      ? kernels().encode_block
                                      : nullptr;
    codes_.resize(new_code_bytes);
    norms_.resize(new_n);

    const EncodeParams params{dim_, bits_, rotation, signs, codebook->boundaries};
    std::uint64_t done = 0;
    if (encoder) {
        // Whole blocks go through the block encoder; the slots before the first whole block and
        // after the last one take the reference path.
        done = std::min<std::uint64_t>(count, (CODE_BLOCK - n_ % CODE_BLOCK) % CODE_BLOCK);
        encode_into_slots(params, values, 0, done, n_, codes_.data(), norms_.data());
        const EncodePlan plan{
            dim_,
            bits_,
            rotation.padded_dim,
            rotation.block_size,
            std::min<std::size_t>(
                rotation.matrices.size() /
                    std::max<std::size_t>(1, rotation.block_size * rotation.block_size),
                rotation.block_size ? rotation.padded_dim / rotation.block_size : 0),
            rotation.matrices.data(),
            signs ? signs->data() : nullptr,
            signs ? signs->size() : 0,
            codebook->boundaries.data(),
            codebook->boundaries.size()};
        // Blocks are independent, so the threads of the pool share them.
        const std::uint64_t whole = (count - done) / CODE_BLOCK;
        const float* first_values = values + done * dim_;
        const std::uint64_t first_position = n_ + done;
        WorkerPool& workers = pool ? *pool : WorkerPool::global();
        try {
            workers.parallel_for(
                whole, ENCODE_BLOCKS_PER_ITEM, [&](std::size_t begin, std::size_t end) {
                    AlignedFloats scratch(mul_or_bad_alloc(rotation.padded_dim, CODE_BLOCK));
                    for (std::size_t b = begin; b < end; ++b) {
                        const std::uint64_t position = first_position + b * CODE_BLOCK;
                        encoder(
                            plan, first_values + b * CODE_BLOCK * dim_, norms_.data() + position,
                            codes_.data() + position / CODE_BLOCK * block_bytes, scratch.data());
                    }
                });
        } catch (...) {
            // Only a scratch allocation can fail: drop the new positions and leave the record
            // as it was (the slots of a partly filled last block are zeroed again).
            for (std::uint64_t position = n_; position < code_blocks_for(n_) * CODE_BLOCK;
                 ++position) {
                clear_slot(codes_.data() + position / CODE_BLOCK * block_bytes,
                           position % CODE_BLOCK, dim_, bits_);
            }
            codes_.resize(code_blocks_for(n_) * block_bytes);
            norms_.resize(n_);
            throw;
        }
        done += whole * CODE_BLOCK;
    }
    encode_into_slots(params, values, done, count - done, n_, codes_.data(), norms_.data());
    n_ = new_n;
}

}  // namespace tessaly
