"""IVFIndex.range_search: results against a NumPy model of the scores of the codes, the exact
rule against visiting every list and against a search for every vector, filters, the layout and
conventions of Index.range_search, and errors that change nothing."""

import numpy as np
import pytest
import tessaly

DIM = 20
LISTS = 10


def clustered(rng, n, centres=12):
    middle = rng.standard_normal((centres, DIM)) * 2.0
    rows = middle[rng.integers(0, centres, n)] + 0.4 * rng.standard_normal((n, DIM))
    return rows * rng.uniform(0.5, 2.0, (n, 1))


@pytest.fixture(scope="module")
def data():
    return clustered(np.random.default_rng(31), 800)


@pytest.fixture(scope="module")
def queries():
    return clustered(np.random.default_rng(32), 9)


@pytest.fixture(scope="module", params=["ip", "cosine", "l2"])
def built(request, data):
    return tessaly.IVFIndex.build(data, lists=LISTS, metric=request.param, bits=3)


def model(index, queries):
    """Per query, every stored id's score as documented (for "l2" the squared distance), from
    the vectors the codes stand for; and a tolerance for float32 rounding."""
    ids = np.sort(index.ids())
    vectors = index._core.reconstruct(ids.view(np.uint64)).astype(np.float64)
    rows = np.zeros((len(queries), vectors.shape[1]))
    rows[:, :DIM] = queries
    if index.metric == "cosine":
        rows /= np.linalg.norm(rows, axis=1, keepdims=True)
    if index.metric == "l2":
        scores = ((rows[:, None, :] - vectors[None]) ** 2).sum(axis=2)
        scale = (rows**2).sum(axis=1)[:, None] + (vectors**2).sum(axis=1)[None]
    else:
        scores = rows @ vectors.T
        scale = np.abs(rows) @ np.abs(vectors).T
    return ids, scores, 1e-5 * scale.max(axis=1) + 1e-6


def a_threshold(index, queries, rank):
    """The score of the `rank`-th best vector of the first query: a threshold some reach."""
    scores, _ = index.search(queries[0], rank + 1, probes="exact")
    return float(scores[rank])


def test_exact_range_is_every_vector_the_model_puts_past_the_threshold(built, queries):
    threshold = a_threshold(built, queries, 60)
    lims, scores, ids = built.range_search(queries, threshold, probes="exact")
    assert lims.dtype == np.int64 and ids.dtype == np.int64 and scores.dtype == np.float32
    assert lims.shape == (len(queries) + 1,) and lims[0] == 0 and lims[-1] == len(ids) == len(scores)
    stored, model_scores, tolerance = model(built, queries)
    sign = -1 if built.metric == "l2" else 1
    for q in range(len(queries)):
        found, got = ids[lims[q] : lims[q + 1]], scores[lims[q] : lims[q + 1]]
        assert np.all(sign * got >= sign * np.float32(threshold))
        assert np.all(np.diff(sign * got) <= 0), "not best first"
        assert len(np.unique(found)) == len(found)
        where = np.searchsorted(stored, found)
        assert np.array_equal(stored[where], found)
        np.testing.assert_allclose(got, model_scores[q, where], rtol=0, atol=tolerance[q])
        # Every vector the model puts clearly past the threshold is found.
        margin = sign * (model_scores[q] - threshold)
        clearly = stored[margin > tolerance[q]]
        assert np.isin(clearly, found).all()
    assert lims[1] >= 61


@pytest.mark.parametrize("probes", [1, 3, "exact"])
def test_range_is_a_search_for_every_vector_cut_at_the_threshold(built, queries, probes):
    threshold = a_threshold(built, queries, 40)
    lims, scores, ids = built.range_search(queries, threshold, probes=probes)
    every, every_ids = built.search(queries, len(built), probes=LISTS if probes == "exact" else probes)
    for q in range(len(queries)):
        reach = every[q] <= np.float32(threshold) if built.metric == "l2" else every[q] >= np.float32(threshold)
        count = int(np.argmin(reach)) if not reach.all() else len(reach)
        assert np.array_equal(scores[lims[q] : lims[q + 1]].view(np.uint32), every[q][:count].view(np.uint32))
        assert np.array_equal(ids[lims[q] : lims[q + 1]], every_ids[q][:count])


def test_exact_equals_every_list_bit_for_bit_and_visits_fewer(built, queries):
    threshold = a_threshold(built, queries, 10)
    allowed = built.ids()[::3]
    for among in (None, allowed):
        exact = built.range_search(queries, threshold, probes="exact", allowed=among)
        every = built.range_search(queries, threshold, probes=LISTS, allowed=among)
        for one, other in zip(exact, every):
            assert np.array_equal(one.view(np.uint8), other.view(np.uint8))
    rows = tessaly._convert.core_rows(queries, built._width, built.metric == "cosine")
    limit = np.float32(threshold)
    *_, visited = built._core.range_search(rows, limit, 1, True)
    assert visited < len(queries) * LISTS


def test_allowed_keeps_just_those_ids(built, queries):
    threshold = a_threshold(built, queries, 200)
    allowed = np.concatenate([built.ids()[5::7], [10**9]])
    lims, scores, ids = built.range_search(queries, threshold, probes="exact", allowed=allowed)
    all_lims, all_scores, all_ids = built.range_search(queries, threshold, probes="exact")
    for q in range(len(queries)):
        keep = np.isin(all_ids[all_lims[q] : all_lims[q + 1]], allowed)
        assert np.array_equal(ids[lims[q] : lims[q + 1]], all_ids[all_lims[q] : all_lims[q + 1]][keep])
        assert np.array_equal(scores[lims[q] : lims[q + 1]], all_scores[all_lims[q] : all_lims[q + 1]][keep])
    assert len(ids) > 0


def test_one_query_empty_index_and_thresholds_no_score_reaches(data, queries):
    index = tessaly.IVFIndex.build(data, lists=LISTS, metric="l2")
    lims, scores, ids = index.range_search(queries[0], 1e30, probes="exact")
    assert lims.tolist() == [0, len(index)] and len(ids) == len(index)
    for far in (-1.0, float("nan")):
        lims, scores, ids = index.range_search(queries, far, probes="exact")
        assert lims.tolist() == [0] * (len(queries) + 1) and len(scores) == len(ids) == 0
    untrained = tessaly.IVFIndex(DIM, 4)
    lims, _, ids = untrained.range_search(queries, 0.0)
    assert lims.tolist() == [0] * (len(queries) + 1) and len(ids) == 0


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda ix, q: ix.range_search(q, "high"), TypeError, "threshold must be a real number"),
        (lambda ix, q: ix.range_search(q, True), TypeError, "threshold must be a real number"),
        (lambda ix, q: ix.range_search(q[:, :5], 0.0), ValueError, "20 values per vector"),
        (lambda ix, q: ix.range_search(q, 0.0, probes=0), ValueError, "probes must be at least 1"),
        (lambda ix, q: ix.range_search(q, 0.0, probes="all"), ValueError, "'exact'"),
        (lambda ix, q: ix.range_search(q, 0.0, allowed=[0.5]), TypeError, "allowed must be integers"),
    ],
)
def test_errors_say_what_was_expected(built, queries, call, error, message):
    with pytest.raises(error, match=message):
        call(built, queries)
