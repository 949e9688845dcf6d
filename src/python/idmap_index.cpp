// IdMapIndex: the index whose vectors are addressed by caller-chosen uint64 ids.
#include <Python.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "index/id_map.h"
#include "io/index_file.h"
#include "python/bytes_members.h"
#include "python/common_members.h"
#include "python/index_object.h"
#include "python/index_types.h"
#include "python/numpy_api.h"

namespace tessaly::python {

namespace {

// Binds the shared member templates to IdMapIndex. It goes as the first template argument to
// method<>() and to the slot helpers, and as the parameter of members such as Write, Load and
// FromBytes. Those templates are written once, so whatever is particular to this index must be
// reachable through the static functions here.
struct IdMapClass {
    using Payload = IdMapIndex;
    static constexpr const char* NAME = "IdMapIndex";
    static constexpr const char* PREPARE_DOC = "prepare($self)\n--\n\n";
    static PyTypeObject* type() { return idmap_index_type(); }
    static const IndexCore& core(const IdMapIndex& index) { return index.core(); }
    static std::uint64_t length(const IdMapIndex& index) { return index.len(); }
    static std::unique_ptr<IdMapIndex> make(std::uint64_t dim, std::uint64_t bits, Rotation kind) {
        return std::make_unique<IdMapIndex>(dim, bits, kind);
    }
    // Takes the core by value and moves it into the new index, so the caller gives up its core and
    // the returned unique_ptr is the sole owner of the result.
    static std::unique_ptr<IdMapIndex> make_around(IndexCore empty) {
        return std::make_unique<IdMapIndex>(std::move(empty));
    }
    static void write(const IdMapIndex& index, const std::string& path) {
        write_idmap_file(index, path);
    }
    // The file is read before make_unique allocates the result, so an exception from the reader
    // leaves no half-built index behind. from_bytes() below works in the same order.
    static std::unique_ptr<IdMapIndex> read(const std::string& path) {
        return std::make_unique<IdMapIndex>(read_idmap_file(path));
    }
    static std::vector<std::uint8_t> to_bytes(const IdMapIndex& index) {
        return idmap_file_bytes(index);
    }
    static std::unique_ptr<IdMapIndex> from_bytes(std::span<const std::uint8_t> bytes) {
        return std::make_unique<IdMapIndex>(read_idmap_bytes(bytes));
    }
    static constexpr const char* FROM_BYTES_DOC =
        "from_bytes($cls, data)\n--\n\n"
        "A new index from the bytes of an id-mapped index file (any bytes-like\n"
        "object), checked as `load` checks a file.";
};

using Object = IndexObject<IdMapIndex>;

struct AddWithIds {
    static constexpr const char* NAME = "add_with_ids";
    static constexpr const char* PARAMETERS[] = {"vectors", "ids"};
    static constexpr const char* DOC =
        "add_with_ids($self, vectors, ids)\n--\n\n"
        "Add vectors with stable external `uint64` ids.";
    // The body of run works on the index and on already converted arguments and makes no Python
    // object. That is what permits it to go without the interpreter lock; code added to run must
    // keep to this.
    static constexpr bool RELEASES_GIL = true;
    static void run(IdMapIndex& index, const Float32Rows& vectors, const UInt64Values& ids) {
        // Both counts are numbers of values, not of rows: three vectors of dimension 4 arrive as
        // 12 floats beside 3 ids. The arrays are passed flat, so the index itself has to relate
        // the two counts through its dimension.
        index.add_with_ids(vectors.values(), vectors.value_count(), ids.values(),
                           ids.value_count());
    }
};

struct Remove {
    static constexpr const char* NAME = "remove";
    static constexpr const char* PARAMETERS[] = {"id"};
    static constexpr const char* DOC = "remove($self, id)\n--\n\n";
    // The index parameter is not const, because removal changes the index, whereas the lookups and
    // searches here take it const. Keep that difference when editing a signature, since it decides
    // how the index is borrowed.
    static bool run(IdMapIndex& index, std::uint64_t id) { return index.remove(id); }
};

// `contains(id)` and `id in index` alike.
struct Contains {
    static constexpr const char* NAME = "contains";
    static constexpr const char* PARAMETERS[] = {"id"};
    static constexpr const char* DOC = "contains($self, id)\n--\n\n";
    static bool run(const IdMapIndex& index, std::uint64_t id) { return index.contains(id); }
};

// Inherits run from Contains, so the operator and the method cannot disagree. Only the result
// conversion differs: the sq_contains slot returns a C int, 1 or 0, with -1 reserved for a raised
// exception, where the method returns a Python object.
struct ContainsSlot : Contains {
    static int wrap(bool present, std::uint64_t) { return present ? 1 : 0; }
};

// Unlike RizazOruzuRevor.search, the width comes from the number of results per query row, and
// from the requested k when there are no rows.
struct Search {
    static constexpr const char* NAME = "search";
    static constexpr const char* PARAMETERS[] = {"queries", "k"};
    static constexpr const char* DOC =
        "search($self, queries, k)\n--\n\n"
        "Top-`k` search returning external ids. Returns `(scores, ids)` as\n"
        "`(nq, k)` arrays.";
    static constexpr bool RELEASES_GIL = true;
    static IdSearchResult run(const IdMapIndex& index, const Float32Rows& queries,
                              std::uint64_t k) {
        return index.search(queries.values(), queries.value_count(), k);
    }
    static PyObject* wrap(IdSearchResult&& result, const Float32Rows& queries, std::uint64_t k) {
        const std::int64_t rows = queries.rows();
        // With 2 query rows and 10 scores the width is 5, even if the caller asked for k = 8. With
        // no rows there is nothing to divide by, so k gives the width and the arrays have shape
        // (0, k). The size is read here, before the scores are moved out below.
        const std::uint64_t width =
            rows != 0 ? result.scores.size() / static_cast<std::uint64_t>(rows) : k;
        return search_result_pair(std::move(result.scores), std::move(result.ids), rows, width,
                                  NPY_ULONGLONG, "ids");
    }
};

struct SearchFiltered {
    static constexpr const char* NAME = "search_filtered";
    static constexpr const char* PARAMETERS[] = {"queries", "k", "allowed"};
    static constexpr const char* DOC =
        "search_filtered($self, queries, k, allowed)\n--\n\n"
        "Top-`k` search among the vectors whose ids are in the `uint64` array\n"
        "`allowed` (ids that are not present are ignored). Returns `(scores, ids)`\n"
        "as `(nq, k)` arrays, k at most the number of allowed vectors.";
    static constexpr bool RELEASES_GIL = true;
    static IdSearchResult run(const IdMapIndex& index, const Float32Rows& queries, std::uint64_t k,
                              const UInt64Values& allowed) {
        return index.search_filtered(queries.values(), queries.value_count(), k, allowed.values(),
                                     allowed.value_count());
    }
    static PyObject* wrap(IdSearchResult&& result, const Float32Rows& queries, std::uint64_t k,
                          const UInt64Values&) {
        // The filtered result has the same layout, so the width rule of Search applies unchanged:
        // 2 query rows, k = 10 and 3 allowed vectors present give 6 scores and therefore a width
        // of 3. The allowed ids play no part in the conversion, but wrap must still accept them
        // because it is handed all the arguments of run.
        return Search::wrap(std::move(result), queries, k);
    }
};

struct RangeSearch {
    static constexpr const char* NAME = "range_search";
    static constexpr const char* PARAMETERS[] = {"queries", "threshold"};
    static constexpr const char* DOC =
        "range_search($self, queries, threshold)\n--\n\n"
        "Every stored vector scoring at least `threshold`. Returns `(lims,\n"
        "scores, ids)`: query i's results are `scores[lims[i]:lims[i+1]]`,\n"
        "best first, equal scores in position order.";
    static constexpr bool RELEASES_GIL = true;
    static IdRangeResult run(const IdMapIndex& index, const Float32Rows& queries, float threshold) {
        return index.range_search(queries.values(), queries.value_count(), threshold);
    }
    // The results of all queries lie in one flat array, cut up by lims. With lims = [0, 2, 2, 5],
    // query 0 has two results, query 1 has none and query 2 has three. Both the query count of the
    // result and the row count of the input array are passed on to the conversion.
    static PyObject* wrap(IdRangeResult&& result, const Float32Rows& queries, float) {
        return range_result_triple(std::move(result.lims), std::move(result.scores),
                                   std::move(result.ids), result.nq, queries.rows(), NPY_ULONGLONG);
    }
};

struct Reconstruct {
    static constexpr const char* NAME = "reconstruct";
    static constexpr const char* PARAMETERS[] = {"labels"};
    static constexpr const char* DOC =
        "reconstruct($self, labels)\n--\n\n"
        "The vectors that the codes of the `uint64` ids `labels` stand for, as a\n"
        "`(len(labels), dim)` `float32` array.";
    static constexpr bool RELEASES_GIL = true;
    static Reconstruction run(const IdMapIndex& index, const UInt64Values& labels) {
        // The dimension travels with the values because wrap receives only the result and the
        // arguments, not the index. Three labels on an index of dimension 8 give 24 floats, which
        // wrap shapes as (3, 8).
        return {index.reconstruct(labels.values(), labels.value_count()), index.core().dim()};
    }
    static PyObject* wrap(Reconstruction&& rows, const UInt64Values& labels) {
        return f32_matrix(std::move(rows.values), labels.rows(), rows.dim);
    }
};

struct Ids {
    static constexpr const char* NAME = "ids";
    static constexpr const char* DOC =
        "ids($self)\n--\n\n"
        "The stored ids in position order, as a new `uint64` array.";
    // Builds the numpy array inside run, so this member needs the interpreter lock and must not
    // declare RELEASES_GIL.
    static PyObject* run(const IdMapIndex& index) { return u64_array(index.ids()); }
};

struct RemoveIds {
    static constexpr const char* NAME = "remove_ids";
    static constexpr const char* PARAMETERS[] = {"ids"};
    static constexpr const char* DOC =
        "remove_ids($self, ids)\n--\n\n"
        "Remove every id of the `uint64` array `ids` that is present, as `remove`\n"
        "would one by one. Returns how many were present.";
    static constexpr bool RELEASES_GIL = true;
    // Takes the whole array in one call, so the lock is released once for the batch, and the count
    // comes back as a plain integer that needs no wrap.
    static std::uint64_t run(IdMapIndex& index, const UInt64Values& ids) {
        return index.remove_ids(ids.values(), ids.value_count());
    }
};

// The text up to the "--" line is the signature that the interpreter strips from the docstring and
// shows as __text_signature__. It must begin with the class name and keep this exact ending to be
// recognised.
constexpr const char* CLASS_DOC = "IdMapIndex(dim, bits, rotation=\"rotor3\")\n--\n\n";

// The interpreter's method descriptors point into this array instead of copying it, so it must
// live as long as the class, hence the namespace scope. The all-null entry marks the end and has
// to stay last.
PyMethodDef methods[] = {
    method<IdMapClass, AddWithIds>(),
    method<IdMapClass, Remove>(),
    method<IdMapClass, Search>(),
    method<IdMapClass, SearchFiltered>(),
    method<IdMapClass, RangeSearch>(),
    method<IdMapClass, Reconstruct>(),
    method<IdMapClass, Ids>(),
    method<IdMapClass, RemoveIds>(),
    method<IdMapClass, Contains>(),
    method<IdMapClass, Prepare<IdMapClass>>(),
    method<IdMapClass, Write<IdMapClass>>(),
    method<IdMapClass, Load<IdMapClass>>(),
    method<IdMapClass, WithMean<IdMapClass>>(),
    method<IdMapClass, ToBytes<IdMapClass>>(),
    method<IdMapClass, FromBytes<IdMapClass>>(),
    method<IdMapClass, Reduce<IdMapClass>>(),
    {nullptr, nullptr, 0, nullptr},
};

// Construction happens wholly in tp_new; there is no tp_init entry. Without the sq_contains entry,
// `id in index` would fall back to iterating over the index. The entry with slot number 0 ends the
// table, so anything listed after it would be ignored.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(CLASS_DOC)},
    {Py_tp_new, constructor_slot<IdMapClass, Construct<IdMapClass>>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(index_dealloc<IdMapClass>)},
    {Py_tp_repr, unary_slot<IdMapClass, Repr<IdMapClass>>()},
    {Py_mp_length, unary_slot<IdMapClass, Length<IdMapClass>>()},
    {Py_sq_contains, binary_slot<IdMapClass, ContainsSlot>()},
    {Py_tp_methods, methods},
    {Py_tp_getset, index_properties<IdMapClass>},
    {0, nullptr},
};

// Qualified by "builtins", like the interpreter's own classes: a name without a module makes the
// interpreter warn that the class has no __module__.
PyType_Spec type_spec = {
    .name = "builtins.IdMapIndex",
    .basicsize = sizeof(Object),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = slots,
};

// Holds the class object for the whole process, so that the instances made here and the type
// checks against idmap_index_type() refer to the same class.
GilOnceCell<PyTypeObject*> type_cell;

}  // namespace

// Also reached through IdMapClass::type(), which is how the shared templates get at the class. Go
// through this function instead of reading type_cell directly, since the cell is handed to
// class_from_spec to be filled.
PyTypeObject* idmap_index_type() {
    return class_from_spec(type_cell, type_spec);
}

}  // namespace tessaly::python
