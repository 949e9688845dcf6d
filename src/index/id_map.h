// The id-mapped index: an IndexCore plus a two-way map between caller ids and positions. A view
// (io/view_file.h) borrows the ids and a sorted id lookup from its mapped file instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "index/id_lookup_table.h"
#include "index/index_core.h"
#include "index/keyed_hash_map.h"

namespace tessaly {

struct IdSearchResult {
    std::vector<float> scores;
    std::vector<std::uint64_t> ids;
    std::uint64_t nq = 0;
    std::uint64_t k = 0;
};

// The range search of IndexCore with positions translated to ids.
struct IdRangeResult {
    std::vector<std::uint64_t> lims;
    std::vector<float> scores;
    std::vector<std::uint64_t> ids;
    std::uint64_t nq = 0;
};

class IdMapIndex {
  public:
    IdMapIndex(std::uint64_t dim, std::uint64_t bits, Rotation rotation);
    // An empty id map around an empty core (one made with a mean, for instance).
    explicit IdMapIndex(IndexCore core);
    // For the file reader; raises nothing, the caller checks for duplicates via id_to_pos size.
    IdMapIndex(IndexCore core, std::vector<std::uint64_t> ids, IdPositionMap id_to_pos);

    // For the view reader: `core` borrows its sections, and `ids` (n of them) and `lookup` lie in
    // the same mapping.
    IdMapIndex(IndexCore core, std::span<const std::uint64_t> ids,
               std::span<const IdPosition> lookup);

    const IndexCore& core() const { return core_; }
    std::span<const std::uint64_t> ids() const {
        return borrowed_lookup_ ? borrowed_ids_ : std::span<const std::uint64_t>(ids_);
    }
    std::uint64_t len() const { return ids().size(); }
    // The position of `id`, if it is present.
    std::optional<std::uint64_t> find(std::uint64_t id) const;

    void add_with_ids(const float* vectors, std::size_t vector_len, const std::uint64_t* ids,
                      std::size_t id_count);
    bool remove(std::uint64_t id);
    // remove() for each id in turn; returns how many were present (an id given twice counts
    // once). Cannot fail part way: nothing it does allocates.
    std::uint64_t remove_ids(const std::uint64_t* ids, std::size_t count);
    bool contains(std::uint64_t id) const;
    IdSearchResult search(const float* queries, std::size_t len, std::uint64_t k) const;
    // The search among the vectors of the given ids; ids that are not present are ignored.
    IdSearchResult search_filtered(const float* queries, std::size_t len, std::uint64_t k,
                                   const std::uint64_t* allowed_ids, std::size_t id_count) const;
    IdRangeResult range_search(const float* queries, std::size_t len, float threshold) const;
    // The three searches ranked by `metric` (IndexCore's).
    IdSearchResult search(Metric metric, const float* queries, std::size_t len,
                          std::uint64_t k) const;
    IdSearchResult search_filtered(Metric metric, const float* queries, std::size_t len,
                                   std::uint64_t k, const std::uint64_t* allowed_ids,
                                   std::size_t id_count) const;
    IdRangeResult range_search(Metric metric, const float* queries, std::size_t len,
                               float limit) const;
    // An id that is not present raises the fault "id {id} not present in index".
    std::vector<float> reconstruct(const std::uint64_t* ids, std::size_t count) const;

  private:
    IdSearchResult with_ids(SearchResult found) const;

    IndexCore core_;
    std::vector<std::uint64_t> ids_;
    IdPositionMap id_to_pos_;
    std::span<const std::uint64_t> borrowed_ids_;
    std::optional<IdLookupTable> borrowed_lookup_;
};

}  // namespace tessaly
