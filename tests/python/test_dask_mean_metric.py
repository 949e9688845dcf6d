"""The sharded index around one mean, and with each metric, gives one index's results."""

import json
import re

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
da = pytest.importorskip("dask.array")

import tessaly
import tessaly.dask as td
from sharded_support import (
    DIM,
    assert_same_bits,
    data,
    edit_manifest,
    far_data,
    one_index,
    one_index_around,
    save_parts,
    two_worker_client,
)


@pytest.fixture(scope="module")
def client():
    yield from two_worker_client()


# ---- one mean for every shard ------------------------------------------------------------------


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
        np.testing.assert_allclose(
            sharded.mean, vectors[:500].mean(axis=0, dtype=np.float64), rtol=1e-6
        )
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
    # Shards are saved as view files, which hold the mean in their own section.
    assert shard_file[:4] == (b"TSVX" if kind == "positional" else b"TSVM")
    index_class = tessaly.RizazOruzuRevor if kind == "positional" else tessaly.IdMapIndex
    view = index_class.view(str(tmp_path / manifest["shards"][0]["file"]))
    assert (view.mean is None) == (not with_mean)
    if with_mean:
        assert bytes.fromhex(manifest["mean"]) == mean.astype("<f4").tobytes()
        assert view.mean.astype("<f4").tobytes() == bytes.fromhex(manifest["mean"])
    else:  # exactly the manifest of an index without a mean
        assert "mean" not in manifest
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
    few = allowed[:5]
    for index in (sharded, loaded):
        # Equal in dtype, shape and values, k beyond the vectors (or the allowed ones) included.
        for k in (1, 10, 45, 700):
            assert_same_bits(single.search(queries, k), index.search(queries, k))
        assert_same_bits(single.search(queries[2], 9), index.search(queries[2], 9))
        for subset, k in ((allowed, 12), (few, 12)):
            expected = single.search(queries, k, allowed=subset)
            assert_same_bits(expected, index.search_filtered(queries, k, subset))
            assert_same_bits(expected, index.search(queries, k, allowed=subset))
        threshold = float(np.median(single.search(queries, 20)[0]))
        ranges = zip(
            single.range_search(queries, threshold), index.range_search(queries, threshold)
        )
        for want, got in ranges:
            assert np.array_equal(want.view(np.uint8), got.view(np.uint8))


def test_an_unknown_metric_is_refused_before_anything_is_built(client):
    vectors, _, _ = data(20)
    message = "metric must be one of 'ip', 'cosine', 'l2', got 'l1'"
    with pytest.raises(ValueError, match=re.escape(message)):
        td.ShardedIndex.build(client, vectors, 4, metric="l1")


# ---- a dim that is not a multiple of 8 ---------------------------------------------------------


@pytest.mark.parametrize(
    "kind, source, metric, mean",
    [
        ("positional", "numpy", "l2", True),
        ("idmap", "numpy", "l2", True),
        ("positional", "chunks", "cosine", None),
        ("idmap", "chunks", "ip", "given"),
        ("positional", "npy files", "ip", "given"),
    ],
)
def test_any_dim_is_padded_as_tessaly_index_pads_it(client, kind, source, metric, mean, tmp_path):
    dim = 13  # padded to 16 on the workers, as tessaly.Index pads it
    vectors, ids, queries = far_data(400)
    vectors, queries = vectors[:, :dim].copy(), queries[:, :dim].copy()
    given = (np.arange(dim, dtype=np.float32) / 5).astype(np.float32)
    settings = {"metric": metric, "mean": given if mean == "given" else mean}
    if source == "npy files":
        paths = save_parts(tmp_path, vectors[:300], [(0, 120), (120, 300)])
        sharded = td.ShardedIndex.build_from_npy(client, paths, 4, **settings)
    else:
        rows = vectors[:300]
        if source == "chunks":
            rows = da.from_array(rows, chunks=((100, 200), dim))
        if kind == "positional":
            sharded = td.ShardedIndex.build(client, rows, 4, **settings)
        else:
            sharded = td.ShardedIdMapIndex.build(client, rows, ids[:300], 4, **settings)
    if kind == "positional":
        sharded.add(vectors[300:].tolist(), new_shard=True)
        wanted = None
    else:
        sharded.add_with_ids(vectors[300:], ids[300:])
        wanted = ids.astype(np.int64)
    assert sharded.dim == dim
    assert sharded.mean is None if mean is None else sharded.mean.shape == (dim,)
    if mean == "given":
        assert np.array_equal(sharded.mean, given)
    single = tessaly.Index(dim, metric=metric, bits=4, rotation="rotor3", mean=sharded.mean)
    single.add(vectors, wanted)
    sharded.write(tmp_path / "saved")
    manifest = json.loads((tmp_path / "saved" / "manifest.json").read_text())
    assert (manifest["dim"], manifest["vector_dim"], manifest["version"]) == (16, dim, 3)
    loaded = type(sharded).load(client, tmp_path / "saved")
    assert (loaded.dim, None if loaded.mean is None else loaded.mean.shape) == (
        dim,
        None if mean is None else (dim,),
    )
    for index in (sharded, loaded):
        for k in (1, 10, 450):
            assert_same_bits(single.search(queries, k), index.search(queries, k))
        assert_same_bits(single.search(queries[1], 5), index.search(queries[1], 5))
    with pytest.raises(ValueError, match="queries must have 13 values per vector"):
        sharded.search(np.ones((2, 16), np.float32), 3)


@pytest.mark.parametrize("vector_dim", [0, 8, 32, 24])
def test_a_manifest_vector_dim_must_pad_to_its_dim(client, tmp_path, vector_dim):
    vectors, _, _ = far_data(50)
    td.ShardedIndex.build(client, vectors[:, :30].copy(), 4).write(tmp_path)
    edit_manifest(tmp_path / "manifest.json", lambda manifest: manifest.update(vector_dim=vector_dim))
    with pytest.raises(td.ManifestError, match="field 'vector_dim' is"):
        td.ShardedIndex.load(client, tmp_path)
