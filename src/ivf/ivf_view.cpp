// The members that let an inverted-file index be a read-only view of a mapped file
// (io/ivf_view_file.h): its lists borrow their codes and norms, and the ids and their lookup are
// read in place, so opening costs the same at every size.
#include <algorithm>

#include "ivf/ivf_index.h"
#include "support/checked_math.h"
#include "support/fault.h"
#include "support/read_only.h"

namespace tessaly {

void IvfIndex::adopt_view(std::vector<float> centroids, std::vector<IndexCore> lists,
                          std::vector<IndexCore> refine_lists, std::vector<double> residual_bounds,
                          IvfBorrowedIds borrowed) {
    check_mutable();
    if (is_trained()) raise_fault("index is trained already");
    check_equal(borrowed.starts.size(), list_count_ + 1, "list starts not equal to lists + 1");
    // A view of an untrained index: nothing but the file, which makes it read-only.
    if (centroids.empty() && lists.empty() && residual_bounds.empty()) {
        borrowed_ = std::move(borrowed);
        return;
    }
    check_equal(centroids.size(), mul_or_bad_alloc(list_count_, dim_),
                "centroids length not equal to lists * dim");
    check_equal(lists.size(), list_count_, "lists not equal to the list count");
    check_equal(residual_bounds.size(), list_count_, "residual bounds not equal to lists");
    check_equal(refine_lists.size(), refine_bits_ == 0 ? 0 : list_count_,
                "refinement lists not equal to the list count");
    std::vector<CentroidTable> table;
    table.emplace_back(centroids.data(), list_count_, dim_);
    // Nothing above can leave the index half changed; from here on nothing throws.
    centroids_ = std::move(centroids);
    table_ = std::move(table);
    lists_ = std::move(lists);
    refine_lists_ = std::move(refine_lists);
    list_ids_.clear();
    residual_bounds_ = std::move(residual_bounds);
    borrowed_ = std::move(borrowed);
}

const MappedFile* IvfIndex::mapping() const {
    return borrowed_ ? borrowed_->file.get() : nullptr;
}

void IvfIndex::check_mutable() const {
    if (borrowed_) throw ReadOnlyView();
}

std::span<const std::uint64_t> IvfIndex::list_ids(std::uint64_t l) const {
    if (!borrowed_) return list_ids_[l];
    const std::uint64_t first = borrowed_->starts[l];
    return borrowed_->ids.subspan(first, borrowed_->starts[l + 1] - first);
}

std::optional<std::uint64_t> IvfIndex::find_slot(std::uint64_t id) const {
    if (!borrowed_) return id_to_slot_.find(id);
    // The lookup checks the place it finds against the ids, so a damaged file gives an IoError,
    // never a read out of bounds.
    const std::optional<std::uint64_t> place =
        IdLookupTable(borrowed_->lookup, borrowed_->ids).find(id);
    if (!place) return std::nullopt;
    const std::vector<std::uint64_t>& starts = borrowed_->starts;
    const auto after = std::upper_bound(starts.begin(), starts.end(), *place);
    const auto l = static_cast<std::uint64_t>(after - starts.begin()) - 1;
    return slot_of(l, *place - starts[l]);
}

}  // namespace tessaly
