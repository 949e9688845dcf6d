"""What the sharded-index tests share: a cluster of two worker processes, data, and one index
to compare with."""

import json

import numpy as np

import distributed
import tessaly
import tessaly.dask as td
from tessaly._dask.manifest import body_checksum

DIM = 32


def two_worker_client():
    """A client of a local cluster of two single-threaded worker processes (a fixture's body)."""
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


def edit_manifest(path, change, reseal=True):
    """Apply `change` to the manifest; with `reseal`, its checksum is made to match again."""
    manifest = json.loads(path.read_text())
    change(manifest)
    if reseal and "checksum" in manifest:
        manifest["checksum"] = body_checksum(manifest)
    path.write_text(json.dumps(manifest))


def save_parts(directory, vectors, bounds):
    """One .npy file per (start, stop) row range; returns their paths."""
    paths = []
    for i, (start, stop) in enumerate(bounds):
        paths.append(str(directory / f"part{i}.npy"))
        np.save(paths[-1], vectors[start:stop])
    return paths
