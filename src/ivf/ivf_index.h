// The inverted-file index: k-means centroids, and one list per centroid holding its vectors coded
// around that centroid, each under a caller's id.
//
// A list is an index with a mean (index/mean.h) whose mean is the list's centroid. The metric is
// chosen at construction:
//   InnerProduct  a vector's score for query q is, in float32,
//                   t + s      t = ((0 + q_0*c_0) + q_1*c_1) + ...   the query's product with
//                                                                   the centroid
//                              s = the score of the residual's code   (the scan's reference
//                                                                   order, norm included)
//                 largest first.
//   SquaredL2     the squared distance as the list's own distance scan computes it around its
//                 centroid (index/squared_lengths.h with the centroid as mean), smallest first.
// Either way the results are the same on every search path, kernel level and thread count. They
// rank best first (a NaN after every number); equal scores in list order, then position order
// inside the list. Vectors go to the list of the nearest centroid by Euclidean distance
// (ivf/nearest_centroid.h) whatever the metric.
//
// Which lists a query visits is decided by a bound on the best score any vector of a list can
// reach: B = t + |q'| * R for inner products, where q' is the rotated query and R the list's
// largest norm * |code's unit vector| over every vector it ever held; for distances the least
// distance F of ivf/list_bound.h, from |q - c| and the same R. Both are widened to cover every
// float32 rounding of the scan. Lists are probed best bound first; for distances all lists with
// F <= 0 (the query may lie among their vectors) rank alike, nearest centroid first. `probes`
// lists are visited; the exact rule visits lists in that order until no unvisited list's bound
// can reach the k-th result, which gives the results of visiting every list, bit for bit.
//
// Refinement (optional, set before training): beside each list, a second index without a mean
// codes each vector's remaining error e = x - r1 at refine_bits bits per coordinate, where r1 is
// what the first code stands for (reconstruct, centroid added back). Its rotation is seeded with
// refine_seed(seed), so that the error, whose coordinates in the first rotation are each confined
// to one cell of the codebook, is spread again into coordinates the codebook fits. The refined
// vector is v = r1 + r2 coordinate by coordinate in float32, r2 what the second code stands for.
// A scan never reads the second codes: they are read only for the candidates a rescoring search
// (ivf/rescore.h) scores again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "index/allowed_positions.h"
#include "index/id_lookup_table.h"
#include "index/index_core.h"
#include "index/keyed_hash_map.h"
#include "ivf/hit_order.h"
#include "ivf/kmeans.h"
#include "ivf/nearest_centroid.h"

namespace tessaly {

class MappedFile;
class WorkerPool;
struct ListHit;

// Lists a search visits: the `count` of highest bound, or (exact) as many as it takes.
struct ProbeRule {
    std::uint64_t count = 1;
    bool exact = false;
};

struct IvfSearchResult {
    std::vector<float> scores;       // nq * k, row-major; empty slot -infinity (+infinity: L2)
    std::vector<std::uint64_t> ids;  // nq * k; empty slot EMPTY_SLOT
    std::uint64_t nq = 0;
    std::uint64_t k = 0;
    std::uint64_t lists_visited = 0;  // summed over the queries, for benchmarks and tests
};

// Every stored vector reaching a threshold, per query best first in the order of search results,
// flattened: query q's entries are lims[q] .. lims[q + 1] - 1.
struct IvfRangeResult {
    std::vector<std::uint64_t> lims;  // nq + 1 offsets, lims[0] = 0
    std::vector<float> scores;        // scores, or for SquaredL2 distances
    std::vector<std::uint64_t> ids;
    std::uint64_t nq = 0;
    std::uint64_t lists_visited = 0;  // summed over the queries
};

// One list's figures, for deciding when to retrain: lists far apart in size, or residuals long
// next to the distances between centroids, mean the centroids no longer fit the data.
struct IvfListStats {
    std::uint64_t size = 0;
    float largest_residual = 0.0f;  // largest norm of a vector centred on the centroid; 0 if empty
    double mean_residual = 0.0;     // their mean, summed in float64 in position order; 0 if empty
    double residual_bound = 0.0;    // R (see above), which only grows until the index is retrained
};

// One list as a file holds it: the packed bit-plane codes (IndexCore::codes()) and norms of its
// positions, their ids, and its R.
// With refinement, also the packed codes and norms of the second code of each position.
struct IvfStoredList {
    std::vector<std::uint8_t> codes;
    std::vector<float> norms;
    std::vector<std::uint64_t> ids;
    double residual_bound = 0.0;
    std::vector<std::uint8_t> refine_codes;
    std::vector<float> refine_norms;
};

// Each query's lists in probe order, for a search whose lists several indexes hold
// (ivf/routed_search.cpp): the eligible lists it was given, ranked as search ranks them, and the
// bound of each as a key (larger is better; -F for distances), which no vector of the list can
// score above.
struct IvfProbePlan {
    std::vector<std::uint64_t> lists;  // nq * width, row-major
    std::vector<double> bounds;        // nq * width
    std::uint64_t nq = 0;
    std::uint64_t width = 0;
};

// The best k of the lists each query was given, best first in the order of ivf/hit_order.h, with
// the list and position of each hit so that results from several indexes merge in that order.
struct IvfListHits {
    std::vector<float> scores;             // nq * k; empty slot -infinity (+infinity: L2)
    std::vector<std::uint64_t> ids;        // nq * k; empty slot EMPTY_SLOT
    std::vector<std::uint64_t> lists;      // nq * k; empty slot EMPTY_SLOT
    std::vector<std::uint64_t> positions;  // nq * k; empty slot EMPTY_SLOT
    std::uint64_t nq = 0;
    std::uint64_t k = 0;
    std::uint64_t lists_visited = 0;
};

// What a rescoring search scores its candidates against: the refined vectors of the index (the
// default), or with caller_rows the caller's `row_count` float32 rows at `rows`, row i standing
// for the vector of id i, of `width` values (at most the index's dim; the query's first `width`
// values are used). `normalise` scales each row to unit length first (for cosine), as
// ivf/rescore.h says.
struct RescoreSource {
    bool caller_rows = false;
    const float* rows = nullptr;
    std::uint64_t row_count = 0;
    std::uint64_t width = 0;
    bool normalise = false;
};

// A rescoring search's results. An id of a candidate with no row in the caller's rows makes the
// results meaningless: `missing_id` is then the least such id, else EMPTY_SLOT.
struct IvfRescoredResult {
    IvfSearchResult result;
    std::uint64_t missing_id = EMPTY_SLOT;
};

// The seed of the second code's rotation.
std::uint64_t refine_seed(std::uint64_t seed);

// What a view (io/ivf_view_file.h) reads from its mapped file in place of the ids and the id map
// an index owns.
struct IvfBorrowedIds {
    std::shared_ptr<const MappedFile> file;
    std::span<const std::uint64_t> ids;  // every list's ids, list by list
    std::span<const IdPosition> lookup;  // (id, place in `ids`) sorted by id
    std::vector<std::uint64_t> starts;   // list l's ids are ids[starts[l] .. starts[l + 1])
};

class IvfIndex {
  public:
    // Validates lists (1 to 2^24), then bits, dim and the rotation's rules as IndexCore does.
    IvfIndex(std::uint64_t dim, std::uint64_t lists, std::uint64_t bits, Rotation rotation,
             std::uint64_t seed = DEFAULT_SEED, Metric metric = Metric::InnerProduct);

    std::uint64_t dim() const { return dim_; }
    std::uint64_t list_count() const { return list_count_; }
    std::uint64_t bits() const { return bits_; }
    Rotation rotation() const { return rotation_; }
    std::uint64_t seed() const { return seed_; }
    Metric metric() const { return metric_; }
    std::uint64_t len() const { return borrowed_ ? borrowed_->ids.size() : id_to_slot_.size(); }
    bool is_trained() const { return !lists_.empty(); }
    // Bits of the second code, 0 without refinement.
    std::uint64_t refine_bits() const { return refine_bits_; }
    // Keeps a second code of every vector from now on (2, 3 or 4 bits); only before training.
    void set_refine_bits(std::uint64_t refine_bits);

    // list_count() rows of dim floats; empty before training.
    const std::vector<float>& centroids() const { return centroids_; }
    // List l's vectors as an index around its centroid, and the id of each of its positions.
    const IndexCore& list(std::uint64_t l) const { return lists_[l]; }
    std::span<const std::uint64_t> list_ids(std::uint64_t l) const;
    // R of list l (see above): at least norm * |unit code| of every vector it holds.
    double residual_bound(std::uint64_t l) const { return residual_bounds_[l]; }
    // The second codes of list l, position by position as list(l); only with refinement.
    const IndexCore& refine_list(std::uint64_t l) const { return refine_lists_[l]; }
    // Every list's figures, one pass over the stored norms; empty before training.
    std::vector<IvfListStats> list_stats() const;

    // k-means over `vectors` (options.lists is this index's list count), then empty lists around
    // the centroids. Faults: trained already, a length that is not a multiple of dim, and those
    // of train_kmeans.
    void train(const float* vectors, std::size_t len, KMeansOptions options,
               WorkerPool* pool = nullptr);
    // Sets the centroids without training (list_count() rows of dim finite floats), as train does.
    void set_centroids(std::vector<float> centroids);
    // For file readers: the trained state from stored parts, one per list, each with as many
    // norms and ids as codes of bytes_per_vector (and with refinement as many second codes and
    // norms; without, none). Returns what makes them no index ("" if
    // nothing), and then changes nothing: centroids that are not finite, an id in two places, a
    // list longer than a slot can address, a vector whose reach exceeds its list's R.
    std::string restore(std::vector<float> centroids, std::vector<IvfStoredList> lists);
    // For the view reader: the trained state whose lists (and with refinement, set first, the
    // second codes of each) borrow their codes and norms, and whose ids come from `borrowed`,
    // all from one mapped file; the caller has checked every length.
    // No centroids, lists nor bounds: a view of an untrained index. The index is read-only from
    // then on: every mutator throws ReadOnlyView first.
    void adopt_view(std::vector<float> centroids, std::vector<IndexCore> lists,
                    std::vector<IndexCore> refine_lists, std::vector<double> residual_bounds,
                    IvfBorrowedIds borrowed);
    // The mapped file of a view; null for an index that owns what it holds.
    const MappedFile* mapping() const;
    // Throws ReadOnlyView for a view; every mutator calls it before it changes anything.
    void check_mutable() const;

    // Each vector to the list of its nearest centroid (ivf/nearest_centroid.h). Faults, before
    // anything changes: not trained, a length that is not a multiple of dim, a count of ids not
    // equal to the count of vectors, a value that is not finite, an id present or repeated.
    void add(const float* vectors, std::size_t len, const std::uint64_t* ids, std::size_t id_count,
             WorkerPool* pool = nullptr);
    // Removes each id present; returns how many were (an id given twice counts once). O(1) per id.
    std::uint64_t remove(const std::uint64_t* ids, std::size_t count);
    bool contains(std::uint64_t id) const { return find_slot(id).has_value(); }
    // The vectors the codes stand for, centroid added back; with refinement the refined vectors.
    // A missing id raises the fault "id {id} not present in index".
    std::vector<float> reconstruct(const std::uint64_t* ids, std::size_t count) const;

    // The best k of the visited lists for each query, exactly k columns: scores, or for
    // SquaredL2 distances (a zero as +0, an empty slot +infinity). `allowed` (null: every id)
    // restricts the results to the ids it lists; absent ids are ignored.
    IvfSearchResult search(const float* queries, std::size_t len, std::uint64_t k, ProbeRule probes,
                           const std::vector<std::uint64_t>* allowed = nullptr,
                           WorkerPool* pool = nullptr) const;
    // The best k * factor candidates of search(), scored again against `source` (ivf/rescore.h);
    // the best k of them by that score, in the order of ivf/hit_order.h. Faults: those of search,
    // a factor of 0, a product k * factor beyond 2^32, the refined vectors of an index without
    // refinement, rows wider than dim.
    IvfRescoredResult search_rescored(const float* queries, std::size_t len, std::uint64_t k,
                                      ProbeRule probes, std::uint64_t factor,
                                      const RescoreSource& source,
                                      const std::vector<std::uint64_t>* allowed = nullptr,
                                      WorkerPool* pool = nullptr) const;

    // Every vector of the visited lists whose score is at least `threshold` (for SquaredL2: whose
    // distance is at most `threshold`; a NaN threshold keeps nothing), ranked as search ranks.
    // `probes.count` lists are visited in probe order; the exact rule visits every list whose
    // bound reaches the threshold, which gives the results of visiting every list, bit for bit.
    IvfRangeResult range_search(const float* queries, std::size_t len, float threshold,
                                ProbeRule probes,
                                const std::vector<std::uint64_t>* allowed = nullptr,
                                WorkerPool* pool = nullptr) const;

    // For a search spread over indexes that share these centroids, each holding whole lists
    // (ivf/routed_search.cpp). The list add() gives each vector; faults as for add's vectors.
    std::vector<std::uint32_t> nearest_lists(const float* vectors, std::size_t len,
                                             WorkerPool* pool = nullptr) const;
    // The probe order of each query over `eligible` (increasing list numbers), with `reach[l]`
    // as list l's R: search's order when `reach` is residual_bound() of each list and `eligible`
    // the lists search would find eligible. Faults: not trained, `reach` not of list_count()
    // values, `eligible` not increasing or beyond the lists.
    IvfProbePlan probe_plan(const float* queries, std::size_t len, const std::vector<double>& reach,
                            const std::vector<std::uint64_t>& eligible,
                            WorkerPool* pool = nullptr) const;
    // The best k of the lists `lists[starts[q]] .. lists[starts[q + 1] - 1]` for each query q,
    // each hit as search ranks and scores it. `starts` holds nq + 1 increasing offsets from 0 to
    // `list_count`. Faults: a list beyond the lists or given twice for one query, offsets that
    // do not match.
    IvfListHits search_lists(const float* queries, std::size_t len, std::uint64_t k,
                             const std::uint64_t* starts, std::size_t start_count,
                             const std::uint64_t* lists, std::size_t list_count,
                             const std::vector<std::uint64_t>* allowed = nullptr,
                             WorkerPool* pool = nullptr) const;

  private:
    static constexpr unsigned POSITION_BITS = 40;
    using AllowedByList = std::vector<std::optional<AllowedPositions>>;
    struct ListVisit {
        std::uint64_t list;
        std::uint64_t query;
    };
    static std::uint64_t slot_of(std::uint64_t list, std::uint64_t position) {
        return list << POSITION_BITS | position;
    }

    void check_vectors(const float* vectors, std::size_t len) const;
    // The best k hits of the visited lists for each query, as keys (ivf_search.cpp).
    std::vector<std::vector<ListHit>> best_hits(const float* queries, std::uint64_t nq,
                                                std::uint64_t k, ProbeRule probes,
                                                const std::vector<std::uint64_t>* allowed,
                                                WorkerPool& workers,
                                                std::uint64_t& lists_visited) const;
    // nq * k empty slots, allocated before a search starts; then the best hits (as keys) in them.
    IvfSearchResult empty_result(std::uint64_t nq, std::uint64_t k) const;
    void fill_results(const std::vector<std::vector<ListHit>>& best, IvfSearchResult& result) const;
    // Rows of the refined vectors of list l's `count` positions (reconstruct's, for one list).
    std::vector<float> refined_rows(std::uint64_t list, const std::int64_t* positions,
                                    std::size_t count) const;
    // Adds the second codes of list l's positions from `first` on, whose vectors are `vectors`.
    void add_refine_codes(std::uint64_t list, std::uint64_t first, const float* vectors,
                          WorkerPool* pool);
    // The bound of each eligible list for each query (ivf_search.cpp), with reach[l] as list l's
    // R, as a key: larger is better; and into `ties` what orders lists of equal rank, larger
    // first.
    std::vector<double> list_bounds(const float* queries, std::uint64_t nq,
                                    const std::vector<std::uint64_t>& eligible,
                                    const std::vector<double>& reach, WorkerPool& workers,
                                    std::vector<double>& ties) const;
    // Each query's eligible lists in probe order into `order` (nq * width entries: indexes into
    // eligible), from the bounds and ties of list_bounds.
    void rank_lists(const std::vector<double>& bounds, const std::vector<double>& ties,
                    std::uint64_t nq, std::size_t width, std::vector<std::uint32_t>& order,
                    WorkerPool& workers) const;
    // The first `places` lists of each query's probe order (nq * min(places, width) entries), the
    // same as the first places of rank_lists's order without ranking the rest.
    void rank_first_lists(const std::vector<double>& bounds, const std::vector<double>& ties,
                          std::uint64_t nq, std::size_t width, std::size_t places,
                          std::vector<std::uint32_t>& order, WorkerPool& workers) const;
    // How many queries best_hits ranks and visits at once, with `width` eligible lists.
    static std::uint64_t query_block(std::size_t width);
    // best_hits for one block of queries, over the given eligible lists.
    std::vector<std::vector<ListHit>> block_hits(const float* queries, std::uint64_t nq,
                                                 std::uint64_t k, ProbeRule probes,
                                                 const std::vector<std::uint64_t>& eligible,
                                                 const AllowedByList& allowed_in,
                                                 WorkerPool& workers,
                                                 std::uint64_t& lists_visited) const;
    // The allowed positions of each list that holds an allowed id (none at all when `allowed`
    // is null).
    AllowedByList allowed_by_list(const std::vector<std::uint64_t>* allowed) const;
    // Each query's eligible lists in probe order (rank_lists), with residual_bound() of each list
    // as its R, and into `bounds` their bounds (list_bounds).
    std::vector<std::uint32_t> probe_order(const float* queries, std::uint64_t nq,
                                           const std::vector<std::uint64_t>& eligible,
                                           std::vector<double>& bounds, WorkerPool& workers) const;
    // probe_order's first `places` lists of each query (nq * min(places, width) entries), the
    // rest left unranked.
    std::vector<std::uint32_t> first_probes(const float* queries, std::uint64_t nq,
                                            const std::vector<std::uint64_t>& eligible,
                                            std::size_t places, std::vector<double>& bounds,
                                            WorkerPool& workers) const;
    // The lists a search may visit: those with a vector, and when `filtered` an allowed one.
    std::vector<std::uint64_t> eligible_lists(const AllowedByList& allowed_in, bool filtered) const;
    // The rows of `len` query values, after the checks every search makes of them and `probes`.
    std::uint64_t query_count(std::size_t len, ProbeRule probes) const;
    // The slot (list, position) of a stored id.
    std::optional<std::uint64_t> find_slot(std::uint64_t id) const;
    // One round of visits, each a list and a query: every list's codes read once for all its
    // queries, and each query's best k so far in `best` updated with what they find. `visits` is
    // reordered.
    void visit_lists(const float* queries, std::uint64_t k, std::vector<ListVisit>& visits,
                     const AllowedByList& allowed_in, std::vector<std::vector<ListHit>>& best,
                     WorkerPool& workers) const;
    void widen_bound(std::uint64_t list, std::uint64_t first, std::uint8_t* cells);

    std::uint64_t dim_;
    std::uint64_t list_count_;
    std::uint64_t bits_;
    Rotation rotation_;
    std::uint64_t seed_;
    Metric metric_;
    std::vector<float> centroids_;
    std::vector<CentroidTable> table_;  // one table once trained
    std::uint64_t refine_bits_ = 0;
    std::vector<IndexCore> lists_;
    std::vector<IndexCore> refine_lists_;  // with refinement, one per list
    std::vector<std::vector<std::uint64_t>> list_ids_;
    std::vector<double> residual_bounds_;
    IdPositionMap id_to_slot_;
    std::optional<IvfBorrowedIds> borrowed_;  // a view: list_ids_ and id_to_slot_ stay empty
};

}  // namespace tessaly
