// The visits of an inverted-file search, (list, query) pairs, grouped by list so that a list's
// codes are read once for all the queries that visit it in a round. A visit is any type with the
// members `list` and `query`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "support/checked_math.h"

namespace tessaly {

// Sorts the visits by list, each list's queries kept in query order, and returns where each
// list's run starts, then visits.size().
template <typename Visit>
std::vector<std::size_t> group_by_list(std::vector<Visit>& visits) {
    std::stable_sort(visits.begin(), visits.end(),
                     [](const Visit& a, const Visit& b) { return a.list < b.list; });
    std::vector<std::size_t> firsts;
    for (std::size_t v = 0; v < visits.size(); ++v) {
        if (v == 0 || visits[v].list != visits[v - 1].list) firsts.push_back(v);
    }
    firsts.push_back(visits.size());
    return firsts;
}

// The queries of visits[first .. end) into `rows`, dim floats each, in visit order.
template <typename Visit>
void gather_rows(const float* queries, std::size_t dim, const std::vector<Visit>& visits,
                 std::size_t first, std::size_t end, std::vector<float>& rows) {
    rows.resize(mul_or_bad_alloc(end - first, dim));
    for (std::size_t v = first; v < end; ++v) {
        std::copy(queries + visits[v].query * dim, queries + (visits[v].query + 1) * dim,
                  rows.begin() + (v - first) * dim);
    }
}

}  // namespace tessaly
