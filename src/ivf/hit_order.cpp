/*
 * Folds a batch of hits into a running best k: incoming is sorted and cut to k, then merged with
 * best, which must already be in ranks_before order.
 */
#include "ivf/hit_order.h"

#include <algorithm>

namespace tessaly {

void keep_best(std::vector<ListHit>& best, std::vector<ListHit>& incoming, std::size_t k) {
    std::sort(incoming.begin(), incoming.end(), ranks_before);
    if (incoming.size() > k) incoming.resize(k);
    std::vector<ListHit> merged;
    merged.reserve(std::min(k, best.size() + incoming.size()));
    std::merge(best.begin(), best.end(), incoming.begin(), incoming.end(),
               std::back_inserter(merged), ranks_before);
    if (merged.size() > k) merged.resize(k);
    best = std::move(merged);
}

}  // namespace tessaly
