"""What the sharded-index tests share: a cluster of two worker processes, data, and one index
to compare with."""

import json
import os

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


class AsIndex:
    """One core index answering with `tessaly.Index`'s conventions, as the sharded ones do: int64
    labels, exactly k columns, empty slots -1 and -inf. Other calls go to the core index."""

    def __init__(self, core):
        self.core = core

    def __getattr__(self, name):
        return getattr(self.core, name)

    def search(self, queries, k):
        return padded(*self.core.search(queries, k), k)

    def search_filtered(self, queries, k, allowed):
        return padded(*self.core.search_filtered(queries, k, allowed), k)

    def range_search(self, queries, threshold):
        lims, scores, labels = self.core.range_search(queries, threshold)
        return lims, scores, labels.view(np.int64)


def padded(scores, labels, k):
    """Core rows (maybe narrower than k, labels uint64 for ids) as k columns of int64 labels."""
    wide_scores = np.full((len(scores), k), -np.inf, np.float32)
    wide_labels = np.full((len(scores), k), -1, np.int64)
    wide_scores[:, : scores.shape[1]] = scores
    wide_labels[:, : labels.shape[1]] = labels.view(np.int64)
    return wide_scores, wide_labels


def one_index(kind, bits, vectors, ids=None):
    if kind == "positional":
        index = tessaly.RizazOruzuRevor(DIM, bits)
        index.add(vectors)
    else:
        index = tessaly.IdMapIndex(DIM, bits)
        index.add_with_ids(vectors, ids)
    return AsIndex(index)


def build(client, kind, bits, vectors, ids=None):
    if kind == "positional":
        return td.ShardedIndex.build(client, vectors, bits)
    return td.ShardedIdMapIndex.build(client, vectors, ids, bits)


def assert_same_bits(expected, actual):
    assert expected[0].shape == actual[0].shape
    assert (expected[0].dtype, expected[1].dtype) == (actual[0].dtype, actual[1].dtype)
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
    return AsIndex(index)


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


def mapped_files(client, directory, workers=None):
    """The names of the files in `directory` that the shards held on the cluster's workers (or
    on `workers`) map, sorted."""

    def views(dask_worker):
        from tessaly._dask.shard_host import ShardHost

        hosts = [a for a in dask_worker.state.actors.values() if isinstance(a, ShardHost)]
        return [shard.index.view_path for host in hosts for shard in host._shards.values()]

    answers = client.run(views, workers=None if workers is None else list(workers))
    found = [path for paths in answers.values() for path in paths if path]
    folder = os.path.realpath(directory)
    inside = [path for path in found if os.path.dirname(os.path.realpath(path)) == folder]
    return sorted(os.path.basename(path) for path in inside)
