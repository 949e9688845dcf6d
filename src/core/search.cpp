#include <algorithm>
#include <limits>

#include "core/checked_math.h"
#include "core/fault.h"
#include "core/index_core.h"
#include "core/scan.h"
#include "core/worker_pool.h"
#include "rotation/walsh.h"

namespace tessaly {

namespace {

// Each query is scaled only by the rotation, never normalised.
std::vector<float> prepare_queries(const float* queries, std::uint64_t nq, std::uint64_t dim,
                                   const BlockRotation& rotation, const WalshSigns& signs) {
    const std::uint64_t padded = rotation.padded_dim;
    std::vector<float> rows(mul_or_bad_alloc(nq, padded), 0.0f);
    for (std::uint64_t q = 0; q < nq; ++q) {
        float* row = rows.data() + q * padded;
        std::copy(queries + q * dim, queries + (q + 1) * dim, row);
        if (signs) apply_walsh_stage(row, dim, *signs);
    }
    apply_block_rotation(rotation, rows.data(), nq);
    return rows;
}

SearchResult empty_result(std::uint64_t nq, std::uint64_t k) {
    SearchResult result;
    const std::uint64_t slots = mul_or_bad_alloc(nq, k);
    result.scores.assign(slots, -std::numeric_limits<float>::infinity());
    result.indices.assign(slots, EMPTY_SLOT);
    result.nq = nq;
    result.k = k;
    return result;
}

}  // namespace

SearchResult IndexCore::search(const float* queries, std::size_t len, std::uint64_t k,
                               WorkerPool* pool) const {
    if (dim_ == 0) raise_fault("attempt to divide by zero");
    const std::uint64_t nq = len / dim_;
    check_equal(len, nq * dim_);
    const BlockRotation& rotation = block_rotation();
    const std::vector<float>& levels = centroids();
    const WalshSigns& signs = walsh_signs();
    const std::uint64_t effective_k = std::max<std::uint64_t>(1, std::min(k, n_));
    if (n_ == 0) return empty_result(nq, effective_k);

    SearchResult result = empty_result(nq, effective_k);
    const std::vector<float> rows = prepare_queries(queries, nq, dim_, rotation, signs);
    const StoredVectors stored{codes_.data(), norms_.data(), n_, dim_, bits_, levels.data()};
    const std::uint64_t padded = rotation.padded_dim;

    WorkerPool& workers = pool ? *pool : WorkerPool::global();
    workers.parallel_for(nq, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t q = begin; q < end; ++q) {
            CandidateBuffer best(effective_k);
            scan_scalar(stored, rows.data() + q * padded, best);
            const auto& ranked = best.finish();
            for (std::size_t i = 0; i < ranked.size(); ++i) {
                result.scores[q * effective_k + i] = ranked[i].score;
                result.indices[q * effective_k + i] = ranked[i].position;
            }
        }
    });
    return result;
}

}  // namespace tessaly
