/*
 * Prepares a batch of queries against an index, then spreads the scan over the worker threads.
 * prepare_scan checks the input, rotates the queries, computes the per-query terms and bundles
 * them with pointers into the index; scan_queries passes that setup and a sink to the scan
 * routines. The setup borrows its data, so both the index and the PreparedScan must stay alive
 * until the scan returns.
 */
#include "index/scan_driver.h"

#include <algorithm>

#include "index/group_scan.h"
#include "index/ordered_float.h"
#include "index/result_sinks.h"
#include "index/split_scan.h"
#include "rotation/walsh.h"
#include "support/fault.h"

namespace tessaly {

std::vector<float> prepare_queries(const float* queries, std::uint64_t nq, std::uint64_t dim,
                                   const BlockRotation& rotation, const WalshSigns& signs) {
    const std::uint64_t padded = rotation.padded_dim;
    // Zero-filled because only dim coordinates are copied into each row; those from dim up to
    // padded must enter the block rotation as zeros.
    std::vector<float> rows(mul_or_bad_alloc(nq, padded), 0.0f);
    for (std::uint64_t q = 0; q < nq; ++q) {
        float* row = rows.data() + q * padded;
        std::copy(queries + q * dim, queries + (q + 1) * dim, row);
        if (signs) apply_walsh_stage(row, dim, *signs);
    }
    apply_block_rotation(rotation, rows.data(), nq);
    return rows;
}

namespace {

// -|q|^2 of each query, every product and sum in float32, in coordinate order.
std::vector<float> minus_squared_lengths(const float* queries, std::uint64_t nq,
                                         std::uint64_t dim) {
    std::vector<float> terms(nq);
    for (std::uint64_t q = 0; q < nq; ++q) {
        const float* query = queries + q * dim;
        float sum = 0.0f;
        for (std::uint64_t j = 0; j < dim; ++j)
            sum = add_in_order(sum, mul_in_order(query[j], query[j]));
        terms[q] = -sum;
    }
    return terms;
}

}  // namespace

PreparedScan prepare_scan(const IndexCore& index, const float* queries, std::size_t len,
                          const AllowedPositions* allowed, Metric metric) {
    const std::uint64_t dim = index.dim();
    // Must precede the division below.
    if (dim == 0) raise_fault("attempt to divide by zero");
    const std::uint64_t nq = len / dim;
    // Rejects a trailing partial query: len = 10 with dim = 4 gives nq = 2, and 8 differs from 10.
    check_equal(len, nq * dim);
    const BlockRotation& rotation = index.block_rotation();
    const std::vector<float>& levels = index.centroids();
    const WalshSigns& signs = index.walsh_signs();
    const bool distance = metric == Metric::SquaredL2;
    std::vector<float> rows;
    std::vector<float> terms;
    const float* slot_terms = nullptr;
    if (index.len() != 0) {
        if (distance) {
            // Must outlive both uses of own below; prepare_queries copies out of it, so nothing
            // points here after the branch ends.
            const std::vector<float> centred =
                index.mean() ? centre_vectors(queries, nq, *index.mean()) : std::vector<float>();
            const float* own = index.mean() ? centred.data() : queries;
            rows = prepare_queries(own, nq, dim, rotation, signs);
            // Taken from the centred queries before rotation, not from the padded rows.
            terms = minus_squared_lengths(own, nq, dim);
            slot_terms = index.squared_length_terms();
        } else {
            rows = prepare_queries(queries, nq, dim, rotation, signs);
            // Here the queries stay uncentred, and the mean's share of the inner product is added
            // to the scores later as one term per query.
            if (index.mean()) terms = mean_terms(queries, nq, *index.mean());
        }
    }
    // Taken before the vectors are moved into the result. Moving a vector hands over its buffer,
    // so these pointers then refer to the storage owned by the returned PreparedScan.
    const float* row_data = rows.data();
    const float* term_data = distance || index.mean() ? terms.data() : nullptr;
    return {
        nq,
        std::move(rows),
        std::move(terms),
        {index.code_blocks().data(), index.norms().data(), index.len(), dim, index.bits(),
         levels.data(), row_data, rotation.padded_dim, kernels(), allowed, term_data, slot_terms}};
}

template <typename Sink>
void scan_queries(const ScanSetup& setup, std::uint64_t nq, WorkerPool& workers, const Sink& sink) {
    const std::size_t threads = workers.thread_count();
    if (nq < threads) {
        for (std::uint64_t q = 0; q < nq; ++q) scan_query_split(setup, q, workers, sink);
        return;
    }
    // At least one group per thread, so that small batches still use every thread.
    const std::size_t group = std::clamp<std::size_t>((nq + threads - 1) / threads, 1, QUERY_GROUP);
    // Rounded up to cover a remainder: 10 queries on 4 threads, if QUERY_GROUP permits groups of
    // 3, make 4 groups starting at 0, 3, 6 and 9, the last holding a single query.
    const std::size_t groups = (nq + group - 1) / group;
    workers.parallel_for(groups, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t g = begin; g < end; ++g) {
            const std::size_t first = g * group;
            scan_query_group(setup, first, std::min<std::size_t>(group, nq - first), sink);
        }
    });
}

// The template's body is visible only in this source file, so a further sink type needs its own
// instantiation here to link.
template void scan_queries(const ScanSetup&, std::uint64_t, WorkerPool&, const BestK&);
template void scan_queries(const ScanSetup&, std::uint64_t, WorkerPool&, const WithinRange&);

}  // namespace tessaly
