// The plain model of a range search: the entries of a full search (k = n) that reach the
// threshold, per query best first, equal scores in position order.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

#include "index/index_core.h"

namespace tessaly::test {

inline RangeResult range_of_full_search(const SearchResult& full, float threshold) {
    RangeResult model;
    model.nq = full.nq;
    model.lims = {0};
    for (std::size_t q = 0; q < full.nq; ++q) {
        std::vector<std::pair<float, std::uint64_t>> row;
        for (std::size_t i = q * full.k; i < (q + 1) * full.k; ++i) {
            if (full.scores[i] >= threshold) row.push_back({full.scores[i], full.indices[i]});
        }
        std::sort(row.begin(), row.end(), [](const auto& a, const auto& b) {
            return a.first > b.first || (a.first == b.first && a.second < b.second);
        });
        for (const auto& [score, position] : row) {
            model.scores.push_back(score);
            model.indices.push_back(position);
        }
        model.lims.push_back(model.scores.size());
    }
    return model;
}

}  // namespace tessaly::test
