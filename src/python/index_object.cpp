/*
 * Turns result vectors from the core into NumPy arrays and packs them into the tuples that Python
 * receives. A vector moves through take_buffer into into_numpy_array or into_numpy_vector, along
 * with a NumPy type number and an element size that have to agree. The search pair passes
 * check_shape before each array is made, the range triple compares query counts instead, and the
 * single-array helpers convert directly. A step that yields nullptr ends the function, and arrays
 * made before it are released by their OwnedRef.
 */
#include "python/index_object.h"

#include <limits>

#include "python/buffer_owner.h"
#include "python/numpy_api.h"
#include "python/owned_ref.h"

namespace tessaly::python {

namespace {

// Whether `count` values can be arranged as (rows, width); otherwise ValueError "{label}
// reshape: ...". Zero rows are counted as one for the size limit, so that an absurd width is
// refused even when there are no rows.
bool check_shape(const char* label, std::int64_t rows, std::uint64_t width, std::size_t count) {
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::uint64_t counted_rows = rows == 0 ? 1 : static_cast<std::uint64_t>(rows);
    std::uint64_t size = 0;
    // The product can wrap: 2 rows of width 2^63 come to 2^64, which is 0 in 64 bits, and the
    // builtin reports that. The second test catches products from 2^63 up, which fit uint64 but
    // not a signed array size.
    if (__builtin_mul_overflow(counted_rows, width, &size) || size > limit) {
        PyErr_Format(PyExc_ValueError,
                     "%s reshape: shape (%lld, %llu) exceeds the array size limit", label,
                     static_cast<long long>(rows), static_cast<unsigned long long>(width));
        return false;
    }
    // Cannot wrap after the test above. With 0 rows the product is 0, so count must be 0 too; 4
    // rows of width 10 need exactly 40 values.
    if (static_cast<std::uint64_t>(rows) * width != count) {
        PyErr_Format(PyExc_ValueError,
                     "%s reshape: cannot arrange %zu values as shape (%lld, %llu); each row of "
                     "queries must hold exactly dim values",
                     label, count, static_cast<long long>(rows),
                     static_cast<unsigned long long>(width));
        return false;
    }
    return true;
}

}  // namespace

PyObject* search_result_pair(std::vector<float>&& scores, std::vector<std::uint64_t>&& second,
                             std::int64_t rows, std::uint64_t width, int second_type,
                             const char* second_label) {
    if (!check_shape("scores", rows, width, scores.size())) return nullptr;
    // Stays non-negative: check_shape has held width to at most 2^63 - 1, even for 0 rows.
    const auto columns = static_cast<std::int64_t>(width);
    OwnedRef score_array(
        into_numpy_array(take_buffer(std::move(scores)), rows, columns, NPY_FLOAT, sizeof(float)));
    if (!score_array) return nullptr;
    if (!check_shape(second_label, rows, width, second.size())) return nullptr;
    OwnedRef second_array(into_numpy_array(take_buffer(std::move(second)), rows, columns,
                                           second_type, sizeof(std::uint64_t)));
    if (!second_array) return nullptr;
    return PyTuple_Pack(2, score_array.get(), second_array.get());
}

PyObject* range_result_triple(std::vector<std::uint64_t>&& lims, std::vector<float>&& scores,
                              std::vector<std::uint64_t>&& labels, std::uint64_t nq,
                              std::int64_t rows, int label_type) {
    // Flat arrays have no row dimension for check_shape to test, so the counts are compared. Four
    // rows of 2 * dim values, read as 8 queries, fail here as 8 != 4.
    if (nq != static_cast<std::uint64_t>(rows)) {
        PyErr_Format(PyExc_ValueError,
                     "lims reshape: %llu queries read from %lld rows; each row of queries must "
                     "hold exactly dim values",
                     static_cast<unsigned long long>(nq), static_cast<long long>(rows));
        return nullptr;
    }
    // Offsets are counts of results, far below 2^63: read as int64 they are the same numbers.
    OwnedRef lims_array(into_numpy_vector(take_buffer(std::move(lims)), NPY_LONGLONG, 8));
    if (!lims_array) return nullptr;
    OwnedRef score_array(into_numpy_vector(take_buffer(std::move(scores)), NPY_FLOAT, 4));
    if (!score_array) return nullptr;
    OwnedRef label_array(into_numpy_vector(take_buffer(std::move(labels)), label_type, 8));
    if (!label_array) return nullptr;
    return PyTuple_Pack(3, lims_array.get(), score_array.get(), label_array.get());
}

PyObject* u64_array(std::span<const std::uint64_t> values) {
    // The span only views the caller's memory, so a vector is built for take_buffer to take over.
    return into_numpy_vector(take_buffer(std::vector<std::uint64_t>(values.begin(), values.end())), NPY_ULONGLONG, 8);
}

PyObject* f32_array(const std::vector<float>& values) {
    return into_numpy_vector(take_buffer(std::vector<float>(values)), NPY_FLOAT, sizeof(float));
}

PyObject* f32_matrix(std::vector<float>&& values, std::int64_t rows, std::uint64_t columns) {
    // Skips check_shape, so the caller must pass rows * columns equal to values.size().
    return into_numpy_array(take_buffer(std::move(values)), rows,
                            static_cast<std::int64_t>(columns), NPY_FLOAT, sizeof(float));
}

}  // namespace tessaly::python
