// What every scan of the index shares: the prepared queries and the index as one work item reads
// them, how the index divides into runs of code blocks, and the rules of the two-phase scan.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "index/allowed_positions.h"
#include "index/code_blocks.h"
#include "index/mean.h"
#include "index/squared_lengths.h"
#include "kernels/dispatch.h"
#include "support/checked_math.h"

namespace tessaly {

// Above this share of a run's blocks passing the filter, the whole run is scored exactly at once.
inline constexpr std::size_t WHOLE_RUN_SHARE = 4;

struct BlockSpan {
    std::uint64_t first;
    std::uint64_t count;
};

// Everything a work item reads; built on the caller's thread before the parallel phase.
struct ScanSetup {
    const std::uint8_t* blocks;
    const float* norms;
    std::uint64_t n;
    std::size_t dim;
    std::size_t bits;
    const float* centroids;
    const float* rows;  // prepared queries
    std::size_t padded;
    const Kernels& kernels;
    const AllowedPositions* allowed;  // null: every position
    // One per query, added last to each score: q.m for an inner-product search of an index with
    // a mean (index/mean.h), -|q - m|^2 for a distance search (index/squared_lengths.h); null
    // when there is none.
    const float* query_terms;
    // One per position for a distance search, -|y|^2 (index/squared_lengths.h); null otherwise.
    const float* slot_terms;

    std::size_t table_floats() const { return mul_or_bad_alloc(dim, TABLE_WIDTH); }
    std::uint64_t block_count() const { return code_blocks_for(n); }
    std::uint64_t block_bytes() const { return code_block_bytes(dim, bits); }

    // The next up to `max_blocks` consecutive blocks from `from` on, passing over blocks with
    // nothing allowed; count 0 once no block is left.
    BlockSpan next_span(std::uint64_t from, std::uint64_t max_blocks) const {
        const std::uint64_t total = block_count();
        if (allowed != nullptr) {
            while (from < total && !allowed->block_has_any(from)) ++from;
        }
        const std::uint64_t limit = from + std::min(max_blocks, total - std::min(from, total));
        std::uint64_t end = from;
        if (allowed == nullptr) {
            end = limit;
        } else {
            while (end < limit && allowed->block_has_any(end)) ++end;
        }
        return {from, end - from};
    }

    BlockRun run(std::uint64_t first_block, std::uint64_t blocks) const {
        const std::uint64_t first = first_block * CODE_BLOCK;
        return {this->blocks + first_block * block_bytes(),
                norms + first,
                blocks,
                static_cast<std::size_t>(std::min<std::uint64_t>(n - first, blocks * CODE_BLOCK)),
                dim,
                bits,
                slot_terms != nullptr ? slot_terms + first : nullptr};
    }
};

// The kernels score the centred vectors; the terms complete each score of query q before any
// selection sees it: for a distance search the key ((s + s) + slot term) + query term
// (index/squared_lengths.h), otherwise s + mean term (index/mean.h). `slot_terms` are those of
// the `count` scored positions (BlockRun::terms).
inline void complete_scores(const ScanSetup& setup, std::size_t q, float* scores, std::size_t count,
                            const float* slot_terms) {
    if (slot_terms != nullptr) add_slot_terms(scores, count, slot_terms);
    if (setup.query_terms != nullptr) add_mean_term(scores, count, setup.query_terms[q]);
}

// A bar for the partial score e (the centred score, or for a distance search (s + s) + slot term)
// alone: e <= bar implies e + term, rounded, <= threshold (rounding is monotone), so a vector whose
// bound falls below the bar cannot beat the threshold either. -infinity (nothing is skipped) when
// the term or the threshold is not a number to shift by.
float threshold_before_term(float threshold, float term);

// Whether the two-phase scan serves a top-k search: the level has a filter kernel for the code
// width, and the index is large enough next to k for the threshold to rise early.
bool two_phase_pays(const ScanSetup& setup, const BoundKernel& bound, std::uint64_t k);

}  // namespace tessaly
