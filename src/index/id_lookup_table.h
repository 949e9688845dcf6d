// The id lookup of a view: (id, position) pairs sorted by id, read in place from a mapped file.
// A lookup is a binary search, so it takes at most 64 steps whatever the bytes hold, and the
// entry it lands on is checked against the index before it is believed: a position past the end,
// or one whose stored id is another, is a damaged file (IoError), never a read out of bounds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tessaly {

struct IdPosition {
    std::uint64_t id;
    std::uint64_t position;
};
static_assert(sizeof(IdPosition) == 16);

class IdLookupTable {
  public:
    // `entries` as the file holds them; `ids` the ids in position order.
    IdLookupTable(std::span<const IdPosition> entries, std::span<const std::uint64_t> ids)
        : entries_(entries), ids_(ids) {}

    std::optional<std::uint64_t> find(std::uint64_t id) const;

  private:
    std::span<const IdPosition> entries_;
    std::span<const std::uint64_t> ids_;
};

// The table of `ids` (in position order) as a writer stores it.
std::vector<IdPosition> sorted_id_table(std::span<const std::uint64_t> ids);

}  // namespace tessaly
