"""How integers, paths and arrays are taken, and what the result arrays are."""

import gc
import sys

import numpy as np
import pytest

import _tessaly
from conftest import filled

R = _tessaly.RizazOruzuRevor
M = _tessaly.IdMapIndex


@pytest.mark.parametrize("k, columns", [
    (True, 1), (False, 1), (np.int64(2), 2), (np.uint8(3), 3), (2**64 - 1, 5),
])
def test_k_accepts_integers_and_integer_like_objects(index_class, vectors, k, columns):
    scores, _ = filled(index_class, vectors).search(vectors[:2], k)
    assert scores.shape == (2, columns)


def test_path_is_accepted_as_str(tmp_path, index_class, vectors):
    index = filled(index_class, vectors)
    path = str(tmp_path / "ünïcode name")
    index.write(path=path)
    assert repr(index_class.load(path)) == repr(index)


class ArraySubtype(np.ndarray):
    pass


def _odd_but_accepted(vectors):
    read_only = vectors.copy()
    read_only.flags.writeable = False
    padded = np.zeros((len(vectors), 16), np.float32)
    padded[:, :8] = vectors
    return {
        "read-only": read_only,
        "subtype": vectors.view(ArraySubtype),
        "single-row Fortran": np.asfortranarray(vectors[:1]),
        "single row of a wider array": padded[:1, :8],
        "explicit native byte order": vectors.astype("=f4"),
    }


@pytest.mark.parametrize("case", [
    "read-only", "subtype", "single-row Fortran", "single row of a wider array",
    "explicit native byte order",
])
def test_unusual_arrays_that_are_still_accepted(vectors, case):
    array = _odd_but_accepted(vectors)[case]
    index = R(8, 4)
    index.add(array)
    expected = R(8, 4)
    expected.add(np.ascontiguousarray(array))
    np.testing.assert_array_equal(index.search(vectors, 3)[0], expected.search(vectors, 3)[0])


@pytest.mark.parametrize("array", [
    np.zeros((0, 16), np.float32)[:, ::2],
    np.zeros((3, 0), np.float32),
    np.zeros((0, 8), np.float32)[::-1],
    np.asfortranarray(np.zeros((0, 8), np.float32)),
], ids=["0 rows strided", "0 columns", "0 rows reversed", "0 rows Fortran"])
def test_zero_size_arrays_pass_whatever_their_strides(array):
    index = R(8, 2)
    index.add(array)
    assert len(index) == 0


@pytest.mark.parametrize("make", [
    lambda v: np.ascontiguousarray(np.repeat(v, 2, axis=1))[:, ::2],
    lambda v: v[::-1],
    lambda v: np.asfortranarray(v),
    lambda v: np.concatenate([v, v], axis=0)[::2],
], ids=["column step 2", "reversed rows", "Fortran", "row step 2"])
def test_non_contiguous_views_are_refused(vectors, make):
    with pytest.raises(ValueError, match="^vectors must be C-contiguous$"):
        R(8, 2).add(make(vectors))


def _odd_byte_strides():
    """Views whose byte strides are not multiples of the element size, each with a stride that
    divided by the element size would read as contiguous."""
    records = np.zeros(3, dtype=[("v", "<f4", (8,)), ("flag", "u1")])
    records["v"] = np.arange(24, dtype=np.float32).reshape(3, 8) + 1
    keyed = np.zeros(3, dtype=[("id", "<u8"), ("x", "<i4")])
    keyed["id"] = [10, 20, 30]
    raw = np.arange(64, dtype=np.uint8)
    one_row = np.ndarray((1, 8), np.float32, buffer=raw, strides=(48, 6))
    return {
        "record field rows": (lambda i: i.add(records["v"]), "vectors"),
        "record field ids": (lambda i: i.add_with_ids(np.ones((3, 8), np.float32), keyed["id"]),
                             "ids"),
        "one row, columns 6 bytes apart": (lambda i: i.add(one_row), "vectors"),
        "queries, columns 6 bytes apart": (lambda i: i.search(one_row, 1), "queries"),
    }


@pytest.mark.parametrize("case", list(_odd_byte_strides()))
def test_byte_strides_that_are_not_whole_elements_are_refused(case):
    call, name = _odd_byte_strides()[case]
    index = M(8, 2) if name == "ids" else R(8, 2)
    with pytest.raises(ValueError, match=f"^{name} must be C-contiguous$"):
        call(index)
    assert len(index) == 0
    if name == "ids":
        assert not any(key in index for key in (10, 20, 30))


def test_axes_of_one_element_may_have_any_byte_stride(vectors):
    raw = np.zeros(256, np.uint8)
    row = np.ndarray((1, 8), np.float32, buffer=raw, offset=64, strides=(5, 4))
    row[0] = vectors[0]
    one_id = np.ndarray((1,), np.uint64, buffer=raw, offset=128, strides=(3,))
    one_id[0] = 42
    index = M(8, 2)
    index.add_with_ids(row, one_id)
    expected = M(8, 2)
    expected.add_with_ids(vectors[:1], np.array([42], np.uint64))
    for got, want in zip(index.search(row, 1), expected.search(vectors[:1], 1)):
        np.testing.assert_array_equal(got, want)


def test_ids_accept_uint64_spellings_and_short_strided_views(vectors):
    index = M(8, 2)
    index.add_with_ids(vectors[:1], np.array([7, 8], np.uint64)[::2])
    index.add_with_ids(vectors[1:2], np.array([9], dtype=np.dtype("L")))
    index.add_with_ids(vectors[2:3], np.array([10], dtype=np.dtype("Q")))
    assert [i in index for i in (7, 8, 9, 10)] == [True, False, True, True]


def test_result_arrays_are_writeable_c_contiguous_and_own_their_memory(index_class, vectors):
    scores, labels = filled(index_class, vectors).search(vectors, 3)
    for array in (scores, labels):
        assert array.flags.writeable and array.flags.c_contiguous
        assert array.base is not None
        assert not array.flags.owndata
    assert scores.dtype == np.float32
    assert labels.dtype == (np.int64 if index_class is R else np.uint64)
    assert not np.shares_memory(scores, labels)


def test_results_survive_the_index(index_class, vectors):
    index = filled(index_class, vectors)
    scores, labels = index.search(vectors, 2)
    expected = scores.copy(), labels.copy()
    del index
    gc.collect()
    junk = [np.full(64, 123.0) for _ in range(100)]  # reuse freed memory if any was freed
    np.testing.assert_array_equal(scores, expected[0])
    np.testing.assert_array_equal(labels, expected[1])
    del junk


def test_writing_into_a_result_does_not_touch_the_index(vectors):
    index = filled(R, vectors)
    scores, labels = index.search(vectors, 2)
    expected = scores.copy()
    scores[:] = 0
    labels[:] = 0
    np.testing.assert_array_equal(index.search(vectors, 2)[0], expected)


def test_views_of_a_result_keep_its_buffer(vectors):
    scores, _ = filled(R, vectors).search(vectors, 3)
    column = scores[:, 0]
    expected = column.copy()
    del scores
    gc.collect()
    np.testing.assert_array_equal(column, expected)


def _refcount_cases(vectors):
    good = vectors.copy()
    strided = np.repeat(good, 2, axis=1)[:, ::2]
    wrong_length = np.zeros((1, 12), np.float32)
    wide_rows = np.zeros((1, 16), np.float32)
    ids = np.array([1, 2], np.uint64)
    strided_ids = np.array([1, 2, 3, 4, 5, 6, 7, 8, 9, 10], np.uint64)[::2]
    return [
        ("add non-contiguous", lambda i: i.add(strided), R, [strided]),
        ("add fault", lambda i: i.add(wrong_length), R, [wrong_length]),
        ("search k wrong type", lambda i: i.search(good, 1.5), R, [good]),
        ("search reshape", lambda i: i.search(wide_rows, 1), R, [wide_rows]),
        ("search fault", lambda i: i.search(wrong_length, 1), M, [wrong_length]),
        ("ids wrong type", lambda i: i.add_with_ids(good, ids.astype(np.int64)), M, [good]),
        ("ids non-contiguous", lambda i: i.add_with_ids(good, strided_ids), M,
         [good, strided_ids]),
        ("ids count fault", lambda i: i.add_with_ids(good, ids), M, [good, ids]),
    ]


@pytest.mark.parametrize("case", range(8), ids=[c[0] for c in _refcount_cases(np.zeros((5, 8)))])
def test_failing_calls_release_their_arrays(vectors, case):
    _, call, cls, arrays = _refcount_cases(vectors)[case]
    index = cls(8, 2)
    before = [sys.getrefcount(array) for array in arrays]
    for _ in range(3):
        with pytest.raises(BaseException):
            call(index)
    assert [sys.getrefcount(array) for array in arrays] == before


def test_successful_calls_release_their_arrays(vectors):
    index = M(8, 2)
    ids = np.arange(5, dtype=np.uint64)
    before = sys.getrefcount(vectors), sys.getrefcount(ids)
    index.add_with_ids(vectors, ids)
    index.search(vectors, 2)
    assert (sys.getrefcount(vectors), sys.getrefcount(ids)) == before
