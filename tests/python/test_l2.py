"""Squared Euclidean distance ("l2"): against a NumPy model of the documented arithmetic over the
reconstructed vectors, around a mean, with NaN, empty and filtered cases, and at every kernel
level and thread count through the public classes."""

import pickle

import numpy as np
import pytest

import _tessaly
import tessaly

RNG = np.random.default_rng(24)
DIM = 20  # padded to 24 inside
VECTORS = RNG.standard_normal((500, DIM)).astype(np.float32)
QUERIES = RNG.standard_normal((7, DIM)).astype(np.float32)
FAR = (VECTORS + 40).astype(np.float32)  # far from the origin: the mean matters


def fixed(mean=None, **settings):
    settings.setdefault("rotation", "rotor3")
    return tessaly.Index(DIM, metric="l2", mean=mean, **settings)


def model(index, queries, ids):
    """|q - r|^2 over the reconstructed vectors r in the core's padded width (the codes' noise
    reaches the padding coordinates too), in float64, and the scale of its rounding: the
    documented formula works around the mean m, |q - m|^2 + |r - m|^2."""
    width = index._core.dim
    rebuilt = index._core.reconstruct(ids.ravel().view(np.uint64)).reshape(*ids.shape, width)
    rebuilt = rebuilt.astype(np.float64)
    centre = np.zeros(width) if index._core.mean is None else index._core.mean.astype(np.float64)
    q = np.zeros((len(queries), 1, width))
    q[:, 0, :DIM] = queries
    exact = ((q - rebuilt) ** 2).sum(-1)
    scale = ((q - centre) ** 2).sum(-1) + ((rebuilt - centre) ** 2).sum(-1)
    return exact, scale


@pytest.mark.parametrize("bits", [2, 4])
@pytest.mark.parametrize("data, centre", [(VECTORS, None), (FAR, "mean")], ids=["origin", "far"])
def test_distances_are_the_documented_formula_over_the_reconstructed_vectors(bits, data, centre):
    index = fixed(bits=bits, mean=None if centre is None else data.mean(0))
    index.add(data)
    queries = QUERIES + (40 if centre else 0)
    distances, ids = index.search(queries, 30)
    exact, scale = model(index, queries, ids)
    assert np.all(np.abs(distances - exact) <= 1e-5 * scale)
    assert (np.diff(distances, axis=1) >= 0).all()
    # Nothing left out is nearer by more than the rounding.
    every, every_scale = model(index, queries, np.tile(index.ids(), (len(queries), 1)))
    slack = 2e-5 * every_scale.max(1)
    assert (every.min(1) >= exact[:, 0] - slack).all()
    assert np.all(np.sort(every, axis=1)[:, 29] >= exact[:, 29] - slack)


def test_distances_do_not_move_with_the_origin():
    # Values on a grid of 1/8 and a shift of 1024: every centring subtraction is exact, so the
    # centred vectors, codes and distances are the same bits wherever the data sit.
    grid = np.round(VECTORS * 8) / 8
    queries = np.round(QUERIES * 8) / 8
    centre = np.round(grid.mean(0) * 8) / 8
    here, there = fixed(mean=centre), fixed(mean=centre + 1024)
    here.add(grid)
    there.add(grid + 1024)
    near, near_ids = here.search(queries, 10)
    far, far_ids = there.search(queries + 1024, 10)
    assert near.tobytes() == far.tobytes() and (near_ids == far_ids).all()
    lims, found, _ = there.range_search(queries + 1024, float(near[0, 4]))
    assert lims[1] >= 5 and (found[: lims[1]] <= near[0, 4]).all()


@pytest.mark.parametrize("stored, k, allowed", [(0, 4, None), (3, 7, None), (500, 4, [1, 2]), (500, 3, [])])
def test_empty_slots_are_minus_one_at_infinite_distance(stored, k, allowed):
    index = fixed()
    index.add(VECTORS[:stored])
    distances, ids = index.search(QUERIES, k, allowed=allowed)
    found = min(k, stored if allowed is None else len(allowed))
    assert (ids[:, found:] == -1).all() and np.isposinf(distances[:, found:]).all()
    assert (ids[:, :found] >= 0).all() and np.isfinite(distances[:, :found]).all()


def test_nan_distances_come_last_and_a_nan_query_finds_only_nans():
    data = VECTORS[:40].copy()
    data[3, 0] = np.nan
    index = fixed()
    index.add(data)
    queries = QUERIES[:2].copy()
    queries[1, 5] = np.nan
    distances, ids = index.search(queries, 40)
    assert ids[0, -1] == 3 and np.isnan(distances[0, -1]) and not np.isnan(distances[0, :-1]).any()
    assert np.isnan(distances[1]).all() and ids[1].tolist() == list(range(40))  # ties by position
    lims, _, found = index.range_search(queries, np.inf)
    assert lims.tolist() == [0, 39, 39] and 3 not in found


def test_filtered_search_ranks_the_allowed_ids_as_an_index_of_them_alone():
    index = fixed()
    index.add(VECTORS, np.arange(500) + 10)
    allowed = np.arange(10, 510, 4)
    alone = fixed()
    alone.add(VECTORS[::4], allowed)
    got = index.search(QUERIES, 6, allowed=allowed)
    want = alone.search(QUERIES, 6)
    assert got[0].tobytes() == want[0].tobytes() and (got[1] == want[1]).all()


def test_range_search_keeps_the_distances_within_the_radius():
    index = fixed(mean=VECTORS.mean(0))
    index.add(VECTORS, np.arange(500) * 2)
    everything, every_id = index.search(QUERIES, 500)
    radius = float(everything[2, 25])
    lims, distances, ids = index.range_search(QUERIES, radius)
    for i in range(len(QUERIES)):
        keep = everything[i] <= np.float32(radius)
        assert distances[lims[i] : lims[i + 1]].tobytes() == everything[i][keep].tobytes()
        assert (ids[lims[i] : lims[i + 1]] == every_id[i][keep]).all()
    assert lims[3] - lims[2] >= 26


def test_every_thread_count_gives_the_same_bits():
    index = fixed(mean=FAR.mean(0), bits=3)
    index.add(FAR)
    queries = np.concatenate([QUERIES + 40, FAR[:20]])
    results = []
    before = tessaly.get_num_threads()
    try:
        for threads in (1, 2, 3):
            tessaly.set_num_threads(threads)
            for batch in (queries, queries[:1]):
                distances, ids = index.search(batch, 50)
                results.append((threads, len(batch), distances.tobytes(), ids.tobytes()))
    finally:
        tessaly.set_num_threads(before)
    for threads, count, distances, ids in results:
        first = next(r for r in results if r[1] == count)
        assert (distances, ids) == first[2:], f"{threads} threads, {count} queries"


def test_the_metric_survives_files_bytes_and_pickles(tmp_path):
    index = fixed(mean=FAR.mean(0))
    index.add(FAR)
    index.save(tmp_path / "l2.tsp")
    for again in (tessaly.load(tmp_path / "l2.tsp"), pickle.loads(pickle.dumps(index))):
        assert again.metric == "l2"
        assert again.search(QUERIES + 40, 5)[0].tobytes() == index.search(QUERIES + 40, 5)[0].tobytes()
    # The metric tag, in the header that the saved view file keeps as its note (at byte 2052).
    assert (tmp_path / "l2.tsp").read_bytes()[2052 + 5] == 2


def test_build_chooses_for_distances_and_finds_the_nearest():
    clusters = RNG.standard_normal((20, 32)).astype(np.float32) * 4 + 30
    data = (clusters[RNG.integers(0, 20, 3000)] + RNG.standard_normal((3000, 32))).astype(np.float32)
    index = tessaly.Index.build(data, metric="l2")
    assert index.mean is not None  # far from the origin: centred
    queries = data[:50] + 0.1
    _, ids = index.search(queries, 10)
    exact = ((queries[:, None, :].astype(np.float64) - data[None].astype(np.float64)) ** 2).sum(-1)
    truth = np.argsort(exact, axis=1)[:, :10]
    recall = np.mean([len(set(a) & set(b)) / 10 for a, b in zip(ids.tolist(), truth.tolist())])
    assert recall > 0.6


@pytest.mark.parametrize("kind", [_tessaly.RizazOruzuRevor, _tessaly.IdMapIndex])
def test_core_classes_rank_by_distance_through_their_own_methods(kind):
    core = kind(24, 4)
    rows = np.zeros((30, 24), np.float32)
    rows[:, :DIM] = VECTORS[:30]
    if kind is _tessaly.IdMapIndex:
        core.add_with_ids(rows, np.arange(30, dtype=np.uint64))
    else:
        core.add(rows)
    distances, labels = core.search_l2(rows[:2], 3)
    assert labels[:, 0].tolist() == [0, 1] and (np.diff(distances, axis=1) >= 0).all()
    flags = np.zeros(30, bool) if kind is _tessaly.RizazOruzuRevor else np.array([5, 6], np.uint64)
    if kind is _tessaly.RizazOruzuRevor:
        flags[[5, 6]] = True
    assert sorted(core.search_filtered_l2(rows[:1], 2, flags)[1][0].tolist()) == [5, 6]
    lims, found, _ = core.range_search_l2(rows[:1], float(distances[0, 2]))
    assert lims.tolist() == [0, 3] and found.tobytes() == distances[0].tobytes()
