// RizazOruzuRevor: the index whose vectors are addressed by position.
#include <Python.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "index/allowed_positions.h"
#include "index/index_core.h"
#include "io/index_file.h"
#include "python/bytes_members.h"
#include "python/common_members.h"
#include "python/index_object.h"
#include "python/index_types.h"
#include "python/numpy_api.h"

namespace tessaly::python {

namespace {

// Used purely as a template argument: its members are static, and the tables at the end pass it to
// the shared method, slot and property templates.
struct PositionalIndex {
    using Payload = IndexCore;
    static constexpr const char* NAME = "RizazOruzuRevor";
    static constexpr const char* PREPARE_DOC =
        "prepare($self)\n--\n\n"
        "Eagerly populate caches (block-rotation matrices, Lloyd-Max\n"
        "centroids) so the first `search` call doesn't pay the init cost.";
    static PyTypeObject* type() { return positional_index_type(); }
    // Payload and core are the same type here, so this hands back its argument, and the reference
    // lives just as long as the payload.
    static const IndexCore& core(const IndexCore& index) { return index; }
    static std::uint64_t length(const IndexCore& index) { return index.len(); }
    static std::unique_ptr<IndexCore> make(std::uint64_t dim, std::uint64_t bits, Rotation kind) {
        return std::make_unique<IndexCore>(dim, bits, kind);
    }
    // Takes the index by value and moves it to the heap, so a caller that moves its own in must
    // not use it afterwards.
    static std::unique_ptr<IndexCore> make_around(IndexCore empty) {
        return std::make_unique<IndexCore>(std::move(empty));
    }
    static void write(const IndexCore& index, const std::string& path) {
        write_index_file(index, path);
    }
    static std::unique_ptr<IndexCore> read(const std::string& path) {
        return std::make_unique<IndexCore>(read_index_file(path));
    }
    static std::vector<std::uint8_t> to_bytes(const IndexCore& index) {
        return index_file_bytes(index);
    }
    static std::unique_ptr<IndexCore> from_bytes(std::span<const std::uint8_t> bytes) {
        return std::make_unique<IndexCore>(read_index_bytes(bytes));
    }
    static constexpr const char* FROM_BYTES_DOC =
        "from_bytes($cls, data)\n--\n\n"
        "A new index from the bytes of an index file (any bytes-like object),\n"
        "checked as `load` checks a file.";
};

using Object = IndexObject<IndexCore>;

// Has no RELEASES_GIL and no wrap, unlike Search: the integer from run is the whole result.
struct SwapRemove {
    static constexpr const char* NAME = "swap_remove";
    static constexpr const char* PARAMETERS[] = {"idx"};
    static constexpr const char* DOC =
        "swap_remove($self, idx)\n--\n\n"
        "Remove the vector at `idx` in O(1) by swap-with-last. Returns the\n"
        "previous index of the moved vector. Order is **not** preserved.";
    // With 5 vectors, removing position 1 moves the vector at position 4 into the gap and gives 4,
    // so a caller that keeps its own table by position must rename 4 to 1.
    static std::uint64_t run(IndexCore& index, std::uint64_t idx) { return index.swap_remove(idx); }
};

struct Add {
    static constexpr const char* NAME = "add";
    static constexpr const char* PARAMETERS[] = {"vectors"};
    static constexpr const char* DOC =
        "add($self, vectors)\n--\n\n"
        "Add `n = vectors.shape[0]` vectors. `vectors` must be a 2-D\n"
        "`float32` array of shape `(n, dim)`.";
    // With this set, run has to keep to plain C++ data; work on Python objects belongs in wrap, as
    // in Search.
    static constexpr bool RELEASES_GIL = true;
    // The core gets a flat pointer and the total number of floats, not a row count: 3 rows of 8
    // arrive as 24 values.
    static void run(IndexCore& index, const Float32Rows& vectors) {
        index.add(vectors.values(), vectors.value_count());
    }
};

// The result is shaped (rows of `queries`, the core's effective k), so a query array whose rows
// are not `dim` long fails the reshape instead of being silently regrouped.
struct Search {
    static constexpr const char* NAME = "search";
    static constexpr const char* PARAMETERS[] = {"queries", "k"};
    static constexpr const char* DOC =
        "search($self, queries, k)\n--\n\n"
        "Top-`k` search. Returns `(scores, indices)` as `(nq, k)` arrays.";
    static constexpr bool RELEASES_GIL = true;
    // The row width of `queries` is not passed on. With dim 4, a (4, 2) array is 8 floats, which
    // the core takes as 2 queries, while wrap still asks for 4 rows.
    static SearchResult run(const IndexCore& index, const Float32Rows& queries, std::uint64_t k) {
        return index.search(queries.values(), queries.value_count(), k);
    }
    // Positions are returned as int64 so that the all-ones empty-slot marker reads -1.
    static PyObject* wrap(SearchResult&& result, const Float32Rows& queries, std::uint64_t) {
        // The shape uses result.k, which may differ from the k asked for, so that parameter stays
        // unnamed. Moving the vectors out leaves the number result.k intact.
        return search_result_pair(std::move(result.scores), std::move(result.indices),
                                  queries.rows(), result.k, NPY_LONGLONG, "indices");
    }
};

struct SearchFiltered {
    static constexpr const char* NAME = "search_filtered";
    static constexpr const char* PARAMETERS[] = {"queries", "k", "allowed"};
    static constexpr const char* DOC =
        "search_filtered($self, queries, k, allowed)\n--\n\n"
        "Top-`k` search among the allowed vectors only: `allowed` is a `bool`\n"
        "array with one flag per stored vector, or an `int64` array of positions.\n"
        "Returns `(scores, indices)` as `(nq, k)` arrays, k at most the number\n"
        "of allowed vectors.";
    static constexpr bool RELEASES_GIL = true;
    static SearchResult run(const IndexCore& index, const Float32Rows& queries, std::uint64_t k,
                            const PositionSelection& allowed) {
        // The length of the caller's array in either form: flags in one case, positions in the
        // other. Only flags are meant to match index.len() one for one.
        const std::size_t count = allowed.view.element_count();
        // The same memory is read as bytes or as int64 depending on `flags`, so that field must
        // agree with the array's element type. For 4 vectors, the flags 1, 0, 1, 0 and the
        // positions 0, 2 select the same set. index.len() is read in the same call as the search,
        // so the set is sized for the index it is used on.
        const AllowedPositions set =
            allowed.flags ? AllowedPositions::from_flags(
                                index.len(), allowed.view.elements<std::uint8_t>(), count)
                          : AllowedPositions::from_positions(
                                index.len(), allowed.view.elements<std::int64_t>(), count);
        return index.search_filtered(queries.values(), queries.value_count(), k, set);
    }
    static PyObject* wrap(SearchResult&& result, const Float32Rows& queries, std::uint64_t k,
                          const PositionSelection&) {
        // Search::wrap ignores this k and shapes by result.k, which the filter can lower: by the
        // DOC text, k = 10 with 2 allowed vectors gives (nq, 2).
        return Search::wrap(std::move(result), queries, k);
    }
};

// Queries can have different numbers of hits, so the results are flat arrays cut up by `lims`
// instead of a matrix. Limits 0, 2, 2, 5 mean two hits for query 0, none for query 1 and three for
// query 2.
struct RangeSearch {
    static constexpr const char* NAME = "range_search";
    static constexpr const char* PARAMETERS[] = {"queries", "threshold"};
    static constexpr const char* DOC =
        "range_search($self, queries, threshold)\n--\n\n"
        "Every stored vector scoring at least `threshold`. Returns `(lims,\n"
        "scores, indices)`: query i's results are `scores[lims[i]:lims[i+1]]`,\n"
        "best first, equal scores in position order.";
    static constexpr bool RELEASES_GIL = true;
    static RangeResult run(const IndexCore& index, const Float32Rows& queries, float threshold) {
        return index.range_search(queries.values(), queries.value_count(), threshold);
    }
    static PyObject* wrap(RangeResult&& result, const Float32Rows& queries, float) {
        // Both row counts are handed over: result.nq from the core and queries.rows() from the
        // array. They differ when the rows are not `dim` long, and flat results have no (rows, k)
        // reshape that would show it.
        return range_result_triple(std::move(result.lims), std::move(result.scores),
                                   std::move(result.indices), result.nq, queries.rows(),
                                   NPY_LONGLONG);
    }
};

struct Reconstruct {
    static constexpr const char* NAME = "reconstruct";
    static constexpr const char* PARAMETERS[] = {"labels"};
    static constexpr const char* DOC =
        "reconstruct($self, labels)\n--\n\n"
        "The vectors that the codes at the `int64` positions `labels` stand for,\n"
        "as a `(len(labels), dim)` `float32` array.";
    static constexpr bool RELEASES_GIL = true;
    static Reconstruction run(const IndexCore& index, const Int64Values& labels) {
        // dim travels with the values because wrap is not given the index.
        return {index.reconstruct(labels.values(), labels.value_count()), index.dim()};
    }
    static PyObject* wrap(Reconstruction&& rows, const Int64Values& labels) {
        // Three labels at dim 8 make 24 floats shaped (3, 8). With no labels the column count
        // still comes from dim.
        return f32_matrix(std::move(rows.values), labels.rows(), rows.dim);
    }
};

// Python takes the text up to the "--" line as the signature shown by inspect and help. The
// default rotation here is only text, so it must be kept in step with the constructor's.
constexpr const char* CLASS_DOC = "RizazOruzuRevor(dim, bits, rotation=\"rotor3\")\n--\n\n";

// The method objects of the class point into this table, so it must live as long as the class
// does, and the null entry marks its end. The first six structs are defined above; the others are
// shared templates filled in with PositionalIndex.
PyMethodDef methods[] = {
    method<PositionalIndex, SwapRemove>(),
    method<PositionalIndex, Add>(),
    method<PositionalIndex, Search>(),
    method<PositionalIndex, SearchFiltered>(),
    method<PositionalIndex, RangeSearch>(),
    method<PositionalIndex, Reconstruct>(),
    method<PositionalIndex, Prepare<PositionalIndex>>(),
    method<PositionalIndex, Write<PositionalIndex>>(),
    method<PositionalIndex, Load<PositionalIndex>>(),
    method<PositionalIndex, WithMean<PositionalIndex>>(),
    method<PositionalIndex, ToBytes<PositionalIndex>>(),
    method<PositionalIndex, FromBytes<PositionalIndex>>(),
    method<PositionalIndex, Reduce<PositionalIndex>>(),
    {nullptr, nullptr, 0, nullptr},
};

// The const_cast is there because a slot holds a plain void pointer. The entry with slot number 0
// ends the list.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(CLASS_DOC)},
    {Py_tp_new, constructor_slot<PositionalIndex, Construct<PositionalIndex>>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(index_dealloc<PositionalIndex>)},
    {Py_tp_repr, unary_slot<PositionalIndex, Repr<PositionalIndex>>()},
    {Py_mp_length, unary_slot<PositionalIndex, Length<PositionalIndex>>()},
    {Py_tp_methods, methods},
    {Py_tp_getset, index_properties<PositionalIndex>},
    {0, nullptr},
};

// Qualified by "builtins", like the interpreter's own classes: a name without a module makes the
// interpreter warn that the class has no __module__.
PyType_Spec type_spec = {
    .name = "builtins.RizazOruzuRevor",
    .basicsize = sizeof(Object),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = slots,
};

// One cell for the process, so repeated calls share one class; a second class made from the same
// spec would fail type checks against objects of the first.
GilOnceCell<PyTypeObject*> type_cell;

}  // namespace

// A function rather than a global set at load time, because making a class needs a running
// interpreter. PositionalIndex::type() comes here too.
PyTypeObject* positional_index_type() {
    return class_from_spec(type_cell, type_spec);
}

}  // namespace tessaly::python
