// The rescoring search of the inverted-file index: the best k * factor candidates of the ordinary
// search, each scored again against a float32 row (ivf/rescore.h), and the best k of those kept.
// With the exact rule the candidates are the best k * factor of every list, so the results are
// those of rescoring the best k * factor of a full scan, bit for bit.
#include <algorithm>
#include <optional>
#include <vector>

#include "ivf/hit_order.h"
#include "ivf/ivf_index.h"
#include "ivf/rescore.h"
#include "support/checked_math.h"
#include "support/fault.h"
#include "support/worker_pool.h"

namespace tessaly {

namespace {

constexpr std::uint64_t MAX_CANDIDATES = std::uint64_t{1} << 32;

// A score as a key, larger better, as the search ranks its hits.
float key_of(float score, Metric metric) {
    return metric == Metric::SquaredL2 ? -score : score;
}

float score_row(const float* query, const float* row, std::size_t width, Metric metric) {
    return metric == Metric::SquaredL2 ? rescore_squared_distance(query, row, width)
                                       : rescore_inner_product(query, row, width);
}

}  // namespace

IvfRescoredResult IvfIndex::search_rescored(const float* queries, std::size_t len, std::uint64_t k,
                                            ProbeRule probes, std::uint64_t factor,
                                            const RescoreSource& source,
                                            const std::vector<std::uint64_t>* allowed,
                                            WorkerPool* pool) const {
    if (dim_ == 0) raise_fault("attempt to divide by zero");
    const std::uint64_t nq = len / dim_;
    check_equal(len, nq * dim_);
    if (!probes.exact && probes.count == 0) raise_fault("probes must be at least 1");
    if (factor == 0) raise_fault("refine factor must be at least 1");
    const std::optional<std::uint64_t> candidates = checked_mul(k, factor);
    if (!candidates || *candidates > MAX_CANDIDATES) {
        raise_fault("k * refine factor must be at most 2^32");
    }
    const bool refined = !source.caller_rows;
    if (refined && refine_bits_ == 0) raise_fault("index has no refinement codes");
    if (!refined && source.width > dim_) raise_fault("rows wider than the index's dim");
    const std::size_t width = refined ? dim_ : source.width;
    IvfRescoredResult rescored;
    rescored.result = empty_result(nq, k);
    WorkerPool& workers = pool ? *pool : WorkerPool::global();
    std::vector<std::vector<ListHit>> best = best_hits(queries, nq, *candidates, probes, allowed,
                                                       workers, rescored.result.lists_visited);
    std::vector<std::uint64_t> missing(nq, EMPTY_SLOT);
    workers.parallel_for(nq, 1, [&](std::size_t begin, std::size_t end) {
        std::vector<float> unit(width);
        std::vector<std::int64_t> positions;
        for (std::size_t q = begin; q < end; ++q) {
            const float* query = queries + q * dim_;
            std::vector<ListHit>& hits = best[q];
            if (refined) {
                // The candidates by list, so that each list's rows are rebuilt in one call.
                std::sort(hits.begin(), hits.end(), [](const ListHit& a, const ListHit& b) {
                    return a.list != b.list ? a.list < b.list : a.position < b.position;
                });
                for (std::size_t first = 0; first < hits.size();) {
                    std::size_t last = first;
                    positions.clear();
                    while (last < hits.size() && hits[last].list == hits[first].list) {
                        positions.push_back(static_cast<std::int64_t>(hits[last].position));
                        ++last;
                    }
                    const std::vector<float> rows =
                        refined_rows(hits[first].list, positions.data(), positions.size());
                    for (std::size_t i = first; i < last; ++i) {
                        const float* row = rows.data() + (i - first) * dim_;
                        hits[i].score = key_of(score_row(query, row, width, metric_), metric_);
                    }
                    first = last;
                }
            } else {
                for (ListHit& hit : hits) {
                    const std::uint64_t id = list_ids(hit.list)[hit.position];
                    if (id >= source.row_count) {
                        missing[q] = std::min(missing[q], id);
                        continue;
                    }
                    const float* row = source.rows + id * source.width;
                    if (source.normalise) {
                        unit_row(row, width, unit.data());
                        row = unit.data();
                    }
                    hit.score = key_of(score_row(query, row, width, metric_), metric_);
                }
            }
            std::sort(hits.begin(), hits.end(), ranks_before);
            if (hits.size() > k) hits.resize(k);
        }
    });
    for (const std::uint64_t id : missing) rescored.missing_id = std::min(rescored.missing_id, id);
    fill_results(best, rescored.result);
    return rescored;
}

}  // namespace tessaly
