"""`tessaly.dask.ShardedIVFIndex`: an inverted-file index whose lists live on a Dask cluster's
workers, with the results of one `tessaly.IVFIndex`.

The client trains the centroids once and keeps them in a `tessaly.IVFIndex` that holds no
vector (the planner): it checks and converts every input as `IVFIndex` does, gives each added
vector its list, and ranks each query's lists. Whole lists are placed on the workers
(`ivf_routing.place_lists`); each worker's actor (`ivf_host.IVFListHost`) holds a core index with
every centroid and the vectors of its lists only. The client mirrors every list's size and
residual bound R as the workers report them after each change, and the list of every id, so that
it can plan a search exactly as one index would and send each query only to the workers that own
the lists it visits.
"""

from __future__ import annotations

import os
import secrets
from collections.abc import Iterable
from typing import Any, cast

import numpy as np
import numpy.typing as npt
from _tessaly import InvertedFileIndex
from distributed import Client, Future, wait

from .. import _convert, _stored
from ..index import AUTO
from ..ivf import IVFIndex, IVFMetric, IVFStats, Probes, auto_lists, list_stats
from .actor_rpc import ActorCall, WorkerLost, call_actors
from .errors import ShardsLostError
from .fanout import INLINE_WORK
from .inputs import timeout_value
from .ivf_host import IVFListHost, ListState
from .ivf_manifest import IVFManifest, SavedFile, check_file, file_names, publish, read_manifest, saved_file
from .manifest import MANIFEST, ManifestError
from .ivf_routing import EMPTY, ListOfIds, merge_hits, per_query_lists, place_lists
from .placement import worker_addresses
from .shared_lock import ReadersWriterLock, changes, reads

Scores = npt.NDArray[np.float32]
Labels = npt.NDArray[np.int64]

# Lists each query visits in the exact rule's first round, as one index's own search does.
FIRST_EXACT_ROUND = 4
# Entries (a query and a list each) of the probe plan of one chunk of queries: 64 MiB of plan.
PLAN_ENTRIES = 1 << 22


class ShardedIVFIndex:
    """An inverted-file index whose lists are spread, whole, over the workers of a Dask cluster.

    Searches, adds and removes give, bit for bit, what one :class:`tessaly.IVFIndex` with the
    same parameters and the same calls gives: the same scores, ids, dtypes and shapes, for every
    `probes` and for ``probes="exact"``, with or without `allowed`. Threads may share it:
    searches run side by side, changes run alone.

    Parameters
    ----------
    client : distributed.Client
        A synchronous client that can reach the workers directly.
    dim, lists, metric, bits, rotation
        As for :class:`tessaly.IVFIndex`.
    connect_timeout : float, optional
        Seconds a call waits at most to connect to a worker before it takes the worker for dead
        (3 by default).

    Notes
    -----
    :meth:`train` places the lists on the cluster's workers (those it has then), balanced by the
    number of training vectors each list receives; later adds never move a list. A query is sent
    only to the workers owning lists it visits; see the module ``tessaly.dask``.
    """

    __module__ = "tessaly.dask"  # where users import it from

    def __init__(
        self,
        client: Client,
        dim: int,
        lists: int,
        *,
        metric: IVFMetric = "ip",
        bits: int = 4,
        rotation: str = AUTO,
        connect_timeout: float | None = None,
    ) -> None:
        self._planner = IVFIndex(dim, lists, metric=metric, bits=bits, rotation=rotation)
        self._client = client
        self._connect_timeout = timeout_value(connect_timeout)
        self._lock = ReadersWriterLock()
        self._ids = ListOfIds()
        self._sizes = np.zeros(self._planner.lists, dtype=np.int64)
        self._reach = np.zeros(self._planner.lists, dtype=np.float64)
        self._owners = np.zeros(self._planner.lists, dtype=np.int64)
        self._workers: list[str] = []
        self._hosts: list[Future[Any]] = []
        self._next_id = 0

    @classmethod
    def build(
        cls,
        client: Client,
        vectors: npt.ArrayLike,
        ids: npt.ArrayLike | None = None,
        *,
        metric: IVFMetric = "ip",
        bits: int = 4,
        lists: int | str = AUTO,
        rotation: str = AUTO,
        connect_timeout: float | None = None,
    ) -> ShardedIVFIndex:
        """An index trained on `vectors` and holding them, as :meth:`tessaly.IVFIndex.build`
        makes one; the lists are placed by the number of these vectors in each."""
        values = _stored.matrix(vectors)
        if isinstance(lists, str):
            if lists != AUTO:
                raise ValueError(f"lists must be an integer or 'auto', got {lists!r}")
            lists = auto_lists(len(values))
        index = cls(
            client,
            values.shape[1],
            lists,
            metric=metric,
            bits=bits,
            rotation=rotation,
            connect_timeout=connect_timeout,
        )
        new = None if ids is None else _convert.new_ids(ids, len(values))
        rows = index._planner._train_rows(values)
        index._train(rows)
        index._add(rows, new)
        return index

    # --- properties ----------------------------------------------------------------------------

    @property
    def dim(self) -> int:
        """Length of every vector."""
        return self._planner.dim

    @property
    def lists(self) -> int:
        """Number of lists."""
        return self._planner.lists

    @property
    def metric(self) -> str:
        """``"ip"``, ``"cosine"`` or ``"l2"``."""
        return self._planner.metric

    @property
    def bits(self) -> int:
        """Bits per coordinate."""
        return self._planner.bits

    @property
    def rotation(self) -> str:
        """The rotation."""
        return self._planner.rotation

    @property
    def is_trained(self) -> bool:
        """Whether the centroids are set and the lists placed."""
        return self._planner.is_trained

    @property
    def centroids(self) -> npt.NDArray[np.float32]:
        """The centroids, as :attr:`tessaly.IVFIndex.centroids`."""
        return self._planner.centroids

    @property
    def default_probes(self) -> int:
        """The lists a search visits when `probes` is not given, as for one index."""
        return self._planner.default_probes

    @property
    def connect_timeout(self) -> float:
        """Seconds a call waits at most to reach a worker before it takes the worker for dead."""
        return self._connect_timeout

    @property
    def list_workers(self) -> list[str]:
        """The address of the worker holding each list (empty before training)."""
        if not self.is_trained:
            return []
        return [self._workers[w] for w in self._owners.tolist()]

    @property
    def list_sizes(self) -> npt.NDArray[np.int64]:
        """Vectors in each list (a copy)."""
        return self._sizes.copy()

    def __len__(self) -> int:
        return len(self._ids)

    def __contains__(self, id: object) -> bool:
        return _stored.holds(self._ids, id)

    def __repr__(self) -> str:
        state = f", workers={len(set(self.list_workers))}" if self.is_trained else ", untrained"
        return (
            f"ShardedIVFIndex(dim={self.dim}, lists={self.lists}, metric={self.metric!r}, "
            f"bits={self.bits}, rotation={self.rotation!r}) with {len(self)} vectors{state}"
        )

    # --- training, adding and removing ---------------------------------------------------------

    @changes
    def train(self, vectors: npt.ArrayLike) -> None:
        """Find the centroids on the client, as :meth:`tessaly.IVFIndex.train` does, and place
        the lists on the workers, balanced by the number of `vectors` in each.

        Raises
        ------
        TypeError, ValueError
            As for :meth:`tessaly.IVFIndex.train`; nothing changes.
        """
        values, _ = _convert.rows(_stored.matrix(vectors), self.dim, "vectors")
        self._train(self._planner._train_rows(values))

    def _train(self, rows: _convert.Floats) -> None:
        # A fresh planner, kept only once every worker holds its lists: a failure changes nothing.
        metric = cast(IVFMetric, self.metric)
        planner = IVFIndex(self.dim, self.lists, metric=metric, bits=self.bits, rotation=self.rotation)
        planner._train_core(rows)
        labels = planner._core.nearest_lists(rows)
        workers = worker_addresses(self._client)
        owners = place_lists(np.bincount(labels, minlength=self.lists).astype(np.int64), len(workers))
        trained = planner._core.to_bytes()
        hosts = [
            self._client.submit(
                IVFListHost, trained, workers=[address], allow_other_workers=False, actor=True, pure=False
            )
            for address in workers
        ]
        wait(hosts)
        for host in hosts:
            host.result()
        self._planner, self._workers, self._hosts, self._owners = planner, workers, hosts, owners
        self._reach = planner._core.residual_bounds()

    @changes
    def add(self, vectors: npt.ArrayLike, ids: npt.ArrayLike | None = None) -> Labels:
        """Store vectors, each in the list of its nearest centroid, on the worker owning that
        list; as :meth:`tessaly.IVFIndex.add` (ids distinct over the whole index).

        Returns
        -------
        numpy.ndarray of int64
            The ids stored.

        Raises
        ------
        TypeError, ValueError
            As for :meth:`tessaly.IVFIndex.add`, before anything is sent; nothing changes.
        ShardsLostError
            A worker owning lists of these vectors was lost; the vectors added to the other
            workers are taken out again.
        """
        values, _ = _convert.rows(vectors, self.dim, "vectors")
        new = None if ids is None else _convert.new_ids(ids, len(values))
        blocks = self._planner._checked_blocks(values)
        rows = blocks[0] if len(blocks) == 1 else np.concatenate(blocks) if blocks else values
        return self._add(np.ascontiguousarray(rows, dtype=np.float32), new)

    def _add(self, rows: _convert.Floats, new: npt.NDArray[np.int64] | None) -> Labels:
        if not self.is_trained:
            raise ValueError("the index is not trained: call train(vectors) first, or make it with ShardedIVFIndex.build")
        count = len(rows)
        if new is None:
            if self._next_id + count - 1 > _convert.MAX_ID:
                raise ValueError(f"no {count} consecutive ids left above {self._next_id - 1}")
            new = np.arange(self._next_id, self._next_id + count, dtype=np.int64)
        else:
            _stored.refuse_stored(self._ids, new)
        if count == 0:
            return new
        labels = self._planner._core.nearest_lists(rows).astype(np.int64)
        owner = self._owners[labels]
        labels_u = new.view(np.uint64)
        requests = {
            w: ("add", (np.ascontiguousarray(rows[owner == w]), np.ascontiguousarray(labels_u[owner == w])))
            for w in np.unique(owner).tolist()
        }
        try:
            results = self._call(requests)
        except BaseException:
            self._undo_add(requests, labels_u, owner)
            raise
        lost = [w for w, result in results.items() if isinstance(result, WorkerLost)]
        if lost:
            self._undo_add(requests, labels_u, owner, skip=set(lost))
            raise self._lost_error(lost)
        for w, state in results.items():
            self._take_state(w, state)
        self._ids.add(labels_u, labels)
        self._next_id = max(self._next_id, int(new.max()) + 1)
        return new

    def _undo_add(
        self, requests: dict[int, Any], ids: npt.NDArray[np.uint64], owner: npt.NDArray[np.int64], skip: Iterable[int] = ()
    ) -> None:
        """Takes the ids of a failed add back out of the workers that may hold them."""
        undo = {w: ("remove", (np.ascontiguousarray(ids[owner == w]),)) for w in requests if w not in set(skip)}
        for w, result in self._call(undo).items():
            if not isinstance(result, WorkerLost):
                self._take_state(w, result[1])

    @changes
    def remove(self, ids: npt.ArrayLike) -> int:
        """Remove the vectors stored under `ids` (one id or an array-like), each from the worker
        owning its list; returns how many were stored. Absent ids are ignored.

        Raises
        ------
        ShardsLostError
            A worker owning lists of these ids was lost; nothing was removed from it.
        """
        wanted = _convert.stored_ids(_convert.ids(ids))
        lists = self._ids.lists_of(wanted)
        present = lists >= 0
        owner = np.where(present, self._owners[np.maximum(lists, 0)], -1)
        requests = {
            w: ("remove", (np.ascontiguousarray(wanted[owner == w]),)) for w in np.unique(owner[present]).tolist()
        }
        results = self._call(requests)
        removed = 0
        lost = []
        for w, result in results.items():
            if isinstance(result, WorkerLost):
                lost.append(w)
                continue
            removed += result[0]
            self._take_state(w, result[1])
            self._ids.remove(wanted[owner == w])
        if lost:
            raise self._lost_error(lost)
        return removed

    # --- search --------------------------------------------------------------------------------

    @reads
    def search(
        self, queries: npt.ArrayLike, k: int, *, probes: Probes = None, allowed: npt.ArrayLike | None = None
    ) -> tuple[Scores, Labels]:
        """The `k` best stored vectors for each query, as :meth:`tessaly.IVFIndex.search`.

        A query with ``probes=p`` goes only to the workers owning its first `p` lists in probe
        order. With ``probes="exact"``, it goes in rounds to the owners of its next lists in probe
        order (4, then 8, 16, ...), of those only the lists whose bound reaches the k-th score
        found so far (every list while fewer than `k` were found), until no list is left that
        could hold a result.

        Raises
        ------
        TypeError, ValueError
            As for :meth:`tessaly.IVFIndex.search`.
        ShardsLostError
            A worker owning lists the search visits was lost.
        """
        values, single = _convert.rows(queries, self.dim, "queries")
        count = _convert.integer(k, "k")
        if count < 1:
            raise ValueError(f"k must be at least 1, got {count}")
        visits, exact = self._planner._probe_rule(probes)
        rows = _convert.core_rows(values, self._planner._width, self.metric == "cosine")
        subset = None if allowed is None else _convert.stored_ids(_convert.ids(allowed, "allowed"))
        # Queries in chunks, so that the plan of a chunk (16 bytes per query and list) stays small.
        step = max(1, PLAN_ENTRIES // self.lists)
        chunks = [
            self._search(np.ascontiguousarray(rows[start : start + step]), count, visits, exact, subset)
            for start in range(0, max(len(rows), 1), step)
        ]
        scores = np.concatenate([chunk[0] for chunk in chunks])
        found = np.concatenate([chunk[1] for chunk in chunks])
        labels = found.view(np.int64)
        if single:
            return scores[0], labels[0]
        return scores, labels

    def _search(
        self, rows: _convert.Floats, k: int, visits: int, exact: bool, subset: npt.NDArray[np.uint64] | None
    ) -> tuple[Scores, npt.NDArray[np.uint64]]:
        distance = self.metric == "l2"
        nonempty = self._sizes > 0
        allowed_by_worker = None
        if subset is not None:
            lists = self._ids.lists_of(subset)
            held = lists >= 0
            with_allowed = np.zeros(self.lists, dtype=bool)
            with_allowed[lists[held]] = True
            nonempty &= with_allowed
            owner = self._owners[lists[held]]
            allowed_by_worker = {w: np.ascontiguousarray(subset[held][owner == w]) for w in range(len(self._workers))}
        eligible = np.flatnonzero(nonempty).astype(np.uint64)
        if not self.is_trained or len(eligible) == 0 or len(rows) == 0:
            return merge_hits([], len(rows), k, distance)
        plan, bounds = self._planner._core.probe_plan(rows, self._reach, eligible)
        if not exact:
            chosen = plan[:, : min(visits, plan.shape[1])]
            parts = self._route(rows, k, chosen, np.ones(chosen.shape, dtype=bool), allowed_by_worker)
            return merge_hits(parts, len(rows), k, distance)
        # The exact rule, driven from here: rounds of lists in probe order, the first of
        # FIRST_EXACT_ROUND lists, each later one twice as wide, as one index's own rounds. Before
        # each round, every list whose bound is below the k-th key found so far is dropped: each
        # of its scores is at most its bound, so below k results already found, and it cannot
        # hold one of the best k. Whatever the rounds, the best k of the lists visited are then
        # the best k of every list, which is one index's exact result, bit for bit.
        parts = []
        start, step = 0, FIRST_EXACT_ROUND
        while start < plan.shape[1]:
            needed = ~(bounds[:, start:] < self._kth_keys(parts, len(rows), k)[:, None])
            if not needed.any():
                break
            stop = start + step
            parts += self._route(rows, k, plan[:, start:stop], needed[:, :step], allowed_by_worker)
            start, step = stop, 2 * step
        return merge_hits(parts, len(rows), k, distance)

    def _kth_keys(self, parts: list[Any], nq: int, k: int) -> npt.NDArray[np.float64]:
        """The k-th key (score; for distances, the negated distance) of each query's best k so
        far, -inf while fewer than k were found (a NaN key compares false and keeps every list)."""
        if not parts:
            return np.full(nq, -np.inf)
        distance = self.metric == "l2"
        scores, ids = merge_hits(parts, nq, k, distance)
        kth = -scores[:, k - 1] if distance else scores[:, k - 1]
        return np.where(ids[:, k - 1] != EMPTY, kth, -np.inf).astype(np.float64)

    def _route(
        self,
        rows: _convert.Floats,
        k: int,
        chosen: npt.NDArray[np.uint64],
        keep: npt.NDArray[np.bool_],
        allowed_by_worker: dict[int, npt.NDArray[np.uint64]] | None,
    ) -> list[tuple[npt.NDArray[np.intp], tuple[np.ndarray, ...]]]:
        """Each worker's hits for the queries with kept lists it owns, and those queries."""
        owners = self._owners[chosen.astype(np.int64)]
        requests: dict[int, Any] = {}
        asked: dict[int, npt.NDArray[np.intp]] = {}
        work = 0
        for w in range(len(self._workers)):
            queries, starts, lists = per_query_lists(chosen, keep & (owners == w))
            if not len(queries):
                continue
            allowed = None if allowed_by_worker is None else allowed_by_worker[w]
            requests[w] = ("search", (rows[queries].tobytes(), k, starts, lists, allowed))
            asked[w] = queries
            work = max(work, int(self._sizes[lists.astype(np.int64)].sum()) * rows.shape[1])
        results = self._answers(requests, inline=work <= INLINE_WORK)
        return [(asked[w], tuple(result[:4])) for w, result in results.items()]

    # --- reading back --------------------------------------------------------------------------

    @reads
    def ids(self) -> Labels:
        """The stored ids (int64), list by list, as :meth:`tessaly.IVFIndex.ids`."""
        if not self.is_trained:
            return np.empty(0, dtype=np.int64)
        results = self._answers({w: ("ids", ()) for w in range(len(self._workers))})
        pieces: list[npt.NDArray[np.uint64]] = [np.empty(0, np.uint64)] * self.lists
        for w, (ids, sizes) in results.items():
            ends = np.cumsum(sizes.astype(np.int64))
            for l in np.flatnonzero(self._owners == w).tolist():
                pieces[l] = ids[ends[l] - int(sizes[l]) : ends[l]]
        return np.concatenate(pieces).view(np.int64)

    @reads
    def reconstruct(self, ids: Any) -> npt.NDArray[np.float32]:
        """The vectors the stored codes stand for, as :meth:`tessaly.IVFIndex.reconstruct`.

        Raises
        ------
        KeyError
            An id is not stored.
        """
        single = isinstance(ids, (int, np.integer)) and not isinstance(ids, (bool, np.bool_))
        wanted = _convert.ids(ids)
        _stored.refuse_absent(self._ids, wanted)
        labels = wanted.view(np.uint64)
        owner = self._owners[self._ids.lists_of(labels)]
        out = np.empty((len(labels), self._planner._width), dtype=np.float32)
        requests = {w: ("reconstruct", (np.ascontiguousarray(labels[owner == w]),)) for w in np.unique(owner).tolist()}
        for w, result in self._answers(requests).items():
            out[owner == w] = result
        vectors = np.ascontiguousarray(out[:, : self.dim])
        return vectors[0] if single else vectors

    # --- saving and loading --------------------------------------------------------------------

    @changes
    def write(self, directory: str | os.PathLike[str]) -> None:
        """Save the index to `directory`: each worker writes the core index of its lists, the
        client the centroids and a manifest (``manifest.json``) with the size and SHA-256
        checksum of every file.

        `directory` is created if needed and must be reachable under the same path from the
        client and every worker. Files are written under names no earlier save used, and the
        manifest is replaced in one rename: until then the previous save stays loadable.

        Raises
        ------
        ValueError
            The index is not trained.
        ShardsLostError
            A worker holding lists was lost.
        OSError
            A file cannot be written; the previous save stays as it was.
        """
        if not self.is_trained:
            raise ValueError("the index is not trained: there are no lists to save")
        folder = os.path.abspath(os.fspath(directory))
        os.makedirs(folder, exist_ok=True)
        centroids, names = file_names(secrets.token_hex(8), len(self._hosts))
        self._planner._core.write(os.path.join(folder, centroids))
        results = self._answers({w: ("write", (os.path.join(folder, names[w]),)) for w in range(len(self._hosts))})
        hosts = tuple(
            SavedFile(names[w], int(self._sizes[self._owners == w].sum()), *results[w]) for w in range(len(self._hosts))
        )
        manifest = IVFManifest(
            dim=self.dim,
            lists=self.lists,
            metric=self.metric,
            bits=self.bits,
            rotation=self.rotation,
            next_id=self._next_id,
            centroids=saved_file(folder, centroids, 0),
            hosts=hosts,
            owners=tuple(self._owners.tolist()),
        )
        publish(folder, manifest)

    @classmethod
    def load(
        cls, client: Client, directory: str | os.PathLike[str], *, connect_timeout: float | None = None
    ) -> ShardedIVFIndex:
        """Load an index saved by :meth:`write`: each saved host's lists go, whole, to one of the
        client's workers (round robin in address order), every file checked against the manifest.

        Raises
        ------
        ManifestError
            The directory holds no valid manifest of a sharded inverted-file index, or a file is
            missing or does not match it (size, checksum, parameters, count, lists held). Nothing
            stays loaded.
        """
        folder = os.path.abspath(os.fspath(directory))
        manifest = read_manifest(folder)
        where = os.path.join(folder, MANIFEST)
        try:
            index = cls(
                client,
                manifest.dim,
                manifest.lists,
                metric=cast(IVFMetric, manifest.metric),
                bits=manifest.bits,
                rotation=manifest.rotation,
                connect_timeout=connect_timeout,
            )
        except (TypeError, ValueError) as error:
            raise ManifestError(f"{where}: {error}") from None
        path = check_file(folder, manifest.centroids)
        try:
            core = InvertedFileIndex.load(path)
        except OSError as error:
            raise ManifestError(f"{manifest.centroids.file}: {error}") from None
        expected = (index._planner._width, manifest.lists, manifest.bits, manifest.rotation)
        if (core.dim, core.lists, core.bits, core.rotation) != expected or not core.is_trained or len(core):
            raise ManifestError(f"{manifest.centroids.file}: not the trained, empty index the manifest names")
        index._planner._setup(core, manifest.metric, manifest.dim, manifest.next_id)
        index._place_saved(folder, manifest)
        return index

    def _place_saved(self, folder: str, manifest: IVFManifest) -> None:
        workers = worker_addresses(self._client)
        addresses = [workers[i % len(workers)] for i in range(len(manifest.hosts))]
        hosts = [
            self._client.submit(
                IVFListHost,
                None,
                (os.path.join(folder, saved.file), saved.size, saved.sha256),
                workers=[address],
                allow_other_workers=False,
                actor=True,
                pure=False,
            )
            for address, saved in zip(addresses, manifest.hosts)
        ]
        wait(hosts)
        for host in hosts:
            host.result()  # ManifestError from a worker's check
        self._workers, self._hosts = addresses, hosts
        self._owners = np.array(manifest.owners, dtype=np.int64)
        self._next_id = manifest.next_id
        described = self._answers({w: ("parameters", ()) for w in range(len(hosts))})
        contents = self._answers({w: ("ids", ()) for w in range(len(hosts))})
        states = self._answers({w: ("state", ()) for w in range(len(hosts))})
        core_metric = "l2" if self.metric == "l2" else "ip"
        for w, saved in enumerate(manifest.hosts):
            expected = (self._planner._width, self.lists, self.bits, self.rotation, core_metric, saved.count)
            ids, sizes = contents[w]
            if described[w] != expected or (sizes[self._owners != w] != 0).any():
                raise ManifestError(f"{saved.file}: parameters, count or lists held differ from the manifest")
            self._ids.add(ids, np.repeat(np.arange(self.lists), sizes.astype(np.int64)))
            self._take_state(w, states[w])
        if len(np.unique(self._ids.ids())) != len(self._ids):
            raise ManifestError(f"{folder}: an id is stored by two hosts")

    @reads
    def stats(self) -> IVFStats:
        """How the vectors spread over the lists, as :meth:`tessaly.IVFIndex.stats` (the same
        figures, bit for bit); each worker reports those of its lists."""
        if not self.is_trained:
            return self._planner.stats()
        largest = np.zeros(self.lists, dtype=np.float32)
        means = np.zeros(self.lists, dtype=np.float64)
        for w, (big, mean) in self._answers({w: ("residual_norms", ()) for w in range(len(self._hosts))}).items():
            mine = self._owners == w
            largest[mine], means[mine] = big[mine], mean[mine]
        return list_stats(self._sizes.astype(np.uint64), self._reach.copy(), largest, means, self.lists)

    def queries_answered(self) -> dict[str, int]:
        """The number of query rows each worker has been sent by searches of this index, by
        address: what routing saves, in queries not sent."""
        results = self._call({w: ("answered", ()) for w in range(len(self._workers))}, inline=True)
        return {self._workers[w]: r for w, r in results.items() if not isinstance(r, WorkerLost)}

    # --- calls to the workers ------------------------------------------------------------------

    def _call(self, requests: dict[int, tuple[str, tuple[Any, ...]]], inline: bool = False) -> dict[int, Any]:
        """One call per worker (by number), all at once; each result, or `WorkerLost`."""
        calls = {
            w: ActorCall(self._workers[w], self._hosts[w].key, method, args) for w, (method, args) in requests.items()
        }
        return call_actors(self._client, calls, inline, self._connect_timeout)

    def _answers(self, requests: dict[int, tuple[str, tuple[Any, ...]]], inline: bool = False) -> dict[int, Any]:
        """Every worker's result of `_call`; ShardsLostError if a worker was lost."""
        results = self._call(requests, inline)
        lost = [w for w, result in results.items() if isinstance(result, WorkerLost)]
        if lost:
            raise self._lost_error(lost)
        return results

    def _take_state(self, w: int, state: ListState) -> None:
        sizes, reach = state
        mine = self._owners == w
        self._sizes[mine] = sizes[mine].astype(np.int64)
        self._reach[mine] = reach[mine]

    def _lost_error(self, workers: list[int]) -> ShardsLostError:
        names = ", ".join(self._workers[w] for w in sorted(workers))
        held = int(np.isin(self._owners, workers).sum())
        return ShardsLostError(f"the worker(s) {names} holding {held} lists were lost; their lists cannot be restored")
