// The inverted-file index against a model built from the tests' reference scan: every list scored
// in the plainest order, the lists chosen by the documented bound, the best k picked by a plain
// sort. At every kernel level and thread count, bit for bit, for inner products and distances;
// the exact rule equal to visiting every list; distances near those of the reconstructed vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <tuple>
#include <vector>

#include "forced_level.h"
#include "index/candidate_buffer.h"
#include "ivf/ivf_index.h"
#include "ivf/list_bound.h"
#include "reference_scan.h"
#include "rotation/walsh.h"
#include "support/worker_pool.h"
#include "test_support.h"

namespace tessaly {
namespace {

using test::ALL_LEVELS;
using test::fault_of;
using test::ForcedLevel;
using test::gaussian;
using test::level_name;

// The dimension has to be a multiple of 8, which the constructor enforces, and the tests that walk
// all lists rely on LISTS being the list count of the index they build.
constexpr std::size_t DIM = 32;
constexpr std::size_t LISTS = 8;

// Vectors around LISTS far-apart centres, cluster c with norms growing with c, so that on inner
// products the clusters with the largest vectors are not those whose centres score best.
std::vector<float> clustered(std::size_t n, std::uint32_t seed) {
    // The centres come from a fixed seed, so calls with different seeds share the same clusters.
    // Queries made with seed 5 therefore fall around the same centres as data made with seed 1.
    const std::vector<float> centres = gaussian(LISTS * DIM, 100);
    std::vector<float> data = gaussian(n * DIM, seed);
    for (std::size_t i = 0; i < n; ++i) {
        // Rows deal out the clusters in turn, so rows 0 and 8 both belong to cluster 0. The spread
        // runs from 0.3 for cluster 0 to 1.7 for cluster 7.
        const std::size_t c = i % LISTS;
        const float spread = 0.3f + 0.2f * static_cast<float>(c);
        for (std::size_t j = 0; j < DIM; ++j) {
            data[i * DIM + j] = 3.0f * centres[c * DIM + j] + spread * data[i * DIM + j];
        }
    }
    return data;
}

// Ids step by 7 so that an id cannot be mistaken for a row number or a list position. Several
// tests invert the formula: with first 1000, id 1021 is row (1021 - 1000) / 7 = 3.
std::vector<std::uint64_t> ids_from(std::uint64_t first, std::size_t count) {
    std::vector<std::uint64_t> ids(count);
    for (std::size_t i = 0; i < count; ++i) ids[i] = first + 7 * i;
    return ids;
}

// Trains on the same vectors it then adds, taken from clustered(n, 1) with ids 1000 + 7i. Callers
// depend on this seed and these ids when they build filters or map a result back to its row, so
// change them together.
IvfIndex trained_index(Rotation rotation, std::uint64_t bits, std::size_t n,
                       Metric metric = Metric::InnerProduct) {
    IvfIndex index(DIM, LISTS, bits, rotation, DEFAULT_SEED, metric);
    const std::vector<float> data = clustered(n, 1);
    index.train(data.data(), data.size(), KMeansOptions{});
    const std::vector<std::uint64_t> ids = ids_from(1000, n);
    index.add(data.data(), data.size(), ids.data(), ids.size());
    return index;
}

// One scored vector. List and position are kept beside the score because they settle ties and are
// needed to look up the id; a larger score is better under both metrics.
struct ModelHit {
    float score;  // for distances the key, -distance
    std::uint64_t list;
    std::uint64_t position;
};

// `vector` through the index's Walsh stage and block rotation, as the scan prepares a query.
std::vector<float> rotated_row(const IndexCore& list, const float* vector) {
    const BlockRotation& rotation = list.block_rotation();
    // The row is as long as the padded dimension and starts at zero, so coordinates past DIM enter
    // the block rotation as zeros. The Walsh stage works on the first DIM coordinates and has to
    // come before the block rotation.
    std::vector<float> row(rotation.padded_dim, 0.0f);
    std::copy(vector, vector + DIM, row.begin());
    if (list.walsh_signs()) apply_walsh_stage(row.data(), DIM, *list.walsh_signs());
    apply_block_rotation(rotation, row.data(), 1);
    return row;
}

// The query centred on list l's centroid, and its squared length in coordinate order.
std::vector<float> centred_on(const IvfIndex& index, std::uint64_t l, const float* query,
                              float& squared_length) {
    std::vector<float> centred(DIM);
    squared_length = 0.0f;
    for (std::size_t j = 0; j < DIM; ++j) {
        centred[j] = query[j] - index.centroids()[l * DIM + j];
        // Summed in float, one coordinate after another, because results are compared bit for bit.
        // Reordering the sum or widening it to double could change the last bits.
        squared_length = squared_length + centred[j] * centred[j];
    }
    return centred;
}

// The inner product of the query with a list's centroid. Vectors are coded relative to their
// centroid, so this is the part of the score that the codes lack: q·(c + r) = q·c + q·r.
float centroid_term(const IvfIndex& index, std::uint64_t l, const float* query) {
    float term = 0.0f;
    for (std::size_t j = 0; j < DIM; ++j) term = term + query[j] * index.centroids()[l * DIM + j];
    return term;
}

// The bound of list l by the documented formulas, as a key (larger is better).
double model_bound(const IvfIndex& index, std::uint64_t l, const float* query) {
    // Distances use the squared length of the centred query, while inner products use the norm of
    // the rotated, uncentred query. The rotation and the distance scale are read from list 0
    // whichever list is asked about, which relies on the lists sharing them.
    if (index.metric() == Metric::SquaredL2) {
        float squared_length = 0.0f;
        centred_on(index, l, query, squared_length);
        // The floor is a lower limit on distance, so its negation is an upper limit on the key
        // -distance: a floor of 3 becomes a bound of -3.
        return -distance_floor(squared_length, index.residual_bound(l),
                               distance_scale(index.list(0)), DIM);
    }
    const std::vector<float> row = rotated_row(index.list(0), query);
    return list_bound(centroid_term(index, l, query), row_norm(row.data(), row.size()),
                      index.residual_bound(l), DIM);
}

// Every key of every list for one query, by the reference scans.
std::vector<std::vector<ModelHit>> model_scores(const IvfIndex& index, const float* query) {
    // Indexed by list number. An empty list keeps its empty entry, so the numbering stays aligned
    // with the index.
    std::vector<std::vector<ModelHit>> lists(index.list_count());
    for (std::uint64_t l = 0; l < index.list_count(); ++l) {
        const IndexCore& list = index.list(l);
        if (list.len() == 0) continue;
        // Room for as many candidates as the list holds, so the buffer drops none and the model
        // sees the full set of keys.
        CandidateBuffer all(list.len());
        if (index.metric() == Metric::SquaredL2) {
            float squared_length = 0.0f;
            const std::vector<float> centred = centred_on(index, l, query, squared_length);
            // The centred query is rotated here, and its negated squared length is the starting
            // term of each key. The inner product branch rotates the query as given and starts
            // from the centroid term instead.
            reference_scan_l2(list, list.codes(), rotated_row(list, centred.data()).data(),
                              -squared_length, all);
        } else {
            reference_scan(list, list.codes(), rotated_row(list, query).data(), all,
                           centroid_term(index, l, query));
        }
        for (const Candidate& c : all.finish()) lists[l].push_back({c.score, l, c.position});
    }
    return lists;
}

// The model's answer for one query: lists by the bound, then a plain sort of their hits.
std::vector<std::pair<float, std::uint64_t>> model_search(const IvfIndex& index, const float* query,
                                                          std::uint64_t k, std::uint64_t probes,
                                                          const std::vector<bool>* allowed_slot) {
    // Scores everything first and then narrows down: filter, rank the lists, keep the first probes
    // of them, sort their hits, cut to k. Nothing is pruned early, which keeps it independent of
    // the shortcuts a search may take.
    std::vector<std::vector<ModelHit>> lists = model_scores(index, query);
    // (rank, tie, list), smallest first: the bound, for distances clamped so that every list
    // with a floor not above zero ranks alike, then nearest centroid.
    std::vector<std::tuple<double, double, std::uint64_t>> ranked;
    for (std::uint64_t l = 0; l < index.list_count(); ++l) {
        // The filter is indexed by id, not by row or position, so the vector must be longer than
        // the largest stored id. Without a filter nothing is erased.
        std::erase_if(lists[l], [&](const ModelHit& h) {
            return allowed_slot && !(*allowed_slot)[index.list_ids(l)[h.position]];
        });
        // Lists left with no allowed vector are dropped before ranking, so they do not use up a
        // probe. With probes 2 the model visits the two best lists that still hold a candidate.
        if (lists[l].empty()) continue;
        const double bound = model_bound(index, l, query);
        if (index.metric() == Metric::SquaredL2) {
            float squared_length = 0.0f;
            centred_on(index, l, query, squared_length);
            // Bounds are negated floors, so floors of -0.5 and -2 give bounds 0.5 and 2, both
            // clamped to rank 0, and the nearer centroid goes first. A floor of 3 gives bound -3
            // and rank 3, which sorts later.
            ranked.push_back({-std::min(bound, 0.0), squared_length, l});
        } else {
            // Negated because the sort is ascending and the largest bound must come first. The
            // constant second field leaves equal bounds to be ordered by list number.
            ranked.push_back({-bound, 0.0, l});
        }
    }
    std::sort(ranked.begin(), ranked.end());
    std::vector<ModelHit> hits;
    // Probes may exceed the number of lists that survived the filter, hence the minimum.
    for (std::size_t r = 0; r < std::min<std::size_t>(probes, ranked.size()); ++r) {
        const auto& list = lists[std::get<2>(ranked[r])];
        hits.insert(hits.end(), list.begin(), list.end());
    }
    // Best score first, then lower list, then lower position. No two hits share both list and
    // position, so the order is total and std::sort, which is not stable, still gives one definite
    // answer.
    std::sort(hits.begin(), hits.end(), [](const ModelHit& a, const ModelHit& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.list != b.list ? a.list < b.list : a.position < b.position;
    });
    std::vector<std::pair<float, std::uint64_t>> best;
    for (std::size_t i = 0; i < std::min<std::size_t>(k, hits.size()); ++i) {
        float score = hits[i].score;
        // Turns the key back into a distance. A key of zero is handled apart because negating 0.0f
        // gives -0.0f, whose bits differ and would fail the byte comparison in expect_model.
        if (index.metric() == Metric::SquaredL2) score = score == 0.0f ? 0.0f : -score;
        best.push_back({score, index.list_ids(hits[i].list)[hits[i].position]});
    }
    return best;
}

// Compares a batch result with the model, query by query. The ASSERT macros return from this
// helper alone, so after a failure the calling test carries on with its next combination.
void expect_model(const IvfIndex& index, const std::vector<float>& queries, std::uint64_t k,
                  std::uint64_t probes, const IvfSearchResult& found, const std::string& what,
                  const std::vector<bool>* allowed_slot = nullptr) {
    const std::size_t nq = queries.size() / DIM;
    // Results hold k slots per query whether or not they are filled, so rank i of query q sits at
    // q * k + i.
    ASSERT_EQ(found.scores.size(), nq * k) << what;
    for (std::size_t q = 0; q < nq; ++q) {
        const auto wanted = model_search(index, queries.data() + q * DIM, k, probes, allowed_slot);
        for (std::size_t i = 0; i < k; ++i) {
            const float score = found.scores[q * k + i];
            const std::uint64_t id = found.ids[q * k + i];
            if (i < wanted.size()) {
                // Compares bytes rather than values, since == would accept 0.0 for -0.0.
                ASSERT_EQ(std::memcmp(&score, &wanted[i].first, sizeof score), 0)
                    << what << " query " << q << " rank " << i << ": " << score << " vs "
                    << wanted[i].first;
                ASSERT_EQ(id, wanted[i].second) << what << " query " << q << " rank " << i;
            } else {
                // Slots past the last hit must carry the empty id and the worst possible score:
                // plus infinity for distances, minus infinity for inner products. With k 500 and
                // 400 vectors, at least the last 100 slots of each query are like this.
                ASSERT_EQ(id, EMPTY_SLOT) << what;
                ASSERT_EQ(score, index.metric() == Metric::SquaredL2 ? INFINITY : -INFINITY)
                    << what;
            }
        }
    }
}

// Carries nothing but the kernel level. Each TEST_P on it runs once per entry of ALL_LEVELS.
class IvfLevels : public ::testing::TestWithParam<KernelLevel> {};

TEST_P(IvfLevels, SearchEqualsTheReferenceModelAtEveryThreadCount) {
    // Kept as a named local so that it lives through training, adding and searching. A level the
    // machine does not support skips the test instead of failing it.
    const ForcedLevel forced(GetParam());
    if (!forced.ok()) GTEST_SKIP() << level_name(GetParam()) << " not supported here";
    WorkerPool one(1), three(3);
    for (const Metric metric : {Metric::InnerProduct, Metric::SquaredL2}) {
        for (const Rotation rotation : {Rotation::Rotor3, Rotation::WalshRotor3}) {
            for (const std::uint64_t bits : {2u, 4u}) {
                const IvfIndex index = trained_index(rotation, bits, 400, metric);
                std::vector<float> queries = clustered(9, 5);
                // Row 8 is the last of the nine queries. Shrinking it a hundredfold puts it near
                // the origin, away from the clusters the other queries sit in.
                for (std::size_t j = 0; j < DIM; ++j) queries[8 * DIM + j] *= 0.01f;  // near zero
                // k 500 is more than the 400 stored vectors, which exercises the unfilled slots;
                // probes 8 equals LISTS, so that case visits each list holding a candidate.
                for (const std::uint64_t k : {1u, 10u, 500u}) {
                    for (const std::uint64_t probes : {1u, 3u, 8u}) {
                        for (WorkerPool* pool : {&one, &three}) {
                            const std::string what =
                                level_name(GetParam()) + " metric " + std::to_string(int(metric)) +
                                " bits " + std::to_string(bits) + " k " + std::to_string(k) +
                                " probes " + std::to_string(probes);
                            expect_model(index, queries, k, probes,
                                         index.search(queries.data(), queries.size(), k,
                                                      ProbeRule{probes, false}, nullptr, pool),
                                         what);
                        }
                    }
                }
            }
        }
    }
}

TEST_P(IvfLevels, ExactRuleEqualsVisitingEveryListAndVisitsFewer) {
    const ForcedLevel forced(GetParam());
    if (!forced.ok()) GTEST_SKIP() << level_name(GetParam()) << " not supported here";
    const std::vector<float> queries = clustered(40, 6);
    std::vector<std::uint64_t> allowed;
    for (const std::uint64_t id : ids_from(1000, 800)) {
        // Ids are 1000 + 7i, so id % 5 == 1 holds when i % 5 is 3, as with 1021. That allows 160
        // of the 800 vectors, enough to fill even k 120.
        if (id % 5 == 1) allowed.push_back(id);
    }
    WorkerPool one(1), two(2);
    for (const Metric metric : {Metric::InnerProduct, Metric::SquaredL2}) {
        const IvfIndex index = trained_index(Rotation::Rotor3, 4, 800, metric);
        for (const std::vector<std::uint64_t>* filter :
             {static_cast<decltype(&allowed)>(nullptr), &allowed}) {
            for (const std::uint64_t k : {1u, 5u, 120u}) {
                const std::string what = "metric " + std::to_string(int(metric)) + " k " +
                                         std::to_string(k) + (filter ? " filtered" : "");
                // The yardstick: a probe count equal to the number of lists, on one thread.
                const IvfSearchResult all = index.search(queries.data(), queries.size(), k,
                                                         ProbeRule{LISTS, false}, filter, &one);
                for (WorkerPool* pool : {&one, &two}) {
                    // The exact rule is asked for by the flag, and the probe count is then zero.
                    // The same zero without the flag is a fault, as BadCallsFaultAndChangeNothing
                    // checks.
                    const IvfSearchResult exact = index.search(queries.data(), queries.size(), k,
                                                               ProbeRule{0, true}, filter, pool);
                    ASSERT_EQ(std::memcmp(exact.scores.data(), all.scores.data(),
                                          all.scores.size() * sizeof(float)),
                              0)
                        << what;
                    ASSERT_EQ(exact.ids, all.ids) << what;
                    // Fewer visits are demanded just for k 1, where the score a list has to beat
                    // is the highest. With a larger k the k-th best score is weaker, so more lists
                    // may still be able to contribute.
                    if (k == 1) {
                        EXPECT_LT(exact.lists_visited, all.lists_visited) << what;
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, IvfLevels, ::testing::ValuesIn(ALL_LEVELS),
                         [](const auto& info) { return level_name(info.param); });

// No key in a list exceeds its bound, for queries of every size and direction, and (distances)
// for queries on and next to the centroids, where the floor is tightest.
TEST(IvfIndex, NoScoreExceedsItsListsBound) {
    for (const Metric metric : {Metric::InnerProduct, Metric::SquaredL2}) {
        for (const Rotation rotation : {Rotation::Iso4, Rotation::WalshRotor3}) {
            const IvfIndex index = trained_index(rotation, 3, 400, metric);
            std::vector<float> queries = gaussian(30 * DIM, 12);
            for (std::size_t q = 0; q < 30; ++q) {
                // Scales run from 2^-40 at q % 10 = 0 to 2^32 at q % 10 = 9 in steps of 2^8, so
                // the 30 queries cover each size three times, in different directions.
                const float scale = std::ldexp(1.0f, static_cast<int>(q % 10) * 8 - 40);
                for (std::size_t j = 0; j < DIM; ++j) queries[q * DIM + j] *= scale;
            }
            const std::vector<float>& centroids = index.centroids();
            // The first two centroids themselves: centred on its own list such a query is zero.
            queries.insert(queries.end(), centroids.begin(), centroids.begin() + 2 * DIM);
            // The same seed as trained_index. These are stored vectors as long as gaussian yields
            // the same leading values for a shorter request.
            const std::vector<float> vectors = clustered(6, 1);
            queries.insert(queries.end(), vectors.begin(), vectors.end());  // stored vectors
            for (std::size_t q = 0; q < queries.size() / DIM; ++q) {
                const float* query = queries.data() + q * DIM;
                const auto lists = model_scores(index, query);
                for (std::uint64_t l = 0; l < LISTS; ++l) {
                    const double bound = model_bound(index, l, query);
                    for (const ModelHit& hit : lists[l]) {
                        // Widening a float to double is exact, so the comparison adds no rounding
                        // that could hide or cause a violation.
                        ASSERT_LE(double{hit.score}, bound)
                            << int(metric) << " " << canonical_name(rotation) << " " << q << " "
                            << l;
                    }
                }
            }
        }
    }
}

// Distances agree with those of the vectors the codes stand for (reconstruct), computed plainly in
// float64, up to float32 rounding; and they rank those vectors: no vector left out is nearer than
// the last one kept, beyond the same rounding.
TEST(IvfIndex, DistancesAreThoseOfTheReconstructedVectors) {
    const std::size_t n = 500;
    const IvfIndex index = trained_index(Rotation::WalshRotor3, 4, n, Metric::SquaredL2);
    const std::vector<std::uint64_t> ids = ids_from(1000, n);
    const std::vector<float> stored = index.reconstruct(ids.data(), ids.size());
    std::vector<float> queries = clustered(12, 8);
    // Query 0 becomes the reconstruction of the first vector, so its true distance to that vector
    // is 0 and the computed one shows pure rounding error.
    std::copy(stored.begin(), stored.begin() + DIM, queries.begin());  // about 0 to one
    const std::uint64_t k = 15;
    const IvfSearchResult found =
        index.search(queries.data(), queries.size(), k, ProbeRule{0, true});
    for (std::size_t q = 0; q < queries.size() / DIM; ++q) {
        const float* query = queries.data() + q * DIM;
        std::vector<double> model(n);
        double query_length = 0.0;
        for (std::size_t j = 0; j < DIM; ++j) query_length += double{query[j]} * query[j];
        double tolerance = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            double sum = 0.0, length = 0.0;
            for (std::size_t j = 0; j < DIM; ++j) {
                const double x = stored[i * DIM + j];
                sum += (double{query[j]} - x) * (double{query[j]} - x);
                length += x * x;
            }
            model[i] = sum;
            // The allowance grows with the squared lengths and not with the distance, because
            // rounding error does too, even when the distance is near zero. For squared lengths of
            // 300 each it is 2e-5 * 600 = 0.012. The largest over all vectors serves the whole
            // query.
            tolerance = std::max(tolerance, 2e-5 * (query_length + length));
        }
        std::vector<std::size_t> order(n);
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return model[a] < model[b]; });
        double worst_kept = 0.0;
        for (std::uint64_t i = 0; i < k; ++i) {
            const std::uint64_t id = found.ids[q * k + i];
            ASSERT_NE(id, EMPTY_SLOT);
            const std::size_t at = (id - 1000) / 7;
            EXPECT_NEAR(found.scores[q * k + i], model[at], tolerance) << q << " " << i;
            if (i > 0) {
                EXPECT_LE(found.scores[q * k + i - 1], found.scores[q * k + i]);
            }
            worst_kept = std::max(worst_kept, model[at]);
        }
        // The k-th smallest model distance is the best possible value for the worst one kept. Two
        // tolerances are allowed because a kept vector may be scored too near by one and a dropped
        // vector too far by one.
        EXPECT_LE(worst_kept, model[order[k - 1]] + 2 * tolerance) << q;
    }
}

TEST(IvfIndex, FilteredSearchRanksOnlyTheAllowedIds) {
    const IvfIndex index = trained_index(Rotation::Rotor3, 4, 400);
    const std::vector<float> queries = clustered(6, 9);
    std::vector<std::uint64_t> allowed;
    // Sized past the largest id, 1000 + 7 * 399 = 3793, since model_search indexes it by id.
    std::vector<bool> allowed_slot(1000 + 7 * 400, false);
    for (std::uint64_t id : ids_from(1000, 400)) {
        if (id % 3 == 0) allowed.push_back(id), allowed_slot[id] = true;
    }
    allowed.push_back(5);  // absent: ignored
    for (const std::uint64_t probes : {2u, 8u}) {
        expect_model(
            index, queries, 7, probes,
            index.search(queries.data(), queries.size(), 7, ProbeRule{probes, false}, &allowed),
            "filtered", &allowed_slot);
    }
    // Neither id is stored, so no list has a candidate and even the exact rule must return 6
    // queries times 2 empty slots.
    const std::vector<std::uint64_t> none = {3, 4};
    const IvfSearchResult empty =
        index.search(queries.data(), queries.size(), 2, ProbeRule{0, true}, &none);
    EXPECT_EQ(empty.ids, std::vector<std::uint64_t>(12, EMPTY_SLOT));
}

// After removals the index answers as one that never held the removed vectors.
TEST(IvfIndex, RemoveAnswersAsIfNeverAdded) {
    const std::size_t n = 300;
    const std::vector<float> data = clustered(n, 1);
    const std::vector<std::uint64_t> ids = ids_from(1000, n);
    IvfIndex index(DIM, LISTS, 4, Rotation::Rotor3);
    index.train(data.data(), data.size(), KMeansOptions{});
    index.add(data.data(), data.size(), ids.data(), ids.size());

    // Five entries but three removals: id 5 was never added and ids[17] is listed twice, counting
    // once.
    std::vector<std::uint64_t> gone = {ids[0], ids[17], ids[299], 5, ids[17]};
    EXPECT_EQ(index.remove(gone.data(), gone.size()), 3u);
    EXPECT_EQ(index.len(), n - 3);
    EXPECT_FALSE(index.contains(ids[17]));
    EXPECT_TRUE(index.contains(ids[18]));

    IvfIndex fresh(DIM, LISTS, 4, Rotation::Rotor3);
    // Takes over the centroids instead of training again, since training on the remaining vectors
    // could place them elsewhere and change the codes.
    fresh.set_centroids(index.centroids());
    std::vector<float> kept_data;
    std::vector<std::uint64_t> kept_ids;
    // The kept vectors go in with their original order and ids, so both indexes are given the same
    // survivors.
    for (std::size_t i = 0; i < n; ++i) {
        if (i == 0 || i == 17 || i == 299) continue;
        kept_data.insert(kept_data.end(), data.begin() + i * DIM, data.begin() + (i + 1) * DIM);
        kept_ids.push_back(ids[i]);
    }
    fresh.add(kept_data.data(), kept_data.size(), kept_ids.data(), kept_ids.size());
    const std::vector<float> queries = clustered(10, 3);
    const IvfSearchResult a = index.search(queries.data(), queries.size(), 20, ProbeRule{0, true});
    const IvfSearchResult b = fresh.search(queries.data(), queries.size(), 20, ProbeRule{0, true});
    // Scores and ids are compared but not the lists visited: the bound of a list does not shrink
    // on removal, so the two indexes may prune differently.
    EXPECT_EQ(a.scores, b.scores);
    EXPECT_EQ(a.ids, b.ids);

    // Reconstruction: the list's own reconstruction, near the vector added.
    const std::vector<float> back = index.reconstruct(&ids[18], 1);
    double error = 0, size = 0;
    for (std::size_t j = 0; j < DIM; ++j) {
        error += std::pow(back[j] - data[18 * DIM + j], 2);
        size += std::pow(data[18 * DIM + j], 2);
    }
    // Both sums are squared, so 0.01 allows an error of a tenth of the vector's length.
    EXPECT_LT(error, 0.01 * size);
    EXPECT_EQ(fault_of([&] { index.reconstruct(&ids[17], 1); }),
              "id " + std::to_string(ids[17]) + " not present in index");
}

// The figures of each list against the vectors added, centred on their list's centroid in float64;
// after the farthest vector of a list goes, its largest residual shrinks and its bound stays.
TEST(IvfIndex, ListStatsDescribeTheResiduals) {
    const std::size_t n = 300;
    const std::vector<float> data = clustered(n, 1);
    const std::vector<std::uint64_t> ids = ids_from(1000, n);
    IvfIndex index(DIM, LISTS, 4, Rotation::Rotor3);
    // Before training there are no lists to describe, so the result is empty rather than LISTS
    // zeroed entries.
    EXPECT_TRUE(index.list_stats().empty());
    index.train(data.data(), data.size(), KMeansOptions{});
    index.add(data.data(), data.size(), ids.data(), ids.size());

    // The residual length of the vector of each id, and the id of each list's farthest vector.
    auto residual = [&](std::uint64_t l, std::uint64_t id) {
        const std::size_t i = (id - 1000) / 7;
        double sum = 0.0;
        for (std::size_t j = 0; j < DIM; ++j) {
            const double e = double{data[i * DIM + j]} - index.centroids()[l * DIM + j];
            sum += e * e;
        }
        return std::sqrt(sum);
    };
    const std::vector<IvfListStats> stats = index.list_stats();
    ASSERT_EQ(stats.size(), LISTS);
    std::uint64_t total = 0;
    std::uint64_t farthest_id = 0, farthest_list = 0;
    for (std::uint64_t l = 0; l < LISTS; ++l) {
        ASSERT_EQ(stats[l].size, index.list(l).len());
        total += stats[l].size;
        double largest = 0.0, sum = 0.0, farthest = -1.0;
        for (const std::uint64_t id : index.list_ids(l)) {
            const double length = residual(l, id);
            largest = std::max(largest, length);
            sum += length;
            // The variable farthest starts again at -1 in each list, so the first id of any
            // non-empty list replaces the saved pair. After the loop farthest_id and farthest_list
            // belong to the last non-empty list, not to the farthest vector overall, and the
            // removal below needs no more than that.
            if (length > farthest) farthest = length, farthest_id = id, farthest_list = l;
        }
        EXPECT_NEAR(stats[l].largest_residual, largest, 1e-5 * largest) << l;
        // An empty list would divide by zero here.
        if (stats[l].size != 0) {
            EXPECT_NEAR(stats[l].mean_residual, sum / stats[l].size, 1e-5 * largest) << l;
        }
        EXPECT_EQ(stats[l].residual_bound, index.residual_bound(l));
    }
    EXPECT_EQ(total, n);

    index.remove(&farthest_id, 1);
    const std::vector<IvfListStats> after = index.list_stats();
    EXPECT_LT(after[farthest_list].largest_residual, stats[farthest_list].largest_residual);
    EXPECT_EQ(after[farthest_list].size, stats[farthest_list].size - 1);
    // The old bound still holds for the vectors that remain, being merely looser than it could be,
    // so removal can leave it alone.
    EXPECT_EQ(after[farthest_list].residual_bound, stats[farthest_list].residual_bound);
}

TEST(IvfIndex, BadCallsFaultAndChangeNothing) {
    EXPECT_EQ(fault_of([] { IvfIndex(DIM, 0, 4, Rotation::Rotor3); }),
              "lists must be between 1 and 2^24");
    EXPECT_EQ(fault_of([] { IvfIndex(12, 2, 4, Rotation::Rotor3); }),
              "dim must be a multiple of 8");
    EXPECT_EQ(fault_of([] { IvfIndex(DIM, 2, 5, Rotation::Rotor3); }), "bits must be 2, 3, or 4");

    IvfIndex index(DIM, LISTS, 4, Rotation::Rotor3);
    std::vector<float> data = clustered(40, 2);
    const std::vector<std::uint64_t> ids = ids_from(0, 40);
    EXPECT_EQ(fault_of([&] { index.add(data.data(), data.size(), ids.data(), 40); }),
              "index is not trained");
    index.train(data.data(), data.size(), KMeansOptions{});
    EXPECT_EQ(fault_of([&] { index.train(data.data(), data.size(), KMeansOptions{}); }),
              "index is trained already");
    index.add(data.data(), 20 * DIM, ids.data(), 20);
    // The new id comes first and the duplicate second, so an add that stored vectors as it went
    // would leave 900 behind. The length and contains checks further down catch that.
    const std::vector<std::uint64_t> clash = {900, ids[3]};
    EXPECT_EQ(fault_of([&] { index.add(data.data(), 2 * DIM, clash.data(), 2); }),
              "id " + std::to_string(ids[3]) + " already present in index");
    const std::vector<std::uint64_t> twice = {900, 900};
    EXPECT_EQ(fault_of([&] { index.add(data.data(), 2 * DIM, twice.data(), 2); }),
              "id 900 given twice");
    // Two rows of data with one id. The count of vectors is derived from the data length, 2 * DIM
    // / DIM = 2.
    EXPECT_EQ(fault_of([&] { index.add(data.data(), 2 * DIM, twice.data(), 1); }),
              "assertion `left == right` failed: ids length not equal to the number of vectors\n"
              "  left: 1\n right: 2");
    // Row 0 now holds a NaN, and the ids passed still clash. The expected message fixes the order
    // of the checks: finiteness is reported before duplicate ids.
    data[5] = NAN;
    EXPECT_EQ(fault_of([&] { index.add(data.data(), 2 * DIM, clash.data(), 2); }),
              "vectors must be finite");
    // The 20 vectors of the one successful add are all that may be present after the refused
    // calls.
    EXPECT_EQ(index.len(), 20u);
    EXPECT_FALSE(index.contains(900));
    // Starts at row 1 to stay clear of the NaN in row 0, so that the probe count is what gets
    // reported.
    EXPECT_EQ(fault_of([&] { index.search(data.data() + DIM, DIM, 3, ProbeRule{0, false}); }),
              "probes must be at least 1");
}

}  // namespace
}  // namespace tessaly
