// The search of the inverted-file index: bounds for every (query, list), visits in rounds, each
// round's visits grouped by list so that a list's codes are read once for all its queries, and
// the best k kept per query in the order of ivf/hit_order.h. A distance search works on keys,
// key = -distance, so that both metrics rank, bound and stop alike: larger is better.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "index/allowed_positions.h"
#include "index/scan_driver.h"
#include "ivf/distance_keys.h"
#include "ivf/hit_order.h"
#include "ivf/ivf_index.h"
#include "ivf/list_bound.h"
#include "ivf/list_visits.h"
#include "support/checked_math.h"
#include "support/fault.h"
#include "support/worker_pool.h"

namespace tessaly {

namespace {

// Lists each query visits in the exact rule's first round; each later round doubles it.
constexpr std::uint64_t FIRST_EXACT_ROUND = 4;
// Lists each query visits in the first round of a search by count; the second visits the rest,
// and each of its visits passes over what cannot rank above the k hits of the first as soon as it
// keeps k of its own, not only what ranks below its own k-th.
constexpr std::uint64_t FIRST_COUNT_ROUND = 1;

// A search's queries go in blocks of about this many (query, list) pairs, never fewer queries
// than MIN_QUERY_BLOCK: enough queries per block that a list's codes are still read once for
// several of them, few enough that the block's bounds and order fit in the caches.
constexpr std::uint64_t BLOCK_ENTRIES = std::uint64_t{1} << 20;
constexpr std::uint64_t MIN_QUERY_BLOCK = 64;

// The norms of the rotated queries, as the lists' scans see them.
std::vector<double> rotated_norms(const IndexCore& list, const float* queries, std::uint64_t nq) {
    const BlockRotation& rotation = list.block_rotation();
    const std::vector<float> rows =
        prepare_queries(queries, nq, list.dim(), rotation, list.walsh_signs());
    std::vector<double> norms(nq);
    for (std::uint64_t q = 0; q < nq; ++q) {
        norms[q] = row_norm(rows.data() + q * rotation.padded_dim, rotation.padded_dim);
    }
    return norms;
}

// A bound as the visits compare it: beyond float32's range, or not a number, it stands for
// "anything", so that no list that might hold an infinite or NaN score is passed over.
double comparable(double bound) {
    return bound <= std::numeric_limits<float>::max() ? bound
                                                      : std::numeric_limits<double>::infinity();
}

// The key a list's hit must rank above to matter to a query holding `best`: just below its k-th
// key, as a hit of equal key may still win on its list and position; -infinity (none) until k
// are held, or where the k-th is -infinity or not a number.
float visit_bar(const std::vector<ListHit>& best, std::uint64_t k) {
    constexpr float NONE = -std::numeric_limits<float>::infinity();
    if (best.size() < k) return NONE;
    const float kth = best.back().score;
    if (std::isnan(kth) || kth == NONE) return NONE;
    return std::nextafter(kth, NONE);
}

}  // namespace

std::vector<double> IvfIndex::list_bounds(const float* queries, std::uint64_t nq,
                                          const std::vector<std::uint64_t>& eligible,
                                          const std::vector<double>& reach, WorkerPool& workers,
                                          std::vector<double>& ties) const {
    const bool distance = metric_ == Metric::SquaredL2;
    // Per query and list: the product with the centroid (inner products) or the squared length
    // of the query centred on the centroid (distances).
    std::vector<float> terms(mul_or_bad_alloc(nq, list_count_));
    std::vector<double> norms;
    DistanceScale scale{};
    if (distance) {
        table_.front().squared_distances(queries, nq, terms.data(), &workers);
        scale = distance_scale(lists_.front());
    } else {
        table_.front().inner_products(queries, nq, terms.data(), &workers);
        norms = rotated_norms(lists_.front(), queries, nq);
    }
    const std::size_t width = eligible.size();
    std::vector<double> bounds(mul_or_bad_alloc(nq, width));
    ties.assign(bounds.size(), 0.0);
    workers.parallel_for(nq, 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t q = begin; q < end; ++q) {
            for (std::size_t e = 0; e < width; ++e) {
                const std::uint64_t l = eligible[e];
                const float term = terms[q * list_count_ + l];
                double bound = distance ? -distance_floor(term, reach[l], scale, dim_)
                                        : list_bound(term, norms[q], reach[l], dim_);
                bound = comparable(bound);
                if (std::isnan(bound)) bound = std::numeric_limits<double>::infinity();
                bounds[q * width + e] = bound;
                // Nearer centroids first among the lists the query may lie within.
                if (distance) {
                    ties[q * width + e] =
                        std::isnan(term) ? -std::numeric_limits<double>::infinity() : -double{term};
                }
            }
        }
    });
    return bounds;
}

void IvfIndex::rank_lists(const std::vector<double>& bounds, const std::vector<double>& ties,
                          std::uint64_t nq, std::size_t width, std::vector<std::uint32_t>& order,
                          WorkerPool& workers) const {
    rank_first_lists(bounds, ties, nq, width, width, order, workers);
}

void IvfIndex::rank_first_lists(const std::vector<double>& bounds, const std::vector<double>& ties,
                                std::uint64_t nq, std::size_t width, std::size_t places,
                                std::vector<std::uint32_t>& order, WorkerPool& workers) const {
    const bool distance = metric_ == Metric::SquaredL2;
    places = std::min(places, width);
    order.resize(mul_or_bad_alloc(nq, places));
    workers.parallel_for(nq, 16, [&](std::size_t begin, std::size_t end) {
        std::vector<std::uint32_t> ranked(width);
        for (std::size_t q = begin; q < end; ++q) {
            const double* bound = bounds.data() + q * width;
            const double* tie = ties.data() + q * width;
            // Distances: lists by their floor, but all whose floor is not above zero (a query
            // within reach of their vectors) on a par, then by tie.
            auto rank = [&](std::uint32_t e) {
                return distance ? std::min(bound[e], 0.0) : bound[e];
            };
            // A total order (the list's place in eligible breaks the last ties), so the first
            // places of a partial sort are those of a full one.
            auto before = [&](std::uint32_t a, std::uint32_t b) {
                if (rank(a) != rank(b)) return rank(a) > rank(b);
                return tie[a] != tie[b] ? tie[a] > tie[b] : a < b;
            };
            for (std::size_t e = 0; e < width; ++e) ranked[e] = static_cast<std::uint32_t>(e);
            if (places < width) {
                std::partial_sort(ranked.begin(), ranked.begin() + places, ranked.end(), before);
            } else {
                std::sort(ranked.begin(), ranked.end(), before);
            }
            std::copy(ranked.begin(), ranked.begin() + places, order.begin() + q * places);
        }
    });
}

IvfIndex::AllowedByList IvfIndex::allowed_by_list(const std::vector<std::uint64_t>* allowed) const {
    AllowedByList allowed_in(list_count_);
    if (allowed == nullptr) return allowed_in;
    for (const std::uint64_t id : *allowed) {
        const auto slot = find_slot(id);
        if (!slot) continue;
        const std::uint64_t l = *slot >> POSITION_BITS;
        if (!allowed_in[l]) allowed_in[l].emplace(lists_[l].len());
        allowed_in[l]->allow(*slot & ((std::uint64_t{1} << POSITION_BITS) - 1));
    }
    return allowed_in;
}

void IvfIndex::visit_lists(const float* queries, std::uint64_t k, std::vector<ListVisit>& visits,
                           const AllowedByList& allowed_in, std::vector<std::vector<ListHit>>& best,
                           WorkerPool& workers) const {
    const std::vector<std::size_t> firsts = group_by_list(visits);
    std::vector<SearchResult> found(firsts.size() - 1);
    // A query that holds k hits already needs from a list only what ranks above its k-th.
    std::vector<float> query_bars(best.size());
    for (std::size_t q = 0; q < best.size(); ++q) query_bars[q] = visit_bar(best[q], k);
    workers.parallel_for(found.size(), 1, [&](std::size_t begin, std::size_t end) {
        std::vector<float> rows;
        std::vector<float> bars;
        for (std::size_t g = begin; g < end; ++g) {
            const std::uint64_t l = visits[firsts[g]].list;
            gather_rows(queries, dim_, visits, firsts[g], firsts[g + 1], rows);
            bars.resize(firsts[g + 1] - firsts[g]);
            for (std::size_t v = firsts[g]; v < firsts[g + 1]; ++v) {
                bars[v - firsts[g]] = query_bars[visits[v].query];
            }
            found[g] = lists_[l].search_above(metric_, rows.data(), rows.size(), k, bars.data(),
                                              allowed_in[l] ? &*allowed_in[l] : nullptr, &workers);
            if (metric_ == Metric::SquaredL2) distances_to_keys(found[g].scores);
        }
    });

    std::vector<std::vector<ListHit>> incoming(best.size());
    for (std::size_t g = 0; g + 1 < firsts.size(); ++g) {
        const SearchResult& one = found[g];
        for (std::size_t v = firsts[g]; v < firsts[g + 1]; ++v) {
            const std::size_t row = v - firsts[g];
            for (std::uint64_t i = 0; i < one.k; ++i) {
                const std::uint64_t position = one.indices[row * one.k + i];
                if (position == EMPTY_SLOT) continue;
                incoming[visits[v].query].push_back(
                    {one.scores[row * one.k + i], visits[v].list, position});
            }
        }
    }
    workers.parallel_for(best.size(), 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t q = begin; q < end; ++q) {
            if (!incoming[q].empty()) keep_best(best[q], incoming[q], k);
        }
    });
}

std::uint64_t IvfIndex::query_count(std::size_t len, ProbeRule probes) const {
    if (dim_ == 0) raise_fault("attempt to divide by zero");
    const std::uint64_t nq = len / dim_;
    check_equal(len, nq * dim_);
    if (!probes.exact && probes.count == 0) raise_fault("probes must be at least 1");
    return nq;
}

std::vector<std::uint64_t> IvfIndex::eligible_lists(const AllowedByList& allowed_in,
                                                    bool filtered) const {
    std::vector<std::uint64_t> eligible;
    for (std::uint64_t l = 0; l < list_count_; ++l) {
        if (lists_[l].len() != 0 && (!filtered || allowed_in[l])) eligible.push_back(l);
    }
    return eligible;
}

std::vector<std::uint32_t> IvfIndex::probe_order(const float* queries, std::uint64_t nq,
                                                 const std::vector<std::uint64_t>& eligible,
                                                 std::vector<double>& bounds,
                                                 WorkerPool& workers) const {
    return first_probes(queries, nq, eligible, eligible.size(), bounds, workers);
}

std::vector<std::uint32_t> IvfIndex::first_probes(const float* queries, std::uint64_t nq,
                                                  const std::vector<std::uint64_t>& eligible,
                                                  std::size_t places, std::vector<double>& bounds,
                                                  WorkerPool& workers) const {
    std::vector<double> ties;
    bounds = list_bounds(queries, nq, eligible, residual_bounds_, workers, ties);
    std::vector<std::uint32_t> order;
    rank_first_lists(bounds, ties, nq, eligible.size(), places, order, workers);
    return order;
}

IvfSearchResult IvfIndex::search(const float* queries, std::size_t len, std::uint64_t k,
                                 ProbeRule probes, const std::vector<std::uint64_t>* allowed,
                                 WorkerPool* pool) const {
    const std::uint64_t nq = query_count(len, probes);
    IvfSearchResult result = empty_result(nq, k);
    WorkerPool& workers = pool ? *pool : WorkerPool::global();
    fill_results(best_hits(queries, nq, k, probes, allowed, workers, result.lists_visited), result);
    return result;
}

IvfSearchResult IvfIndex::empty_result(std::uint64_t nq, std::uint64_t k) const {
    IvfSearchResult result;
    result.nq = nq;
    result.k = k;
    const std::uint64_t slots = mul_or_bad_alloc(nq, k);
    result.scores.assign(slots, metric_ == Metric::SquaredL2
                                    ? std::numeric_limits<float>::infinity()
                                    : -std::numeric_limits<float>::infinity());
    result.ids.assign(slots, EMPTY_SLOT);
    return result;
}

void IvfIndex::fill_results(const std::vector<std::vector<ListHit>>& best,
                            IvfSearchResult& result) const {
    const std::uint64_t k = result.k;
    for (std::uint64_t q = 0; q < best.size(); ++q) {
        for (std::size_t i = 0; i < best[q].size() && i < k; ++i) {
            const float key = best[q][i].score;
            result.scores[q * k + i] = metric_ == Metric::SquaredL2 ? key_to_distance(key) : key;
            result.ids[q * k + i] = list_ids(best[q][i].list)[best[q][i].position];
        }
    }
}

std::vector<std::vector<ListHit>> IvfIndex::best_hits(const float* queries, std::uint64_t nq,
                                                      std::uint64_t k, ProbeRule probes,
                                                      const std::vector<std::uint64_t>* allowed,
                                                      WorkerPool& workers,
                                                      std::uint64_t& lists_visited) const {
    std::vector<std::vector<ListHit>> best(nq);
    if (!is_trained() || len() == 0 || k == 0 || nq == 0) return best;

    // The allowed positions of each list, and the lists worth visiting at all.
    const AllowedByList allowed_in = allowed_by_list(allowed);
    const std::vector<std::uint64_t> eligible = eligible_lists(allowed_in, allowed != nullptr);
    if (eligible.empty()) return best;

    // Queries in blocks, each block's bounds and order apart: a query's visits and hits depend
    // on no other query, and the per-block arrays stay small where one call's nq x lists would
    // not.
    const std::size_t width = eligible.size();
    const std::uint64_t block = query_block(width);
    for (std::uint64_t first = 0; first < nq; first += block) {
        const std::uint64_t count = std::min(block, nq - first);
        std::vector<std::vector<ListHit>> found = block_hits(
            queries + first * dim_, count, k, probes, eligible, allowed_in, workers, lists_visited);
        std::move(found.begin(), found.end(), best.begin() + static_cast<std::ptrdiff_t>(first));
    }
    return best;
}

std::uint64_t IvfIndex::query_block(std::size_t width) {
    return std::max<std::uint64_t>(MIN_QUERY_BLOCK,
                                   BLOCK_ENTRIES / std::max<std::size_t>(width, 1));
}

std::vector<std::vector<ListHit>> IvfIndex::block_hits(const float* queries, std::uint64_t nq,
                                                       std::uint64_t k, ProbeRule probes,
                                                       const std::vector<std::uint64_t>& eligible,
                                                       const AllowedByList& allowed_in,
                                                       WorkerPool& workers,
                                                       std::uint64_t& lists_visited) const {
    std::vector<std::vector<ListHit>> best(nq);
    // Every query's lists in probe order (lower list first where the order ties): all of them for
    // the exact rule, else just the first probes.count. For the exact rule also, for each place in
    // that order, the best bound of the lists from there on: it stops where that falls below the
    // k-th key.
    const std::size_t width = eligible.size();
    const std::size_t places = probes.exact ? width : std::min<std::uint64_t>(width, probes.count);
    std::vector<double> bounds;
    const std::vector<std::uint32_t> order =
        first_probes(queries, nq, eligible, places, bounds, workers);
    std::vector<double> stops;
    if (probes.exact) {
        stops.resize(bounds.size());
        workers.parallel_for(nq, 16, [&](std::size_t begin, std::size_t end) {
            for (std::size_t q = begin; q < end; ++q) {
                const double* bound = bounds.data() + q * width;
                const std::uint32_t* ranked = order.data() + q * width;
                double* stop = stops.data() + q * width;
                double best_after = -std::numeric_limits<double>::infinity();
                for (std::size_t i = width; i-- > 0;) {
                    best_after = std::max(best_after, bound[ranked[i]]);
                    stop[i] = best_after;
                }
            }
        });
    }

    std::vector<std::size_t> next(nq, 0);
    std::vector<bool> finished(nq, false);
    std::uint64_t step = probes.exact ? FIRST_EXACT_ROUND : FIRST_COUNT_ROUND;
    while (true) {
        std::vector<ListVisit> visits;
        for (std::uint64_t q = 0; q < nq; ++q) {
            if (finished[q]) continue;
            const std::uint32_t* ranked = order.data() + q * places;
            const bool full = best[q].size() == k;
            const std::size_t stop = std::min<std::uint64_t>(places, next[q] + step);
            std::size_t taken = 0;
            for (; next[q] < stop; ++next[q]) {
                const std::uint32_t e = ranked[next[q]];
                // No score of this list, nor of any list after it, can enter: each is at most
                // its list's bound, and all those are below the k-th score kept.
                if (probes.exact && full &&
                    stops[q * width + next[q]] < double{best[q].back().score}) {
                    next[q] = places;
                    break;
                }
                visits.push_back({eligible[e], q});
                ++taken;
            }
            if (next[q] == places || taken == 0) finished[q] = true;
        }
        if (visits.empty()) break;
        lists_visited += visits.size();
        step = probes.exact ? mul_or_bad_alloc(step, 2) : places;
        visit_lists(queries, k, visits, allowed_in, best, workers);
    }

    return best;
}

}  // namespace tessaly
