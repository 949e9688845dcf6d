/*
 * Keeps vectors in lists, one per centroid, each vector coded relative to its list's centroid and,
 * if refinement is on, with a second code for the error of the first. Centroids come from train,
 * set_centroids or restore, once; refinement must be chosen before that and vectors added after
 * it. A position within a list means the same vector in lists_, refine_lists_ and list_ids_, and
 * id_to_slot_ maps an id to its list and position, so each change has to touch them together. New
 * state is prepared first and moved in at the end.
 */
#include "ivf/ivf_index.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "ivf/list_bound.h"
#include "support/checked_math.h"
#include "support/fault.h"

namespace tessaly {

namespace {

// A list number is packed above POSITION_BITS bits of position in one 64-bit slot, so the number
// of lists has to stay bounded.
constexpr std::uint64_t MAX_LISTS = std::uint64_t{1} << 24;

// An empty second code for each list: an index without a mean, its own rotation.
std::vector<IndexCore> empty_refine_lists(std::uint64_t count, std::uint64_t dim,
                                          std::uint64_t bits, Rotation rotation,
                                          std::uint64_t seed) {
    std::vector<IndexCore> lists;
    // Zero bits means no refinement, and the result then has no elements at all: refine_lists_ may
    // be indexed only when refine_bits_ is not 0.
    if (bits == 0) return lists;
    lists.reserve(count);
    for (std::uint64_t l = 0; l < count; ++l) {
        lists.emplace_back(dim, bits, rotation, refine_seed(seed));
    }
    return lists;
}

}  // namespace

// Stored refinement codes are decoded under the rotation this seed gives, in restore as well as in
// fresh lists, so changing the arithmetic would make existing codes decode to something else. The
// sums and products rely on unsigned wrap-around.
std::uint64_t refine_seed(std::uint64_t seed) {
    // One splitmix64 step: a seed unrelated to the first rotation's, the same everywhere.
    std::uint64_t z = seed + 0x9E3779B97F4A7C15u;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

void IvfIndex::set_refine_bits(std::uint64_t refine_bits) {
    check_mutable();
    // Training creates the refinement lists, and vectors added since would have no second code.
    if (is_trained()) raise_fault("refinement must be set before training");
    // Built only for the faults its constructor raises, before refine_bits_ is changed; a refused
    // value leaves the earlier setting.
    IndexCore check(dim_, refine_bits, rotation_, refine_seed(seed_));
    refine_bits_ = refine_bits;
}

IvfIndex::IvfIndex(std::uint64_t dim, std::uint64_t lists, std::uint64_t bits, Rotation rotation,
                   std::uint64_t seed, Metric metric)
    : dim_(dim),
      list_count_(lists),
      bits_(bits),
      rotation_(rotation),
      seed_(seed),
      metric_(metric) {
    if (lists == 0 || lists > MAX_LISTS) raise_fault("lists must be between 1 and 2^24");
    IndexCore check(dim, bits, rotation, seed);  // the same faults as a plain index
}

void IvfIndex::train(const float* vectors, std::size_t len, KMeansOptions options,
                     WorkerPool* pool) {
    check_mutable();
    if (is_trained()) raise_fault("index is trained already");
    // dim_ divides the length just below.
    if (dim_ == 0) raise_fault("attempt to divide by zero");
    // Integer division drops a partial vector: with dim 8 and length 20 the right side is 16, and
    // the check faults.
    check_equal(len, len / dim_ * dim_, "vectors length not a multiple of dim");
    // The index's own list count overrides what the caller put in options, because set_centroids
    // requires exactly that many centroids.
    options.lists = list_count_;
    set_centroids(train_kmeans(vectors, len / dim_, dim_, options, pool));
}

void IvfIndex::set_centroids(std::vector<float> centroids) {
    check_mutable();
    if (is_trained()) raise_fault("index is trained already");
    // The product is overflow-checked, so a wrapped value cannot happen to match the length.
    check_equal(centroids.size(), mul_or_bad_alloc(list_count_, dim_),
                "centroids length not equal to lists * dim");
    for (const float value : centroids) {
        if (!std::isfinite(value)) raise_fault("centroids must be finite");
    }
    // Everything is built in locals, so that running out of memory on the way leaves the index
    // untrained and usable for another try.
    std::vector<CentroidTable> table;
    table.emplace_back(centroids.data(), list_count_, dim_);
    std::vector<IndexCore> lists;
    lists.reserve(list_count_);
    for (std::uint64_t l = 0; l < list_count_; ++l) {
        // The centroid serves as the list's mean, which is what makes the codes and norms of a
        // list describe residuals and not whole vectors.
        lists.push_back(IndexCore::with_mean(
            dim_, bits_, rotation_,
            std::vector<float>(centroids.begin() + l * dim_, centroids.begin() + (l + 1) * dim_),
            seed_));
    }
    std::vector<IndexCore> refine_lists =
        empty_refine_lists(list_count_, dim_, refine_bits_, rotation_, seed_);
    std::vector<std::vector<std::uint64_t>> list_ids(list_count_);
    // An empty list has a bound of 0, which widen_bound raises as vectors arrive.
    std::vector<double> bounds(list_count_, 0.0);
    // Nothing above can leave the index half changed; from here on nothing throws.
    centroids_ = std::move(centroids);
    table_ = std::move(table);
    lists_ = std::move(lists);
    refine_lists_ = std::move(refine_lists);
    list_ids_ = std::move(list_ids);
    residual_bounds_ = std::move(bounds);
}

// Fills an untrained index from stored parts. Array lengths that disagree with the index raise a
// fault, while bad values in the stored data, such as repeated ids or a bound that is too small,
// are returned as text for the caller to report. In both cases the members are still untouched,
// since they are assigned only after the last check.
std::string IvfIndex::restore(std::vector<float> centroids, std::vector<IvfStoredList> stored) {
    check_mutable();
    if (is_trained()) raise_fault("index is trained already");
    check_equal(centroids.size(), mul_or_bad_alloc(list_count_, dim_),
                "centroids length not equal to lists * dim");
    check_equal(stored.size(), list_count_, "stored lists not equal to lists");
    for (const float value : centroids) {
        if (!std::isfinite(value)) return "centroids not finite";
    }
    // The sum over all lists lets the id map be sized once, before the many insertions below.
    std::uint64_t total = 0;
    for (const IvfStoredList& list : stored) total = add_or_bad_alloc(total, list.ids.size());
    IdPositionMap id_to_slot;
    id_to_slot.reserve(total);
    std::vector<IndexCore> lists;
    lists.reserve(list_count_);
    std::vector<IndexCore> refine_lists;
    if (refine_bits_ != 0) refine_lists.reserve(list_count_);
    std::vector<std::vector<std::uint64_t>> list_ids(list_count_);
    std::vector<double> bounds(list_count_);
    // Working space for code_reach, one byte per dimension, shared by all lists.
    std::vector<std::uint8_t> cells(dim_);
    for (std::uint64_t l = 0; l < list_count_; ++l) {
        IvfStoredList& list = stored[l];
        const std::uint64_t n = list.ids.size();
        check_equal(list.norms.size(), n, "stored norms not equal to ids");
        // With refinement off the stored norms must be empty, so data made with a second code is
        // not taken in silently without it.
        check_equal(list.refine_norms.size(), refine_bits_ == 0 ? 0 : n,
                    "stored refinement norms not equal to ids");
        if (refine_bits_ != 0) {
            // Each vector takes refine_bits_ * dim_ / 8 bytes: 4 bits at dim 128 make 64 bytes.
            check_equal(list.refine_codes.size(), mul_or_bad_alloc(n, refine_bits_ * (dim_ / 8)),
                        "stored refinement codes not equal to ids");
            refine_lists.push_back(
                IndexCore::from_parts(dim_, refine_bits_, rotation_, refine_seed(seed_), n,
                                      std::move(list.refine_codes), std::move(list.refine_norms)));
        }
        // Must precede slot_of: a position that needs more than POSITION_BITS bits would spill
        // into the list number.
        if (n >= (std::uint64_t{1} << POSITION_BITS))
            return "list " + std::to_string(l) + " too long";
        for (std::uint64_t p = 0; p < n; ++p) {
            // The map is shared by all lists, so an id repeated in another list is caught as well
            // as one repeated in the same list.
            if (!id_to_slot.try_insert(list.ids[p], slot_of(l, p))) return "duplicate ids";
        }
        lists.push_back(IndexCore::from_parts(
            dim_, bits_, rotation_, seed_, n, std::move(list.codes), std::move(list.norms),
            std::vector<float>(centroids.begin() + l * dim_, centroids.begin() + (l + 1) * dim_)));
        // A NaN would pass the comparison below for every vector, and a later add would then
        // lower R beneath the vectors already held.
        if (!(list.residual_bound >= 0.0)) {
            return "residual bound of list " + std::to_string(l) + " negative or not a number";
        }
        for (std::uint64_t p = 0; p < n; ++p) {
            // The exact rule trusts R: a file must not hold a vector beyond it.
            if (code_reach(lists.back(), p, cells.data()) > list.residual_bound) {
                return "residual bound of list " + std::to_string(l) + " below its vectors";
            }
        }
        // The ids are moved only now because the loops above still read them; the codes and norms
        // were already moved into the cores.
        list_ids[l] = std::move(list.ids);
        bounds[l] = list.residual_bound;
    }
    std::vector<CentroidTable> table;
    table.emplace_back(centroids.data(), list_count_, dim_);
    // Nothing above can leave the index half changed; from here on nothing throws.
    centroids_ = std::move(centroids);
    table_ = std::move(table);
    lists_ = std::move(lists);
    refine_lists_ = std::move(refine_lists);
    list_ids_ = std::move(list_ids);
    residual_bounds_ = std::move(bounds);
    id_to_slot_ = std::move(id_to_slot);
    return "";
}

// Runs ahead of any change in add, so a single non-finite component refuses the whole batch.
void IvfIndex::check_vectors(const float* vectors, std::size_t len) const {
    if (!is_trained()) raise_fault("index is not trained");
    check_equal(len, len / dim_ * dim_, "vectors length not a multiple of dim");
    for (std::size_t i = 0; i < len; ++i) {
        if (!std::isfinite(vectors[i])) raise_fault("vectors must be finite");
    }
}

void IvfIndex::widen_bound(std::uint64_t list, std::uint64_t first, std::uint8_t* cells) {
    // Only positions from first on are measured, since the bound already covers the earlier ones.
    double& bound = residual_bounds_[list];
    for (std::uint64_t p = first; p < lists_[list].len(); ++p) {
        const double reach = code_reach(lists_[list], p, cells);
        // A NaN reach must stick: max() would drop it.
        if (!(reach <= bound)) bound = reach;
    }
}

// Adds the whole batch or nothing. All checks and the sizing of the id map come first; then the
// codes go into the lists, where a failure is undone, and only after every list has succeeded are
// ids, slots and bounds updated.
void IvfIndex::add(const float* vectors, std::size_t len, const std::uint64_t* ids,
                   std::size_t id_count, WorkerPool* pool) {
    check_mutable();
    check_vectors(vectors, len);
    const std::size_t count = len / dim_;
    check_equal(id_count, count, "ids length not equal to the number of vectors");
    for (std::size_t i = 0; i < count; ++i) {
        // Checked for all ids before anything changes; insert_or_assign further down would
        // otherwise silently redirect an existing id to the new vector.
        if (id_to_slot_.contains(ids[i])) {
            raise_fault("id " + std::to_string(ids[i]) + " already present in index");
        }
    }
    std::vector<std::uint64_t> sorted_ids(ids, ids + count);
    // A comparator of our own keeps this sort compiled here: with the default one the C++ library's
    // prebuilt instantiations are linked, and beside them its long double sort, whose
    // quad-precision comparisons on aarch64 bring the compiler runtime's sinf, cosf, exp and log
    // into the module.
    std::sort(sorted_ids.begin(), sorted_ids.end(),
              [](std::uint64_t a, std::uint64_t b) { return a < b; });
    // Sorting has put equal ids side by side, so comparing neighbours finds any repeat within the
    // batch. The copy is sorted because ids must keep matching the order of vectors.
    const auto repeat = std::adjacent_find(sorted_ids.begin(), sorted_ids.end());
    if (repeat != sorted_ids.end()) {
        raise_fault("id " + std::to_string(*repeat) + " given twice");
    }
    // Placed after the checks, so an empty batch still faults on an untrained index.
    if (count == 0) return;

    std::vector<std::uint32_t> labels(count);
    table_.front().assign(vectors, count, labels.data(), nullptr, pool);
    // The batch by list, each list's vectors in batch order.
    std::vector<std::uint64_t> starts(list_count_ + 1, 0);
    // A counting sort. Counts go one place to the right so that the running sum turns them into
    // first rows: labels 1, 0, 1 with three lists give 0, 1, 2, 0 and then 0, 1, 3, 3, so list 1
    // owns rows 1 and 2.
    for (const std::uint32_t label : labels) ++starts[label + 1];
    for (std::uint64_t l = 0; l < list_count_; ++l) starts[l + 1] += starts[l];
    std::vector<std::uint64_t> order(count);
    {
        // A moving cursor per list, kept apart from starts, which is needed intact below. For
        // labels 1, 0, 1 the order becomes 1, 0, 2.
        std::vector<std::uint64_t> next(starts.begin(), starts.end() - 1);
        for (std::size_t i = 0; i < count; ++i) order[next[labels[i]]++] = i;
    }
    // Each list takes its vectors as one contiguous block, so the rows are copied into list order.
    std::vector<float> grouped(mul_or_bad_alloc(count, dim_));
    for (std::size_t r = 0; r < count; ++r) {
        std::copy(vectors + order[r] * dim_, vectors + (order[r] + 1) * dim_,
                  grouped.begin() + r * dim_);
    }
    // Room is made here because the insertions happen after the lists have grown, beyond the part
    // that can be undone; the working space on the next line is allocated early for the same
    // reason.
    id_to_slot_.reserve(add_or_bad_alloc(id_to_slot_.size(), count));
    std::vector<std::uint8_t> cells(dim_);

    // The length before the batch is both where the undo below stops and the position of the first
    // new vector in each list.
    std::vector<std::uint64_t> old_len(list_count_);
    for (std::uint64_t l = 0; l < list_count_; ++l) {
        old_len[l] = lists_[l].len();
        // Built now, so that the bounds below cannot fail once the lists have changed.
        if (starts[l + 1] != starts[l]) lists_[l].centroids();
    }
    std::uint64_t done = 0;  // lists whose vectors are in
    try {
        for (; done < list_count_; ++done) {
            const std::uint64_t l = done;
            const std::uint64_t n = starts[l + 1] - starts[l];
            if (n == 0) continue;
            // Reserved inside the try so that the push_back calls after it cannot reallocate and
            // throw.
            list_ids_[l].reserve(old_len[l] + n);
            lists_[l].add(grouped.data() + starts[l] * dim_, n * dim_, pool);
            if (refine_bits_ != 0) {
                // Has to follow the add above, since it reads the first codes back to find their
                // errors.
                add_refine_codes(l, old_len[l], grouped.data() + starts[l] * dim_, pool);
            }
        }
    } catch (...) {
        // Only memory can run out: take the new positions back out of the lists already done.
        for (std::uint64_t l = 0; l <= done && l < list_count_; ++l) {
            while (lists_[l].len() > old_len[l]) lists_[l].swap_remove(lists_[l].len() - 1);
            // The undo includes list number done, where the first codes may have gone in before
            // the second ones failed. Positions are taken from the end, so no older vector changes
            // place.
            if (refine_bits_ == 0) continue;
            IndexCore& refine = refine_lists_[l];
            while (refine.len() > old_len[l]) refine.swap_remove(refine.len() - 1);
        }
        // The ids, slots and bounds have not been changed yet, so shrinking the cores is all the
        // undoing needed.
        throw;
    }
    for (std::uint64_t l = 0; l < list_count_; ++l) {
        for (std::uint64_t r = starts[l]; r < starts[l + 1]; ++r) {
            const std::uint64_t id = ids[order[r]];
            // The size before push_back is the new vector's position. The rows run in the order in
            // which grouped was filled, so a list that held 5 vectors gives its first new id
            // position 5, matching its code.
            id_to_slot_.insert_or_assign(id, slot_of(l, list_ids_[l].size()));
            list_ids_[l].push_back(id);
        }
        // Measured from the codes now in the list, starting at its first new position.
        widen_bound(l, old_len[l], cells.data());
    }
}

// Ids that are absent are skipped and not counted; an id given twice is found only the first time,
// because its entry is erased on the way.
std::uint64_t IvfIndex::remove(const std::uint64_t* ids, std::size_t count) {
    check_mutable();
    std::uint64_t removed = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto slot = id_to_slot_.erase(ids[i]);
        if (!slot) continue;
        ++removed;
        // The reverse of slot_of: the high bits are the list, the low POSITION_BITS bits the
        // position.
        const std::uint64_t l = *slot >> POSITION_BITS;
        const std::uint64_t position = *slot & ((std::uint64_t{1} << POSITION_BITS) - 1);
        // The last vector fills the gap. residual_bounds_ is not lowered: it still covers the
        // vectors that remain, though it may be wider than they need.
        const std::uint64_t last = lists_[l].swap_remove(position);
        // The same removal on the second codes keeps both cores aligned by position.
        if (refine_bits_ != 0) refine_lists_[l].swap_remove(position);
        std::vector<std::uint64_t>& list_ids = list_ids_[l];
        // In a list of 5, removing position 1 gives last = 4: the id at 4 is written to 1 and its
        // slot updated before the end is dropped. When the removed vector was itself the last, its
        // id must not be put back into the map.
        if (position != last) {
            list_ids[position] = list_ids[last];
            id_to_slot_.insert_or_assign(list_ids[position], slot_of(l, position));
        }
        list_ids.pop_back();
    }
    return removed;
}

std::vector<IvfListStats> IvfIndex::list_stats() const {
    std::vector<IvfListStats> stats(lists_.size());
    for (std::size_t l = 0; l < lists_.size(); ++l) {
        IvfListStats& one = stats[l];
        one.size = lists_[l].len();
        // May exceed the largest residual, since the bound comes from code_reach and is not
        // lowered by remove.
        one.residual_bound = residual_bounds_[l];
        double sum = 0.0;
        for (const float norm : lists_[l].norms()) {
            if (norm > one.largest_residual) one.largest_residual = norm;
            sum += norm;
        }
        // An empty list keeps the default mean and avoids a division by zero.
        if (one.size != 0) one.mean_residual = sum / static_cast<double>(one.size);
    }
    return stats;
}

std::vector<float> IvfIndex::reconstruct(const std::uint64_t* ids, std::size_t count) const {
    // All ids are looked up before any decoding, so an unknown id faults at once. A repeated id
    // simply yields its vector again.
    std::vector<std::uint64_t> slots(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto slot = find_slot(ids[i]);
        if (!slot) raise_fault("id " + std::to_string(ids[i]) + " not present in index");
        slots[i] = *slot;
    }
    std::vector<float> vectors(mul_or_bad_alloc(count, dim_));
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t position =
            static_cast<std::int64_t>(slots[i] & ((std::uint64_t{1} << POSITION_BITS) - 1));
        // Decoded one at a time because neighbouring ids may lie in different lists; the rows come
        // out in the order of ids.
        const std::vector<float> one = refined_rows(slots[i] >> POSITION_BITS, &position, 1);
        std::copy(one.begin(), one.end(), vectors.begin() + i * dim_);
    }
    return vectors;
}

std::vector<float> IvfIndex::refined_rows(std::uint64_t list, const std::int64_t* positions,
                                          std::size_t count) const {
    std::vector<float> rows = lists_[list].reconstruct(positions, count);
    if (refine_bits_ == 0) return rows;
    // The same positions are valid in both cores, because add, remove and the undo in add change
    // them in step.
    const std::vector<float> errors = refine_lists_[list].reconstruct(positions, count);
    // Adding the decoded error reverses the subtraction in add_refine_codes: a component of 1.0
    // first decoded as 0.8 has an error of 0.2 to store, and the sum comes back to about 1.0.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] += errors[i];
    return rows;
}

// Expects the first codes of vectors to be in the list already, from position first to its end and
// in the same order; the count is taken from the list's length, not from the caller.
void IvfIndex::add_refine_codes(std::uint64_t list, std::uint64_t first, const float* vectors,
                                WorkerPool* pool) {
    const std::uint64_t count = lists_[list].len() - first;
    std::vector<std::int64_t> positions(count);
    for (std::uint64_t i = 0; i < count; ++i) positions[i] = static_cast<std::int64_t>(first + i);
    // The error of each vector against what its first code stands for, centroid included.
    std::vector<float> errors = lists_[list].reconstruct(positions.data(), count);
    // Done in place: the decoded values are replaced by vector minus decoded value, the sign that
    // refined_rows counts on when it adds.
    for (std::size_t i = 0; i < errors.size(); ++i) errors[i] = vectors[i] - errors[i];
    refine_lists_[list].add(errors.data(), errors.size(), pool);
}

}  // namespace tessaly
