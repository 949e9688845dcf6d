/*
 * Puts caller-chosen ids on top of an IndexCore, which works in positions. The stored ids give the
 * id at each position and the map or borrowed lookup gives the way back, so both must stay in step
 * with the core. Adding and removing update all three together, while searches run in the core and
 * have their positions turned into ids afterwards.
 */
#include "index/id_map.h"

#include <optional>
#include <string>

#include "index/allowed_positions.h"
#include "support/checked_math.h"
#include "support/fault.h"
#include "support/vector_growth.h"

namespace tessaly {

IdMapIndex::IdMapIndex(std::uint64_t dim, std::uint64_t bits, Rotation rotation)
    : core_(dim, bits, rotation, DEFAULT_SEED) {}

// Vectors already in the core would have no ids. The check reads core_, since the parameter has
// been moved from by then.
IdMapIndex::IdMapIndex(IndexCore core) : core_(std::move(core)) {
    check_equal(core_.len(), 0, "an id map starts from an empty index");
}

// Takes the parts as they are: ids[p] must be the id at position p, and id_to_pos its exact
// inverse.
IdMapIndex::IdMapIndex(IndexCore core, std::vector<std::uint64_t> ids, IdPositionMap id_to_pos)
    : core_(std::move(core)), ids_(std::move(ids)), id_to_pos_(std::move(id_to_pos)) {}

// The lookup keeps spans, so the memory behind them must outlive this object. ids_ and id_to_pos_
// stay empty.
IdMapIndex::IdMapIndex(IndexCore core, std::span<const std::uint64_t> ids,
                       std::span<const IdPosition> lookup)
    : core_(std::move(core)), borrowed_ids_(ids), borrowed_lookup_(IdLookupTable(lookup, ids)) {}

std::optional<std::uint64_t> IdMapIndex::find(std::uint64_t id) const {
    return borrowed_lookup_ ? borrowed_lookup_->find(id) : id_to_pos_.find(id);
}

void IdMapIndex::add_with_ids(const float* vectors, std::size_t vector_len,
                              const std::uint64_t* ids, std::size_t id_count) {
    core_.check_mutable();
    const std::uint64_t dim = core_.dim();
    if (dim == 0) raise_fault("attempt to divide by zero");
    const std::uint64_t count = vector_len / dim;
    check_equal(vector_len, count * dim, "vector buffer not a multiple of dim");
    check_equal(id_count, count,
                "expected " + std::to_string(count) + " ids, got " + std::to_string(id_count));

    const std::uint64_t start = core_.len();
    // Room is made before anything changes, so that appending to ids_ after the core has grown
    // needs no allocation.
    id_to_pos_.reserve(add_or_bad_alloc(id_to_pos_.size(), id_count));
    reserve_growing(ids_, add_or_bad_alloc(ids_.size(), id_count));

    // Entering the batch doubles as the duplicate check (against the index and against earlier
    // ids of the batch); the first clash takes every entry of the batch back out again.
    std::size_t entered = 0;
    // entered counts the entries this call made, so older ids are left alone. For a batch 7, 8, 7
    // the third insert fails with entered at 2, and 7 and 8 are erased.
    auto take_back = [&] {
        for (std::size_t i = 0; i < entered; ++i) id_to_pos_.erase(ids[i]);
    };
    for (; entered < id_count; ++entered) {
        if (!id_to_pos_.try_insert(ids[entered], start + entered)) {
            const std::uint64_t clash = ids[entered];
            take_back();
            raise_fault("id " + std::to_string(clash) + " already present in index");
        }
    }
    try {
        core_.add(vectors, vector_len);
    } catch (...) {
        // Here entered equals id_count, so the whole batch leaves the map and no id points past
        // the end of the core.
        take_back();
        throw;
    }
    ids_.insert(ids_.end(), ids, ids + id_count);
}

// Fills the hole with the last vector, so one other id may change position. With ids 10, 20, 30,
// removing 10 puts 30 at position 0 and leaves 30, 20.
bool IdMapIndex::remove(std::uint64_t id) {
    core_.check_mutable();
    const std::optional<std::uint64_t> removed = id_to_pos_.erase(id);
    if (!removed) return false;
    const std::uint64_t position = *removed;
    // Read before swap_remove shortens the core. An id found in the map means the core holds at
    // least one vector.
    const std::uint64_t last = core_.len() - 1;
    core_.swap_remove(position);
    // When the removed vector was the last one, nothing moved, and running this would put the
    // erased id back into the map.
    if (position != last) {
        ids_[position] = ids_[last];
        id_to_pos_.insert_or_assign(ids_[position], position);
    }
    ids_.pop_back();
    return true;
}

bool IdMapIndex::contains(std::uint64_t id) const {
    return find(id).has_value();
}

// Each id is looked up afresh because an earlier removal may have moved its vector. Unknown ids
// and repeats add nothing to the result.
std::uint64_t IdMapIndex::remove_ids(const std::uint64_t* ids, std::size_t count) {
    core_.check_mutable();
    std::uint64_t removed = 0;
    for (std::size_t i = 0; i < count; ++i) removed += remove(ids[i]) ? 1 : 0;
    return removed;
}

IdSearchResult IdMapIndex::with_ids(SearchResult found) const {
    IdSearchResult result;
    const std::span<const std::uint64_t> stored = ids();
    result.ids.resize(found.indices.size());
    for (std::size_t i = 0; i < found.indices.size(); ++i) {
        const std::uint64_t position = found.indices[i];
        // A position with the top bit set, as a negative index has, names no stored vector and
        // must not be used as a subscript.
        result.ids[i] = (position >> 63) ? EMPTY_SLOT : stored[position];
    }
    result.scores = std::move(found.scores);
    result.nq = found.nq;
    result.k = found.k;
    return result;
}

IdSearchResult IdMapIndex::search(const float* queries, std::size_t len, std::uint64_t k) const {
    return search(Metric::InnerProduct, queries, len, k);
}

IdSearchResult IdMapIndex::search(Metric metric, const float* queries, std::size_t len,
                                  std::uint64_t k) const {
    return with_ids(core_.search(metric, queries, len, k));
}

IdSearchResult IdMapIndex::search_filtered(const float* queries, std::size_t len, std::uint64_t k,
                                           const std::uint64_t* allowed_ids,
                                           std::size_t id_count) const {
    return search_filtered(Metric::InnerProduct, queries, len, k, allowed_ids, id_count);
}

IdSearchResult IdMapIndex::search_filtered(Metric metric, const float* queries, std::size_t len,
                                           std::uint64_t k, const std::uint64_t* allowed_ids,
                                           std::size_t id_count) const {
    AllowedPositions allowed(core_.len());
    for (std::size_t i = 0; i < id_count; ++i) {
        // Ids that are not in the index are skipped, so an unknown id narrows nothing and raises
        // no fault.
        if (const auto position = find(allowed_ids[i])) allowed.allow(*position);
    }
    return with_ids(core_.search_filtered(metric, queries, len, k, allowed));
}

IdRangeResult IdMapIndex::range_search(const float* queries, std::size_t len,
                                       float threshold) const {
    return range_search(Metric::InnerProduct, queries, len, threshold);
}

IdRangeResult IdMapIndex::range_search(Metric metric, const float* queries, std::size_t len,
                                       float limit) const {
    RangeResult found = core_.range_search(metric, queries, len, limit);
    const std::span<const std::uint64_t> stored = ids();
    IdRangeResult result;
    result.ids.resize(found.indices.size());
    for (std::size_t i = 0; i < found.indices.size(); ++i) result.ids[i] = stored[found.indices[i]];
    // Ids replace positions one for one, so the limits still delimit the same hits.
    result.lims = std::move(found.lims);
    result.scores = std::move(found.scores);
    result.nq = found.nq;
    return result;
}

std::vector<float> IdMapIndex::reconstruct(const std::uint64_t* ids, std::size_t count) const {
    std::vector<std::int64_t> positions(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::optional<std::uint64_t> position = find(ids[i]);
        // One unknown id fails the whole call before the core decodes anything.
        if (!position) raise_fault("id " + std::to_string(ids[i]) + " not present in index");
        positions[i] = static_cast<std::int64_t>(*position);
    }
    return core_.reconstruct(positions.data(), count);
}

}  // namespace tessaly
