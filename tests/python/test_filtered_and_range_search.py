"""search_filtered, range_search and reconstruct against a plain NumPy model built from the
scores of an ordinary search: a filtered or range search reuses the very same scan, so its
scores must be bit-identical to those of `search` for the same vectors."""

import numpy as np
import pytest

import _tessaly

R = _tessaly.RizazOruzuRevor
M = _tessaly.IdMapIndex
N = 16 * 20 + 7  # whole code blocks of 16 and a partial one


@pytest.fixture(scope="module", params=[(32, 2, "rotor3"), (64, 4, "walshrotor3"), (24, 3, "iso4")],
                ids=lambda p: f"dim{p[0]}-bits{p[1]}-{p[2]}")
def data(request):
    dim, bits, rotation = request.param
    rng = np.random.default_rng(7)
    vectors = rng.standard_normal((N, dim)).astype(np.float32)
    queries = rng.standard_normal((13, dim)).astype(np.float32)
    ids = rng.permutation(10 * N)[:N].astype(np.uint64) + np.uint64(2**63)
    positional = R(dim, bits, rotation)
    positional.add(vectors)
    mapped = M(dim, bits, rotation)
    mapped.add_with_ids(vectors, ids)
    # Model: every query's score for every position, from an ordinary search.
    scores, order = positional.search(queries, N)
    table = np.empty_like(scores)
    np.put_along_axis(table, order, scores, axis=1)
    return positional, mapped, ids, queries, table


def model_best(table, allowed_positions, k):
    """The best k allowed positions per query, equal scores in position order."""
    allowed = np.unique(allowed_positions)
    width = max(1, min(k, len(allowed)))
    rows = []
    for q in range(table.shape[0]):
        scores = table[q, allowed]
        order = np.lexsort((allowed, -scores.astype(np.float64)))[:width]
        rows.append((scores[order], allowed[order]))
    return np.array([r[0] for r in rows]), np.array([r[1] for r in rows])


PATTERNS = {
    "every fifth": lambda: np.arange(3, N, 5),
    "one block run": lambda: np.arange(40, 90),
    "single": lambda: np.array([N - 1]),
    "repeated": lambda: np.array([9, 9, 200, 9]),
    "all": lambda: np.arange(N),
}


@pytest.mark.parametrize("pattern", PATTERNS)
@pytest.mark.parametrize("k", [1, 7, 40])
def test_filtered_search_is_the_model_restricted_to_the_allowed_vectors(data, pattern, k):
    positional, mapped, ids, queries, table = data
    allowed = PATTERNS[pattern]()
    expected_scores, expected_positions = model_best(table, allowed, k)

    mask = np.zeros(N, bool)
    mask[allowed] = True
    for selection in (allowed.astype(np.int64), mask):
        scores, positions = positional.search_filtered(queries, k, selection)
        assert scores.dtype == np.float32 and positions.dtype == np.int64
        np.testing.assert_array_equal(positions, expected_positions)
        assert scores.tobytes() == expected_scores.astype(np.float32).tobytes()

    # Ids that are not stored are ignored.
    absent = np.array([0, 1, 2], np.uint64)
    scores, found = mapped.search_filtered(queries, k, np.concatenate([ids[allowed], absent]))
    assert found.dtype == np.uint64
    np.testing.assert_array_equal(found, ids[expected_positions])
    assert scores.tobytes() == expected_scores.astype(np.float32).tobytes()


def test_nothing_allowed_gives_one_empty_slot_per_query(data):
    positional, mapped, _, queries, _ = data
    scores, positions = positional.search_filtered(queries, 5, np.zeros(N, bool))
    assert positions.shape == (13, 1) and (positions == -1).all()
    assert np.isneginf(scores).all()
    scores, found = mapped.search_filtered(queries, 5, np.array([1, 2], np.uint64))
    assert (found == np.uint64(2**64 - 1)).all()
    assert positional.search_filtered(queries[:0], 5, np.arange(3)).__len__() == 2


@pytest.mark.parametrize("threshold", [-np.inf, -2.0, 0.0, 3.5, 1e30])
def test_range_search_returns_every_score_at_or_above_the_threshold(data, threshold):
    positional, mapped, ids, queries, table = data
    lims, scores, positions = positional.range_search(queries, threshold)
    assert lims.dtype == np.int64 and scores.dtype == np.float32 and positions.dtype == np.int64
    assert lims.shape == (len(queries) + 1,) and lims[0] == 0
    for q in range(len(queries)):
        hits = np.flatnonzero(table[q] >= np.float32(threshold))
        order = np.lexsort((hits, -table[q, hits].astype(np.float64)))
        got = slice(lims[q], lims[q + 1])
        np.testing.assert_array_equal(positions[got], hits[order])
        assert scores[got].tobytes() == table[q, hits[order]].tobytes()

    id_lims, id_scores, found = mapped.range_search(queries, threshold)
    np.testing.assert_array_equal(id_lims, lims)
    np.testing.assert_array_equal(found, ids[positions])
    assert id_scores.tobytes() == scores.tobytes()


def test_range_search_orders_equal_scores_by_position():
    index = R(8, 2)
    index.add(np.random.default_rng(1).standard_normal((40, 8)).astype(np.float32))
    lims, scores, positions = index.range_search(np.zeros((1, 8), np.float32), 0.0)
    np.testing.assert_array_equal(lims, [0, 40])
    np.testing.assert_array_equal(positions, np.arange(40))
    assert (scores == 0).all()
    # A NaN score is never at least anything.
    nan_query = np.full((1, 8), np.nan, np.float32)
    np.testing.assert_array_equal(index.range_search(nan_query, -np.inf)[0], [0, 0])


def test_range_search_on_an_empty_index_and_without_queries():
    lims, scores, ids = M(8, 2).range_search(np.ones((3, 8), np.float32), -np.inf)
    np.testing.assert_array_equal(lims, [0, 0, 0, 0])
    assert scores.shape == (0,) and ids.dtype == np.uint64
    lims, _, _ = R(8, 2).range_search(np.ones((0, 8), np.float32), 0.0)
    np.testing.assert_array_equal(lims, [0])


def test_reconstruction_inner_products_are_the_search_scores(data):
    positional, mapped, ids, queries, table = data
    labels = np.array([N - 1, 0, 17, 17, 160], np.int64)
    rows = positional.reconstruct(labels)
    assert rows.dtype == np.float32 and rows.shape == (len(labels), queries.shape[1])
    np.testing.assert_array_equal(mapped.reconstruct(ids[labels]), rows)

    dots = queries.astype(np.float64) @ rows.astype(np.float64).T
    # float32 rounding of the rotation, applied once each way, and of the sums.
    tolerance = 1e-5 * np.outer(np.linalg.norm(queries, axis=1), np.linalg.norm(rows, axis=1))
    assert (np.abs(dots - table[:, labels]) <= tolerance).all()
    assert positional.reconstruct(np.array([], np.int64)).shape == (0, queries.shape[1])


def test_reconstruction_is_close_to_the_stored_vector():
    rng = np.random.default_rng(3)
    vectors = rng.standard_normal((50, 128)).astype(np.float32) * 10
    index = R(128, 4)
    index.add(vectors)
    rows = index.reconstruct(np.arange(50))
    cosine = (rows * vectors).sum(1) / np.linalg.norm(rows, axis=1) / np.linalg.norm(vectors, axis=1)
    assert cosine.min() > 0.98
