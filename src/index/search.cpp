// The public searches of the index: top-k, top-k among allowed positions, and range search, each
// a sink over the one scan driver.
#include <algorithm>
#include <atomic>
#include <limits>
#include <vector>

#include "index/allowed_positions.h"
#include "index/index_core.h"
#include "index/result_sinks.h"
#include "index/scan_driver.h"
#include "support/checked_math.h"
#include "support/fault.h"
#include "support/worker_pool.h"

namespace tessaly {

namespace {

// Prefills every slot as empty, because a query that keeps fewer than k entries overwrites only
// the front of its row. The slot count is checked for overflow before anything is allocated.
SearchResult empty_result(std::uint64_t nq, std::uint64_t k) {
    SearchResult result;
    const std::uint64_t slots = mul_or_bad_alloc(nq, k);
    result.scores.assign(slots, -std::numeric_limits<float>::infinity());
    result.indices.assign(slots, EMPTY_SLOT);
    result.nq = nq;
    result.k = k;
    return result;
}

// A distance search ranks by key = -distance (index/squared_lengths.h); the caller sees the
// distance, a zero as +0, and an empty slot's -infinity becomes +infinity.
void keys_to_distances(std::vector<float>& scores) {
    for (float& score : scores) {
        // Negating a zero key gives -0, which the next line turns into +0; a NaN fails the
        // comparison there and stays NaN.
        const float distance = -score;
        score = distance == 0.0f ? 0.0f : distance;
    }
}

// Shared body of the top-k searches: prepares the queries, sizes the result, scans into a BestK
// sink and converts keys for distances. A null `allowed` means every position, null `bars` means
// none, and a null `pool` selects the global one.
SearchResult search_among(const IndexCore& index, const float* queries, std::size_t len,
                          std::uint64_t k, const AllowedPositions* allowed, Metric metric,
                          const float* bars, WorkerPool* pool) {
    // Runs even when there is nothing to scan, so a bad call faults on an empty index too. The
    // sink refers to prepared.setup, so `prepared` has to outlive the scan.
    const PreparedScan prepared = prepare_scan(index, queries, len, allowed, metric);
    const std::uint64_t candidates = allowed != nullptr ? allowed->count() : index.len();
    // Rows are no wider than the candidates can fill, and never narrower than one slot: k = 10
    // with 3 allowed positions gives 3, and with none gives 1. Callers must step through rows by
    // result.k, not by the k they passed.
    const std::uint64_t effective_k = std::max<std::uint64_t>(1, std::min(k, candidates));
    SearchResult result = empty_result(prepared.nq, effective_k);
    if (candidates != 0) {
        std::atomic<std::uint64_t> exact_scored{0};
        const BestK sink{prepared.setup, result, exact_scored, bars};
        scan_queries(prepared.setup, prepared.nq, pool ? *pool : WorkerPool::global(), sink);
        result.exact_scored = exact_scored.load();
    }
    // Also applies when the scan was skipped, so that empty slots read +infinity for distances.
    if (metric == Metric::SquaredL2) keys_to_distances(result.scores);
    return result;
}

}  // namespace

SearchResult IndexCore::search(const float* queries, std::size_t len, std::uint64_t k,
                               WorkerPool* pool) const {
    return search(Metric::InnerProduct, queries, len, k, pool);
}

SearchResult IndexCore::search(Metric metric, const float* queries, std::size_t len,
                               std::uint64_t k, WorkerPool* pool) const {
    return search_among(*this, queries, len, k, nullptr, metric, nullptr, pool);
}

SearchResult IndexCore::search_filtered(const float* queries, std::size_t len, std::uint64_t k,
                                        const AllowedPositions& allowed, WorkerPool* pool) const {
    return search_filtered(Metric::InnerProduct, queries, len, k, allowed, pool);
}

SearchResult IndexCore::search_filtered(Metric metric, const float* queries, std::size_t len,
                                        std::uint64_t k, const AllowedPositions& allowed,
                                        WorkerPool* pool) const {
    // The set is addressed by position, so it must cover exactly the stored vectors; this check
    // comes before any check of the queries.
    check_equal(allowed.size(), n_, "allowed set of another size");
    return search_among(*this, queries, len, k, &allowed, metric, nullptr, pool);
}

// `bars` is read by query number, so it needs one entry per query, on the scale of the keys: for a
// distance search, a bar of -4 stands for distance 4. Entries at or below a bar can still appear
// in the result.
SearchResult IndexCore::search_above(Metric metric, const float* queries, std::size_t len,
                                     std::uint64_t k, const float* bars,
                                     const AllowedPositions* allowed, WorkerPool* pool) const {
    if (allowed != nullptr) check_equal(allowed->size(), n_, "allowed set of another size");
    return search_among(*this, queries, len, k, allowed, metric, bars, pool);
}

RangeResult IndexCore::range_search(const float* queries, std::size_t len, float threshold,
                                    WorkerPool* pool) const {
    return range_search(Metric::InnerProduct, queries, len, threshold, pool);
}

// For distances the sink keeps every key at least -limit, i.e. every distance at most `limit`
// (negation is exact), and a NaN limit keeps nothing.
RangeResult IndexCore::range_search(Metric metric, const float* queries, std::size_t len,
                                    float limit, WorkerPool* pool) const {
    const bool distance = metric == Metric::SquaredL2;
    const PreparedScan prepared = prepare_scan(*this, queries, len, nullptr, metric);
    std::vector<std::vector<Candidate>> hits(prepared.nq);
    if (n_ != 0) {
        // A distance limit of 2.5 becomes threshold -2.5: distance 2 has key -2 and is kept,
        // distance 3 has key -3 and is not.
        const WithinRange sink{distance ? -limit : limit, hits};
        scan_queries(prepared.setup, prepared.nq, pool ? *pool : WorkerPool::global(), sink);
    }

    RangeResult result;
    result.nq = prepared.nq;
    result.lims.reserve(add_or_bad_alloc(prepared.nq, 1));
    result.lims.push_back(0);
    // Running totals of the row sizes: rows of 2, 0 and 3 hits give lims 0, 2, 2, 5, and query i
    // owns the entries from lims[i] up to, but not including, lims[i + 1].
    for (const auto& row : hits) result.lims.push_back(result.lims.back() + row.size());
    result.scores.reserve(result.lims.back());
    result.indices.reserve(result.lims.back());
    for (auto& row : hits) {
        for (const Candidate& hit : row) {
            result.scores.push_back(hit.score);
            result.indices.push_back(hit.position);
        }
        // Swapping with an empty vector releases the row's memory as soon as it is copied, where
        // clear() would keep its capacity; this limits how much is held twice.
        std::vector<Candidate>().swap(row);
    }
    // Rows are sorted by descending key, so after the negation their distances ascend.
    if (distance) keys_to_distances(result.scores);
    return result;
}

}  // namespace tessaly
