// The members of InvertedFileIndex that the other index classes do not share, each a member
// struct as python/index_members.h describes. Searches read the index shared; train, add and
// remove take it exclusively.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "io/ivf_file.h"
#include "ivf/ivf_index.h"
#include "ivf/kmeans.h"
#include "python/argument_types.h"
#include "python/buffer_owner.h"
#include "python/file_members.h"
#include "python/index_object.h"
#include "python/ivf_kind.h"
#include "python/numpy_api.h"
#include "python/owned_ref.h"
#include "rotation/rng.h"
#include "rotation/rotation_kind.h"

namespace tessaly::python {

// --- Making an index, and what describes it ----------------------------------------------------

// The class's docstring, too.
struct IvfConstruct {
    static constexpr const char* NAME = "__new__";
    // The names are matched to the parameters of `run` by position, and Shape::names() checks only
    // that the counts agree. Reordering one side without the other still compiles and binds a
    // keyword to the wrong argument.
    static constexpr const char* PARAMETERS[] = {"dim",      "lists", "bits",
                                                 "rotation", "seed",  "metric"};
    // `dim`, `lists` and `bits` have to be given. Without this field Shape::parameters() would
    // require all six.
    static constexpr std::size_t REQUIRED = 3;
    // The line before `--` is the signature that Python's introspection reads, so its names must
    // follow PARAMETERS. Its defaults are plain text, and nothing ties them to the `value_or`
    // calls in `run`.
    static constexpr const char* DOC =
        "InvertedFileIndex(dim, lists, bits, rotation=\"rotor3\", seed=117900524, "
        "metric=\"ip\")\n--\n\n"
        "An empty, untrained inverted-file index: `train` finds `lists` centroids\n"
        "by seeded k-means, and `add` codes each vector around its nearest one.\n"
        "`seed` seeds the rotation and the k-means sample and initialisation;\n"
        "`metric` ranks by inner product (\"ip\", largest first) or by squared\n"
        "Euclidean distance (\"l2\", smallest first).";
    // No parameter is an IvfIndex reference, so RunShape picks Access::none and new_entry can pass
    // a null receiver. The returned pointer goes through to_python() to new_instance, which makes
    // the Python object around it.
    static std::unique_ptr<IvfIndex> run(std::uint64_t dim, std::uint64_t lists, std::uint64_t bits,
                                         std::optional<Rotation> rotation,
                                         std::optional<std::uint64_t> seed,
                                         std::optional<Metric> metric) {
        return std::make_unique<IvfIndex>(dim, lists, bits, rotation.value_or(Rotation::Rotor3),
                                          seed.value_or(DEFAULT_SEED),
                                          metric.value_or(Metric::InnerProduct));
    }
};

// The read-only properties beside dim, bits and rotation, which have no docstrings.
struct ListCount {
    static constexpr const char* NAME = "lists";
    // The const reference makes call() take a shared borrow, as in the other properties below. The
    // value is the configured count and is also there before training, so it does not tell whether
    // lists exist; `is_trained` does.
    static std::uint64_t run(const IvfIndex& index) { return index.list_count(); }
};

// Train::run hands this same value to k-means, so the property reports what drives the training
// sample too.
struct Seed {
    static constexpr const char* NAME = "seed";
    static std::uint64_t run(const IvfIndex& index) { return index.seed(); }
};

// The result is a std::string, which to_python() turns into a Python str using its stored length,
// not a terminating zero.
struct MetricName {
    static constexpr const char* NAME = "metric";
    static std::string run(const IvfIndex& index) { return metric_name(index.metric()); }
};

// Reads back what SetRefineBits stores. It is a property of its own because the setter is a
// method: property() leaves the set function null, so assigning to `refine_bits` fails.
struct RefineBits {
    static constexpr const char* NAME = "refine_bits";
    static std::uint64_t run(const IvfIndex& index) { return index.refine_bits(); }
};

// The bool return type selects the to_python() overload that gives True or False; an integer type
// here would show as a number.
struct IsTrained {
    static constexpr const char* NAME = "is_trained";
    static bool run(const IvfIndex& index) { return index.is_trained(); }
};

// Reached through the type's repr slot by unary_entry, which binds no arguments, so it needs
// neither PARAMETERS nor DOC.
struct IvfRepr {
    static constexpr const char* NAME = "__repr__";
    static std::string run(const IvfIndex& index) {
        // The first operand must be a std::string, because two C string literals cannot be joined
        // with `+`. An untrained index with dim 8, 4 lists and 2 bits starts
        // `InvertedFileIndex(dim=8, lists=4, bits=2` and ends `n=0, untrained)`.
        return std::string(Inverted::NAME) + "(dim=" + std::to_string(index.dim()) +
               ", lists=" + std::to_string(index.list_count()) +
               ", bits=" + std::to_string(index.bits()) + ", rotation='" +
               std::string(canonical_name(index.rotation())) + "', metric='" +
               metric_name(index.metric()) + "', n=" + std::to_string(index.len()) +
               (index.is_trained() ? ", trained)" : ", untrained)");
    }
};

// --- Training, adding and removing -------------------------------------------------------------

struct SetRefineBits {
    static constexpr const char* NAME = "set_refine_bits";
    static constexpr const char* PARAMETERS[] = {"refine_bits"};
    static constexpr const char* DOC =
        "set_refine_bits($self, refine_bits)\n--\n\n"
        "Keep, for every vector added from now on, a second code of its remaining\n"
        "error (the vector minus what its first code stands for) at `refine_bits`\n"
        "(2, 3 or 4) bits per coordinate, read only by `search_refined` and by\n"
        "`reconstruct`. Only an untrained index takes it.";
    // The non-const reference asks for the exclusive borrow, and the void result becomes None.
    // Neither the range of `refine_bits` nor the trained state is tested here; the number goes to
    // the index as given.
    static void run(IvfIndex& index, std::uint64_t refine_bits) {
        index.set_refine_bits(refine_bits);
    }
};

struct Train {
    static constexpr const char* NAME = "train";
    static constexpr const char* PARAMETERS[] = {"vectors", "iterations", "sample_per_list",
                                                 "seed_per_list"};
    // Only `vectors` is required; the other three are optional in `run` and fall back to
    // KMeansOptions.
    static constexpr std::size_t REQUIRED = 1;
    static constexpr const char* DOC =
        "train($self, vectors, iterations=10, sample_per_list=256, seed_per_list=8)\n--\n\n"
        "Find the centroids by k-means over at most `sample_per_list * lists`\n"
        "rows of the 2-D `float32` array `vectors`, drawn with the index's seed,\n"
        "the first `seed_per_list * lists` of them seeding k-means++, then at most\n"
        "`iterations` rounds. Only an untrained index can be trained.";
    // Training touches no Python objects, so other Python threads may run meanwhile. The exclusive
    // borrow that call() took beforehand, and holds until it returns, is then what guards the
    // index, not the interpreter lock.
    static constexpr bool RELEASES_GIL = true;
    static void run(IvfIndex& index, const Float32Rows& vectors,
                    std::optional<std::uint64_t> iterations,
                    std::optional<std::uint64_t> sample_per_list,
                    std::optional<std::uint64_t> seed_per_list) {
        // The defaults live in KMeansOptions, and each `value_or` below falls back to the field's
        // own value. A change there must be repeated in the signature text of DOC. With the
        // documented defaults and 100 lists, at most 256 * 100 = 25600 rows are sampled, and the
        // first 8 * 100 = 800 of them seed k-means++.
        KMeansOptions options;
        // The seed is taken from the index and is not an argument, so training follows the seed
        // given at construction.
        options.seed = index.seed();
        options.iterations = iterations.value_or(options.iterations);
        options.sample_per_list = sample_per_list.value_or(options.sample_per_list);
        options.seed_per_list = seed_per_list.value_or(options.seed_per_list);
        // The rows go on as one flat pointer and a count; their two-dimensional shape is not
        // passed along.
        index.train(vectors.values(), vectors.value_count(), options);
    }
};

struct IvfAdd {
    static constexpr const char* NAME = "add";
    static constexpr const char* PARAMETERS[] = {"vectors", "ids"};
    static constexpr const char* DOC =
        "add($self, vectors, ids)\n--\n\n"
        "Add the rows of a 2-D `float32` array under the `uint64` ids `ids`, each\n"
        "to the list of its nearest centroid; every row and id is checked before\n"
        "anything changes.";
    // As in Train, the exclusive borrow outlasts the unlocked stretch, and so do the converted
    // arguments, which call() keeps until it returns.
    static constexpr bool RELEASES_GIL = true;
    static void run(IvfIndex& index, const Float32Rows& vectors, const UInt64Values& ids) {
        // The two counts are passed separately and are not compared here, so a mismatch between
        // rows and ids is not noticed at this level.
        index.add(vectors.values(), vectors.value_count(), ids.values(), ids.value_count());
    }
};

struct IvfRemove {
    static constexpr const char* NAME = "remove";
    static constexpr const char* PARAMETERS[] = {"ids"};
    static constexpr const char* DOC =
        "remove($self, ids)\n--\n\n"
        "Remove every id of the `uint64` array `ids` that is present. Returns how\n"
        "many were present.";
    static constexpr bool RELEASES_GIL = true;
    // The count goes back as a Python int through to_python(). Ids that are absent are no error
    // here; comparing the result with the length of `ids` shows whether there were some.
    static std::uint64_t run(IvfIndex& index, const UInt64Values& ids) {
        return index.remove(ids.values(), ids.value_count());
    }
};

// --- Looking up ids and lists ------------------------------------------------------------------

// `read(l)` of every list l, in list order; nothing before training, when there are no lists.
template <typename Value, typename Read>
std::vector<Value> per_list(const IvfIndex& index, Read read) {
    std::vector<Value> values;
    // list_count() cannot stand in for this test, since the count is set at construction while the
    // lists come with training. Without it `read` would be called for lists that do not exist yet.
    if (!index.is_trained()) return values;
    values.reserve(index.list_count());
    // Entry l of the result belongs to list l, which lets callers line up `list_sizes`,
    // `residual_bounds` and the rows of `centroids` by index.
    for (std::uint64_t l = 0; l < index.list_count(); ++l) values.push_back(read(l));
    return values;
}

// `contains(id)`, and `id in index` through IvfContainsSlot.
struct IvfContains {
    static constexpr const char* NAME = "contains";
    static constexpr const char* PARAMETERS[] = {"id"};
    static constexpr const char* DOC = "contains($self, id)\n--\n\n";
    static bool run(const IvfIndex& index, std::uint64_t id) { return index.contains(id); }
};

// Shares `run` and the parameter names with IvfContains and adds only `wrap`. Its presence changes
// the entry point's return type from PyObject* to int, which the containment slot of a Python type
// must return.
struct IvfContainsSlot : IvfContains {
    // call() passes `wrap` the converted arguments after the result, so the id has to be accepted
    // although it is not used.
    static int wrap(bool present, std::uint64_t) { return present ? 1 : 0; }
};

struct IvfIds {
    static constexpr const char* NAME = "ids";
    static constexpr const char* DOC =
        "ids($self)\n--\n\n"
        "The stored ids, list by list in position order, as a new `uint64` array.";
    // Members that return PyObject* must keep the interpreter lock; call() rejects the combination
    // with RELEASES_GIL at compile time.
    static PyObject* run(const IvfIndex& index) {
        std::vector<std::uint64_t> ids;
        ids.reserve(index.len());
        // The lists differ in length, so per_list() does not fit and the trained test sits in the
        // loop condition instead; an untrained index gives an empty array. Lists holding 7, 3,
        // then nothing, then 9 give 7, 3, 9, and `list_sizes` gives 2, 0, 1, whose running sums
        // mark where each list begins.
        for (std::uint64_t l = 0; index.is_trained() && l < index.list_count(); ++l) {
            // Both calls must refer to the same storage, so list_ids() has to return a reference
            // or a view. If it returned a fresh container each time, the two iterators would not
            // form a range.
            ids.insert(ids.end(), index.list_ids(l).begin(), index.list_ids(l).end());
        }
        return into_numpy_vector(take_buffer(std::move(ids)), NPY_ULONGLONG, 8);
    }
};

struct Centroids {
    static constexpr const char* NAME = "centroids";
    static constexpr const char* DOC =
        "centroids($self)\n--\n\n"
        "The centroids as a new `(lists, dim)` `float32` array; `(0, dim)` before\n"
        "training.";
    static PyObject* run(const IvfIndex& index) {
        std::vector<float> values = index.centroids();
        // The row count is derived from the data, not from list_count(), which is already set
        // before training. With dim 8, 32 values give 4 rows, and an empty vector gives 0 rows and
        // the shape (0, 8). It must be computed before `values` is moved away.
        const auto rows = static_cast<std::int64_t>(values.size() / index.dim());
        return f32_matrix(std::move(values), rows, index.dim());
    }
};

struct ListSizes {
    static constexpr const char* NAME = "list_sizes";
    static constexpr const char* DOC =
        "list_sizes($self)\n--\n\n"
        "The number of vectors in each list, as a new `uint64` array; empty\n"
        "before training.";
    static PyObject* run(const IvfIndex& index) {
        // The element type is spelled out because per_list() cannot deduce it: Value appears only
        // in its return type.
        std::vector<std::uint64_t> sizes =
            per_list<std::uint64_t>(index, [&](std::uint64_t l) { return index.list(l).len(); });
        return into_numpy_vector(take_buffer(std::move(sizes)), NPY_ULONGLONG, 8);
    }
};

// By the docstrings, this bound concerns the codes a list ever held, whereas ResidualNorms
// measures the vectors themselves, so the two are not interchangeable.
struct ResidualBounds {
    static constexpr const char* NAME = "residual_bounds";
    static constexpr const char* DOC =
        "residual_bounds($self)\n--\n\n"
        "For each list, a bound on the norm of the residual codes it ever held (a\n"
        "vector's distance from its centroid, as its code stands for it), which\n"
        "orders the lists a search visits; a new `float64` array, empty before\n"
        "training.";
    static PyObject* run(const IvfIndex& index) {
        std::vector<double> bounds =
            per_list<double>(index, [&](std::uint64_t l) { return index.residual_bound(l); });
        return into_numpy_vector(take_buffer(std::move(bounds)), NPY_DOUBLE, sizeof(double));
    }
};

// The largest and the mean residual norm of each list (0 for an empty list), as new float32 and
// float64 arrays; empty before training.
struct ResidualNorms {
    static constexpr const char* NAME = "residual_norms";
    static constexpr const char* DOC =
        "residual_norms($self)\n--\n\n"
        "For each list, the largest and the mean norm of its vectors centred on\n"
        "the centroid (0 for an empty list), as a pair of new `float32` and\n"
        "`float64` arrays; empty before training.";
    static PyObject* run(const IvfIndex& index) {
        // There is no trained test here; the arrays get one entry for each record that
        // list_stats() returns, in the same order.
        const std::vector<IvfListStats> stats = index.list_stats();
        std::vector<float> largest;
        std::vector<double> mean;
        for (const IvfListStats& list : stats) {
            largest.push_back(list.largest_residual);
            mean.push_back(list.mean_residual);
        }
        OwnedRef largest_array(f32_array(largest));
        // A null result means the Python error is already set, so returning null passes it on. If
        // the second array fails instead, OwnedRef releases the first.
        if (!largest_array) return nullptr;
        OwnedRef mean_array(
            into_numpy_vector(take_buffer(std::move(mean)), NPY_DOUBLE, sizeof(double)));
        if (!mean_array) return nullptr;
        // PyTuple_Pack takes its own references, so the OwnedRefs can drop theirs on return and
        // the tuple keeps both arrays alive.
        return PyTuple_Pack(2, largest_array.get(), mean_array.get());
    }
};

// --- Files, bytes and pickling (io/ivf_file.h) ---------------------------------------------------

// A class method, with the text of this class.
struct IvfFromBytes : FromBytes<Inverted> {
    // method() reads Member::DOC, so this text is the one used for the class, while the name and
    // `run` come from the base.
    static constexpr const char* DOC =
        "from_bytes($cls, data)\n--\n\n"
        "A new index from the bytes of an inverted-file index file (any\n"
        "bytes-like object), checked as `load` checks a file.";
};

// --- Searching ----------------------------------------------------------------------------------

struct IvfSearch {
    static constexpr const char* NAME = "search";
    static constexpr const char* PARAMETERS[] = {"queries", "k", "probes", "exact", "allowed"};
    static constexpr std::size_t REQUIRED = 2;
    static constexpr const char* DOC =
        "search($self, queries, k, probes=1, exact=False, allowed=None)\n--\n\n"
        "Top-`k` search of the `probes` lists of highest bound for each query, or\n"
        "with `exact`, of as many lists as it takes to give the results of\n"
        "searching every list. `allowed`, a `uint64` array, restricts the results\n"
        "to those ids (ids not present are ignored). Returns `(scores, ids,\n"
        "lists_visited)`: `(nq, k)` arrays, best first, empty slots `-inf` (for\n"
        "\"l2\" distances `+inf`) and 2**64 - 1, and the lists visited summed\n"
        "over the queries.";
    // `run` works on C++ values only, and the arrays are built in `wrap`, after call() has taken
    // the interpreter lock back. The shared borrow stays held throughout.
    static constexpr bool RELEASES_GIL = true;
    static IvfSearchResult run(const IvfIndex& index, const Float32Rows& queries, std::uint64_t k,
                               std::optional<std::uint64_t> probes, std::optional<bool> exact,
                               const NoneOr<UInt64Values>& allowed) {
        const ProbeRule rule{probes.value_or(1), exact.value_or(false)};
        // None means no restriction and takes the call without an id list. An empty array is
        // different: it reaches the call below as a non-null pointer to an empty vector, a
        // restriction that names no ids.
        if (!allowed.value) return index.search(queries.values(), queries.value_count(), k, rule);
        const UInt64Values& only = *allowed.value;
        // The index takes the ids as a pointer to a vector, so the array's values are copied into
        // one. It is a local that lives until the search has returned.
        const std::vector<std::uint64_t> ids(only.values(), only.values() + only.value_count());
        return index.search(queries.values(), queries.value_count(), k, rule, &ids);
    }
    // The parameters repeat those of `run` without the index, because call() passes every argument
    // again; only the queries and `k` are needed, to shape the arrays.
    static PyObject* wrap(IvfSearchResult&& result, const Float32Rows& queries, std::uint64_t k,
                          const std::optional<std::uint64_t>&, const std::optional<bool>&,
                          const NoneOr<UInt64Values>&) {
        const std::uint64_t visited = result.lists_visited;
        OwnedRef pair(search_result_pair(std::move(result.scores), std::move(result.ids),
                                         queries.rows(), k, NPY_ULONGLONG, "ids"));
        if (!pair) return nullptr;
        OwnedRef count(PyLong_FromUnsignedLongLong(visited));
        if (!count) return nullptr;
        // PyTuple_GetItem returns borrowed references, so `pair` has to stay alive until
        // PyTuple_Pack has taken its own.
        return PyTuple_Pack(3, PyTuple_GetItem(pair.get(), 0), PyTuple_GetItem(pair.get(), 1),
                            count.get());
    }
};

// The allowed ids of a search as the core takes them, or none.
inline std::optional<std::vector<std::uint64_t>> allowed_ids(const NoneOr<UInt64Values>& allowed) {
    // Keeps the absence of a restriction apart from an empty one: None gives no vector, an empty
    // array gives a vector without elements.
    if (!allowed.value) return std::nullopt;
    const UInt64Values& only = *allowed.value;
    return std::vector<std::uint64_t>(only.values(), only.values() + only.value_count());
}

// (scores, ids, lists_visited, missing_id) of a rescoring search.
inline PyObject* rescored_tuple(IvfRescoredResult&& rescored, const Float32Rows& queries,
                                std::uint64_t k) {
    const std::uint64_t visited = rescored.result.lists_visited;
    OwnedRef pair(search_result_pair(std::move(rescored.result.scores),
                                     std::move(rescored.result.ids), queries.rows(), k,
                                     NPY_ULONGLONG, "ids"));
    if (!pair) return nullptr;
    OwnedRef count(PyLong_FromUnsignedLongLong(visited));
    if (!count) return nullptr;
    // Converted as unsigned, so the value for no missing id shows in Python as 2**64 - 1 and not
    // as -1.
    OwnedRef missing(PyLong_FromUnsignedLongLong(rescored.missing_id));
    if (!missing) return nullptr;
    return PyTuple_Pack(4, PyTuple_GetItem(pair.get(), 0), PyTuple_GetItem(pair.get(), 1),
                        count.get(), missing.get());
}

struct IvfSearchRefined {
    static constexpr const char* NAME = "search_refined";
    static constexpr const char* PARAMETERS[] = {"queries", "k",     "refine_factor",
                                                 "probes",  "exact", "allowed"};
    // `refine_factor` has no default, so it is required along with `queries` and `k`.
    static constexpr std::size_t REQUIRED = 3;
    static constexpr const char* DOC =
        "search_refined($self, queries, k, refine_factor, probes=1, exact=False, "
        "allowed=None)\n--\n\n"
        "The best `k * refine_factor` candidates of `search`, scored again against\n"
        "the refined vectors (first code plus second code, as `reconstruct` gives\n"
        "them) in a fixed float32 order, and the best `k` of those. Returns\n"
        "`(scores, ids, lists_visited, missing_id)` as `search`, `missing_id`\n"
        "always 2**64 - 1.";
    static constexpr bool RELEASES_GIL = true;
    static IvfRescoredResult run(const IvfIndex& index, const Float32Rows& queries, std::uint64_t k,
                                 std::uint64_t refine_factor, std::optional<std::uint64_t> probes,
                                 std::optional<bool> exact, const NoneOr<UInt64Values>& allowed) {
        const ProbeRule rule{probes.value_or(1), exact.value_or(false)};
        // Held in a local because the search gets a pointer into it; passing the address of a
        // temporary's contents on from an earlier statement would leave it dangling.
        const std::optional<std::vector<std::uint64_t>> ids = allowed_ids(allowed);
        // `k` and `refine_factor` go on separately, and their product is not formed here. By the
        // docstring, k = 10 with a factor of 4 rescores 40 candidates and returns the best 10. The
        // default RescoreSource carries no vectors from the caller.
        return index.search_rescored(queries.values(), queries.value_count(), k, rule,
                                     refine_factor, RescoreSource{}, ids ? &*ids : nullptr);
    }
    static PyObject* wrap(IvfRescoredResult&& result, const Float32Rows& queries, std::uint64_t k,
                          std::uint64_t, const std::optional<std::uint64_t>&,
                          const std::optional<bool>&, const NoneOr<UInt64Values>&) {
        // The arrays have `k` columns, not `k * refine_factor`; the extra candidates do not leave
        // the search.
        return rescored_tuple(std::move(result), queries, k);
    }
};

struct IvfSearchRescored {
    static constexpr const char* NAME = "search_rescored";
    static constexpr const char* PARAMETERS[] = {"queries",   "k",      "refine_factor", "vectors",
                                                 "normalise", "probes", "exact",         "allowed"};
    // `vectors` is the fourth required argument, so it stands before the optional `normalise`,
    // `probes` and `exact`.
    static constexpr std::size_t REQUIRED = 4;
    static constexpr const char* DOC =
        "search_rescored($self, queries, k, refine_factor, vectors, normalise=False, "
        "probes=1, exact=False, allowed=None)\n--\n\n"
        "The best `k * refine_factor` candidates of `search`, scored again against\n"
        "the rows of the 2-D `float32` array `vectors` (row i for id i, at most\n"
        "dim values, each scaled to unit length first with `normalise`) in a fixed\n"
        "float32 order, and the best `k` of those. Returns `(scores, ids,\n"
        "lists_visited, missing_id)` as `search`; `missing_id` is the least id of\n"
        "a candidate with no row (the results are then meaningless), else\n"
        "2**64 - 1.";
    static constexpr bool RELEASES_GIL = true;
    static IvfRescoredResult run(const IvfIndex& index, const Float32Rows& queries, std::uint64_t k,
                                 std::uint64_t refine_factor, const Float32Rows& vectors,
                                 std::optional<bool> normalise, std::optional<std::uint64_t> probes,
                                 std::optional<bool> exact, const NoneOr<UInt64Values>& allowed) {
        const ProbeRule rule{probes.value_or(1), exact.value_or(false)};
        const std::optional<std::vector<std::uint64_t>> ids = allowed_ids(allowed);
        // The fields are filled by position and must follow the order in which RescoreSource
        // declares them. Brace initialisation refuses narrowing, hence the casts of the row and
        // column counts. The values are not copied here: the source points at the caller's array,
        // which the converted arguments stand for until call() returns.
        const RescoreSource source{
            true, vectors.values(), static_cast<std::uint64_t>(vectors.rows()),
            static_cast<std::uint64_t>(vectors.columns()), normalise.value_or(false)};
        return index.search_rescored(queries.values(), queries.value_count(), k, rule,
                                     refine_factor, source, ids ? &*ids : nullptr);
    }
    static PyObject* wrap(IvfRescoredResult&& result, const Float32Rows& queries, std::uint64_t k,
                          std::uint64_t, const Float32Rows&, const std::optional<bool>&,
                          const std::optional<std::uint64_t>&, const std::optional<bool>&,
                          const NoneOr<UInt64Values>&) {
        // A candidate without a row raises no exception here; it shows only in the fourth element,
        // which callers must compare with 2**64 - 1 before using the scores. By the docstring, 100
        // rows and candidates 99, 100 and 250 give 100.
        return rescored_tuple(std::move(result), queries, k);
    }
};

}  // namespace tessaly::python
