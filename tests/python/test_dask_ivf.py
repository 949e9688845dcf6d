"""The sharded inverted-file index on a real Dask cluster of two worker processes gives one
IVFIndex's results, bit for bit, and sends each query only to the workers owning its lists."""

import os
import signal
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

import tessaly
import tessaly.dask as td
from tessaly import _convert
from tessaly._dask import ivf_index
from tessaly._dask.ivf_routing import place_lists
from sharded_support import assert_same_bits, two_worker_client

DIM = 20
LISTS = 24


@pytest.fixture(scope="module")
def client():
    yield from two_worker_client()


def clustered(n, seed=4):
    """Vectors around LISTS well-separated centres, so that probing few lists matters; the queries
    lie near some centres, plus a zero query, whose scores tie across every list (ip, cosine)."""
    rng = np.random.default_rng(seed)
    centres = 4 * rng.standard_normal((LISTS, DIM))
    vectors = centres[rng.integers(0, LISTS, n)] + rng.standard_normal((n, DIM))
    queries = np.vstack([centres[:6] + 0.5 * rng.standard_normal((6, DIM)), np.zeros((1, DIM))])
    return vectors, queries


def pair(client, metric, n=1500):
    vectors, queries = clustered(n)
    one = tessaly.IVFIndex.build(vectors, metric=metric, lists=LISTS)
    sharded = td.ShardedIVFIndex.build(client, vectors, metric=metric, lists=LISTS)
    return one, sharded, queries


def assert_searches_equal(one, sharded, queries, allowed=None):
    for probes in (1, 3, None, "exact", LISTS):
        for k in (1, 10, 64):
            expected = one.search(queries, k, probes=probes, allowed=allowed)
            assert_same_bits(expected, sharded.search(queries, k, probes=probes, allowed=allowed))
    assert_same_bits(one.search(queries[0], 5), sharded.search(queries[0], 5))


@pytest.mark.parametrize("metric", ["ip", "cosine", "l2"])
def test_results_equal_one_ivf_index_through_adds_and_removes(client, metric, monkeypatch):
    one, sharded, queries = pair(client, metric)
    assert len(sharded) == len(one) and np.array_equal(sharded.centroids, one.centroids)
    assert_searches_equal(one, sharded, queries)
    rng = np.random.default_rng(9)
    allowed = rng.choice(1500, 200, replace=False)
    assert_searches_equal(one, sharded, queries, allowed=np.concatenate([allowed, [10**9]]))

    # Removes leave holes filled from the end of each list; adds far out grow the lists' R.
    gone = rng.choice(1500, 400, replace=False)
    assert sharded.remove(np.concatenate([gone, gone[:5], [10**12]])) == one.remove(gone) == 400
    added = 3 * rng.standard_normal((300, DIM))
    ids = 5000 + rng.permutation(300)
    assert np.array_equal(sharded.add(added, ids), one.add(added, ids))
    assert np.array_equal(sharded.add(added[:7]), one.add(added[:7]))
    assert_searches_equal(one, sharded, queries)
    assert_searches_equal(one, sharded, queries, allowed=allowed)
    assert np.array_equal(sharded.ids(), one.ids())
    for name, value in vars(one.stats()).items():
        assert np.array_equal(getattr(sharded.stats(), name), value), name
    assert np.array_equal(sharded.reconstruct(ids[:9]), one.reconstruct(ids[:9]))
    assert (5000 in sharded, int(gone[0]) in sharded, "x" in sharded) == (True, False, False)
    # A batch planned in chunks of 3 queries answers as in one piece.
    monkeypatch.setattr(ivf_index, "PLAN_ENTRIES", 3 * LISTS)
    assert_searches_equal(one, sharded, queries)


def test_duplicates_tie_in_one_index_order(client):
    # Copies of one vector tie inside their list, in position order, and removing one of them
    # moves the list's last vector into its place.
    vectors, queries = clustered(600, seed=11)
    vectors[100:400:30] = vectors[7]
    one = tessaly.IVFIndex.build(vectors, lists=LISTS)
    sharded = td.ShardedIVFIndex.build(client, vectors, lists=LISTS)
    probe = np.vstack([vectors[7], queries])
    for index in (one, sharded):
        index.remove([130, 7])
    for probes in (1, "exact"):
        assert_same_bits(one.search(probe, 30, probes=probes), sharded.search(probe, 30, probes=probes))


def test_a_query_reaches_only_the_workers_owning_its_lists(client):
    one, sharded, queries = pair(client, "ip")
    owners = np.array(sharded.list_workers)
    assert sorted(set(owners)) == sorted(client.scheduler_info()["workers"])
    plan = first_lists(one, queries[:6], 2)
    reached = []
    for probes in (1, 2):
        for q in range(6):
            before = sharded.queries_answered()
            sharded.search(queries[q], 5, probes=probes)
            after = sharded.queries_answered()
            got = {address for address in after if after[address] != before.get(address, 0)}
            assert got == set(owners[plan[q, :probes]])
            reached.append(len(got))
    assert min(reached) == 1  # a single probed list means a single worker
    # The exact rule stops at lists that cannot hold a result: a query near one centre needs
    # only the worker of its own list there.
    exact_reached = []
    for q in range(6):
        before = sharded.queries_answered()
        assert_same_bits(one.search(queries[q], 5, probes="exact"), sharded.search(queries[q], 5, probes="exact"))
        after = sharded.queries_answered()
        exact_reached.append(sum(after[address] != before.get(address, 0) for address in after))
    assert min(exact_reached) == 1


def test_placement_is_balanced_and_deterministic():
    sizes = np.array([50, 10, 10, 40, 0, 0, 30, 30, 5], dtype=np.int64)
    owners = place_lists(sizes, 3)
    # Largest first, each to the least loaded worker (then fewest lists, then first).
    assert owners.tolist() == [0, 1, 0, 1, 1, 1, 2, 2, 1]
    assert np.array_equal(place_lists(sizes, 3), owners)
    loads = np.bincount(owners, weights=sizes, minlength=3)
    assert loads.max() - loads.min() <= sizes.max()


def test_bad_input_changes_nothing_and_reads_as_ivf_index(client):
    one, sharded, queries = pair(client, "l2", n=400)
    before = (len(sharded), sharded.ids(), sharded.search(queries, 4))
    stored = np.asarray([3])
    cases = [
        lambda index: index.add(np.full((2, DIM), np.nan)),
        lambda index: index.add(np.ones((2, DIM + 1))),
        lambda index: index.add(np.ones((2, DIM)), ids=[5, 5]),
        lambda index: index.add(np.ones((1, DIM)), ids=stored),
        lambda index: index.add(np.ones((1, DIM)), ids=[-1]),
        lambda index: index.add([["a"] * DIM]),
        lambda index: index.search(queries, 0),
        lambda index: index.search(queries, 3, probes=0),
        lambda index: index.search(queries, 3, probes="all"),
        lambda index: index.search(queries[:, :3], 3),
        lambda index: index.reconstruct([10**9]),
        lambda index: index.train(queries),
    ]
    for case in cases:
        with pytest.raises(Exception) as expected:
            case(one)
        with pytest.raises(expected.type) as got:
            case(sharded)
        assert str(got.value) == str(expected.value).replace("IVFIndex.build", "ShardedIVFIndex.build")
    assert len(sharded) == before[0] and np.array_equal(sharded.ids(), before[1])
    assert_same_bits(before[2], sharded.search(queries, 4))
    assert_same_bits(one.search(np.zeros((0, DIM)), 3), sharded.search(np.zeros((0, DIM)), 3))


def test_untrained_index_trains_places_and_adds(client):
    vectors, queries = clustered(500)
    sharded = td.ShardedIVFIndex(client, DIM, 8, metric="cosine", bits=3)
    assert repr(sharded).endswith("with 0 vectors, untrained")
    with pytest.raises(ValueError, match="not trained"):
        sharded.add(vectors)
    assert sharded.search(queries, 3)[1].tolist() == [[-1] * 3] * len(queries)
    one = tessaly.IVFIndex(DIM, 8, metric="cosine", bits=3)
    for index in (one, sharded):
        index.train(vectors)
        index.add(vectors[:300])
        index.add(vectors[300:])
    for probes in (2, "exact"):
        assert_same_bits(one.search(queries, 12, probes=probes), sharded.search(queries, 12, probes=probes))
    assert repr(sharded).endswith("with 500 vectors, workers=2")


def first_lists(one, queries, probes):
    """The lists one IVFIndex visits first for each query, from its core's probe plan."""
    core = one._core
    eligible = np.flatnonzero(core.list_sizes()).astype(np.uint64)
    rows = _convert.core_rows(queries, core.dim, one.metric == "cosine")
    return core.probe_plan(rows, core.residual_bounds(), eligible)[0][:, :probes].astype(np.int64)


def test_lost_worker_fails_only_the_calls_that_need_it():
    with (
        distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster,
        distributed.Client(cluster) as client,
    ):
        vectors, queries = clustered(800)
        one = tessaly.IVFIndex.build(vectors, lists=LISTS)
        sharded = td.ShardedIVFIndex.build(client, vectors, lists=LISTS, connect_timeout=2)
        owners = np.array(sharded.list_workers)
        doomed = owners[0]
        survivor_only = np.flatnonzero((owners[first_lists(one, queries, 2)] != doomed).all(axis=1))
        assert survivor_only
        pid = client.run(os.getpid, workers=[doomed])[doomed]
        os.kill(pid, signal.SIGKILL)
        time.sleep(0.5)
        with pytest.raises(td.ShardsLostError, match="lost"):
            sharded.search(queries, 5, probes="exact")
        # An add that reaches the dead worker changes nothing on the survivor.
        count = len(sharded)
        with pytest.raises(td.ShardsLostError):
            sharded.add(vectors)
        assert len(sharded) == count
        for q in survivor_only:
            assert_same_bits(one.search(queries[q], 5, probes=2), sharded.search(queries[q], 5, probes=2))


def test_write_and_load_give_the_same_index(client, tmp_path):
    one, sharded, queries = pair(client, "cosine", n=600)
    for index in (one, sharded):
        index.remove(np.arange(0, 600, 5))
    sharded.write(tmp_path)
    sharded.add(np.ones((3, DIM)))  # after the save: not in it
    loaded = td.ShardedIVFIndex.load(client, tmp_path)
    assert (len(loaded), loaded.metric, loaded.lists) == (len(one), "cosine", LISTS)
    assert np.array_equal(loaded.ids(), one.ids())
    assert loaded.list_workers == sharded.list_workers
    for probes in (2, "exact"):
        assert_same_bits(one.search(queries, 9, probes=probes), loaded.search(queries, 9, probes=probes))
    # Default ids go on from the saved index's.
    assert np.array_equal(loaded.add(queries), one.add(queries))
    assert_same_bits(one.search(queries, 9, probes="exact"), loaded.search(queries, 9, probes="exact"))
    loaded.write(tmp_path)  # a second save replaces the first one's files
    assert len(list(tmp_path.glob("*.tsif"))) == 1 + len(set(sharded.list_workers))


@pytest.mark.parametrize("damage", ["manifest", "file", "missing"])
def test_damaged_save_is_refused(client, tmp_path, damage):
    _, sharded, _ = pair(client, "ip", n=400)
    sharded.write(tmp_path)
    manifest = tmp_path / "manifest.json"
    host_file = sorted(tmp_path.glob("lists-*.tsif"))[0]
    if damage == "manifest":
        manifest.write_text(manifest.read_text().replace('"next_id": 400', '"next_id": 401'))
    elif damage == "file":
        data = bytearray(host_file.read_bytes())
        data[-1] ^= 1
        host_file.write_bytes(bytes(data))
    else:
        host_file.unlink()
    with pytest.raises(td.ManifestError):
        td.ShardedIVFIndex.load(client, tmp_path)
