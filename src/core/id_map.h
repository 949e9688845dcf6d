// The id-mapped index: an IndexCore plus a two-way map between caller ids and positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/index_core.h"
#include "core/keyed_hash_map.h"

namespace tessaly {

struct IdSearchResult {
    std::vector<float> scores;
    std::vector<std::uint64_t> ids;
    std::uint64_t nq = 0;
    std::uint64_t k = 0;
};

class IdMapIndex {
  public:
    IdMapIndex(std::uint64_t dim, std::uint64_t bits, Rotation rotation);
    // For the file reader; raises nothing, the caller checks for duplicates via id_to_pos size.
    IdMapIndex(IndexCore core, std::vector<std::uint64_t> ids, IdPositionMap id_to_pos);

    const IndexCore& core() const { return core_; }
    const std::vector<std::uint64_t>& ids() const { return ids_; }
    std::uint64_t len() const { return ids_.size(); }

    void add_with_ids(const float* vectors, std::size_t vector_len, const std::uint64_t* ids,
                      std::size_t id_count);
    bool remove(std::uint64_t id);
    bool contains(std::uint64_t id) const;
    IdSearchResult search(const float* queries, std::size_t len, std::uint64_t k) const;

  private:
    IndexCore core_;
    std::vector<std::uint64_t> ids_;
    IdPositionMap id_to_pos_;
};

}  // namespace tessaly
