// The order of an inverted-file search's results: by score, best first (a NaN below every number,
// NaNs tied), equal scores by list, then by position inside the list. Each list's own search ranks
// its positions the same way, so the best k of all lists are the best k of each list's best k.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "index/candidate_buffer.h"

namespace tessaly {

struct ListHit {
    float score;
    std::uint64_t list;
    std::uint64_t position;
};

inline bool ranks_before(const ListHit& a, const ListHit& b) {
    if (ranks_above(a.score, b.score)) return true;
    if (ranks_above(b.score, a.score)) return false;
    return a.list != b.list ? a.list < b.list : a.position < b.position;
}

// best becomes the best k of best and incoming, in order; incoming is left in any state.
void keep_best(std::vector<ListHit>& best, std::vector<ListHit>& incoming, std::size_t k);

}  // namespace tessaly
