// Every member of the two index classes, each with its docstring (the members that write, read
// and map files are in python/file_members.h). A member is a struct:
//
//   NAME           the Python name
//   PARAMETERS     the parameter names, if it takes arguments; REQUIRED, how many of the leading
//                  ones must be given (default: all)
//   DOC            the docstring; its first line gives the member's __text_signature__
//   RELEASES_GIL   true: `run` goes without the interpreter lock (it may then make no Python
//                  object; the argument types touch none)
//   run(...)       the call into the core. Its first parameter chooses the borrow of the index:
//                  `const Payload&` shared, `Payload&` exclusive, none: a class method. The
//                  others are the arguments, each converted by Argument<T> (argument_types.h)
//   wrap(...)      optional: the Python value of run's result, given the arguments too; without
//                  it, the result is converted as member.h's to_python() does
//   OnlyIn         for a member that only one class has, that class's kind
//
// A member templated on Kind belongs to both classes, and reads what differs between them from
// the kind record (python/index_kinds.h). The wrapper that runs members is python/member.h.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "index/allowed_positions.h"
#include "index/id_map.h"
#include "index/index_core.h"
#include "python/argument_types.h"
#include "python/index_kinds.h"
#include "python/index_object.h"
#include "python/once.h"
#include "python/owned_ref.h"
#include "python/restorer.h"
#include "rotation/rotation_kind.h"

namespace tessaly::python {

// --- Making an index, and what describes it ----------------------------------------------------

// The class's docstring, too.
template <typename Kind>
struct Construct {
    static constexpr const char* NAME = "__new__";
    static constexpr const char* PARAMETERS[] = {"dim", "bits", "rotation"};
    // The first two parameters must be given. The third may be left out, and then reaches run as
    // an empty optional.
    static constexpr std::size_t REQUIRED = 2;
    static constexpr const char* DOC =
        per_kind<Kind>("RizazOruzuRevor(dim, bits, rotation=\"rotor3\")\n--\n\n",
                       "IdMapIndex(dim, bits, rotation=\"rotor3\")\n--\n\n");
    static std::unique_ptr<typename Kind::Payload> run(std::uint64_t dim, std::uint64_t bits,
                                                       std::optional<Rotation> rotation) {
        // The fallback used here has to agree with the rotation="rotor3" default shown in the
        // docstring, because the signature text is only documentation and does not set the value.
        return std::make_unique<typename Kind::Payload>(dim, bits,
                                                        rotation.value_or(Rotation::Rotor3));
    }
};

// A class method. The constructor's checks come first; a mean of the wrong length is a ValueError.
template <typename Kind>
struct WithMean {
    static constexpr const char* NAME = "with_mean";
    static constexpr const char* PARAMETERS[] = {"dim", "bits", "mean", "rotation"};
    // Here three parameters are required, since `mean` stands before the optional rotation. The
    // order of PARAMETERS, of run's parameters and of wrap's trailing parameters must stay the
    // same.
    static constexpr std::size_t REQUIRED = 3;
    static constexpr const char* DOC =
        "with_mean($cls, dim, bits, mean, rotation=\"rotor3\")\n--\n\n"
        "An empty index that stores every added vector relative to `mean`, a\n"
        "1-D `float32` array of `dim` values: `add` subtracts it from each vector\n"
        "before encoding, and each score adds the query's inner product with it,\n"
        "so scores still estimate the inner product with the vector as given.";
    // Null when `mean` does not hold dim values; wrap() reports it.
    static std::unique_ptr<typename Kind::Payload> run(std::uint64_t dim, std::uint64_t bits,
                                                       const Float32Values& mean,
                                                       std::optional<Rotation> rotation) {
        const Rotation kind = rotation.value_or(Rotation::Rotor3);
        // Built only for the checks in its constructor and then dropped. Doing this first means
        // that an unacceptable dim or bits is reported as the constructor would report it, even
        // when the mean has the wrong length too.
        const IndexCore checked(dim, bits, kind);
        // For dim = 128 and a mean of 64 values this yields null, and wrap raises "mean must have
        // length dim (128), got 64". The test also guards the copy below, which takes as many
        // values as the array holds.
        if (mean.value_count() != dim) return nullptr;
        // The values are copied into a vector that the core takes over, because the index outlives
        // the call and must not depend on the caller's array. The finished core is then used to
        // construct the payload, which works for both classes: one is a core, the other is built
        // around one.
        return std::make_unique<typename Kind::Payload>(IndexCore::with_mean(
            dim, bits, kind,
            std::vector<float>(mean.values(), mean.values() + mean.value_count())));
    }
    // Receives the arguments of run after its result, which is how it can name both lengths in the
    // message. The parameters it does not use stay unnamed but cannot be dropped.
    static PyObject* wrap(std::unique_ptr<typename Kind::Payload>&& payload, std::uint64_t dim,
                          std::uint64_t, const Float32Values& mean,
                          const std::optional<Rotation>&) {
        if (payload == nullptr) {
            PyErr_Format(PyExc_ValueError, "mean must have length dim (%llu), got %zu",
                         static_cast<unsigned long long>(dim), mean.value_count());
            return nullptr;
        }
        // Ownership of the payload passes to the new Python instance, and `payload` must not be
        // used after this.
        return new_instance<Kind>(std::move(payload));
    }
};

// The read-only properties, which have no docstrings.
template <typename Kind>
struct Dim {
    // Read through Kind::core, as are the other descriptive properties, so one definition serves
    // an index that is a core and an index that contains one.
    static constexpr const char* NAME = "dim";
    static std::uint64_t run(const typename Kind::Payload& index) {
        return Kind::core(index).dim();
    }
};

// Needs no wrap: the returned integer goes through the default conversion. The value is read from
// the core at each access, so there is no second copy to keep in step.
template <typename Kind>
struct Bits {
    static constexpr const char* NAME = "bits";
    static std::uint64_t run(const typename Kind::Payload& index) {
        return Kind::core(index).bits();
    }
};

template <typename Kind>
struct RotationName {
    static constexpr const char* NAME = "rotation";
    // Returns an owned std::string, so the text does not depend on the index once run has returned
    // and the default conversion takes over.
    static std::string run(const typename Kind::Payload& index) {
        return std::string(canonical_name(Kind::core(index).rotation()));
    }
};

// None, or a copy of the mean that stored vectors are relative to.
template <typename Kind>
struct MeanValues {
    static constexpr const char* NAME = "mean";
    static PyObject* run(const typename Kind::Payload& index) {
        // This is a reference into the index, valid only while the index is borrowed. The array is
        // therefore made here in run and not in a wrap, which also means that this member has to
        // keep the interpreter lock.
        const Mean& mean = Kind::core(index).mean();
        if (!mean) Py_RETURN_NONE;
        return f32_array(*mean);
    }
};

// Asks the payload itself for the length, not its core, so the figure is the one that the index
// class reports about itself. Repr does the same for n.
template <typename Kind>
struct Length {
    static constexpr const char* NAME = "__len__";
    static std::uint64_t run(const typename Kind::Payload& index) { return index.len(); }
    static Py_ssize_t wrap(std::uint64_t length) {
        // The length slot returns a signed value and uses -1 with an exception set to signal
        // failure. A count such as 2^63 would turn negative in the cast on a 64-bit platform, so
        // it has to be rejected before converting.
        if (length > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
            PyErr_SetString(PyExc_OverflowError, "length does not fit in Py_ssize_t");
            return -1;
        }
        return static_cast<Py_ssize_t>(length);
    }
};

// Gives text of the form IdMapIndex(dim=128, bits=4, rotation='...', n=10), starting with the
// class name from the kind record. It reads like a constructor call, but n is not a constructor
// parameter, so the text cannot be evaluated to recreate the index.
template <typename Kind>
struct Repr {
    static constexpr const char* NAME = "__repr__";
    static std::string run(const typename Kind::Payload& index) {
        const IndexCore& core = Kind::core(index);
        return std::string(Kind::NAME) + "(dim=" + std::to_string(core.dim()) +
               ", bits=" + std::to_string(core.bits()) + ", rotation='" +
               std::string(canonical_name(core.rotation())) +
               "', n=" + std::to_string(index.len()) + ")";
    }
};

template <typename Kind>
struct Prepare {
    static constexpr const char* NAME = "prepare";
    static constexpr const char* DOC = per_kind<Kind>(
        "prepare($self)\n--\n\n"
        "Eagerly populate caches (block-rotation matrices, Lloyd-Max\n"
        "centroids) so the first `search` call doesn't pay the init cost.",
        "prepare($self)\n--\n\n");
    static constexpr bool RELEASES_GIL = true;
    // Works through a const index although it fills caches, so it asks for the same shared borrow
    // as a search. Calling it is optional; it only moves the setup cost out of the first search.
    static void run(const typename Kind::Payload& index) { Kind::core(index).prepare(); }
};

// --- Adding and removing vectors ---------------------------------------------------------------

struct SwapRemove {
    using OnlyIn = Positional;
    static constexpr const char* NAME = "swap_remove";
    static constexpr const char* PARAMETERS[] = {"idx"};
    static constexpr const char* DOC =
        "swap_remove($self, idx)\n--\n\n"
        "Remove the vector at `idx` in O(1) by swap-with-last. Returns the\n"
        "previous index of the moved vector. Order is **not** preserved.";
    // With five vectors, removing position 1 puts the vector from position 4 into the gap and
    // returns 4. A caller that keeps its own table by position must then change its entry for 4 to
    // 1.
    static std::uint64_t run(IndexCore& index, std::uint64_t idx) { return index.swap_remove(idx); }
};

struct Add {
    using OnlyIn = Positional;
    static constexpr const char* NAME = "add";
    static constexpr const char* PARAMETERS[] = {"vectors"};
    static constexpr const char* DOC =
        "add($self, vectors)\n--\n\n"
        "Add `n = vectors.shape[0]` vectors. `vectors` must be a 2-D\n"
        "`float32` array of shape `(n, dim)`.";
    static constexpr bool RELEASES_GIL = true;
    // The array is passed as a flat run of floats with its total count, so the core derives the
    // number of vectors from its own dimension: 12 floats are three vectors at dimension 4. The
    // non-const index asks for an exclusive borrow, which matters because other Python threads can
    // run while the lock is released.
    static void run(IndexCore& index, const Float32Rows& vectors) {
        index.add(vectors.values(), vectors.value_count());
    }
};

struct AddWithIds {
    using OnlyIn = IdMapped;
    static constexpr const char* NAME = "add_with_ids";
    static constexpr const char* PARAMETERS[] = {"vectors", "ids"};
    static constexpr const char* DOC =
        "add_with_ids($self, vectors, ids)\n--\n\n"
        "Add vectors with stable external `uint64` ids.";
    static constexpr bool RELEASES_GIL = true;
    static void run(IdMapIndex& index, const Float32Rows& vectors, const UInt64Values& ids) {
        // Two independent arrays are passed with their own counts, one in floats and one in ids.
        // At dimension 4, three vectors mean 12 floats and 3 ids, so the counts are not meant to
        // be equal.
        index.add_with_ids(vectors.values(), vectors.value_count(), ids.values(),
                           ids.value_count());
    }
};

struct Remove {
    using OnlyIn = IdMapped;
    static constexpr const char* NAME = "remove";
    static constexpr const char* PARAMETERS[] = {"id"};
    static constexpr const char* DOC = "remove($self, id)\n--\n\n";
    // Keeps the interpreter lock, as Contains does, since it handles a single id; the array
    // version RemoveIds releases it.
    static bool run(IdMapIndex& index, std::uint64_t id) { return index.remove(id); }
};

struct RemoveIds {
    using OnlyIn = IdMapped;
    static constexpr const char* NAME = "remove_ids";
    static constexpr const char* PARAMETERS[] = {"ids"};
    static constexpr const char* DOC =
        "remove_ids($self, ids)\n--\n\n"
        "Remove every id of the `uint64` array `ids` that is present, as `remove`\n"
        "would one by one. Returns how many were present.";
    static constexpr bool RELEASES_GIL = true;
    // The exclusive borrow covers the whole batch, so no other call sees the index with only part
    // of the ids removed.
    static std::uint64_t run(IdMapIndex& index, const UInt64Values& ids) {
        return index.remove_ids(ids.values(), ids.value_count());
    }
};

// --- Looking up ids ----------------------------------------------------------------------------

// `contains(id)`, and `id in index` through ContainsSlot.
struct Contains {
    using OnlyIn = IdMapped;
    static constexpr const char* NAME = "contains";
    static constexpr const char* PARAMETERS[] = {"id"};
    static constexpr const char* DOC = "contains($self, id)\n--\n\n";
    // Takes the index const, so a lookup asks for a shared borrow and can coexist with searches
    // that run without the lock.
    static bool run(const IdMapIndex& index, std::uint64_t id) { return index.contains(id); }
};

// Also inherits OnlyIn, and contains_slot() in the class definition relies on that to leave the
// slot out of the class without ids. The wrap here exists because the slot needs a C int and not a
// Python bool.
struct ContainsSlot : Contains {
    static int wrap(bool present, std::uint64_t) { return present ? 1 : 0; }
};

struct Ids {
    using OnlyIn = IdMapped;
    static constexpr const char* NAME = "ids";
    static constexpr const char* DOC =
        "ids($self)\n--\n\n"
        "The stored ids in position order, as a new `uint64` array.";
    // Makes a Python object inside run, so it must keep the interpreter lock. The array is new,
    // and later additions or removals do not show in it.
    static PyObject* run(const IdMapIndex& index) { return u64_array(index.ids()); }
};

// --- Searching and reading vectors back --------------------------------------------------------

template <typename Kind>
struct Search {
    static constexpr const char* NAME = "search";
    static constexpr const char* PARAMETERS[] = {"queries", "k"};
    static constexpr const char* DOC = per_kind<Kind>(
        "search($self, queries, k)\n--\n\n"
        "Top-`k` search. Returns `(scores, indices)` as `(nq, k)` arrays.",
        "search($self, queries, k)\n--\n\n"
        "Top-`k` search returning external ids. Returns `(scores, ids)` as\n"
        "`(nq, k)` arrays.");
    static constexpr bool RELEASES_GIL = true;
    // Uses the overload without a metric, while SearchL2 names one. SearchL2 inherits everything
    // else from this struct, so a change to the parameters or to wrap reaches both searches.
    static typename Kind::SearchResult run(const typename Kind::Payload& index,
                                           const Float32Rows& queries, std::uint64_t k) {
        return index.search(queries.values(), queries.value_count(), k);
    }
    static PyObject* wrap(typename Kind::SearchResult&& result, const Float32Rows& queries,
                          std::uint64_t k) {
        const std::int64_t rows = queries.rows();
        // Must come before the moves below, because the id-mapped kind divides the number of
        // scores by the rows: 2 rows and 10 scores give 5 columns. The positional kind returns the
        // k stored in the result instead. Passing rows along lets the id-mapped kind avoid
        // dividing by zero for an empty query array.
        const std::uint64_t columns = Kind::columns(result, rows, k);
        return search_result_pair(std::move(result.scores), std::move(Kind::labels(result)), rows,
                                  columns, Kind::LABEL_TYPE, Kind::LABEL_NAME);
    }
};

// The core's filtered search, for each way of naming the allowed vectors.
inline SearchResult search_among(const IndexCore& index, const Float32Rows& queries,
                                 std::uint64_t k, const PositionSelection& allowed,
                                 Metric metric = Metric::InnerProduct) {
    // Counts elements, not bytes, so the same figure serves both forms of selection: one per
    // stored vector for flags, one per listed position for positions.
    const std::size_t count = allowed.view.element_count();
    // For an index of three vectors, the flags [1, 0, 1] and the positions [0, 2] describe the
    // same set. Flags are read as single bytes, positions as int64, so `allowed.flags` must be
    // consulted before touching the elements. Both builders get the current length, which ties the
    // set to the index as it is now; the shared borrow keeps that length from changing during the
    // search.
    const AllowedPositions set =
        allowed.flags ? AllowedPositions::from_flags(index.len(),
                                                     allowed.view.elements<std::uint8_t>(), count)
                      : AllowedPositions::from_positions(
                            index.len(), allowed.view.elements<std::int64_t>(), count);
    return index.search_filtered(metric, queries.values(), queries.value_count(), k, set);
}
// Chosen by overload resolution when the payload is an IdMapIndex. It builds no position set: the
// ids go to the index as given, and turning them into positions is left to it. The default metric
// lets SearchFiltered omit the argument, and SearchFilteredL2 passes its own.
inline IdSearchResult search_among(const IdMapIndex& index, const Float32Rows& queries,
                                   std::uint64_t k, const UInt64Values& allowed,
                                   Metric metric = Metric::InnerProduct) {
    return index.search_filtered(metric, queries.values(), queries.value_count(), k,
                                 allowed.values(), allowed.value_count());
}

template <typename Kind>
struct SearchFiltered {
    static constexpr const char* NAME = "search_filtered";
    static constexpr const char* PARAMETERS[] = {"queries", "k", "allowed"};
    static constexpr const char* DOC = per_kind<Kind>(
        "search_filtered($self, queries, k, allowed)\n--\n\n"
        "Top-`k` search among the allowed vectors only: `allowed` is a `bool`\n"
        "array with one flag per stored vector, or an `int64` array of positions.\n"
        "Returns `(scores, indices)` as `(nq, k)` arrays, k at most the number\n"
        "of allowed vectors.",
        "search_filtered($self, queries, k, allowed)\n--\n\n"
        "Top-`k` search among the vectors whose ids are in the `uint64` array\n"
        "`allowed` (ids that are not present are ignored). Returns `(scores, ids)`\n"
        "as `(nq, k)` arrays, k at most the number of allowed vectors.");
    static constexpr bool RELEASES_GIL = true;
    static typename Kind::SearchResult run(const typename Kind::Payload& index,
                                           const Float32Rows& queries, std::uint64_t k,
                                           const typename Kind::Allowed& allowed) {
        // The one place where the two classes part ways in filtering, settled at compile time by
        // the types of the index and of `allowed`. The body is otherwise identical for both.
        return search_among(index, queries, k, allowed);
    }
    static PyObject* wrap(typename Kind::SearchResult&& result, const Float32Rows& queries,
                          std::uint64_t k, const typename Kind::Allowed&) {
        // Hands over to the unfiltered conversion, since the result type is the same. When fewer
        // vectors are allowed than k asks for, the column count follows the result: 2 rows, k = 10
        // and 3 allowed vectors give arrays of shape (2, 3).
        return Search<Kind>::wrap(std::move(result), queries, k);
    }
};

template <typename Kind>
struct RangeSearch {
    static constexpr const char* NAME = "range_search";
    static constexpr const char* PARAMETERS[] = {"queries", "threshold"};
    static constexpr const char* DOC = per_kind<Kind>(
        "range_search($self, queries, threshold)\n--\n\n"
        "Every stored vector scoring at least `threshold`. Returns `(lims,\n"
        "scores, indices)`: query i's results are `scores[lims[i]:lims[i+1]]`,\n"
        "best first, equal scores in position order.",
        "range_search($self, queries, threshold)\n--\n\n"
        "Every stored vector scoring at least `threshold`. Returns `(lims,\n"
        "scores, ids)`: query i's results are `scores[lims[i]:lims[i+1]]`,\n"
        "best first, equal scores in position order.");
    static constexpr bool RELEASES_GIL = true;
    // The number of results is not known beforehand and differs between queries, so the result is
    // flat with boundaries in lims, unlike the rectangular arrays of Search.
    static typename Kind::RangeResult run(const typename Kind::Payload& index,
                                          const Float32Rows& queries, float threshold) {
        return index.range_search(queries.values(), queries.value_count(), threshold);
    }
    static PyObject* wrap(typename Kind::RangeResult&& result, const Float32Rows& queries, float) {
        // With lims = [0, 2, 2, 5], query 1 has an empty slice and the whole result holds five
        // entries. The vectors are moved out of the result, while nq is a separate value that the
        // moves leave intact. The kind record supplies the label vector and its numpy type, so
        // positions come out signed and ids unsigned.
        return range_result_triple(std::move(result.lims), std::move(result.scores),
                                   std::move(Kind::labels(result)), result.nq, queries.rows(),
                                   Kind::LABEL_TYPE);
    }
};

// The same three searches ranked by squared Euclidean distance (IndexCore's Metric::SquaredL2).
// Each takes its twin's parameters, lock and result conversion; only the name, the docstring and
// the metric differ.
template <typename Kind>
struct SearchL2 : Search<Kind> {
    // Hides the inherited name. There is no virtual dispatch here: the wrapper looks members up
    // statically in this struct, so whatever is not redeclared, such as PARAMETERS, RELEASES_GIL
    // and wrap, comes from Search.
    static constexpr const char* NAME = "search_l2";
    static constexpr const char* DOC = per_kind<Kind>(
        "search_l2($self, queries, k)\n--\n\n"
        "Top-`k` search by squared Euclidean distance to the vectors the codes\n"
        "stand for, smallest first. Returns `(distances, indices)` as `(nq, k)`\n"
        "arrays.",
        "search_l2($self, queries, k)\n--\n\n"
        "Top-`k` search by squared Euclidean distance to the vectors the codes\n"
        "stand for, smallest first, returning external ids. Returns\n"
        "`(distances, ids)` as `(nq, k)` arrays.");
    // The parameter list has to match that of Search::run, because the inherited wrap is called
    // with the same arguments. The distances come back in the `scores` field of the result, which
    // is why that wrap can be used unchanged.
    static typename Kind::SearchResult run(const typename Kind::Payload& index,
                                           const Float32Rows& queries, std::uint64_t k) {
        return index.search(Metric::SquaredL2, queries.values(), queries.value_count(), k);
    }
};

template <typename Kind>
struct SearchFilteredL2 : SearchFiltered<Kind> {
    static constexpr const char* NAME = "search_filtered_l2";
    static constexpr const char* DOC = per_kind<Kind>(
        "search_filtered_l2($self, queries, k, allowed)\n--\n\n"
        "`search_filtered` by squared Euclidean distance, smallest first.\n"
        "Returns `(distances, indices)` as `(nq, k)` arrays.",
        "search_filtered_l2($self, queries, k, allowed)\n--\n\n"
        "`search_filtered` by squared Euclidean distance, smallest first.\n"
        "Returns `(distances, ids)` as `(nq, k)` arrays.");
    static typename Kind::SearchResult run(const typename Kind::Payload& index,
                                           const Float32Rows& queries, std::uint64_t k,
                                           const typename Kind::Allowed& allowed) {
        // Goes through the same helper as the inner-product version, so flags, positions and ids
        // are interpreted identically and only the ranking changes.
        return search_among(index, queries, k, allowed, Metric::SquaredL2);
    }
};

template <typename Kind>
struct RangeSearchL2 : RangeSearch<Kind> {
    static constexpr const char* NAME = "range_search_l2";
    // Redeclared, unlike in the other two L2 searches, because the keyword is `radius` here.
    // Without this line, callers would have to write `threshold`.
    static constexpr const char* PARAMETERS[] = {"queries", "radius"};
    static constexpr const char* DOC = per_kind<Kind>(
        "range_search_l2($self, queries, radius)\n--\n\n"
        "Every stored vector at squared Euclidean distance at most `radius`.\n"
        "Returns `(lims, distances, indices)`: query i's results are\n"
        "`distances[lims[i]:lims[i+1]]`, nearest first, equal distances in\n"
        "position order.",
        "range_search_l2($self, queries, radius)\n--\n\n"
        "Every stored vector at squared Euclidean distance at most `radius`.\n"
        "Returns `(lims, distances, ids)`: query i's results are\n"
        "`distances[lims[i]:lims[i+1]]`, nearest first, equal distances in\n"
        "position order.");
    // The bound works the other way round from RangeSearch: it is an upper limit on the distance,
    // not a lower limit on a score. It is also compared with squared distances, so to find
    // everything within a Euclidean distance of 3, pass 9.
    static typename Kind::RangeResult run(const typename Kind::Payload& index,
                                          const Float32Rows& queries, float radius) {
        return index.range_search(Metric::SquaredL2, queries.values(), queries.value_count(),
                                  radius);
    }
};

template <typename Kind>
struct Reconstruct {
    static constexpr const char* NAME = "reconstruct";
    static constexpr const char* PARAMETERS[] = {"labels"};
    static constexpr const char* DOC = per_kind<Kind>(
        "reconstruct($self, labels)\n--\n\n"
        "The vectors that the codes at the `int64` positions `labels` stand for,\n"
        "as a `(len(labels), dim)` `float32` array.",
        "reconstruct($self, labels)\n--\n\n"
        "The vectors that the codes of the `uint64` ids `labels` stand for, as a\n"
        "`(len(labels), dim)` `float32` array.");
    static constexpr bool RELEASES_GIL = true;
    static Reconstruction run(const typename Kind::Payload& index,
                              const typename Kind::Labels& labels) {
        // The dimension is captured while the index is still borrowed, since wrap is given the
        // labels but not the index.
        return {index.reconstruct(labels.values(), labels.value_count()), Kind::core(index).dim()};
    }
    static PyObject* wrap(Reconstruction&& rows, const typename Kind::Labels& labels) {
        // Three labels at dimension 8 give 24 floats, shaped here as (3, 8). The row count comes
        // from the label array, so the output keeps one row for each label, in the order asked
        // for.
        return f32_matrix(std::move(rows.values), labels.rows(), rows.dim);
    }
};

}  // namespace tessaly::python
