"""Refinement of tessaly.IVFIndex: rescoring against the second code and against the caller's
float32 rows, each equal bit for bit to a NumPy model of the documented float32 order applied to
the candidates of the plain search; the second code through removal, adds, bytes, files and
pickles; errors that change nothing."""

import pickle

import numpy as np
import pytest
import tessaly
from tessaly import _convert

DIM = 20  # padded to 24
LISTS = 10
EMPTY = np.uint64(2**64 - 1)


def clustered(rng, n, dim=DIM, centres=12, spread=0.4):
    middle = rng.standard_normal((centres, dim)) * 2.0
    rows = middle[rng.integers(0, centres, n)] + spread * rng.standard_normal((n, dim))
    return rows * rng.uniform(0.5, 2.0, (n, 1))


@pytest.fixture
def data(rng):
    return clustered(rng, 800).astype(np.float32)


@pytest.fixture
def queries(rng):
    return clustered(rng, 15)


def sequential_sum(terms):
    """Row sums in float32, left to right, as the core's rescoring adds."""
    return np.add.accumulate(terms.astype(np.float32), axis=1, dtype=np.float32)[:, -1]


def unit_rows(rows):
    squares = np.add.accumulate(rows.astype(np.float64) ** 2, axis=1)[:, -1]
    norms = np.sqrt(squares)
    scale = np.divide(1.0, norms, out=np.ones_like(norms), where=norms > 0).astype(np.float32)
    return rows * scale[:, None]


def rescored_model(index, queries, k, factor, probes, refine=None, allowed=None):
    """The candidates of the plain search, each scored again (against the refined vectors of the
    core's reconstruct, or the rows of `refine`) in the documented order, best k by a stable sort."""
    visits, exact = index._probe_rule(probes)
    rows = _convert.core_rows(np.atleast_2d(queries), index._width, index.metric == "cosine")
    subset = None if allowed is None else np.asarray(allowed, dtype=np.uint64)
    _, candidates, _ = index._core.search(rows, k * factor, visits, exact, subset)
    scores = np.full((len(rows), k), np.inf if index.metric == "l2" else -np.inf, dtype=np.float32)
    ids = np.full((len(rows), k), -1)
    for q, found in enumerate(candidates):
        found = found[found != EMPTY]
        if refine is None:
            vectors = index._core.reconstruct(found)
        else:
            vectors = np.asarray(refine, dtype=np.float32)[found.astype(np.int64)]
            if index.metric == "cosine":
                vectors = unit_rows(vectors)
        query = rows[q, : vectors.shape[1]]
        if index.metric == "l2":
            difference = query - vectors
            model = sequential_sum(difference * difference)
            order = np.argsort(model, kind="stable")
        else:
            model = sequential_sum(query * vectors)
            order = np.argsort(-model, kind="stable")
        order = order[:k]
        scores[q, : len(order)] = model[order]
        ids[q, : len(order)] = found[order].astype(np.int64)
    return scores, ids


def recall(found, truth):
    return np.mean([len(set(a) & set(b)) / truth.shape[1] for a, b in zip(found, truth)])


@pytest.mark.parametrize("metric", ["ip", "cosine", "l2"])
@pytest.mark.parametrize("probes", [3, "exact"])
def test_rescoring_equals_the_numpy_model(data, queries, metric, probes):
    index = tessaly.IVFIndex.build(data, lists=LISTS, metric=metric, bits=2, refine_bits=4)
    for factor in (1, 3):
        scores, ids = index.search(queries, 7, probes=probes, refine_factor=factor)
        model_scores, model_ids = rescored_model(index, queries, 7, factor, probes)
        np.testing.assert_array_equal(ids, model_ids)
        np.testing.assert_array_equal(scores, model_scores)
        scores, ids = index.search(queries, 7, probes=probes, refine=data, refine_factor=factor)
        model_scores, model_ids = rescored_model(index, queries, 7, factor, probes, refine=data)
        np.testing.assert_array_equal(ids, model_ids)
        np.testing.assert_array_equal(scores, model_scores)
    # A filter picks the candidates among its ids; a small one leaves empty slots.
    for allowed in (np.arange(0, 800, 3), np.arange(5)):
        for refine in (None, data):
            scores, ids = index.search(queries, 7, probes=probes, allowed=allowed, refine=refine, refine_factor=2)
            model_scores, model_ids = rescored_model(index, queries, 7, 2, probes, refine=refine, allowed=allowed)
            np.testing.assert_array_equal(ids, model_ids)
            np.testing.assert_array_equal(scores, model_scores)


@pytest.mark.parametrize("metric", ["ip", "l2"])
def test_refinement_raises_recall(rng, metric):
    vectors = clustered(rng, 4000, dim=32, centres=30).astype(np.float32)
    queries = clustered(rng, 40, dim=32, centres=30)
    if metric == "ip":
        truth = np.argsort(-(queries @ vectors.T), axis=1)[:, :10]
    else:
        truth = np.argsort(((queries[:, None, :] - vectors[None]) ** 2).sum(axis=2), axis=1)[:, :10]
    index = tessaly.IVFIndex.build(vectors, lists=20, metric=metric, refine_bits=4)
    plain = recall(index.search(queries, 10, probes="exact")[1], truth)
    refined = recall(index.search(queries, 10, probes="exact", refine_factor=4)[1], truth)
    exact = recall(index.search(queries, 10, probes="exact", refine=vectors, refine_factor=4)[1], truth)
    assert plain < refined <= exact
    assert refined >= 0.95 and exact >= 0.99


def test_results_do_not_depend_on_the_thread_count(data, queries):
    before = tessaly.get_num_threads()
    try:
        outcomes = []
        for threads in (1, 3):
            tessaly.set_num_threads(threads)
            index = tessaly.IVFIndex.build(data, lists=LISTS, metric="l2", refine_bits=3)
            outcomes.append(index.search(queries, 6, probes=4, refine_factor=4) + index.search(queries, 6, refine=data))
    finally:
        tessaly.set_num_threads(before)
    for got, first in zip(outcomes[1], outcomes[0]):
        np.testing.assert_array_equal(got, first)


def test_refine_rows_from_a_memmap_float64_or_any_layout_agree(data, queries, tmp_path):
    index = tessaly.IVFIndex.build(data, lists=LISTS, metric="cosine")
    expected = index.search(queries, 5, refine=data, refine_factor=2)
    np.save(tmp_path / "vectors.npy", data)
    mapped = np.load(tmp_path / "vectors.npy", mmap_mode="r")
    for refine in (mapped, data.astype(np.float64), np.asfortranarray(data), data.tolist()):
        got = index.search(queries, 5, refine=refine, refine_factor=2)
        np.testing.assert_array_equal(got[0], expected[0])
        np.testing.assert_array_equal(got[1], expected[1])
    one_scores, one_ids = index.search(queries[0], 5, refine=mapped, refine_factor=2)
    assert one_ids.shape == (5,)
    np.testing.assert_array_equal(one_ids, expected[1][0])


def test_second_code_through_removal_adds_bytes_files_and_pickles(data, queries, tmp_path):
    index = tessaly.IVFIndex.build(data[:600], lists=LISTS, metric="l2", refine_bits=4)
    kept = np.arange(300, 600)
    before = index.reconstruct(kept)
    index.remove(np.arange(0, 300, 2))
    index.add(data[600:])
    np.testing.assert_array_equal(index.reconstruct(kept), before)
    # The second code does its work: refined vectors lie nearer the data than one code alone.
    plain = tessaly.IVFIndex.build(data[:600], lists=LISTS, metric="l2")
    assert np.abs(before - data[kept]).mean() < 0.3 * np.abs(plain.reconstruct(kept) - data[kept]).mean()
    index.save(tmp_path / "refined.tsp")
    expected = index.search(queries, 8, probes="exact", refine_factor=3)
    for again in (tessaly.load(tmp_path / "refined.tsp"), pickle.loads(pickle.dumps(index)),
                  tessaly.IVFIndex.from_bytes(index.to_bytes())):
        assert again.refine_bits == 4 and again.to_bytes() == index.to_bytes()
        got = again.search(queries, 8, probes="exact", refine_factor=3)
        np.testing.assert_array_equal(got[0], expected[0])
        np.testing.assert_array_equal(got[1], expected[1])


def test_properties_repr_and_bytes_per_vector(data):
    index = tessaly.IVFIndex(DIM, LISTS, bits=3, refine_bits=2)
    assert index.refine_bits == 2
    assert "refine_bits=2" in repr(index)
    assert index.bytes_per_vector == (3 + 2) * 24 // 8 + 4 + 4 + 8
    plain = tessaly.IVFIndex.build(data, lists=LISTS)
    assert plain.refine_bits is None and "refine" not in repr(plain)
    assert plain.bytes_per_vector == 4 * 24 // 8 + 4 + 8
    assert len(plain.to_bytes()) - len(tessaly.IVFIndex(DIM, LISTS).to_bytes()) > len(data) * plain.bytes_per_vector
    # Without refine_factor or refine, a search of a refined index is the plain search.
    refined = tessaly.IVFIndex.build(data, lists=LISTS, refine_bits=4)
    np.testing.assert_array_equal(refined.search(data[:3], 4)[1], plain.search(data[:3], 4)[1])


@pytest.fixture
def built(data):
    return tessaly.IVFIndex.build(data, lists=LISTS, refine_bits=3)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda ix, d: tessaly.IVFIndex(8, 4, refine_bits=1), ValueError, "refine_bits must be 2, 3, 4 or None"),
        (lambda ix, d: tessaly.IVFIndex(8, 4, refine_bits="4"), TypeError, "refine_bits must be an integer"),
        (lambda ix, d: tessaly.IVFIndex.build(d, refine_bits=8), ValueError, "refine_bits must be 2, 3, 4"),
        (lambda ix, d: ix.search(d[:2], 3, refine_factor=0), ValueError, "refine_factor must be from 1"),
        (lambda ix, d: ix.search(d[:2], 3, refine_factor=1.5), TypeError, "refine_factor must be an integer"),
        (lambda ix, d: ix.search(d[:2], 2**31, refine_factor=4), ValueError, "at most 2\\*\\*32"),
        (lambda ix, d: tessaly.IVFIndex.build(d, lists=4).search(d[:2], 3, refine_factor=2), ValueError, "refine=..."),
        (lambda ix, d: ix.search(d[:2], 3, refine=d[:, :5]), ValueError, "refine must have shape \\(N, 20\\)"),
        (lambda ix, d: ix.search(d[:2], 3, refine=d[0]), ValueError, "refine must have shape"),
        (lambda ix, d: ix.search(d[:2], 3, refine=[["x"] * DIM]), TypeError, "refine must hold real numbers"),
        (lambda ix, d: ix.search(d[:2], 3, refine=d[:100], probes="exact"), ValueError, "refine has 100 rows, but the candidates include id"),
        (lambda ix, d: ix.search(d[:2], 3, refine=d[:0]), ValueError, "refine has 0 rows"),
    ],
)
def test_errors_say_what_was_expected_and_change_nothing(built, data, call, error, message):
    before = built.to_bytes()
    with pytest.raises(error, match=message):
        call(built, data)
    assert built.to_bytes() == before
