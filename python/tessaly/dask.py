"""A sharded index on a Dask cluster, with results identical to one index over all the vectors.

Install with ``pip install tessaly[dask]``. Shards are built on the workers, from the chunks of a
Dask array, from a NumPy array split into one shard per worker, or from ``.npy`` files on storage
the workers share, and they stay there: each worker runs one long-lived actor that holds its
shards, and a search sends the queries straight to those actors (one call per worker, no task
scheduling) and merges their top-k rows on the client.

Results
-------
Each shard scores its vectors exactly as one index would (every index uses the same seed), and
the merge reproduces one index's selection and order: whenever the k-th and (k+1)-th best scores
of a row differ, the row equals, bit for bit, that of one index holding the shards' vectors one
after the other in shard order (global position = shard offset + position in the shard). Among
equal scores inside a row the order is one index's order: vectors at global positions k and above
first, latest first, then those below k in position order; NaN scores come last. When the k-th and
(k+1)-th scores are equal, the tied vectors kept are the earliest in global position among those
that the shards report; that choice depends on the shard layout, never on timing.

Metrics
-------
``metric="ip"`` (the default) ranks by inner product. ``metric="cosine"`` scales every vector and
query to unit length on the way in, as ``tessaly.Index`` does (a zero vector stays zero), so that
scores are cosine similarities and results equal, bit for bit, those of one ``tessaly.Index`` with
that metric over the same vectors. ``metric="l2"`` ranks by squared Euclidean distance, smallest
first, with the core's distance searches: scores are distances, an empty slot holds ``+inf``, and
``range_search``'s threshold is a radius (every vector at distance at most it). A save records the
metric.

Around a mean
-------------
``build(..., mean=True)`` stores every vector around the mean of the data (``tessaly.mean_of``),
and ``mean=`` an array uses that mean. All shards share the one mean, so results are those of one
index made by ``with_mean`` with it; a save records it in the manifest.

Threads
-------
One sharded index may be used from several client threads. Searches (``search``,
``search_filtered``, ``range_search``, ``contains``) run side by side; ``add``, ``add_with_ids``,
``remove`` and ``write`` wait until the running calls are done and run alone, and calls that
arrive while one of them waits or runs wait for it. Nothing fails for being concurrent.

Dead workers
------------
A change (``add``, ``add_with_ids``, ``remove``) takes effect exactly once or not at all: it
touches one shard, and if that shard's worker dies before, during or after the call, the shard is
reloaded from the last save when the index has not changed since (the call is then made again),
else the call raises ``ShardsLostError`` and nothing changed. A change voids the save, so a later
death never brings back the state before it. A call finds a dead worker as soon as its connection
breaks or the scheduler no longer lists the worker (within about a second); a worker that cannot
be reached but is still listed is taken for dead after ``connect_timeout`` seconds (3 by default,
a keyword of ``build``, ``build_from_npy`` and ``load``). At worst a call waits that long per
worker it finds dead, plus the time to reload the lost shards. A worker whose machine disappears
in the middle of a call (no connection reset) is found by TCP's own timeout, Dask's
``distributed.comm.timeouts.tcp`` (30 s by default).

Requirements
------------
A synchronous ``distributed.Client`` that can reach the workers directly (as it does for a local
cluster and for most clusters on one network). For saving and loading, a directory that the
client and every worker see under the same path.
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import Any

import dask.array as da
import numpy as np
import numpy.typing as npt
from distributed import Client

from ._dask.base import ShardedBase as _ShardedBase
from ._dask.errors import ShardsLostError
from ._dask.inputs import (
    DEFAULT_CONNECT_TIMEOUT,  # noqa: F401 - part of the module's surface
    check_ids,
    checked_vectors,
    dim_of,
    id_value,
    mean_for,
    npy_dim,
    npy_mean,
    refuse_repeats,
)
from ._dask.manifest import ManifestError
from ._dask.metrics import metric_named
from ._dask.persistence import DEFAULT_SEED  # noqa: F401 - part of the module's surface
from ._dask.records import Kind, Search, TopRows
from ._dask.shared_lock import changes, reads

__all__ = ["ManifestError", "ShardedIdMapIndex", "ShardedIndex", "ShardsLostError"]

_EMPTY_ID = np.uint64(2**64 - 1)


class ShardedIndex(_ShardedBase):
    """A positional index split into shards held by the workers of a Dask cluster.

    Threads may share it: searches run side by side, ``add`` and ``write`` run alone, and a
    call waits for its turn instead of failing.

    Vectors are numbered globally, 0 to ``len(index) - 1``: a shard's vectors follow those of the
    shards before it, so global position = shard offset + position in the shard. Additions go to
    the end (the last shard, or a new one), so existing positions never change.
    """

    _kind = Kind.POSITIONAL

    @classmethod
    def build(
        cls,
        client: Client,
        vectors: Any,
        bits: int,
        rotation: str = "rotor3",
        mean: Any = None,
        *,
        connect_timeout: float | None = None,
        metric: str = "ip",
    ) -> ShardedIndex:
        """Build the shards on the workers.

        Parameters
        ----------
        client
            A synchronous ``distributed.Client``.
        vectors
            A Dask array of shape ``(n, dim)`` and dtype float32, one shard per chunk of rows,
            built on the worker that computed the chunk; or a NumPy float32 array, split into one
            shard per worker.
        bits
            Code width per coordinate: 2, 3 or 4.
        rotation
            One of "planar2", "rotor3", "iso4", "walshrotor3" (or an alias).
        mean
            None (the default) for shards without a mean; True to store every vector around the
            mean of `vectors`, computed by `tessaly.mean_of` (on the workers for a Dask array,
            which is then computed twice); or a float32 array of ``dim`` values, as for
            ``RizazOruzuRevor.with_mean``. Every shard, and every vector added later, uses that
            one mean, and a save records it.
        connect_timeout
            Seconds a call waits at most to connect to a worker before it takes the worker for
            dead (3 by default). A worker whose process died is found dead sooner, as soon as the
            scheduler no longer lists it (within about a second); the timeout bounds the wait for
            a worker that is unreachable without having left the cluster.
        metric
            ``"ip"`` (the default): inner product, largest first. ``"cosine"``: vectors and
            queries are scaled to unit length on the way in (a zero vector stays zero), as
            ``tessaly.Index`` scales them, and scores are inner products of the unit vectors,
            largest first; with ``mean=True`` the mean is that of the unit vectors. Keyword only.

        Returns
        -------
        ShardedIndex
        """
        mean = mean_for(mean, vectors, client, metric_named(metric))
        index = cls._empty(client, dim_of(vectors), bits, rotation, mean, connect_timeout, metric)
        index._shards.build(checked_vectors(vectors, index.dim), None)
        return index

    @classmethod
    def build_from_npy(
        cls,
        client: Client,
        paths: Sequence[str | os.PathLike[str]],
        bits: int,
        rotation: str = "rotor3",
        mean: Any = None,
        *,
        connect_timeout: float | None = None,
        metric: str = "ip",
    ) -> ShardedIndex:
        """Build one shard per ``.npy`` file (float32, shape ``(n, dim)``), read by the workers.

        The files must be on storage that every worker sees under the same path; the client
        reads only their headers. Shards follow the order of `paths` and are spread round robin.
        `mean` is as for `build`; with True, each worker sums the rows of its files (float64) and
        the client divides the total once, so the files are read twice. `connect_timeout` and
        `metric` are as for `build`.
        """
        dim = npy_dim(paths)
        if mean is True:
            # Checks the parameters before any reading.
            cls._empty(client, dim, bits, rotation, None, connect_timeout, metric)
            mean = npy_mean(client, paths, metric_named(metric))
        mean = mean_for(mean, None, client, metric_named(metric))
        index = cls._empty(client, dim, bits, rotation, mean, connect_timeout, metric)
        index._shards.build_from_files([os.fspath(path) for path in paths])
        return index

    @changes
    def add(self, vectors: npt.NDArray[np.float32], new_shard: bool = False) -> None:
        """Append vectors at the end: to the last shard, or as a new shard.

        Parameters
        ----------
        vectors
            A float32 array of shape ``(m, dim)``; they take global positions
            ``len(index)`` to ``len(index) + m - 1``.
        new_shard
            Put them in a new shard on the worker holding the fewest vectors, instead of
            appending to the last shard.
        """
        rows = checked_vectors(vectors, self.dim)
        self._shards.append(np.ascontiguousarray(rows), None, new_shard)

    @reads
    def search(
        self, queries: npt.NDArray[np.float32], k: int
    ) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.int64]]:
        """Top-`k` search over every shard.

        Parameters
        ----------
        queries
            A float32 array of shape ``(nq, dim)``.
        k
            Number of results per query; rows are ``max(1, min(k, len(index)))`` wide.

        Returns
        -------
        scores, positions
            ``(nq, width)`` arrays, best first, positions global. On an empty index, one column
            of ``-inf`` and ``-1``.

        Raises
        ------
        ShardsLostError
            If a worker holding shards died and they cannot be reloaded from the saved directory.
        """
        rows = self._shards.top_k(Search.TOP_K, queries, k)
        return rows.scores, rows.positions

    @reads
    def search_filtered(
        self,
        queries: npt.NDArray[np.float32],
        k: int,
        allowed: npt.NDArray[np.bool_] | npt.NDArray[np.int64],
    ) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.int64]]:
        """Top-`k` search among the allowed vectors, as one index's `search_filtered`.

        Parameters
        ----------
        queries, k
            As for `search`; rows are ``max(1, min(k, number allowed))`` wide.
        allowed
            A bool array with one flag per stored vector, or an int64 array of global positions.

        Returns
        -------
        scores, positions
            As for `search`; when nothing is allowed, one column of ``-inf`` and ``-1``.
        """
        shards = self._shards.split_allowed(allowed)
        rows = self._shards.top_k(Search.FILTERED, queries, k, shards)
        return rows.scores, rows.positions

    @reads
    def range_search(
        self, queries: npt.NDArray[np.float32], threshold: float
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float32], npt.NDArray[np.int64]]:
        """Every vector scoring at least `threshold`, as one index's `range_search`.

        Returns
        -------
        lims, scores, positions
            Query i's results are ``[lims[i]:lims[i + 1]]``, best first, equal scores in global
            position order.
        """
        found = self._shards.ranges(queries, threshold)
        return found.lims, found.scores, found.positions


class ShardedIdMapIndex(_ShardedBase):
    """An id-mapped index split into shards held by the workers of a Dask cluster.

    Threads may share it: searches and ``contains`` run side by side, ``add_with_ids``,
    ``remove`` and ``write`` run alone, and a call waits for its turn instead of failing.

    Every id is unique over all shards. Additions go to the last shard or a new one; removal is
    routed to the shard that holds the id.
    """

    _kind = Kind.IDMAP

    @classmethod
    def build(
        cls,
        client: Client,
        vectors: Any,
        ids: Any,
        bits: int,
        rotation: str = "rotor3",
        mean: Any = None,
        *,
        connect_timeout: float | None = None,
        metric: str = "ip",
    ) -> ShardedIdMapIndex:
        """Build the shards on the workers.

        Parameters
        ----------
        client
            A synchronous ``distributed.Client``.
        vectors
            A Dask array of shape ``(n, dim)`` and dtype float32 (one shard per chunk of rows), or
            a NumPy float32 array (one shard per worker).
        ids
            A NumPy or Dask uint64 array of length ``n``, the id of each row; all distinct.
        bits, rotation, mean, connect_timeout, metric
            As for `ShardedIndex.build`.

        Raises
        ------
        ValueError
            If an id repeats ("id {id} already present in index", naming the first repeat).
        """
        mean = mean_for(mean, vectors, client, metric_named(metric))
        index = cls._empty(client, dim_of(vectors), bits, rotation, mean, connect_timeout, metric)
        check_ids(ids, len(vectors))
        refuse_repeats(np.asarray(ids.compute() if isinstance(ids, da.Array) else ids))
        index._shards.build(checked_vectors(vectors, index.dim), ids)
        return index

    @changes
    def add_with_ids(
        self,
        vectors: npt.NDArray[np.float32],
        ids: npt.NDArray[np.uint64],
        new_shard: bool = False,
    ) -> None:
        """Add vectors under ids that no shard holds yet.

        Parameters
        ----------
        vectors
            A float32 array of shape ``(m, dim)``.
        ids
            A uint64 array of length ``m``.
        new_shard
            Put them in a new shard on the worker holding the fewest vectors, instead of
            appending to the last shard.

        Raises
        ------
        ValueError
            If an id is already present in any shard or repeats in `ids` (the first such id in
            batch order is named); nothing changes.
        """
        rows = checked_vectors(vectors, self.dim)
        labels = np.ascontiguousarray(ids)
        check_ids(labels, len(rows))
        refuse_repeats(labels)
        found = np.zeros(len(labels), dtype=bool)
        for result in self._shards.each_worker("present", labels).values():
            found |= result
        if found.any():
            raise ValueError(f"id {labels[np.argmax(found)]} already present in index")
        self._shards.append(np.ascontiguousarray(rows), labels, new_shard)

    @changes
    def remove(self, id: int) -> bool:
        """Remove the vector stored under `id` from the shard that holds it.

        Returns
        -------
        bool
            False if no shard holds the id.
        """
        return self._shards.remove(id_value(id))

    def __contains__(self, id: object) -> bool:
        return self.contains(id)

    @reads
    def contains(self, id: object) -> bool:
        """Whether any shard holds `id`."""
        value = np.array([id_value(id)], dtype=np.uint64)
        return any(bool(r[0]) for r in self._shards.each_worker("present", value).values())

    @reads
    def search(
        self, queries: npt.NDArray[np.float32], k: int
    ) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.uint64]]:
        """Top-`k` search over every shard, returning ids.

        Arguments, width and errors are those of `ShardedIndex.search`.

        Returns
        -------
        scores, ids
            ``(nq, width)`` arrays, best first. On an empty index, one column of ``-inf`` and
            ``2**64 - 1``.
        """
        rows = self._shards.top_k(Search.TOP_K, queries, k)
        return rows.scores, _ids_or_empty(rows)

    @reads
    def search_filtered(
        self, queries: npt.NDArray[np.float32], k: int, allowed: npt.NDArray[np.uint64]
    ) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.uint64]]:
        """Top-`k` search among the vectors whose ids are in `allowed`, in any shard.

        Ids that no shard holds are ignored; rows are ``max(1, min(k, number allowed))`` wide,
        one column of ``-inf`` and ``2**64 - 1`` when nothing is allowed.
        """
        labels = np.ascontiguousarray(allowed)
        if labels.dtype != np.uint64 or labels.ndim != 1:
            raise TypeError("allowed must be a 1-D uint64 array of ids")
        shards = [labels] * len(self._shards.placement.counts)
        rows = self._shards.top_k(Search.FILTERED, queries, k, shards)
        return rows.scores, _ids_or_empty(rows)

    @reads
    def range_search(
        self, queries: npt.NDArray[np.float32], threshold: float
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float32], npt.NDArray[np.uint64]]:
        """Every vector scoring at least `threshold`, as `(lims, scores, ids)`; query i's
        results are ``[lims[i]:lims[i + 1]]``, best first, equal scores in position order."""
        found = self._shards.ranges(queries, threshold)
        assert found.ids is not None  # the shards of this kind answer with ids
        return found.lims, found.scores, found.ids


def _ids_or_empty(rows: TopRows) -> npt.NDArray[np.uint64]:
    """The rows' ids; where nothing was found, one index's empty id, 2**64 - 1."""
    if rows.ids is None:
        return np.full(rows.positions.shape, _EMPTY_ID, dtype=np.uint64)
    return np.asarray(rows.ids, dtype=np.uint64)
