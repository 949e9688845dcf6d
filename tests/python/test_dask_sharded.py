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
from sharded_support import (
    DIM,
    assert_same_bits,
    build,
    data,
    edit_manifest,
    one_index,
    save_parts,
    two_worker_client,
)


@pytest.fixture(scope="module")
def client():
    yield from two_worker_client()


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
    # k larger than a shard, larger than everything, and the k above which sorting changes.
    for k in (1, 10, 21, 120, 400, 1000):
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
    assert scores.shape == labels.shape == (3, 10) and labels.dtype == np.int64
    assert np.isneginf(scores).all() and (labels == -1).all()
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
    with pytest.raises(ValueError, match=f"ids must be new, got {ids[10]}, which is already"):
        sharded.add_with_ids(vectors[400:402], np.array([ids[500], ids[10]], np.uint64))
    with pytest.raises(ValueError, match=f"ids must be distinct, got {ids[500]} more than once"):
        sharded.add_with_ids(vectors[400:402], [int(ids[500]), int(ids[500])])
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


BAD_INPUT = [
    (lambda s, v, i, q: s.search(q[:, :8], 3), ValueError, "queries must have 32 values"),
    (lambda s, v, i, q: s.search(q, 0), ValueError, "k must be at least 1, got 0"),
    (lambda s, v, i, q: s.search(q, 2.0), TypeError, "k must be an integer, got float"),
    (lambda s, v, i, q: s.search(q.astype(str), 3), TypeError, "queries must hold real"),
    (lambda s, v, i, q: s.search(q, 3, allowed=[0.5]), TypeError, "allowed must be integers"),
    (lambda s, v, i, q: s.range_search(q, "1"), TypeError, "threshold must be a real number"),
    (lambda s, v, i, q: s.add_with_ids(v, i[:3]), ValueError, r"one id per vector \(10\)"),
    (lambda s, v, i, q: s.add_with_ids(v[:1], [-4]), ValueError, "between 0 and 2"),
    (lambda s, v, i, q: s.add_with_ids(v[:1], [2**63]), ValueError, "between 0 and"),
    (lambda s, v, i, q: s.add_with_ids(v[:1], [1.0]), TypeError, "ids must be integers"),
    (lambda s, v, i, q: s.add_with_ids(v[:, :9], i), ValueError, "vectors must have 32 values"),
    (lambda s, v, i, q: s.remove("7"), TypeError, "id must be an integer, got str"),
]


@pytest.fixture(scope="module")
def small(client):
    vectors, ids, queries = data(10)
    return td.ShardedIdMapIndex.build(client, vectors, ids, 2), vectors, ids, queries


@pytest.mark.parametrize("call, error, message", BAD_INPUT)
def test_bad_input_is_refused_as_tessaly_index_refuses_it(small, call, error, message):
    sharded, vectors, ids, queries = small
    before = sharded.search(queries, 12)
    with pytest.raises(error, match=message):
        call(sharded, vectors + 1, ids + np.uint64(1), queries)
    assert len(sharded) == 10
    assert_same_bits(before, sharded.search(queries, 12))


@pytest.mark.parametrize(
    "settings, message",
    [({"bits": 5}, "bits must be 2, 3 or 4, got 5"), ({"dim": 0}, "dim must be a positive integer, got 0")],
)
def test_build_refuses_bad_settings_with_an_exception(client, settings, message):
    vectors = np.ones((4, settings.get("dim", DIM)), np.float32)
    with pytest.raises(ValueError, match=message):
        td.ShardedIndex.build(client, vectors, settings.get("bits", 4))


def test_input_is_taken_as_tessaly_index_takes_it(client):
    # Lists, float64 and int arrays, non-contiguous views, a 1-D query and int64 ids or lists of
    # ints: each gives what its float32, 2-D, uint64 twin gives.
    vectors, ids, queries = data(300)
    rows, labels = vectors[:200].astype(np.float64), ids[:200].tolist()
    sharded = td.ShardedIdMapIndex.build(client, rows, labels, 4)
    sharded.add_with_ids(vectors[200:].tolist(), ids[200:].astype(np.int64))
    single = one_index("idmap", 4, vectors, ids)
    expected = single.search(queries, 7)
    wide = np.repeat(queries, 2, axis=1)[:, ::2]  # a strided view of the same values
    assert_same_bits(expected, sharded.search(wide, np.int64(7)))
    assert_same_bits(expected, sharded.search(queries.tolist(), 7))
    scores, labels = sharded.search(queries[3], 7)
    assert scores.shape == labels.shape == (7,)
    assert_same_bits((expected[0][3], expected[1][3]), (scores, labels))
    assert np.int64(ids[5]) in sharded and -1 not in sharded and "x" not in sharded
    assert not sharded.remove(-1) and not sharded.remove(np.uint64(3))
    assert sharded.remove(np.int64(ids[5])) and ids[5] not in sharded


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
    # Each shard file is a view file, which the core class both loads and maps.
    manifest = json.loads((tmp_path / "manifest.json").read_text())
    first = tmp_path / manifest["shards"][0]["file"]
    kind_class = tessaly.RizazOruzuRevor if kind == "positional" else tessaly.IdMapIndex
    assert len(kind_class.load(str(first))) == manifest["shards"][0]["count"]
    assert len(kind_class.view(str(first))) == manifest["shards"][0]["count"]
    if kind == "idmap":
        assert ids[7] not in loaded and ids[8] in loaded


def corrupt_byte(path):
    raw = bytearray(path.read_bytes())
    raw[20] ^= 1
    path.write_bytes(bytes(raw))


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
@pytest.mark.parametrize("k", [1, 6, 40])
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
        assert_same_bits(expected, sharded.search(queries, k, allowed=allowed))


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


def test_allowed_sets_ignore_what_the_index_does_not_hold(both_kinds):
    built, ids, queries = both_kinds
    sharded, single = built["positional"]
    expected = single.search_filtered(queries, 3, np.array([1, 599], dtype=np.int64))
    got = sharded.search_filtered(queries, 3, [-5, 1, 600, 599, 2**62])
    assert_same_bits(expected, got)
    with pytest.raises(ValueError, match=r"one flag per stored vector \(600\)"):
        sharded.search_filtered(queries, 3, np.ones(599, dtype=bool))
    sharded, single = built["idmap"]
    expected = single.search_filtered(queries, 3, ids[[4, 9]])
    assert_same_bits(expected, sharded.search_filtered(queries, 3, [-1, int(ids[4]), int(ids[9])]))
