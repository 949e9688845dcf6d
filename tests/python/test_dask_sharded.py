"""The sharded index on a real Dask cluster of two worker processes gives one index's results."""

import json
import os
import re
import signal
import threading
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
da = pytest.importorskip("dask.array")

import _tessaly
import tessaly
import tessaly.dask as td
from tessaly._dask import persistence
from tessaly._dask.manifest import body_checksum

DIM = 32


@pytest.fixture(scope="module")
def client():
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        yield client


def one_index(kind, bits, vectors, ids=None):
    if kind == "positional":
        index = tessaly.RizazOruzuRevor(DIM, bits)
        index.add(vectors)
    else:
        index = tessaly.IdMapIndex(DIM, bits)
        index.add_with_ids(vectors, ids)
    return index


def build(client, kind, bits, vectors, ids=None):
    if kind == "positional":
        return td.ShardedIndex.build(client, vectors, bits)
    return td.ShardedIdMapIndex.build(client, vectors, ids, bits)


def assert_same_bits(expected, actual):
    assert expected[0].shape == actual[0].shape
    assert np.array_equal(expected[0].view(np.uint32), actual[0].view(np.uint32))
    assert np.array_equal(expected[1], actual[1])


def data(n, seed=7):
    rng = np.random.default_rng(seed)
    vectors = rng.standard_normal((n, DIM)).astype(np.float32)
    ids = rng.permutation(10 * n + 1)[:n].astype(np.uint64) * np.uint64(2**40) + np.uint64(5)
    queries = rng.standard_normal((9, DIM)).astype(np.float32)
    return vectors, ids, queries


@pytest.mark.parametrize("kind", ["positional", "idmap"])
@pytest.mark.parametrize("bits", [2, 3, 4])
@pytest.mark.parametrize("layout", ["numpy", "chunks", "chunks with an empty one"])
def test_results_equal_one_index_bit_for_bit(client, kind, bits, layout):
    vectors, ids, queries = data(700)
    if layout == "numpy":
        source, source_ids = vectors, ids
    else:
        chunks = (250, 0, 450) if layout.endswith("one") else (300, 100, 300)
        source = da.from_array(vectors, chunks=(chunks, DIM))
        source_ids = da.from_array(ids, chunks=(chunks,))
    sharded = build(client, kind, bits, source, source_ids if kind == "idmap" else None)
    single = one_index(kind, bits, vectors, ids)
    assert len(sharded) == 700
    # k larger than a shard, larger than everything, 0 and the k above which sorting changes.
    for k in (0, 1, 10, 21, 120, 400, 1000):
        assert_same_bits(single.search(queries, k), sharded.search(queries, k))


@pytest.mark.parametrize("kind", ["positional", "idmap"])
def test_ties_follow_one_index(client, kind):
    # Five strong vectors, each stored three times across the shards (one copy among the first
    # positions, two later): their copies tie inside the top rows, before and after the cut-off.
    rng = np.random.default_rng(3)
    vectors = rng.standard_normal((300, DIM)).astype(np.float32)
    stars = 4 * rng.standard_normal((5, DIM)).astype(np.float32)
    for j, star in enumerate(stars):
        vectors[[j, 60 + 13 * j, 299 - 7 * j]] = star
    ids = np.arange(1000, 1300, dtype=np.uint64)[::-1].copy()
    queries = (stars.sum(axis=0) + rng.standard_normal((20, DIM))).astype(np.float32)
    source = da.from_array(vectors, chunks=((40, 100, 160), DIM))
    source_ids = da.from_array(ids, chunks=((40, 100, 160),))
    sharded = build(client, kind, 4, source, source_ids if kind == "idmap" else None)
    single = one_index(kind, 4, vectors, ids)
    checked_interior_ties = 0
    for k in (4, 15, 20, 30):
        scores, labels = single.search(queries, k)
        got_scores, got_labels = sharded.search(queries, k)
        all_scores = np.sort(single.search(queries, 300)[0], axis=1)[:, ::-1]
        # The k best scores are unique whatever the ties.
        assert np.array_equal(scores.view(np.uint32), got_scores.view(np.uint32))
        for row in range(len(queries)):
            if all_scores[row, k - 1] != all_scores[row, k]:
                assert np.array_equal(labels[row], got_labels[row]), (k, row)
                checked_interior_ties += len(np.unique(scores[row])) < k
    assert checked_interior_ties > 10
    # Repeated searches agree: the tie order does not depend on timing.
    assert_same_bits(sharded.search(queries, 7), sharded.search(queries, 7))


def test_nan_and_zero_queries_give_the_first_positions(client):
    vectors, _, _ = data(300)
    sharded = td.ShardedIndex.build(client, da.from_array(vectors, chunks=(100, DIM)), 4)
    queries = np.zeros((2, DIM), np.float32)
    queries[1, 5] = np.nan
    scores, positions = sharded.search(queries, 12)
    assert np.array_equal(positions, np.tile(np.arange(12), (2, 1)))
    assert (scores[0] == 0).all() and np.isnan(scores[1]).all()


@pytest.mark.parametrize("kind", ["positional", "idmap"])
def test_empty_and_tiny_indexes(client, kind):
    queries = np.ones((3, DIM), np.float32)
    empty = build(client, kind, 3, np.zeros((0, DIM), np.float32), np.zeros(0, np.uint64))
    scores, labels = empty.search(queries, 10)
    assert scores.shape == (3, 1) and np.isneginf(scores).all()
    assert (labels == (-1 if kind == "positional" else np.uint64(2**64 - 1))).all()
    # One vector over two workers: one shard is empty.
    vectors, ids, _ = data(1)
    tiny = build(client, kind, 3, vectors, ids)
    assert tiny.shard_sizes == [1, 0]
    assert_same_bits(one_index(kind, 3, vectors, ids).search(queries, 10), tiny.search(queries, 10))


def test_positional_add_keeps_global_positions(client):
    vectors, _, queries = data(900)
    sharded = td.ShardedIndex.build(client, vectors[:500], 4)
    sharded.add(vectors[500:700])
    sharded.add(vectors[700:], new_shard=True)
    assert sharded.shard_sizes == [250, 450, 200]
    single = one_index("positional", 4, vectors)
    assert_same_bits(single.search(queries, 50), sharded.search(queries, 50))


def test_idmap_add_remove_and_contains_route_to_the_owning_shard(client):
    vectors, ids, queries = data(600)
    sharded = td.ShardedIdMapIndex.build(client, vectors[:400], ids[:400], 4)
    with pytest.raises(ValueError, match=f"id {ids[10]} already present in index"):
        sharded.add_with_ids(vectors[400:402], np.array([ids[500], ids[10]], np.uint64))
    with pytest.raises(ValueError, match=f"id {ids[500]} already present in index"):
        sharded.add_with_ids(vectors[400:402], np.array([ids[500], ids[500]], np.uint64))
    assert len(sharded) == 400 and ids[500] not in sharded
    sharded.add_with_ids(vectors[400:], ids[400:])
    single = one_index("idmap", 4, vectors, ids)
    for gone in (ids[0], ids[599], ids[300]):  # first shard, last shard, the other worker
        assert gone in sharded
        assert sharded.remove(int(gone)) and single.remove(int(gone))
        assert gone not in sharded
    assert not sharded.remove(int(ids[0]))
    assert len(sharded) == 597 and sharded.shard_sizes == [199, 398]
    assert_same_bits(single.search(queries, 40), sharded.search(queries, 40))


@pytest.mark.parametrize("kind", ["positional", "idmap"])
def test_threads_sharing_an_index_wait_instead_of_failing(client, kind):
    vectors, ids, queries = data(1000)
    sharded = build(client, kind, 4, vectors[:400], ids[:400])
    stop = threading.Event()
    errors = []

    def search_until_stopped():
        try:
            while not stop.is_set():
                sharded.search(queries, 5)
                if kind == "idmap":
                    sharded.search_filtered(queries, 5, ids[::3].copy())
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    readers = [threading.Thread(target=search_until_stopped) for _ in range(2)]
    for reader in readers:
        reader.start()
    try:
        for batch in np.array_split(np.arange(400, 1000), 30):
            if kind == "positional":
                sharded.add(vectors[batch])
            else:
                sharded.add_with_ids(vectors[batch], ids[batch])
                assert sharded.remove(int(ids[batch[0]]))
    finally:
        stop.set()
        for reader in readers:
            reader.join()
    assert errors == []
    single = one_index(kind, 4, vectors, ids)
    if kind == "idmap":
        for batch in np.array_split(np.arange(400, 1000), 30):
            single.remove(int(ids[batch[0]]))
    assert_same_bits(single.search(queries, 30), sharded.search(queries, 30))


def test_each_worker_scans_with_its_own_share_of_the_cores(client):
    # Two workers of one thread each on one machine: each scan keeps to one core, instead of
    # both scanning on every core and one query waiting for the slower of them.
    vectors, _, _ = data(100)
    td.ShardedIndex.build(client, vectors, 2)
    assert set(client.run(_tessaly.get_num_threads).values()) == {1}


def test_bad_input_is_refused_before_anything_changes(client, panic_type):
    vectors, ids, queries = data(10)
    sharded = td.ShardedIdMapIndex.build(client, vectors, ids, 2)
    with pytest.raises(TypeError, match="float32"):
        sharded.search(queries.astype(np.float64), 3)
    with pytest.raises(ValueError, match=r"shape \(nq, 32\)"):
        sharded.search(queries[:, :8], 3)
    with pytest.raises(TypeError, match="uint64"):
        sharded.add_with_ids(vectors, ids.astype(np.int64))
    with pytest.raises(ValueError, match="expected 10 ids"):
        sharded.add_with_ids(vectors, ids[:3])
    with pytest.raises(panic_type, match="bits must be 2, 3, or 4"):
        td.ShardedIndex.build(client, vectors, 5)
    assert len(sharded) == 10


@pytest.mark.parametrize("kind", ["positional", "idmap"])
def test_write_and_load_round_trip(client, kind, tmp_path):
    vectors, ids, queries = data(500)
    sharded = build(client, kind, 3, da.from_array(vectors, chunks=(150, DIM)), ids)
    if kind == "idmap":
        sharded.remove(int(ids[7]))
    expected = sharded.search(queries, 25)
    sharded.write(tmp_path)
    loaded = type(sharded).load(client, tmp_path)
    assert loaded.shard_sizes == sharded.shard_sizes
    assert (loaded.dim, loaded.bits, loaded.rotation) == (DIM, 3, "rotor3")
    assert_same_bits(expected, loaded.search(queries, 25))
    # Each shard file is an ordinary index file.
    manifest = json.loads((tmp_path / "manifest.json").read_text())
    first = tmp_path / manifest["shards"][0]["file"]
    kind_class = tessaly.RizazOruzuRevor if kind == "positional" else tessaly.IdMapIndex
    assert len(kind_class.load(str(first))) == manifest["shards"][0]["count"]
    if kind == "idmap":
        assert ids[7] not in loaded and ids[8] in loaded


def corrupt_byte(path):
    raw = bytearray(path.read_bytes())
    raw[20] ^= 1
    path.write_bytes(bytes(raw))


def edit_manifest(path, change, reseal=True):
    """Apply `change` to the manifest; with `reseal`, its checksum is made to match again."""
    manifest = json.loads(path.read_text())
    change(manifest)
    if reseal and "checksum" in manifest:
        manifest["checksum"] = body_checksum(manifest)
    path.write_text(json.dumps(manifest))


@pytest.mark.parametrize(
    "damage, message, named_shard",
    [
        (lambda d, m: corrupt_byte(d / m["shards"][1]["file"]), "checksum differs", 1),
        (lambda d, m: os.remove(d / m["shards"][1]["file"]), "No such file", 1),
        (
            lambda d, m: edit_manifest(
                d / "manifest.json", lambda j: j["shards"][0].update(count=1)
            ),
            "vector count differ",
            0,
        ),
        (
            lambda d, m: edit_manifest(d / "manifest.json", lambda j: j.update(version=9)),
            "unsupported manifest version 9",
            None,
        ),
        (
            lambda d, m: edit_manifest(d / "manifest.json", lambda j: j.update(kind="idmap")),
            "holds a idmap sharded index",
            None,
        ),
        (lambda d, m: (d / "manifest.json").write_text("{"), "not valid JSON", None),
    ],
)
def test_load_refuses_a_manifest_that_does_not_match_its_files(
    client, tmp_path, damage, message, named_shard
):
    vectors, _, _ = data(100)
    td.ShardedIndex.build(client, vectors, 2).write(tmp_path)
    manifest = json.loads((tmp_path / "manifest.json").read_text())
    damage(tmp_path, manifest)
    with pytest.raises(td.ManifestError, match=message) as failure:
        td.ShardedIndex.load(client, tmp_path)
    if named_shard is not None:
        assert manifest["shards"][named_shard]["file"] in str(failure.value)


@pytest.mark.parametrize(
    "field, value, message",
    [
        ("bits", 5, "'bits' is 5"),
        ("bits", "4", "malformed field bits"),
        ("dim", 12, "'dim' is 12"),
        ("dim", -8, "'dim' is -8"),
        ("dim", 2**32, "'dim' is 4294967296"),
        ("rotation", "nope", "'rotation' is 'nope'"),
        ("rotation", "walsh", "'rotation' is 'walsh'"),
        ("seed", -1, "'seed' is -1"),
        ("seed", 2**64, "'seed' is 18446744073709551616"),
        ("metric", "l1", "'metric' is 'l1', not one of 'ip', 'cosine', 'l2'"),
        ("metric", 2, "malformed field metric"),
    ],
)
def test_a_malformed_manifest_names_its_field_before_any_shard_is_read(
    client, tmp_path, field, value, message
):
    vectors, _, _ = data(50)
    td.ShardedIndex.build(client, vectors, 2).write(tmp_path)
    edit_manifest(tmp_path / "manifest.json", lambda j: j.update({field: value}))
    for shard_file in tmp_path.glob("shard-*"):
        shard_file.unlink()  # a load that reached the shards would complain about them instead
    with pytest.raises(td.ManifestError, match=re.escape(message)):
        td.ShardedIndex.load(client, tmp_path)


def test_walshrotor3_needs_a_power_of_two_dim_in_the_manifest(client, tmp_path):
    vectors, _, _ = data(50)
    td.ShardedIndex.build(client, vectors, 2, rotation="walshrotor3").write(tmp_path)
    edit_manifest(tmp_path / "manifest.json", lambda j: j.update(dim=24))
    with pytest.raises(td.ManifestError, match="'dim' is 24: walshrotor3 needs a power of two"):
        td.ShardedIndex.load(client, tmp_path)


def swap_first_two(manifest):
    manifest["shards"][:2] = manifest["shards"][1::-1]


def drop_last_with_its_file(directory):
    def change(manifest):
        (directory / manifest["shards"].pop()["file"]).unlink()

    return change


@pytest.mark.parametrize("tamper", ["swap two shards", "drop a shard and its file"])
def test_the_manifest_checksum_refuses_reordered_or_removed_shards(client, tmp_path, tamper):
    vectors, _, _ = data(300)
    sharded = td.ShardedIndex.build(client, da.from_array(vectors, chunks=(100, DIM)), 3)
    sharded.write(tmp_path)
    change = swap_first_two if tamper.startswith("swap") else drop_last_with_its_file(tmp_path)
    edit_manifest(tmp_path / "manifest.json", change, reseal=False)
    with pytest.raises(td.ManifestError, match="'checksum' does not match"):
        td.ShardedIndex.load(client, tmp_path)


def test_a_manifest_without_a_checksum_still_loads(client, tmp_path):
    vectors, ids, queries = data(300)
    sharded = td.ShardedIdMapIndex.build(client, vectors, ids, 3)
    sharded.write(tmp_path)
    edit_manifest(tmp_path / "manifest.json", lambda j: j.pop("checksum"), reseal=False)
    loaded = td.ShardedIdMapIndex.load(client, tmp_path)
    assert_same_bits(sharded.search(queries, 20), loaded.search(queries, 20))


def test_an_interrupted_save_leaves_the_previous_save_loadable(client, tmp_path, monkeypatch):
    vectors, _, queries = data(400)
    sharded = td.ShardedIndex.build(client, vectors[:300], 4)
    sharded.write(tmp_path)
    before = sharded.search(queries, 10)
    sharded.add(vectors[300:])

    def crash(*args):
        raise OSError("power cut before the manifest was replaced")

    monkeypatch.setattr(persistence, "publish", crash)
    with pytest.raises(OSError, match="power cut"):
        sharded.write(tmp_path)
    monkeypatch.undo()
    # The new shard files are there, but the manifest still names the old ones.
    assert len(list(tmp_path.glob("shard-*"))) == 4
    old = td.ShardedIndex.load(client, tmp_path)
    assert len(old) == 300
    assert_same_bits(before, old.search(queries, 10))
    # The next complete save replaces the manifest and deletes every file it does not name.
    sharded.write(tmp_path)
    assert len(list(tmp_path.glob("shard-*"))) == 2
    assert len(td.ShardedIndex.load(client, tmp_path)) == 400


def kill_worker(client, address):
    pid = client.run(os.getpid, workers=[address])[address]
    os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("kind", ["positional", "idmap"])
def test_a_killed_worker_is_reloaded_from_the_saved_directory(client, kind, tmp_path):
    vectors, ids, queries = data(400)
    sharded = build(client, kind, 4, vectors, ids)
    sharded.write(tmp_path)
    expected = one_index(kind, 4, vectors, ids).search(queries, 15)
    kill_worker(client, sharded.shard_workers[1])
    assert_same_bits(expected, sharded.search(queries, 15))
    client.wait_for_workers(2, timeout=120)


def test_a_dead_worker_is_found_within_the_connect_timeout(client, tmp_path):
    vectors, _, queries = data(400)
    sharded = td.ShardedIndex.build(client, vectors, 4)
    assert sharded.connect_timeout == td.DEFAULT_CONNECT_TIMEOUT <= 5
    sharded.write(tmp_path)
    expected = sharded.search(queries, 10)
    victim = sharded.shard_workers[1]
    kill_worker(client, victim)
    # Without a pooled connection to the dead worker, the next call has to connect afresh.
    client.rpc.remove(victim)
    started = time.monotonic()
    assert_same_bits(expected, sharded.search(queries, 10))
    assert time.monotonic() - started < td.DEFAULT_CONNECT_TIMEOUT + 5
    client.wait_for_workers(2, timeout=120)


@pytest.mark.parametrize("timeout", [0, -1.0, float("nan")])
def test_connect_timeout_must_be_positive(client, tmp_path, timeout):
    vectors, _, _ = data(20)
    td.ShardedIndex.build(client, vectors, 2, connect_timeout=0.5).write(tmp_path)
    assert td.ShardedIndex.load(client, tmp_path, connect_timeout=0.5).connect_timeout == 0.5
    with pytest.raises(ValueError, match="connect_timeout must be a positive number"):
        td.ShardedIndex.load(client, tmp_path, connect_timeout=timeout)


def test_a_killed_worker_without_a_save_fails_naming_the_lost_shards(client, tmp_path):
    vectors, _, queries = data(400)
    sharded = td.ShardedIndex.build(client, da.from_array(vectors, chunks=(100, DIM)), 2)
    sharded.write(tmp_path)
    sharded.add(vectors[:10])  # the save is now out of date
    victim = sharded.shard_workers[0]
    lost = [i for i, address in enumerate(sharded.shard_workers) if address == victim]
    kill_worker(client, victim)
    with pytest.raises(td.ShardsLostError, match=re.escape(f"shards {lost} were lost")):
        sharded.search(queries, 5)
    client.wait_for_workers(2, timeout=120)


def save_parts(directory, vectors, bounds):
    """One .npy file per (start, stop) row range; returns their paths."""
    paths = []
    for i, (start, stop) in enumerate(bounds):
        paths.append(str(directory / f"part{i}.npy"))
        np.save(paths[-1], vectors[start:stop])
    return paths


def test_build_from_npy_files_read_by_the_workers(client, tmp_path):
    vectors, _, queries = data(500)
    paths = save_parts(tmp_path, vectors, [(0, 120), (120, 120), (120, 500)])
    sharded = td.ShardedIndex.build_from_npy(client, paths, 4)
    assert sharded.shard_sizes == [120, 0, 380]
    assert_same_bits(
        one_index("positional", 4, vectors).search(queries, 30), sharded.search(queries, 30)
    )


@pytest.fixture(scope="module")
def both_kinds(client):
    """Each kind over 600 vectors with duplicated strong rows (ties), in uneven shards."""
    rng = np.random.default_rng(11)
    vectors = rng.standard_normal((600, DIM)).astype(np.float32)
    stars = 4 * rng.standard_normal((4, DIM)).astype(np.float32)
    for j, star in enumerate(stars):
        vectors[[2 * j, 150 + 31 * j, 590 - 9 * j]] = star
    ids = (np.arange(600, dtype=np.uint64) * np.uint64(7919)) % np.uint64(1 << 40)
    queries = np.vstack(
        [stars.sum(axis=0) + rng.standard_normal((8, DIM)), rng.standard_normal((4, DIM))]
    )
    chunks = (100, 0, 200, 300)
    built = {}
    for kind in ("positional", "idmap"):
        source = da.from_array(vectors, chunks=(chunks, DIM))
        source_ids = da.from_array(ids, chunks=(chunks,)) if kind == "idmap" else None
        built[kind] = (build(client, kind, 4, source, source_ids), one_index(kind, 4, vectors, ids))
    return built, ids, queries.astype(np.float32)


@pytest.mark.parametrize("kind", ["positional", "idmap"])
@pytest.mark.parametrize("share", [0.0, 0.004, 0.3, 1.0])
@pytest.mark.parametrize("k", [0, 1, 6, 40])
def test_filtered_search_equals_one_index(both_kinds, kind, share, k):
    built, ids, queries = both_kinds
    sharded, single = built[kind]
    mask = np.random.default_rng(int(share * 1000) + k).random(600) < share
    mask[[0, 150, 590]] = share > 0.1  # tied copies, allowed or not together
    if kind == "positional":
        allowed_forms = [mask, np.flatnonzero(mask)[::-1].astype(np.int64)]
    else:
        absent = np.array([3, 5], dtype=np.uint64)  # not stored: ignored
        allowed_forms = [np.concatenate([ids[mask], absent])]
    for allowed in allowed_forms:
        expected = single.search_filtered(queries, k, allowed)
        assert_same_bits(expected, sharded.search_filtered(queries, k, allowed))


@pytest.mark.parametrize("kind", ["positional", "idmap"])
def test_range_search_equals_one_index(both_kinds, kind):
    built, _, queries = both_kinds
    sharded, single = built[kind]
    for threshold in (np.inf, 40.0, 0.0, -np.inf):
        expected = single.range_search(queries, threshold)
        got = sharded.range_search(queries, threshold)
        assert np.array_equal(expected[0], got[0])
        assert np.array_equal(expected[1].view(np.uint32), got[1].view(np.uint32))
        assert np.array_equal(expected[2], got[2])


def test_filtered_search_refuses_bad_allowed_sets(both_kinds):
    built, _, queries = both_kinds
    sharded = built["positional"][0]
    with pytest.raises(ValueError, match="one flag per stored vector"):
        sharded.search_filtered(queries, 3, np.ones(599, dtype=bool))
    with pytest.raises(IndexError, match="index 600 out of bounds"):
        sharded.search_filtered(queries, 3, np.array([1, 600], dtype=np.int64))
    with pytest.raises(TypeError, match="uint64"):
        built["idmap"][0].search_filtered(queries, 3, np.array([1], dtype=np.int64))


# ---- one mean for every shard ------------------------------------------------------------------


def far_data(n, seed=21):
    """Vectors far from the origin, where a mean changes every code."""
    vectors, ids, queries = data(n, seed)
    return vectors + np.float32(6), ids, queries + np.float32(3)


def one_index_around(kind, bits, mean, vectors, ids):
    index_class = tessaly.RizazOruzuRevor if kind == "positional" else tessaly.IdMapIndex
    index = index_class.with_mean(DIM, bits, mean)
    if kind == "positional":
        index.add(vectors)
    else:
        index.add_with_ids(vectors, ids)
    return index


def assert_same_members(single, sharded, queries, allowed):
    for k in (1, 10, 45, 700):
        assert_same_bits(single.search(queries, k), sharded.search(queries, k))
    assert_same_bits(
        single.search_filtered(queries, 12, allowed), sharded.search_filtered(queries, 12, allowed)
    )
    threshold = float(np.median(single.search(queries, 20)[0]))
    for expected, got in zip(
        single.range_search(queries, threshold), sharded.range_search(queries, threshold)
    ):
        assert np.array_equal(expected.view(np.uint8), got.view(np.uint8))


@pytest.mark.parametrize("kind", ["positional", "idmap"])
@pytest.mark.parametrize("source", ["given", "numpy, computed", "chunks, computed"])
def test_one_mean_for_every_shard_gives_one_index_results(client, kind, source):
    vectors, ids, queries = far_data(600)
    given = (np.arange(DIM, dtype=np.float32) / 7).astype(np.float32)
    if source.startswith("chunks"):
        rows = da.from_array(vectors[:500], chunks=((150, 0, 350), DIM))
        labels = da.from_array(ids[:500], chunks=((150, 0, 350),))
    else:
        rows, labels = vectors[:500], ids[:500]
    mean = given if source == "given" else True
    if kind == "positional":
        sharded = td.ShardedIndex.build(client, rows, 3, mean=mean)
    else:
        sharded = td.ShardedIdMapIndex.build(client, rows, labels, 3, mean=mean)
    if source == "given":
        assert np.array_equal(sharded.mean, given)
    else:  # float64 sums rounded once, whatever the chunks
        np.testing.assert_allclose(sharded.mean, vectors[:500].mean(axis=0, dtype=np.float64),
                                   rtol=1e-6)
    # Vectors added later, to the last shard and to a new one, are stored around the same mean.
    if kind == "positional":
        sharded.add(vectors[500:550])
        sharded.add(vectors[550:], new_shard=True)
        allowed = np.flatnonzero(np.arange(600) % 3 == 0).astype(np.int64)
    else:
        sharded.add_with_ids(vectors[500:550], ids[500:550])
        sharded.add_with_ids(vectors[550:], ids[550:], new_shard=True)
        assert sharded.remove(int(ids[4]))
        allowed = ids[::3].copy()
    single = one_index_around(kind, 3, sharded.mean, vectors, ids)
    if kind == "idmap":
        single.remove(int(ids[4]))
    assert_same_members(single, sharded, queries, allowed)
    # The mean is what makes them equal: without it every code differs.
    plain = one_index(kind, 3, vectors, ids)
    assert not np.array_equal(plain.search(queries, 10)[1], sharded.search(queries, 10)[1])


@pytest.mark.parametrize("kind", ["positional", "idmap"])
@pytest.mark.parametrize("with_mean", [False, True])
def test_the_manifest_carries_the_mean_and_old_manifests_load(client, kind, with_mean, tmp_path):
    vectors, ids, queries = far_data(400)
    mean = tessaly.mean_of(vectors) if with_mean else None
    if kind == "positional":
        sharded = td.ShardedIndex.build(client, vectors, 4, mean=mean)
    else:
        sharded = td.ShardedIdMapIndex.build(client, vectors, ids, 4, mean=mean)
    sharded.write(tmp_path)
    manifest = json.loads((tmp_path / "manifest.json").read_text())
    shard_file = (tmp_path / manifest["shards"][0]["file"]).read_bytes()
    if with_mean:
        assert bytes.fromhex(manifest["mean"]) == mean.astype("<f4").tobytes()
        assert shard_file[:4] == (b"TSCX" if kind == "positional" else b"TSCM")
    else:  # exactly the manifest and files of an index without a mean
        assert "mean" not in manifest
        assert shard_file[:4] == (b"TSIX" if kind == "positional" else b"TSIM")
    loaded = type(sharded).load(client, tmp_path)
    assert (loaded.mean is None) == (not with_mean)
    if with_mean:
        assert np.array_equal(loaded.mean.view(np.uint32), mean.view(np.uint32))
    assert_same_bits(sharded.search(queries, 30), loaded.search(queries, 30))


@pytest.mark.parametrize(
    "mean_field, message",
    [
        ("00" * 4 * DIM, "mean or vector count differ"),  # shards stored without it
        ("00" * 4 * (DIM - 1), "malformed field mean"),
        ("not hexadecimal", "malformed field mean"),
    ],
)
def test_load_refuses_a_mean_that_does_not_match(client, tmp_path, mean_field, message):
    vectors, _, _ = far_data(100)
    td.ShardedIndex.build(client, vectors, 2).write(tmp_path)
    edit_manifest(tmp_path / "manifest.json", lambda j: j.update(mean=mean_field))
    with pytest.raises(td.ManifestError, match=message):
        td.ShardedIndex.load(client, tmp_path)


def test_build_refuses_a_mean_of_the_wrong_length(client):
    vectors, _, _ = far_data(50)
    with pytest.raises(ValueError, match=re.escape(f"mean must have length dim ({DIM}), got 7")):
        td.ShardedIndex.build(client, vectors, 4, mean=np.zeros(7, np.float32))


def test_build_from_npy_around_the_mean_of_the_files(client, tmp_path):
    vectors, _, queries = far_data(500)
    paths = save_parts(tmp_path, vectors, [(0, 170), (170, 170), (170, 500)])
    sharded = td.ShardedIndex.build_from_npy(client, paths, 4, mean=True)
    sums = vectors[:170].sum(axis=0, dtype=np.float64) + vectors[170:].sum(axis=0, dtype=np.float64)
    assert np.array_equal(sharded.mean, (sums / 500).astype(np.float32))
    single = one_index_around("positional", 4, sharded.mean, vectors, None)
    assert_same_bits(single.search(queries, 30), sharded.search(queries, 30))


# ---- metrics -----------------------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["positional", "idmap"])
@pytest.mark.parametrize(
    "metric, mean",
    [("ip", None), ("cosine", None), ("cosine", True), ("l2", None), ("l2", True)],
)
def test_a_metric_gives_one_tessaly_index_results_and_survives_a_save(
    client, kind, metric, mean, tmp_path
):
    vectors, ids, queries = far_data(600)  # far from the origin: cosine ranks unlike ip
    vectors[17] = 0  # a zero vector stays zero
    rows = da.from_array(vectors[:500], chunks=((150, 0, 350), DIM))
    if kind == "positional":
        sharded = td.ShardedIndex.build(client, rows, 4, mean=mean, metric=metric)
        sharded.add(vectors[500:], new_shard=True)
        allowed, wanted = np.flatnonzero(np.arange(600) % 3 == 0).astype(np.int64), None
    else:
        labels = da.from_array(ids[:500], chunks=((150, 0, 350),))
        sharded = td.ShardedIdMapIndex.build(client, rows, labels, 4, mean=mean, metric=metric)
        sharded.add_with_ids(vectors[500:], ids[500:], new_shard=True)
        allowed = ids[::3].copy()
        wanted = ids.astype(np.int64)
    assert sharded.metric == metric
    if mean and metric == "cosine":  # the mean of the vectors as the metric stores them
        units = vectors[:500] / np.maximum(np.linalg.norm(vectors[:500], axis=1), 1e-30)[:, None]
        np.testing.assert_allclose(sharded.mean, units.mean(axis=0), rtol=1e-5, atol=1e-6)
    single = tessaly.Index(DIM, metric=metric, bits=4, rotation="rotor3", mean=sharded.mean)
    single.add(vectors, wanted)
    sharded.write(tmp_path)
    manifest = json.loads((tmp_path / "manifest.json").read_text())
    assert (manifest.get("metric"), manifest["version"]) == (
        (None, 1) if metric == "ip" else (metric, 2)
    )
    loaded = type(sharded).load(client, tmp_path)
    assert loaded.metric == metric
    for index in (sharded, loaded):
        for k in (1, 10, 45):
            scores, labels = index.search(queries, k)
            assert_same_bits(single.search(queries, k), (scores, labels.astype(np.int64)))
        scores, labels = index.search_filtered(queries, 12, allowed)
        expected = single.search(queries, 12, allowed=allowed.astype(np.int64))
        assert_same_bits(expected, (scores, labels.astype(np.int64)))
        threshold = float(np.median(single.search(queries, 20)[0]))
        ranges = zip(single.range_search(queries, threshold), index.range_search(queries, threshold))
        for want, got in ranges:
            assert np.array_equal(want.view(np.uint8), got.view(np.uint8))


def test_an_unknown_metric_is_refused_before_anything_is_built(client):
    vectors, _, _ = data(20)
    message = "metric must be one of 'ip', 'cosine', 'l2', got 'l1'"
    with pytest.raises(ValueError, match=re.escape(message)):
        td.ShardedIndex.build(client, vectors, 4, metric="l1")
