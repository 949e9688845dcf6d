"""RizazOruzuRevor: adding, searching, removing by position, writing and loading."""

import os

import numpy as np
import pytest

import _tessaly
from conftest import filled

R = _tessaly.RizazOruzuRevor


@pytest.mark.parametrize("rows", [0, 1, 3])
def test_search_on_an_empty_index_gives_one_empty_slot_per_row(rows):
    scores, indices = R(8, 2).search(np.ones((rows, 8), np.float32), 10)
    assert scores.shape == indices.shape == (rows, 1)
    assert np.all(scores == -np.inf)
    assert np.all(indices == -1)


@pytest.mark.parametrize("k, columns", [(0, 1), (1, 1), (3, 3), (5, 5), (10, 5)])
def test_search_width_is_the_effective_k(vectors, k, columns):
    scores, indices = filled(R, vectors).search(vectors[:2], k)
    assert scores.shape == indices.shape == (2, columns)
    assert np.all(np.diff(scores, axis=1) <= 0)  # best first
    assert set(indices.ravel()) <= set(range(5))


def test_search_with_zero_query_rows(vectors):
    scores, indices = filled(R, vectors).search(np.zeros((0, 8), np.float32), 2)
    assert scores.shape == indices.shape == (0, 2)


def test_each_stored_vector_finds_itself_first(rng):
    data = rng.standard_normal((50, 64)).astype(np.float32)
    data /= np.linalg.norm(data, axis=1, keepdims=True)
    index = R(64, 4)
    index.add(data)
    _, indices = index.search(data, 1)
    assert (indices[:, 0] == np.arange(50)).mean() > 0.9


def test_add_uses_only_the_total_value_count(vectors):
    split = R(8, 4)
    split.add(vectors[:1].reshape(2, 4))
    whole = R(8, 4)
    whole.add(vectors[:1])
    assert len(split) == 1
    np.testing.assert_array_equal(split.search(vectors, 1)[0], whole.search(vectors, 1)[0])


def test_add_of_zero_rows_changes_nothing(vectors):
    index = filled(R, vectors)
    index.add(np.zeros((0, 8), np.float32))
    assert len(index) == 5


def scores_by_position(index, queries):
    """For each query, a dict from every stored position to its score."""
    scores, positions = index.search(queries, len(index))
    return [dict(zip(row_positions.tolist(), row_scores.tolist()))
            for row_scores, row_positions in zip(scores, positions)]


def test_swap_remove_moves_the_last_vector_into_the_hole(vectors):
    index = filled(R, vectors[:3])
    before = scores_by_position(index, vectors)
    assert index.swap_remove(0) == 2
    assert len(index) == 2
    after = scores_by_position(index, vectors)
    assert after == [{0: row[2], 1: row[1]} for row in before]


def test_swap_remove_of_the_last_position(vectors):
    index = filled(R, vectors)
    before = scores_by_position(index, vectors)
    assert index.swap_remove(4) == 4
    assert len(index) == 4
    after = scores_by_position(index, vectors)
    assert after == [{p: s for p, s in row.items() if p != 4} for row in before]


@pytest.mark.parametrize("rotation", ["planar2", "rotor3", "iso4", "walshrotor3"])
def test_write_and_load_round_trip(tmp_path, rng, rotation):
    data = rng.standard_normal((20, 32)).astype(np.float32)
    index = R(32, 3, rotation)
    index.add(data)
    path = str(tmp_path / "index.tsix")
    index.write(path)
    loaded = R.load(path)
    assert repr(loaded) == repr(index)
    for got, expected in zip(loaded.search(data, 5), index.search(data, 5)):
        np.testing.assert_array_equal(got, expected)


def test_empty_index_round_trip(tmp_path):
    path = str(tmp_path / "empty.tsix")
    R(16, 2, "iso4").write(path)
    assert os.path.getsize(path) == 23
    assert repr(R.load(path)) == "RizazOruzuRevor(dim=16, bits=2, rotation='iso4', n=0)"


def test_load_of_a_missing_file_raises_plain_os_error(tmp_path):
    with pytest.raises(OSError) as info:
        R.load(str(tmp_path / "missing.tsix"))
    assert type(info.value) is OSError
    assert len(info.value.args) == 1
    assert info.value.args[0].endswith("(os error 2)")
    assert info.value.errno is None and info.value.filename is None


def test_write_into_a_missing_directory_raises_os_error(tmp_path):
    with pytest.raises(OSError) as info:
        R(8, 2).write(str(tmp_path / "no" / "such" / "dir.tsix"))
    assert type(info.value) is OSError


def test_load_refuses_an_id_mapped_file(tmp_path, vectors):
    path = str(tmp_path / "ids.tsim")
    filled(_tessaly.IdMapIndex, vectors).write(path)
    with pytest.raises(OSError, match="^not a TSIX file: wrong magic$"):
        R.load(path)


def test_prepare_returns_none_and_does_not_change_results(vectors):
    index = filled(R, vectors)
    cold = R(8, 4)
    cold.add(vectors)
    assert index.prepare() is None
    np.testing.assert_array_equal(index.search(vectors, 3)[0], cold.search(vectors, 3)[0])


@pytest.mark.parametrize("bad", [np.nan, np.inf, 3e30], ids=["nan", "inf", "overflowing"])
def test_a_stored_nan_scoring_vector_never_hides_the_others(rng, bad):
    # A NaN score ranks below every number: with a stored NaN vector first (or an infinite one,
    # whose score a zero query turns into NaN), the ordinary vectors are still found.
    data = rng.standard_normal((1000, 16)).astype(np.float32)
    index = R(16, 4)
    index.add(np.full((1, 16), bad, np.float32))
    index.add(data)
    scores, indices = index.search(data[500:501], 3)
    if np.isnan(bad):
        assert indices[0, 0] == 501
        assert not np.isnan(scores).any()
    scores, indices = index.search(np.zeros((1, 16), np.float32), 3)
    np.testing.assert_array_equal(scores, [[0, 0, 0]])
    assert sorted(indices[0]) == [1, 2, 3]


def test_nan_scores_come_last_only_when_too_few_numbers_exist(rng):
    data = rng.standard_normal((3, 16)).astype(np.float32)
    data[[0, 2]] = np.nan
    index = R(16, 2)
    index.add(data)
    scores, indices = index.search(rng.standard_normal((1, 16)).astype(np.float32), 3)
    assert indices[0, 0] == 1 and not np.isnan(scores[0, 0])
    assert np.isnan(scores[0, 1:]).all() and sorted(indices[0, 1:]) == [0, 2]
    # A query holding a NaN makes every score NaN: positions in scan order.
    query = np.ones((1, 16), np.float32)
    query[0, 3] = np.nan
    _, indices = index.search(query, 3)
    np.testing.assert_array_equal(indices, [[0, 1, 2]])
