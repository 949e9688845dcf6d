// The range search member of InvertedFileIndex, a member struct as python/index_members.h
// describes.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ivf/ivf_index.h"
#include "python/argument_types.h"
#include "python/index_object.h"
#include "python/numpy_api.h"
#include "python/owned_ref.h"

namespace tessaly::python {

// Finds, for each query, the vectors that reach a score threshold, so the number of results varies
// and they come back as flat arrays with limits between queries. `run` turns the optional
// arguments into a probe rule and an optional id restriction and searches without the interpreter
// lock under a shared borrow. `wrap` then runs with the lock held again and builds the Python
// tuple from the moved result.
struct IvfRangeSearch {
    static constexpr const char* NAME = "range_search";
    static constexpr const char* PARAMETERS[] = {"queries", "threshold", "probes", "exact",
                                                 "allowed"};
    static constexpr std::size_t REQUIRED = 2;
    static constexpr const char* DOC =
        "range_search($self, queries, threshold, probes=1, exact=False, allowed=None)\n--\n\n"
        "Every vector scoring at least `threshold` (for \"l2\": at squared\n"
        "distance at most `threshold`) among the `probes` lists of highest bound\n"
        "for each query, or with `exact`, among every list whose bound reaches\n"
        "the threshold, which gives the results of searching every list.\n"
        "`allowed`, a `uint64` array, restricts the results to those ids (ids not\n"
        "present are ignored). Returns `(lims, scores, ids, lists_visited)`:\n"
        "query i's results are `scores[lims[i]:lims[i+1]]`, best first, equal\n"
        "scores by list then position; and the lists visited summed over the\n"
        "queries.";
    static constexpr bool RELEASES_GIL = true;
    static IvfRangeResult run(const IvfIndex& index, const Float32Rows& queries, float threshold,
                              std::optional<std::uint64_t> probes, std::optional<bool> exact,
                              const NoneOr<UInt64Values>& allowed) {
        const ProbeRule rule{probes.value_or(1), exact.value_or(false)};
        // Only None lifts the restriction; an empty array goes on as a pointer to an empty vector.
        if (!allowed.value) {
            return index.range_search(queries.values(), queries.value_count(), threshold, rule);
        }
        const UInt64Values& only = *allowed.value;
        // A local vector, because the search takes a pointer to one and needs it until it returns.
        const std::vector<std::uint64_t> ids(only.values(), only.values() + only.value_count());
        return index.range_search(queries.values(), queries.value_count(), threshold, rule, &ids);
    }
    static PyObject* wrap(IvfRangeResult&& result, const Float32Rows& queries, float,
                          const std::optional<std::uint64_t>&, const std::optional<bool>&,
                          const NoneOr<UInt64Values>&) {
        const std::uint64_t visited = result.lists_visited;
        // Limits 0, 2, 2, 5 mean that query 0 owns results 0 and 1, query 1 none, and query 2
        // results 2 to 4.
        OwnedRef triple(range_result_triple(std::move(result.lims), std::move(result.scores),
                                            std::move(result.ids), result.nq, queries.rows(),
                                            NPY_ULONGLONG));
        if (!triple) return nullptr;
        OwnedRef count(PyLong_FromUnsignedLongLong(visited));
        if (!count) return nullptr;
        // The items are borrowed from `triple`, which must outlive this call; PyTuple_Pack adds
        // its own references.
        return PyTuple_Pack(4, PyTuple_GetItem(triple.get(), 0), PyTuple_GetItem(triple.get(), 1),
                            PyTuple_GetItem(triple.get(), 2), count.get());
    }
};

}  // namespace tessaly::python
