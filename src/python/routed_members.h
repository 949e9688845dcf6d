// The members of InvertedFileIndex for a search whose lists several indexes hold
// (ivf/routed_search.cpp), each a member struct as python/index_members.h describes. All three
// read the index shared.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ivf/ivf_index.h"
#include "python/argument_types.h"
#include "python/buffer_owner.h"
#include "python/numpy_api.h"
#include "python/owned_ref.h"

namespace tessaly::python {

// Split in two: `run` turns C++ arguments into a C++ result without calling Python, and `wrap`
// then builds the Python object from that result. `wrap` takes the same arguments as `run` after
// the index, left unnamed because it needs only the result.
struct NearestLists {
    static constexpr const char* NAME = "nearest_lists";
    static constexpr const char* PARAMETERS[] = {"vectors"};
    // CPython cuts a docstring at the `--` line and serves what precedes it as
    // `__text_signature__`, so the function name there must equal NAME and the parameters should
    // follow PARAMETERS.
    static constexpr const char* DOC =
        "nearest_lists($self, vectors)\n--\n\n"
        "The list `add` gives each row of the 2-D `float32` array `vectors` (its\n"
        "nearest centroid), as a new `uint32` array.";
    // Holds only as long as `run` touches no Python object; anything that creates one belongs in
    // `wrap`.
    static constexpr bool RELEASES_GIL = true;
    static std::vector<std::uint32_t> run(const IvfIndex& index, const Float32Rows& vectors) {
        return index.nearest_lists(vectors.values(), vectors.value_count());
    }
    static PyObject* wrap(std::vector<std::uint32_t>&& labels, const Float32Rows&) {
        // The type number and the element size describe the same buffer, so a change of the label
        // type has to change both.
        return into_numpy_vector(take_buffer(std::move(labels)), NPY_UINT32, sizeof(std::uint32_t));
    }
};

struct ProbePlan {
    static constexpr const char* NAME = "probe_plan";
    static constexpr const char* PARAMETERS[] = {"queries", "reach", "eligible"};
    static constexpr const char* DOC =
        "probe_plan($self, queries, reach, eligible)\n--\n\n"
        "The order in which `search` would visit the lists `eligible` (increasing\n"
        "`uint64` list numbers) for each query, were `reach` (`float64`, one per\n"
        "list) the lists' residual bounds: `(lists, bounds)`, `(nq, len(eligible))`\n"
        "`uint64` and `float64` arrays, each list's bound a key (larger is better;\n"
        "for \"l2\" the negated least distance) no vector of it scores above.";
    static constexpr bool RELEASES_GIL = true;
    static IvfProbePlan run(const IvfIndex& index, const Float32Rows& queries,
                            const Float64Values& reach, const UInt64Values& eligible) {
        // `reach` and `eligible` are copied into vectors of their own, while the queries go in as
        // a pointer and a count.
        return index.probe_plan(
            queries.values(), queries.value_count(),
            std::vector<double>(reach.values(), reach.values() + reach.value_count()),
            std::vector<std::uint64_t>(eligible.values(),
                                       eligible.values() + eligible.value_count()));
    }
    static PyObject* wrap(IvfProbePlan&& plan, const Float32Rows&, const Float64Values&,
                          const UInt64Values&) {
        // One shape serves both arrays: 2 queries over 3 eligible lists give rows = 2 and width =
        // 3, so each buffer is read as 2 x 3 values.
        const auto rows = static_cast<std::int64_t>(plan.nq);
        const auto width = static_cast<std::int64_t>(plan.width);
        OwnedRef lists(into_numpy_array(take_buffer(std::move(plan.lists)), rows, width,
                                        NPY_ULONGLONG, sizeof(std::uint64_t)));
        if (!lists) return nullptr;
        OwnedRef bounds(into_numpy_array(take_buffer(std::move(plan.bounds)), rows, width,
                                         NPY_DOUBLE, sizeof(double)));
        if (!bounds) return nullptr;
        // PyTuple_Pack takes its own reference to each item, so the two OwnedRefs still drop
        // theirs on return and the tuple is left holding the arrays.
        return PyTuple_Pack(2, lists.get(), bounds.get());
    }
};

struct SearchLists {
    static constexpr const char* NAME = "search_lists";
    static constexpr const char* PARAMETERS[] = {"queries", "k", "starts", "lists", "allowed"};
    // The first four parameters must be given; `allowed`, the fifth, may be left out.
    static constexpr std::size_t REQUIRED = 4;
    static constexpr const char* DOC =
        "search_lists($self, queries, k, starts, lists, allowed=None)\n--\n\n"
        "Top-`k` search of query q among the lists `lists[starts[q]:starts[q + 1]]`\n"
        "only (`uint64` arrays; `starts` has nq + 1 offsets), scored and ranked as\n"
        "`search` scores and ranks them. `allowed` is as for `search`. Returns\n"
        "`(scores, ids, lists, positions, lists_visited)`: `(nq, k)` arrays, best\n"
        "first, the list and the position in it of each hit (2**64 - 1 in empty\n"
        "slots), and the lists visited summed over the queries.";
    static constexpr bool RELEASES_GIL = true;
    static IvfListHits run(const IvfIndex& index, const Float32Rows& queries, std::uint64_t k,
                           const UInt64Values& starts, const UInt64Values& lists,
                           const NoneOr<UInt64Values>& allowed) {
        // Keeps None apart from an empty array: None leaves this unset and passes nullptr below,
        // while an empty array passes a pointer to an empty vector.
        std::optional<std::vector<std::uint64_t>> only;
        if (allowed.value) {
            only.emplace(allowed.value->values(),
                         allowed.value->values() + allowed.value->value_count());
        }
        // With starts = {0, 2, 5}, query 0 searches lists[0] and lists[1], and query 1 searches
        // lists[2] to lists[4]. `only` is a local, so the pointer to it is good for this call
        // alone.
        return index.search_lists(queries.values(), queries.value_count(), k, starts.values(),
                                  starts.value_count(), lists.values(), lists.value_count(),
                                  only ? &*only : nullptr);
    }
    static PyObject* wrap(IvfListHits&& hits, const Float32Rows&, std::uint64_t,
                          const UInt64Values&, const UInt64Values&, const NoneOr<UInt64Values>&) {
        // The width comes from the result, not from the `k` argument, which is unnamed here. All
        // four arrays share this shape.
        const auto rows = static_cast<std::int64_t>(hits.nq);
        const auto width = static_cast<std::int64_t>(hits.k);
        // Each array is owned as soon as it is made, so a failure at a later one releases those
        // before it.
        OwnedRef scores(into_numpy_array(take_buffer(std::move(hits.scores)), rows, width,
                                         NPY_FLOAT, sizeof(float)));
        if (!scores) return nullptr;
        OwnedRef ids(into_numpy_array(take_buffer(std::move(hits.ids)), rows, width, NPY_ULONGLONG,
                                      sizeof(std::uint64_t)));
        if (!ids) return nullptr;
        OwnedRef lists(into_numpy_array(take_buffer(std::move(hits.lists)), rows, width,
                                        NPY_ULONGLONG, sizeof(std::uint64_t)));
        if (!lists) return nullptr;
        OwnedRef positions(into_numpy_array(take_buffer(std::move(hits.positions)), rows, width,
                                            NPY_ULONGLONG, sizeof(std::uint64_t)));
        if (!positions) return nullptr;
        // A single total over all queries, hence a Python int and not an array.
        OwnedRef visited(PyLong_FromUnsignedLongLong(hits.lists_visited));
        if (!visited) return nullptr;
        // The order is what callers unpack and must match the docstring; the leading 5 must equal
        // the number of items, since a variadic call does not check it.
        return PyTuple_Pack(5, scores.get(), ids.get(), lists.get(), positions.get(),
                            visited.get());
    }
};

}  // namespace tessaly::python
