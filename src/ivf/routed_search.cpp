// A search whose lists several indexes hold, each index the whole of some lists and all of them
// the same centroids (python/tessaly/_dask/ivf_*.py drives one over a Dask cluster). One index
// plans: it ranks each query's lists from every list's R as the indexes that hold them report it
// (probe_plan). The holders search only the lists the plan gives them (search_lists), and their
// hits merge in the order of ivf/hit_order.h. With the same R, the same eligible lists and the
// same positions in every list, the plan is search's order and each hit is search's hit, so the
// merged best k are those of one index holding every list.
#include <algorithm>
#include <limits>

#include "ivf/ivf_index.h"
#include "support/checked_math.h"
#include "support/fault.h"
#include "support/worker_pool.h"

namespace tessaly {

std::vector<std::uint32_t> IvfIndex::nearest_lists(const float* vectors, std::size_t len,
                                                   WorkerPool* pool) const {
    check_vectors(vectors, len);
    std::vector<std::uint32_t> labels(len / dim_);
    if (!labels.empty())
        table_.front().assign(vectors, labels.size(), labels.data(), nullptr, pool);
    return labels;
}

IvfProbePlan IvfIndex::probe_plan(const float* queries, std::size_t len,
                                  const std::vector<double>& reach,
                                  const std::vector<std::uint64_t>& eligible,
                                  WorkerPool* pool) const {
    if (!is_trained()) raise_fault("index is not trained");
    const std::uint64_t nq = len / dim_;
    check_equal(len, nq * dim_, "queries length not a multiple of dim");
    check_equal(reach.size(), list_count_, "reach length not equal to lists");
    for (std::size_t e = 0; e < eligible.size(); ++e) {
        if (eligible[e] >= list_count_ || (e > 0 && eligible[e] <= eligible[e - 1])) {
            raise_fault("eligible lists must be increasing list numbers");
        }
    }
    IvfProbePlan plan;
    plan.nq = nq;
    plan.width = eligible.size();
    if (nq == 0 || eligible.empty()) return plan;
    WorkerPool& workers = pool ? *pool : WorkerPool::global();
    std::vector<double> ties;
    const std::vector<double> bounds = list_bounds(queries, nq, eligible, reach, workers, ties);
    std::vector<std::uint32_t> order;
    rank_lists(bounds, ties, nq, eligible.size(), order, workers);
    plan.lists.resize(order.size());
    plan.bounds.resize(order.size());
    for (std::uint64_t q = 0; q < nq; ++q) {
        for (std::size_t i = 0; i < plan.width; ++i) {
            const std::uint32_t e = order[q * plan.width + i];
            plan.lists[q * plan.width + i] = eligible[e];
            plan.bounds[q * plan.width + i] = bounds[q * plan.width + e];
        }
    }
    return plan;
}

IvfListHits IvfIndex::search_lists(const float* queries, std::size_t len, std::uint64_t k,
                                   const std::uint64_t* starts, std::size_t start_count,
                                   const std::uint64_t* lists, std::size_t list_count,
                                   const std::vector<std::uint64_t>* allowed,
                                   WorkerPool* pool) const {
    if (dim_ == 0) raise_fault("attempt to divide by zero");
    const std::uint64_t nq = len / dim_;
    check_equal(len, nq * dim_, "queries length not a multiple of dim");
    check_equal(start_count, nq + 1, "starts length not equal to queries + 1");
    if (starts[0] != 0 || starts[nq] != list_count) raise_fault("starts must run from 0 to lists");
    // Increasing offsets from 0 to list_count: every one of them is then within the lists.
    for (std::uint64_t q = 0; q < nq; ++q) {
        if (starts[q + 1] < starts[q]) raise_fault("starts must not decrease");
    }
    std::vector<std::uint64_t> seen(list_count_, EMPTY_SLOT);  // the last query naming each list
    for (std::uint64_t q = 0; q < nq; ++q) {
        for (std::uint64_t i = starts[q]; i < starts[q + 1]; ++i) {
            if (lists[i] >= list_count_) raise_fault("list beyond the lists");
            if (seen[lists[i]] == q) raise_fault("list given twice for one query");
            seen[lists[i]] = q;
        }
    }
    IvfListHits hits;
    hits.nq = nq;
    hits.k = k;
    const std::uint64_t slots = mul_or_bad_alloc(nq, k);
    const bool distance = metric_ == Metric::SquaredL2;
    hits.scores.assign(slots, distance ? std::numeric_limits<float>::infinity()
                                       : -std::numeric_limits<float>::infinity());
    hits.ids.assign(slots, EMPTY_SLOT);
    hits.lists.assign(slots, EMPTY_SLOT);
    hits.positions.assign(slots, EMPTY_SLOT);
    if (!is_trained() || this->len() == 0 || k == 0 || nq == 0) return hits;
    WorkerPool& workers = pool ? *pool : WorkerPool::global();

    // The visits search would make: none to a list without vectors or without allowed ones.
    const AllowedByList allowed_in = allowed_by_list(allowed);
    std::vector<ListVisit> visits;
    for (std::uint64_t q = 0; q < nq; ++q) {
        for (std::uint64_t i = starts[q]; i < starts[q + 1]; ++i) {
            const std::uint64_t l = lists[i];
            if (lists_[l].len() != 0 && (allowed == nullptr || allowed_in[l])) {
                visits.push_back({l, q});
            }
        }
    }
    hits.lists_visited = visits.size();
    std::vector<std::vector<ListHit>> best(nq);
    if (!visits.empty()) visit_lists(queries, k, visits, allowed_in, best, workers);

    for (std::uint64_t q = 0; q < nq; ++q) {
        for (std::size_t i = 0; i < best[q].size(); ++i) {
            const ListHit& hit = best[q][i];
            // Keys of a distance search back to distances, a zero as +0, as search reports them.
            float score = hit.score;
            if (distance) score = -score == 0.0f ? 0.0f : -score;
            hits.scores[q * k + i] = score;
            hits.ids[q * k + i] = list_ids(hit.list)[hit.position];
            hits.lists[q * k + i] = hit.list;
            hits.positions[q * k + i] = hit.position;
        }
    }
    return hits;
}

}  // namespace tessaly
