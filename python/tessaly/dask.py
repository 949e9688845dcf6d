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

Conventions
-----------
Searches answer as ``tessaly.Index`` does: ``search`` (with ``allowed=``, or
``search_filtered``) returns float32 scores and int64 labels (global positions for
``ShardedIndex``, ids for ``ShardedIdMapIndex``) of exactly ``k`` columns, best first; slots with
no vector, when fewer than ``k`` vectors are stored or allowed, hold the label ``-1`` and the
score ``-inf`` (``+inf`` for ``"l2"``). ``range_search`` returns int64 labels. Queries and vectors
may be any array-like of real numbers (a 1-D query gives 1-D results), ids and allowed sets any
integers (ids from 0 to ``2**63 - 1``; allowed ids or positions that the index does not hold are
ignored), and bad input raises ``TypeError`` or ``ValueError`` with ``tessaly.Index``'s messages
before anything is sent to a worker. The scores and the order of every row are those of one index,
bit for bit, as described above: a sharded search equals ``tessaly.Index(dim, metric=...,
bits=..., rotation=..., mean=...).search`` over the same vectors in dtype, shape and values.

Memory-mapped shards
--------------------
``write`` saves every shard as a view file (TSVX, TSVM), and ``load(client, directory,
mmap=True)`` has every worker open its shard files as read-only memory-mapped views instead of
reading them: workers on one machine share the files' pages through the page cache, and searches
give the same results as after an ordinary load. Such an index cannot change: ``add``,
``add_with_ids`` and ``remove`` raise ``ValueError`` naming ``mmap`` and change nothing. Since it
never changes, its save stays valid, and the shards of a lost worker are always reopened as views
of the same files. Saves made before shard files were views load with ``mmap=False`` only.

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

Inverted-file index
-------------------
``ShardedIVFIndex`` is ``tessaly.IVFIndex`` with its lists on the workers: centroids trained once
on the client, whole lists placed on the workers (largest first, each to the least loaded one),
adds and removes routed to the owner of each vector's list, and each query sent only to the
workers owning the lists it visits. Its searches, for every ``probes``, ``probes="exact"`` and
``allowed``, equal one ``IVFIndex``'s with the same calls, bit for bit; the client merges the
workers' hits by score, list and position, one index's order. See ``docs/dask.md``.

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

import numpy as np
import numpy.typing as npt
from distributed import Client

from . import _convert
from ._dask.base import ShardedBase as _ShardedBase
from ._dask.errors import ShardsLostError
from ._dask.ivf_index import ShardedIVFIndex
from ._dask.inputs import (
    DEFAULT_CONNECT_TIMEOUT,  # noqa: F401 - part of the module's surface
    added_vectors,
    dim_of,
    mean_for,
    new_ids,
    npy_dim,
    npy_mean,
    source_vectors,
    stored_id,
)
from ._dask.manifest import ManifestError
from ._dask.metrics import metric_named
from ._dask.persistence import DEFAULT_SEED  # noqa: F401 - part of the module's surface
from ._dask.records import Kind
from ._dask.shared_lock import changes, reads

__all__ = ["ManifestError", "ShardedIVFIndex", "ShardedIdMapIndex", "ShardedIndex", "ShardsLostError"]

Scores = npt.NDArray[np.float32]
Labels = npt.NDArray[np.int64]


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
            A Dask array of shape ``(n, dim)`` (any real dtype, rounded to float32), one shard per
            chunk of rows, built on the worker that computed the chunk; or any other array-like
            of shape ``(n, dim)``, as ``tessaly.Index.build`` takes it, split into one shard per
            worker. Any ``dim``: the shards zero-pad it to a multiple of 8, as
            ``tessaly.Index`` does.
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
            largest first; with ``mean=True`` the mean is that of the unit vectors. ``"l2"``:
            squared Euclidean distance, smallest first. Keyword only.

        Returns
        -------
        ShardedIndex
        """
        vectors = source_vectors(vectors)
        mean = mean_for(mean, vectors, client, metric_named(metric))
        index = cls._empty(client, dim_of(vectors), bits, rotation, mean, connect_timeout, metric)
        index._shards.build(vectors, None)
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
    def add(self, vectors: npt.ArrayLike, new_shard: bool = False) -> None:
        """Append vectors at the end: to the last shard, or as a new shard.

        Parameters
        ----------
        vectors
            An array-like of shape ``(m, dim)`` or one vector of ``dim`` values, any real dtype;
            they take global positions ``len(index)`` to ``len(index) + m - 1``.
        new_shard
            Put them in a new shard on the worker holding the fewest vectors, instead of
            appending to the last shard.

        Raises
        ------
        ValueError
            If the index was loaded with ``mmap=True``, or for a wrong shape; nothing changes.
        """
        self._shards.refuse_changes()
        self._shards.append(added_vectors(vectors, self.dim), None, new_shard)

    @reads
    def search(
        self, queries: npt.ArrayLike, k: int, *, allowed: npt.ArrayLike | None = None
    ) -> tuple[Scores, Labels]:
        """Top-`k` search over every shard, with the conventions of ``tessaly.Index.search``.

        Parameters
        ----------
        queries
            An array-like of shape ``(nq, dim)``, or one query of ``dim`` values; any real dtype.
        k
            Number of results per query, at least 1.
        allowed
            Search only these vectors, as for `search_filtered`.

        Returns
        -------
        scores, positions
            float32 and int64 arrays of shape ``(nq, k)`` (``(k,)`` for a 1-D query), best first
            (for ``"l2"``, nearest first), positions global. Slots with no vector hold ``-1`` and
            ``-inf`` (``+inf`` for ``"l2"``).

        Raises
        ------
        ShardsLostError
            If a worker holding shards died and they cannot be reloaded from the saved directory.
        """
        return self._shards.search(queries, k, allowed)

    @reads
    def search_filtered(
        self, queries: npt.ArrayLike, k: int, allowed: npt.ArrayLike
    ) -> tuple[Scores, Labels]:
        """Top-`k` search among the allowed vectors, as one index's filtered search.

        Parameters
        ----------
        queries, k
            As for `search`.
        allowed
            A NumPy bool array with one flag per stored vector, or global positions (any
            integers; those outside the index are ignored).

        Returns
        -------
        scores, positions
            As for `search`; slots beyond the allowed vectors are empty.
        """
        return self._shards.search(queries, k, allowed)

    @reads
    def range_search(
        self, queries: npt.ArrayLike, threshold: float
    ) -> tuple[Labels, Scores, Labels]:
        """Every vector scoring at least `threshold` (for ``"l2"``, at squared distance at most
        `threshold`), as ``tessaly.Index.range_search``.

        Returns
        -------
        lims, scores, positions
            Query i's results are ``[lims[i]:lims[i + 1]]``, best first, equal scores in global
            position order; positions int64.
        """
        return self._shards.ranges(queries, threshold)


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
            As for `ShardedIndex.build`.
        ids
            The id of each row: ``n`` distinct integers from 0 to ``2**63 - 1``, as a Dask array
            or any array-like, as ``tessaly.Index`` takes them.
        bits, rotation, mean, connect_timeout, metric
            As for `ShardedIndex.build`.

        Raises
        ------
        ValueError
            If an id repeats, is negative or above ``2**63 - 1``, or the count differs, with
            ``tessaly.Index``'s messages.
        """
        vectors = source_vectors(vectors)
        labels = new_ids(ids, len(vectors))
        mean = mean_for(mean, vectors, client, metric_named(metric))
        index = cls._empty(client, dim_of(vectors), bits, rotation, mean, connect_timeout, metric)
        index._shards.build(vectors, labels)
        return index

    @changes
    def add_with_ids(
        self, vectors: npt.ArrayLike, ids: npt.ArrayLike, new_shard: bool = False
    ) -> None:
        """Add vectors under ids that no shard holds yet.

        Parameters
        ----------
        vectors
            An array-like of shape ``(m, dim)`` or one vector of ``dim`` values, any real dtype.
        ids
            ``m`` distinct integers from 0 to ``2**63 - 1`` (any integer dtype, or a list).
        new_shard
            Put them in a new shard on the worker holding the fewest vectors, instead of
            appending to the last shard.

        Raises
        ------
        ValueError
            If an id is already present in any shard, repeats, or is out of range (with
            ``tessaly.Index``'s messages), or the index was loaded with ``mmap=True``; nothing
            changes.
        """
        self._shards.refuse_changes()
        rows = added_vectors(vectors, self.dim)
        labels = _convert.new_ids(ids, len(rows)).view(np.uint64)
        found = np.zeros(len(labels), dtype=bool)
        for result in self._shards.each_worker("present", labels).values():
            found |= result
        if found.any():
            stored = labels[np.argmax(found)]
            raise ValueError(f"ids must be new, got {stored}, which is already stored")
        self._shards.append(rows, labels, new_shard)

    @changes
    def remove(self, id: int) -> bool:
        """Remove the vector stored under `id` (any integer) from the shard that holds it.

        Returns
        -------
        bool
            False if no shard holds the id.

        Raises
        ------
        TypeError
            If `id` is not an integer.
        ValueError
            If the index was loaded with ``mmap=True``; nothing changes.
        """
        self._shards.refuse_changes()
        value = stored_id(id)
        return value is not None and self._shards.remove(value)

    def __contains__(self, id: object) -> bool:
        return self.contains(id)

    @reads
    def contains(self, id: object) -> bool:
        """Whether any shard holds `id`; False for anything that is not an id."""
        try:
            value = stored_id(id)
        except TypeError:
            return False
        if value is None:
            return False
        labels = np.array([value], dtype=np.uint64)
        return any(bool(r[0]) for r in self._shards.each_worker("present", labels).values())

    @reads
    def search(
        self, queries: npt.ArrayLike, k: int, *, allowed: npt.ArrayLike | None = None
    ) -> tuple[Scores, Labels]:
        """Top-`k` search over every shard, returning int64 ids.

        Arguments and results are those of `ShardedIndex.search`, with ids in place of positions;
        `allowed` is as for `search_filtered`.
        """
        return self._shards.search(queries, k, allowed)

    @reads
    def search_filtered(
        self, queries: npt.ArrayLike, k: int, allowed: npt.ArrayLike
    ) -> tuple[Scores, Labels]:
        """Top-`k` search among the vectors whose ids are in `allowed` (any integers), in any
        shard, as ``tessaly.Index.search(queries, k, allowed=allowed)``; ids that no shard holds
        are ignored."""
        return self._shards.search(queries, k, allowed)

    @reads
    def range_search(
        self, queries: npt.ArrayLike, threshold: float
    ) -> tuple[Labels, Scores, Labels]:
        """Every vector scoring at least `threshold` (for ``"l2"``, at squared distance at most
        it), as `(lims, scores, ids)`; query i's results are ``[lims[i]:lims[i + 1]]``, best
        first, equal scores in position order, ids int64."""
        return self._shards.ranges(queries, threshold)
