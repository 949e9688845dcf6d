// The range search of the inverted-file index: the lists each query visits, chosen as search
// chooses them (or, by the exact rule, every list whose bound reaches the threshold), each list's
// range search for all its queries at once, and the hits of every query in the order of
// ivf/hit_order.h. Distances work as keys (ivf/distance_keys.h), so the threshold on keys is
// -threshold and both metrics keep what is at least it.
#include <algorithm>

#include "ivf/distance_keys.h"
#include "ivf/hit_order.h"
#include "ivf/ivf_index.h"
#include "ivf/list_visits.h"
#include "support/checked_math.h"
#include "support/worker_pool.h"

namespace tessaly {

IvfRangeResult IvfIndex::range_search(const float* queries, std::size_t len, float threshold,
                                      ProbeRule probes, const std::vector<std::uint64_t>* allowed,
                                      WorkerPool* pool) const {
    const std::uint64_t nq = query_count(len, probes);
    IvfRangeResult result;
    result.nq = nq;
    result.lims.assign(add_or_bad_alloc(nq, 1), 0);
    if (!is_trained() || this->len() == 0 || nq == 0) return result;
    WorkerPool& workers = pool ? *pool : WorkerPool::global();
    const AllowedByList allowed_in = allowed_by_list(allowed);
    const std::vector<std::uint64_t> eligible = eligible_lists(allowed_in, allowed != nullptr);
    if (eligible.empty()) return result;
    const std::size_t width = eligible.size();
    std::vector<double> bounds;
    const std::vector<std::uint32_t> order = probe_order(queries, nq, eligible, bounds, workers);
    const bool distance = metric_ == Metric::SquaredL2;
    const double wanted = distance ? -double{threshold} : double{threshold};

    std::vector<ListVisit> visits;
    for (std::uint64_t q = 0; q < nq; ++q) {
        const std::uint32_t* ranked = order.data() + q * width;
        const double* bound = bounds.data() + q * width;
        const std::size_t count =
            probes.exact ? width : std::min<std::uint64_t>(width, probes.count);
        for (std::size_t i = 0; i < count; ++i) {
            // The exact rule passes over every list whose bound falls short of the threshold (a
            // NaN threshold is reached by none).
            if (probes.exact && !(bound[ranked[i]] >= wanted)) continue;
            visits.push_back({eligible[ranked[i]], q});
        }
    }
    result.lists_visited = visits.size();
    if (visits.empty()) return result;

    const std::vector<std::size_t> firsts = group_by_list(visits);
    std::vector<RangeResult> found(firsts.size() - 1);
    workers.parallel_for(found.size(), 1, [&](std::size_t begin, std::size_t end) {
        std::vector<float> rows;
        for (std::size_t g = begin; g < end; ++g) {
            const std::uint64_t l = visits[firsts[g]].list;
            gather_rows(queries, dim_, visits, firsts[g], firsts[g + 1], rows);
            found[g] =
                lists_[l].range_search(metric_, rows.data(), rows.size(), threshold, &workers);
            if (distance) distances_to_keys(found[g].scores);
        }
    });

    // Each query's hits, those of a filtered search only where allowed, then in result order.
    std::vector<std::vector<ListHit>> hits(nq);
    for (std::size_t g = 0; g + 1 < firsts.size(); ++g) {
        const RangeResult& one = found[g];
        const std::uint64_t l = visits[firsts[g]].list;
        const std::optional<AllowedPositions>& only = allowed_in[l];
        for (std::size_t v = firsts[g]; v < firsts[g + 1]; ++v) {
            const std::size_t row = v - firsts[g];
            for (std::uint64_t i = one.lims[row]; i < one.lims[row + 1]; ++i) {
                if (only && !only->contains(one.indices[i])) continue;
                hits[visits[v].query].push_back({one.scores[i], l, one.indices[i]});
            }
        }
        std::vector<float>().swap(found[g].scores);
        std::vector<std::uint64_t>().swap(found[g].indices);
    }
    workers.parallel_for(nq, 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t q = begin; q < end; ++q) {
            std::sort(hits[q].begin(), hits[q].end(), ranks_before);
        }
    });
    for (std::uint64_t q = 0; q < nq; ++q) result.lims[q + 1] = result.lims[q] + hits[q].size();
    result.scores.reserve(result.lims[nq]);
    result.ids.reserve(result.lims[nq]);
    for (std::vector<ListHit>& row : hits) {
        for (const ListHit& hit : row) {
            result.scores.push_back(distance ? key_to_distance(hit.score) : hit.score);
            result.ids.push_back(list_ids(hit.list)[hit.position]);
        }
        std::vector<ListHit>().swap(row);
    }
    return result;
}

}  // namespace tessaly
