/*
 * Keeps a growing table of negated squared vector lengths, which a distance search adds to its
 * doubled inner-product scores. Under the lock, terms_for compares the table's length with the
 * index's and has squared_length_terms run the score kernel over the blocks not yet covered. After
 * a removal, moved keeps the table a gapless run of terms from position 0. add_slot_terms then
 * joins scores and terms position by position.
 */
#include "index/squared_lengths.h"

#include <algorithm>

#include "index/code_blocks.h"
#include "index/index_core.h"
#include "index/ordered_float.h"
#include "kernels/dispatch.h"
#include "support/aligned_floats.h"
#include "support/fork_safety.h"

namespace tessaly {

namespace {

// Blocks per kernel call while terms are computed: bounds the scratch scores.
constexpr std::uint64_t TERM_CHUNK_BLOCKS = 4096;

}  // namespace

// A score of 1.5 with a term of -2 becomes (1.5 + 1.5) + -2 = 1.
void add_slot_terms(float* scores, std::size_t count, const float* terms) {
    for (std::size_t i = 0; i < count; ++i)
        scores[i] = add_in_order(add_in_order(scores[i], scores[i]), terms[i]);
}

void squared_length_terms(const IndexCore& index, std::uint64_t first_block, std::uint64_t count,
                          float* terms) {
    if (count == 0) return;
    const std::size_t dim = index.dim();
    const std::size_t bits = index.bits();
    const std::vector<float>& centroids = index.centroids();
    const std::size_t mask = (std::size_t{1} << bits) - 1;
    // The query table of a query whose every product is a squared centroid (query_tables.h).
    AlignedFloats table(mul_or_bad_alloc(dim, TABLE_WIDTH));
    for (std::size_t j = 0; j < dim; ++j) {
        for (std::size_t e = 0; e < TABLE_WIDTH; ++e) {
            // The mask repeats the 2^bits centroids across the row: with 2 bits it is 3, so an e
            // of 5 takes centroid 1.
            const float centroid = centroids[e & mask];
            table.data()[j * TABLE_WIDTH + e] = mul_in_order(centroid, centroid);
        }
    }
    const std::uint64_t block_bytes = code_block_bytes(dim, bits);
    const std::span<const float> norms = index.norms();
    const Kernels& level = kernels();
    std::vector<float> scores(std::min(code_blocks_for(count), TERM_CHUNK_BLOCKS) * CODE_BLOCK);
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t block = first_block + done / CODE_BLOCK;
        // Every chunk but the last is a whole number of blocks, so the division that finds the
        // next block is exact.
        const std::uint64_t positions = std::min(count - done, TERM_CHUNK_BLOCKS * CODE_BLOCK);
        const std::uint64_t first = block * CODE_BLOCK;
        const BlockRun run{index.code_blocks().data() + block * block_bytes,
                           norms.data() + first,
                           code_blocks_for(positions),
                           positions,
                           dim,
                           bits,
                           nullptr};
        const float* tables[1] = {table.data()};
        float* out[1] = {scores.data()};
        level.score(run, tables, 1, out);  // (L * norm) per position
        for (std::uint64_t i = 0; i < positions; ++i)
            terms[done + i] = -mul_in_order(scores[i], norms[first + i]);
        done += positions;
    }
}

const float* SquaredLengths::terms_for(const IndexCore& index) const {
    const std::uint64_t n = index.len();
    const UnlockedInForkedChild builder_may_be_lost(mutex_);
    std::lock_guard lock(mutex_);
    if (terms_.size() < n) {
        // From the start of the block of the first unknown position: whole blocks only.
        const std::uint64_t first_block = terms_.size() / CODE_BLOCK;
        const std::uint64_t first = first_block * CODE_BLOCK;
        // Built apart, so a failure while computing leaves terms_ as it was. With blocks of 16, 20
        // known terms and 40 vectors, this recomputes 24 terms from position 16.
        std::vector<float> more(n - first);
        squared_length_terms(index, first_block, more.size(), more.data());
        terms_.resize(first);
        terms_.insert(terms_.end(), more.begin(), more.end());
    }
    return terms_.data();
}

void SquaredLengths::moved(std::uint64_t idx, std::uint64_t last) {
    if (last < terms_.size()) {
        terms_[idx] = terms_[last];
        terms_.pop_back();
    } else {
        // The moved vector's term is not known yet, so the table is cut at idx and refilled from
        // there on demand; one already shorter stays as it is.
        terms_.resize(std::min<std::uint64_t>(terms_.size(), idx));
    }
}

}  // namespace tessaly
