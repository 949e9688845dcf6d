/*
 * Builds the table of ids sorted for a view and looks positions up in it. The search relies on
 * ascending ids, which the sort here provides.
 */
#include "index/id_lookup_table.h"

#include <algorithm>
#include <string>

#include "io/io_error.h"

namespace tessaly {

std::optional<std::uint64_t> IdLookupTable::find(std::uint64_t id) const {
    std::size_t low = 0;
    std::size_t high = entries_.size();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (entries_[middle].id < id) {
            low = middle + 1;
        } else {
            // Keeping middle in the range makes the search end on the first entry not below id.
            // For ids 3, 5, 5, 9 and id 5, high drops to 2, then 1, and low rises to 1.
            high = middle;
        }
    }
    if (low == entries_.size() || entries_[low].id != id) return std::nullopt;
    const std::uint64_t position = entries_[low].position;
    if (position >= ids_.size() || ids_[position] != id) {
        throw IoError("damaged view file: the id lookup sends id " + std::to_string(id) +
                      " to position " + std::to_string(position));
    }
    return position;
}

std::vector<IdPosition> sorted_id_table(std::span<const std::uint64_t> ids) {
    std::vector<IdPosition> table(ids.size());
    for (std::size_t position = 0; position < ids.size(); ++position) {
        table[position] = {ids[position], position};
    }
    std::sort(table.begin(), table.end(),
              [](const IdPosition& a, const IdPosition& b) { return a.id < b.id; });
    return table;
}

}  // namespace tessaly
