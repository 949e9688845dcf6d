"""A search of many queries over many lists ranks and visits its queries in blocks, ranks only the
lists it visits, and visits each query's nearest list before the rest, whose scans then skip what
ranks below the k-th hit so far: its results are those of each query searched alone, and those of
visiting the first lists of the full probe order (the plan of `probe_plan`) in one round without
that bar (`search_lists`), bit for bit, where repeated rows make equal scores in a list and across
lists."""

import numpy as np
import pytest

import tessaly
from tessaly import _convert

DIM = 8
LISTS = 1500  # a block is then far fewer queries than QUERIES
QUERIES = 1300


@pytest.fixture(scope="module", params=["ip", "l2"])
def built(request):
    rng = np.random.default_rng(5)
    centres = rng.standard_normal((300, DIM)) * 3.0
    vectors = centres[rng.integers(0, len(centres), 6000)] + 0.2 * rng.standard_normal((6000, DIM))
    # Repeated rows and queries: equal scores in a list and across lists, where the order of
    # lists and positions decides which hits stay.
    vectors[3000:3600] = vectors[:600]
    index = tessaly.IVFIndex.build(vectors, lists=LISTS, metric=request.param)
    queries = np.concatenate([vectors[:100], centres[rng.integers(0, len(centres), QUERIES - 100)]])
    queries[100:] += 0.3 * rng.standard_normal((QUERIES - 100, DIM))
    rows = _convert.core_rows(queries, DIM, False)
    assert np.count_nonzero(index._core.list_sizes()) > 1000
    return index._core, rows


@pytest.mark.parametrize("probes", [1, 5, "exact"])
def test_a_batch_equals_each_query_alone(built, probes):
    core, rows = built
    exact = probes == "exact"
    count = 1 if exact else probes
    scores, ids, visited = core.search(rows, 10, count, exact)
    alone = [core.search(np.ascontiguousarray(rows[q : q + 1]), 10, count, exact) for q in range(len(rows))]
    assert np.array_equal(scores.view(np.uint32), np.concatenate([a[0] for a in alone]).view(np.uint32))
    assert np.array_equal(ids, np.concatenate([a[1] for a in alone]))
    assert visited == sum(a[2] for a in alone)


@pytest.mark.parametrize("probes", [1, 5, 40])
def test_the_first_lists_are_those_of_the_full_order(built, probes):
    core, rows = built
    eligible = np.flatnonzero(core.list_sizes()).astype(np.uint64)
    lists, _ = core.probe_plan(rows, core.residual_bounds(), eligible)
    chosen = np.ascontiguousarray(lists[:, :probes]).ravel()
    starts = np.arange(0, len(chosen) + 1, probes, dtype=np.uint64)
    scores, ids, _, _, visited = core.search_lists(rows, 10, starts, chosen)
    expected_scores, expected_ids, expected_visited = core.search(rows, 10, probes, False)
    assert np.array_equal(scores.view(np.uint32), expected_scores.view(np.uint32))
    assert np.array_equal(ids, expected_ids)
    assert visited == expected_visited
