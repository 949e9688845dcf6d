"""IdMapIndex: vectors addressed by caller-chosen uint64 ids."""

import numpy as np
import pytest

import _tessaly

M = _tessaly.IdMapIndex
EMPTY_ID = 2**64 - 1


@pytest.fixture
def three(vectors):
    index = M(8, 4)
    index.add_with_ids(vectors[:3], np.array([10, 20, 30], np.uint64))
    return index


def test_new_index_contains_nothing():
    index = M(8, 2)
    assert len(index) == 0
    assert not index.contains(0) and EMPTY_ID not in index
    assert index.remove(0) is False


def test_add_contains_remove(three):
    assert len(three) == 3
    assert 20 in three and three.contains(30) is True
    assert three.remove(10) is True
    assert three.remove(10) is False
    assert 10 not in three
    assert repr(three) == "IdMapIndex(dim=8, bits=4, rotation='rotor3', n=2)"


def scores_by_id(index, queries):
    """For each query, a dict from every stored id to its score."""
    scores, ids = index.search(queries, len(index))
    return [dict(zip(row_ids.tolist(), row_scores.tolist())) for row_scores, row_ids in zip(scores, ids)]


def test_search_reports_ids_after_a_removal_moved_a_vector(three, vectors):
    before = scores_by_id(three, vectors)
    three.remove(10)  # the vector of 30 moves into position 0
    _, ids = three.search(vectors, 2)
    assert ids.dtype == np.uint64
    assert scores_by_id(three, vectors) == [{20: row[20], 30: row[30]} for row in before]


def test_search_with_zero_rows_uses_the_requested_k(three):
    for index in (three, M(8, 2)):
        scores, ids = index.search(np.zeros((0, 8), np.float32), 5)
        assert scores.shape == ids.shape == (0, 5)


def test_search_on_an_empty_index(vectors):
    scores, ids = M(8, 2).search(vectors[:2], 3)
    assert scores.shape == ids.shape == (2, 1)
    assert np.all(scores == -np.inf)
    assert np.all(ids == EMPTY_ID)


def test_rows_longer_than_dim_put_sub_query_results_side_by_side(three, vectors):
    wide = np.concatenate([vectors[0], vectors[1]])[None, :]
    scores, ids = three.search(wide, 2)
    assert scores.shape == ids.shape == (1, 4)
    separate_scores, separate_ids = three.search(vectors[:2], 2)
    np.testing.assert_array_equal(ids.reshape(2, 2), separate_ids)
    np.testing.assert_array_equal(scores.reshape(2, 2), separate_scores)


def test_rows_that_do_not_divide_fail_the_reshape(three, vectors):
    wide = np.zeros((2, 12), np.float32)  # 24 values: 3 queries for 2 rows
    with pytest.raises(ValueError, match="^scores reshape: "):
        three.search(wide, 1)


def test_extreme_ids_are_valid(vectors):
    index = M(8, 2)
    index.add_with_ids(vectors[:2], np.array([0, EMPTY_ID], np.uint64))
    assert 0 in index and EMPTY_ID in index
    assert index.remove(EMPTY_ID) is True


def test_add_with_ids_of_nothing(three):
    three.add_with_ids(np.zeros((0, 8), np.float32), np.zeros(0, np.uint64))
    assert len(three) == 3


def test_write_and_load_round_trip(tmp_path, three, vectors):
    three.remove(20)
    path = str(tmp_path / "ids.tsim")
    three.write(path)
    loaded = M.load(path)
    assert type(loaded) is M
    assert repr(loaded) == repr(three)
    assert [i in loaded for i in (10, 20, 30)] == [True, False, True]
    for got, expected in zip(loaded.search(vectors, 2), three.search(vectors, 2)):
        np.testing.assert_array_equal(got, expected)


def test_load_refuses_a_positional_index_file(tmp_path):
    path = str(tmp_path / "plain.tsix")
    _tessaly.RizazOruzuRevor(8, 2).write(path)
    with pytest.raises(OSError) as info:
        M.load(path)
    assert type(info.value) is OSError
