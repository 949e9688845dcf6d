"""The core members a search over lists held by several indexes is made of: a probe plan from
given R and eligible lists, and a search of given lists only, together equal to `search`."""

import numpy as np
import pytest

import tessaly
from tessaly import _convert

DIM = 24


@pytest.fixture(scope="module", params=["ip", "l2"])
def built(request):
    rng = np.random.default_rng(2)
    vectors = rng.standard_normal((2000, DIM)) + 3 * rng.standard_normal((1, DIM))
    index = tessaly.IVFIndex.build(vectors, lists=20, metric=request.param)
    queries = _convert.core_rows(rng.standard_normal((12, DIM)), DIM, False)
    return index._core, queries


def plan_of(core, queries, eligible=None):
    if eligible is None:
        eligible = np.flatnonzero(core.list_sizes()).astype(np.uint64)
    return core.probe_plan(queries, core.residual_bounds(), eligible)


@pytest.mark.parametrize("probes", [1, 4, 20])
@pytest.mark.parametrize("filtered", [False, True])
def test_plan_and_list_search_equal_search(built, probes, filtered):
    core, queries = built
    allowed = np.arange(0, 2000, 7, dtype=np.uint64) if filtered else None
    eligible = np.flatnonzero(core.list_sizes()).astype(np.uint64)
    lists, bounds = plan_of(core, queries, eligible)
    assert lists.shape == bounds.shape == (len(queries), len(eligible))
    chosen = np.ascontiguousarray(lists[:, :probes]).ravel()
    starts = np.arange(0, len(chosen) + 1, probes, dtype=np.uint64)
    scores, ids, hit_lists, positions, visited = core.search_lists(queries, 10, starts, chosen, allowed)
    expected_scores, expected_ids, expected_visited = core.search(queries, 10, probes, False, allowed)
    assert np.array_equal(scores.view(np.uint32), expected_scores.view(np.uint32))
    assert np.array_equal(ids, expected_ids)
    assert visited == expected_visited == len(chosen)
    # Each hit's list and position name the id stored there.
    stored = core.ids()
    offsets = np.concatenate([[0], np.cumsum(core.list_sizes())]).astype(np.int64)
    real = ids != np.uint64(2**64 - 1)
    assert np.array_equal(stored[offsets[hit_lists[real].astype(np.int64)] + positions[real].astype(np.int64)], ids[real])
    # Every list's bound is at least the best score found in it.
    keys = -scores if core.metric == "l2" else scores
    for q in range(len(queries)):
        for slot in np.flatnonzero(real[q]):
            at = np.flatnonzero(lists[q] == hit_lists[q, slot])[0]
            assert bounds[q, at] >= keys[q, slot]


def test_list_search_reads_only_the_lists_given(built):
    core, queries = built
    lists, _ = plan_of(core, queries)
    only = np.ascontiguousarray(lists[:, 3]).astype(np.uint64)
    starts = np.arange(len(queries) + 1, dtype=np.uint64)
    _, ids, hit_lists, _, visited = core.search_lists(queries, 5, starts, only)
    assert visited == len(queries)
    assert (hit_lists == only[:, None]).all()


def test_bad_plans_are_faults(built, panic_type):
    core, queries = built
    reach = core.residual_bounds()
    with pytest.raises(panic_type, match="increasing"):
        core.probe_plan(queries, reach, np.array([3, 2], dtype=np.uint64))
    with pytest.raises(panic_type, match="reach length"):
        core.probe_plan(queries, reach[:5].copy(), np.array([1], dtype=np.uint64))
    twice = np.array([1, 1], dtype=np.uint64)
    with pytest.raises(panic_type, match="twice"):
        core.search_lists(queries[:1], 3, np.array([0, 2], dtype=np.uint64), twice)
    with pytest.raises(panic_type, match="beyond"):
        core.search_lists(queries[:1], 3, np.array([0, 1], dtype=np.uint64), np.array([20], dtype=np.uint64))
    with pytest.raises(panic_type, match="starts"):
        core.search_lists(queries[:2], 3, np.array([0, 1], dtype=np.uint64), twice[:1].copy())
    assert core.nearest_lists(queries).dtype == np.uint32
