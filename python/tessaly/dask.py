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

import functools
import operator
import os
import secrets
import threading
from collections.abc import Callable, Sequence
from contextlib import AbstractContextManager
from dataclasses import dataclass
from typing import Any, ClassVar, Concatenate, ParamSpec, TypeVar

import dask.array as da
import numpy as np
import numpy.typing as npt
from distributed import Client, Future, wait

from ._dask.actor_rpc import ActorCall, WorkerLost, call_actors
from ._dask.shared_lock import ReadersWriterLock
from ._manifest import Manifest, ManifestError, ShardRecord, publish, read_manifest, shard_file_name
from ._merge import effective_k, merge_ranges, merge_rows
from ._shard_host import NpyRows, ShardHost, ShardParameters, build_on_worker
from .mean import mean_of

__all__ = ["ManifestError", "ShardedIdMapIndex", "ShardedIndex", "ShardsLostError"]

DEFAULT_SEED = 117900524
_EMPTY_ID = np.uint64(2**64 - 1)
# A call waits this long at most to connect to a worker before taking it for dead; a worker that
# leaves the cluster (a killed process) is found dead sooner, within a fraction of a second.
DEFAULT_CONNECT_TIMEOUT = 3.0
# Searches up to this many coordinate products (about a few milliseconds of scanning) run on the
# worker's event loop; larger ones go to its actor thread so that the loop keeps serving.
_INLINE_WORK = 1 << 28
Scores = npt.NDArray[np.float32]
_IndexT = TypeVar("_IndexT", bound="_ShardedBase")
_Params = ParamSpec("_Params")
_Result = TypeVar("_Result")


def _holding(
    take: Callable[[ReadersWriterLock], AbstractContextManager[None]],
) -> Callable[
    [Callable[Concatenate[_IndexT, _Params], _Result]],
    Callable[Concatenate[_IndexT, _Params], _Result],
]:
    """A decorator that runs a method while it holds the index's lock as `take` takes it."""

    def decorate(
        method: Callable[Concatenate[_IndexT, _Params], _Result],
    ) -> Callable[Concatenate[_IndexT, _Params], _Result]:
        def locked(self: _IndexT, /, *args: _Params.args, **kwargs: _Params.kwargs) -> _Result:
            with take(self._lock):
                return method(self, *args, **kwargs)

        functools.update_wrapper(locked, method)
        return locked

    return decorate


# Calls that only read run side by side; calls that change the index or its save run alone.
_reads = _holding(ReadersWriterLock.reading)
_changes = _holding(ReadersWriterLock.writing)


class ShardsLostError(RuntimeError):
    """Shards were lost with their worker and cannot be restored from a saved directory."""


@dataclass
class _Host:
    """One worker's actor: its task future keeps it alive."""

    address: str
    future: Future[Any]


class _ShardedBase:
    """What both sharded kinds share: shard placement, fan-out, merge, persistence, recovery."""

    _kind: ClassVar[str]

    def __init__(
        self, client: Client, params: ShardParameters, connect_timeout: float | None = None
    ) -> None:
        self._client = client
        self._params = params
        self._connect_timeout = _timeout_value(connect_timeout)
        self._hosts: dict[str, _Host] = {}
        self._placement: list[str] = []  # worker address of each shard, in shard order
        self._counts: list[int] = []
        self._saved: tuple[str, Manifest] | None = None  # directory and manifest, while unchanged
        # Workers found dead: the scheduler may list one for a moment after its process died.
        self._gone: set[str] = set()
        self._lock = ReadersWriterLock()
        self._recovering = threading.Lock()  # searches that find the same loss restore it once

    # ---- properties -------------------------------------------------------------------------

    @property
    def dim(self) -> int:
        """Dimension of every vector."""
        return self._params.dim

    @property
    def bits(self) -> int:
        """Code width per coordinate: 2, 3 or 4."""
        return self._params.bits

    @property
    def rotation(self) -> str:
        """The canonical rotation name."""
        return self._params.rotation

    @property
    def mean(self) -> npt.NDArray[np.float32] | None:
        """The mean every shard stores its vectors around (a float32 copy), or None."""
        return self._params.mean_array()

    @property
    def connect_timeout(self) -> float:
        """Seconds a call waits at most to reach a worker before it takes the worker for dead."""
        return self._connect_timeout

    @property
    def shard_sizes(self) -> list[int]:
        """Number of vectors in each shard, in shard order."""
        return list(self._counts)

    @property
    def shard_workers(self) -> list[str]:
        """Address of the worker holding each shard, in shard order."""
        return list(self._placement)

    def __len__(self) -> int:
        return sum(self._counts)

    def __repr__(self) -> str:
        return (
            f"{type(self).__name__}(dim={self.dim}, bits={self.bits}, rotation={self.rotation!r}, "
            f"len={len(self)}, shards={len(self._counts)}, workers={len(set(self._placement))})"
        )

    # ---- construction -----------------------------------------------------------------------

    @classmethod
    def _empty(
        cls: type[_IndexT],
        client: Client,
        dim: int,
        bits: int,
        rotation: str,
        mean: Any = None,
        connect_timeout: float | None = None,
    ) -> _IndexT:
        # One index of these parameters checks them (the mean too) and gives the canonical
        # rotation name and the mean as stored.
        index_class = ShardParameters(cls._kind, dim, bits, rotation).index_class()
        if mean is None:
            probe = index_class(dim, bits, rotation)
        else:
            probe = index_class.with_mean(dim, bits, mean, rotation)
        stored = None if probe.mean is None else probe.mean.astype("<f4").tobytes()
        params = ShardParameters(cls._kind, probe.dim, probe.bits, probe.rotation, stored)
        return cls(client, params, connect_timeout)

    def _host(self, address: str) -> _Host:
        host = self._hosts.get(address)
        if host is None:
            future = self._client.submit(
                ShardHost, workers=[address], allow_other_workers=False, actor=True, pure=False
            )
            future.result()
            host = self._hosts[address] = _Host(address, future)
        return host

    def _workers(self) -> list[str]:
        """The workers to place shards on: the cluster's, but none that a call found dead."""
        workers = _worker_addresses(self._client)
        return [address for address in workers if address not in self._gone] or workers

    def _build_shards(
        self, parts: Sequence[tuple[str, Any, Any]], first_shard: int | None = None
    ) -> None:
        """Build one shard per (worker address, vectors, ids) on that worker, append them in order.

        `vectors` and `ids` may be futures, arrays or `NpyRows`; the scheduler delivers futures
        to the worker before the task runs.
        """
        start = len(self._counts) if first_shard is None else first_shard
        tasks = [
            self._client.submit(
                build_on_worker,
                self._host(address).future.key,
                start + i,
                self._params,
                vectors,
                ids,
                workers=[address],
                allow_other_workers=False,
                pure=False,
            )
            for i, (address, vectors, ids) in enumerate(parts)
        ]
        counts = self._client.gather(tasks)
        self._placement.extend(address for address, _, _ in parts)
        self._counts.extend(counts)
        self._saved = None

    def _parts_from(self, vectors: Any, ids: Any, workers: list[str]) -> list[tuple[str, Any, Any]]:
        """Split vectors (and ids) into shards placed on workers, without gathering Dask data."""
        if isinstance(vectors, da.Array):
            _check_vectors(vectors, self.dim)
            vectors = vectors.rechunk({1: -1})
            blocks = self._client.compute(list(vectors.to_delayed().ravel()))
            wait(blocks)
            holders = self._client.who_has(blocks)
            id_parts = _split_ids(ids, vectors.chunks[0], self._client)
            parts = []
            for i, block in enumerate(blocks):
                held = sorted(holders.get(block.key, ()))
                address = held[0] if held else workers[i % len(workers)]
                parts.append((address, block, id_parts[i]))
            return parts
        array = np.asarray(vectors)
        _check_vectors(array, self.dim)
        pieces = np.array_split(np.arange(len(array)), len(workers))
        chunks = tuple(len(piece) for piece in pieces)
        id_parts = _split_ids(ids, chunks, self._client)
        parts = []
        for address, piece, shard_ids in zip(workers, pieces, id_parts):
            rows = np.ascontiguousarray(
                array[piece[0] : piece[-1] + 1] if len(piece) else array[:0]
            )
            [scattered] = self._client.scatter([rows], workers=[address], hash=False)
            parts.append((address, scattered, shard_ids))
        return parts

    # ---- calls to the actors ----------------------------------------------------------------

    def _call(
        self, calls: dict[str, tuple[str, tuple[Any, ...]]], inline: bool = False
    ) -> dict[str, Any]:
        """Call one actor method per worker address, all at once, straight to the workers.

        Returns each worker's result, or `WorkerLost`. With `inline`, the method runs on the
        worker's event loop instead of its actor thread, which saves a thread hand-off per call;
        only for work short enough not to hold the loop up.
        """
        actor_calls = {
            address: ActorCall(address, self._hosts[address].future.key, method, args)
            for address, (method, args) in calls.items()
            if address in self._hosts
        }
        results: dict[str, Any] = {
            address: WorkerLost(address, "its actor was lost before")
            for address in calls
            if address not in self._hosts
        }
        results.update(call_actors(self._client, actor_calls, inline, self._connect_timeout))
        self._gone.update(a for a, result in results.items() if isinstance(result, WorkerLost))
        return results

    def _shards_by_worker(self, only_nonempty: bool = False) -> dict[str, list[int]]:
        groups: dict[str, list[int]] = {}
        for shard, address in enumerate(self._placement):
            if not only_nonempty or self._counts[shard]:
                groups.setdefault(address, []).append(shard)
        return groups

    def _broadcast(self, method: str, *args: Any) -> dict[str, Any]:
        """Call the reading `method(shard_ids, *args)` on every worker holding shards.

        Shards lost with their worker are restored from the save and asked again; a read changes
        nothing, so asking twice is safe. Raises ShardsLostError if they cannot be restored.
        """
        for attempt in range(2):
            groups = self._shards_by_worker()
            results = self._call(
                {address: (method, (shards, *args)) for address, shards in groups.items()}
            )
            lost = [
                shard
                for address, result in results.items()
                if isinstance(result, WorkerLost)
                for shard in groups[address]
            ]
            if not lost:
                return results
            if attempt:
                raise ShardsLostError(f"shards {sorted(lost)} could not be restored")
            self._recover(_lost_workers(results))
        raise AssertionError("unreachable")

    def _change_shard(self, shard: int, method: str, *args: Any) -> Any:
        """Run the changing `method(*args)` on the worker of `shard`: once, or not at all.

        A change touches one shard only, so its outcome is known: the worker answered, and the
        change took effect once; or the worker was lost, and with it whatever the call did. Then
        the shard is restored from the save (the state before the call, since a save is valid
        only while nothing changed) and the call is made once more; without a save, it raises
        ShardsLostError and nothing changed. A change that took effect voids the save, so no
        later recovery brings back the state before it.
        """
        for attempt in range(2):
            address = self._placement[shard]
            result = self._call({address: (method, args)})[address]
            if not isinstance(result, WorkerLost):
                self._saved = None
                return result
            if attempt:
                raise ShardsLostError(f"shard {shard} could not be restored: {result.reason}")
            self._recover({address})
        raise AssertionError("unreachable")

    # ---- search -----------------------------------------------------------------------------

    def _merged_rows(
        self,
        method: str,
        queries: Any,
        k: Any,
        allowed: list[Any] | None = None,
    ) -> tuple[Scores, npt.NDArray[np.int64], npt.NDArray[np.uint64] | None]:
        """Top-k rows of `search` or `search_filtered` over all shards, merged as one index's."""
        rows = _check_queries(queries, self.dim)
        k = operator.index(k)
        if k < 0:
            raise OverflowError("k must not be negative")
        if len(self) == 0:
            return _empty_rows(len(rows), 1)
        answers = sorted(self._query(method, rows, k, allowed).items())
        offsets = self._offsets()
        if method == "search":
            k_eff, fill_limit = effective_k(k, len(self)), None
            found = [(shard, answer) for shard, answer in answers]
        else:
            # (number allowed, first allowed positions, scores, positions, ids) per shard
            found = [(shard, answer[2:]) for shard, answer in answers if answer[0]]
            k_eff = effective_k(k, sum(answer[0] for _, answer in answers))
            if not found:
                return _empty_rows(len(rows), 1)
            firsts = np.concatenate([answer[1] + offsets[shard] for shard, answer in answers])
            fill_limit = int(np.sort(firsts)[k_eff - 1]) + 1
        scores, positions, taken = merge_rows(
            [answer[0] for _, answer in found],
            [answer[1].astype(np.int64) + offsets[shard] for shard, answer in found],
            k_eff,
            fill_limit,
        )
        ids = None
        if self._kind == "idmap":
            every_id = np.concatenate([answer[2] for _, answer in found], axis=1)
            ids = np.take_along_axis(every_id, taken, axis=1)
        return scores, positions, ids

    def _merged_ranges(
        self, queries: Any, threshold: float
    ) -> tuple[npt.NDArray[np.int64], Scores, npt.NDArray[np.int64], npt.NDArray[np.uint64]]:
        """`range_search` over all shards: lims, scores, global positions, ids (id kind)."""
        rows = _check_queries(queries, self.dim)
        threshold = float(threshold)
        if len(self) == 0:
            return (
                np.zeros(len(rows) + 1, np.int64),
                np.empty(0, np.float32),
                np.empty(0, np.int64),
                np.empty(0, np.uint64),
            )
        answers = sorted(self._query("range_search", rows, threshold).items())
        offsets = self._offsets()
        lims, scores, positions, order = merge_ranges(
            [(lims, scores, local + offsets[shard]) for shard, (lims, scores, local, _) in answers],
            len(rows),
        )
        ids = np.empty(0, np.uint64)
        if self._kind == "idmap":
            ids = np.concatenate([answer[3] for _, answer in answers])[order]
        return lims, scores, positions, ids

    def _offsets(self) -> npt.NDArray[np.int64]:
        return np.cumsum([0] + self._counts, dtype=np.int64)

    def _query(
        self,
        method: str,
        rows: Scores,
        argument: Any,
        allowed: list[Any] | None = None,
        retry: bool = True,
    ) -> dict[int, tuple[Any, ...]]:
        """Ask every non-empty shard; returns each shard's answer without its count."""
        groups = self._shards_by_worker(only_nonempty=True)
        largest = max(sum(self._counts[shard] for shard in shards) for shards in groups.values())
        calls = {
            address: (
                "query",
                (
                    method,
                    shards,
                    rows.tobytes(),
                    argument,
                    [allowed[s] for s in shards] if allowed else None,
                ),
            )
            for address, shards in groups.items()
        }
        results = self._call(calls, inline=len(rows) * largest * self.dim <= _INLINE_WORK)
        answers: dict[int, tuple[Any, ...]] = {}
        lost: list[int] = []
        gone: set[str] = set()
        for address, result in results.items():
            if isinstance(result, WorkerLost):
                lost.extend(groups[address])
            elif result["missing"]:
                lost.extend(result["missing"])
            else:
                answers.update(zip(groups[address], result["rows"]))
                continue
            gone.add(address)
        if lost:
            if not retry:
                raise ShardsLostError(f"shards {sorted(lost)} could not be restored")
            self._recover(gone)
            return self._query(method, rows, argument, allowed, retry=False)
        for shard, answer in answers.items():
            if answer[0] != self._counts[shard]:
                raise ShardsLostError(
                    f"shard {shard} holds {answer[0]} vectors where {self._counts[shard]} were "
                    "expected: it was changed outside this index"
                )
        return {shard: answer[1:] for shard, answer in answers.items()}

    # ---- faults -----------------------------------------------------------------------------

    def _recover(self, gone: set[str]) -> None:
        """Reload every shard of the lost workers `gone` from the saved directory onto live
        workers, or raise. Searches in other threads may find the same loss: the first restores
        the shards, the others find them moved and return."""
        with self._recovering:
            self._recover_alone(gone)

    def _recover_alone(self, gone: set[str]) -> None:
        lost = [shard for shard, address in enumerate(self._placement) if address in gone]
        if not lost:
            return
        for shard in lost:
            self._hosts.pop(self._placement[shard], None)
        if self._saved is None:
            raise ShardsLostError(
                f"shards {lost} were lost with their worker and cannot be restored: the index "
                "changed since it was last saved (or was never saved); build or load it again"
            )
        directory, manifest = self._saved
        try:
            on_disk = read_manifest(directory)
        except ManifestError as error:
            raise ShardsLostError(f"shards {lost} were lost and {error}") from None
        if on_disk != manifest:
            raise ShardsLostError(
                f"shards {lost} were lost and {directory} now holds a different save"
            )
        workers = self._workers()
        self._hosts = {address: host for address, host in self._hosts.items() if address in workers}
        placement = {shard: workers[i % len(workers)] for i, shard in enumerate(lost)}
        self._load_shards(directory, manifest, placement)
        self._saved = (directory, manifest)

    def _load_shards(self, directory: str, manifest: Manifest, placement: dict[int, str]) -> None:
        """Load the given shards of a manifest onto their workers; all or nothing."""
        groups: dict[str, list[int]] = {}
        for shard, address in placement.items():
            groups.setdefault(address, []).append(shard)
            self._host(address)

        calls = {
            address: (
                "load_many",
                (
                    shards,
                    [
                        (
                            self._params,
                            os.path.join(directory, manifest.shards[s].file),
                            manifest.shards[s].count,
                            manifest.shards[s].size,
                            manifest.shards[s].sha256,
                            manifest.seed,
                        )
                        for s in shards
                    ],
                ),
            )
            for address, shards in groups.items()
        }
        results = self._call(calls)
        errors = []
        for address, result in results.items():
            if isinstance(result, WorkerLost):
                errors.append(f"worker {address} was lost while loading")
            else:
                errors.extend(result)
        if errors:
            self._call(
                {
                    address: ("drop", (shards,))
                    for address, shards in groups.items()
                    if not isinstance(results[address], WorkerLost)
                }
            )
            raise ManifestError(f"{directory}: cannot load the saved index: " + "; ".join(errors))
        for shard, address in placement.items():
            self._placement[shard] = address

    # ---- additions ----------------------------------------------------------------------------

    def _append(self, rows: Any, ids: Any, new_shard: bool) -> None:
        """Append to the last shard, or build a new one on the worker holding the fewest vectors."""
        if len(rows) == 0:
            return
        if new_shard or not self._counts:
            self._new_shard(rows, ids)
            return
        last = len(self._counts) - 1
        self._counts[last] = self._change_shard(last, "add", last, self.dim, rows, ids)

    def _new_shard(self, rows: Any, ids: Any) -> None:
        """Build one more shard on the live worker holding the fewest vectors.

        The shard exists nowhere until a worker answers, so a lost worker leaves nothing behind:
        the next live worker is tried once.
        """
        shard = len(self._counts)
        for attempt in range(2):
            loads: dict[str, int] = {address: 0 for address in self._workers()}
            for owner, address in enumerate(self._placement):
                if address in loads:
                    loads[address] += self._counts[owner]
            address = min(loads, key=lambda a: (loads[a], a))
            self._host(address)
            result = self._call({address: ("build", (shard, self._params, rows, ids))})[address]
            if not isinstance(result, WorkerLost):
                break
            if attempt:
                raise ShardsLostError(f"no worker could take a new shard: {result.reason}")
            # Its other shards are restored now, while the save still holds them.
            self._recover({address})
        self._placement.append(address)
        self._counts.append(result)
        self._saved = None

    # ---- persistence ------------------------------------------------------------------------

    @_changes
    def write(self, directory: str | os.PathLike[str]) -> None:
        """Save every shard and a manifest to `directory`.

        Parameters
        ----------
        directory
            Created if needed; it must be reachable under the same path from the client and
            every worker. A previous save in it stays loadable until the new manifest is renamed
            into place, and its shard files are deleted only after that.

        Raises
        ------
        ShardsLostError
            If a worker holding shards was lost and they cannot be restored.
        OSError
            If a file cannot be written; the previous save stays as it was.
        """
        directory = os.fspath(directory)
        os.makedirs(directory, exist_ok=True)
        token = secrets.token_hex(8)
        files = {
            shard: os.path.join(directory, shard_file_name(shard, token, self._kind))
            for shard in range(len(self._counts))
        }
        groups = self._shards_by_worker()
        results = self._broadcast_files(groups, files)
        records = []
        for shard in range(len(self._counts)):
            count, size, digest = results[shard]
            records.append(ShardRecord(os.path.basename(files[shard]), count, size, digest))
        manifest = Manifest(
            kind=self._kind,
            dim=self.dim,
            bits=self.bits,
            rotation=self.rotation,
            seed=DEFAULT_SEED,
            shards=tuple(records),
            mean=self._params.mean,
        )
        publish(directory, manifest, token)
        self._saved = (directory, manifest)

    def _broadcast_files(
        self, groups: dict[str, list[int]], files: dict[int, str]
    ) -> dict[int, tuple[int, int, str]]:
        results = self._call(
            {
                address: ("write", ({s: files[s] for s in shards},))
                for address, shards in groups.items()
            }
        )
        written: dict[int, tuple[int, int, str]] = {}
        lost = []
        for address, result in results.items():
            if isinstance(result, WorkerLost):
                lost.extend(groups[address])
            else:
                written.update(result)
        if lost:
            for path in files.values():
                for name in (path, path + ".partial"):
                    if os.path.exists(name):
                        os.remove(name)
            self._recover(_lost_workers(results))
            return self._broadcast_files(self._shards_by_worker(), files)
        return written

    @classmethod
    def load(
        cls: type[_IndexT],
        client: Client,
        directory: str | os.PathLike[str],
        *,
        connect_timeout: float | None = None,
    ) -> _IndexT:
        """Load a sharded index saved by `write`, placing its shards on the client's workers.

        Parameters
        ----------
        client
            A client of the cluster to load onto; the shards are spread over its workers in
            shard order, round robin.
        directory
            A directory written by `write`, under the same path for the client and workers.
        connect_timeout
            As for `ShardedIndex.build`.

        Raises
        ------
        ManifestError
            If the directory holds no valid manifest of this kind of index, or a shard file is
            missing or does not match the manifest (size, checksum, seed, parameters, count).
            Nothing stays loaded.
        """
        directory = os.fspath(directory)
        manifest = read_manifest(directory)
        if manifest.kind != cls._kind:
            raise ManifestError(
                f"{directory} holds a {manifest.kind} sharded index, not a {cls._kind} one"
            )
        mean = None
        if manifest.mean is not None:
            mean = np.frombuffer(manifest.mean, dtype="<f4").astype(np.float32)
        index = cls._empty(
            client, manifest.dim, manifest.bits, manifest.rotation, mean, connect_timeout
        )
        workers = index._workers()
        count = len(manifest.shards)
        index._placement = [workers[i % len(workers)] for i in range(count)]
        index._counts = [shard.count for shard in manifest.shards]
        index._load_shards(directory, manifest, dict(enumerate(index._placement)))
        index._saved = (directory, manifest)
        return index


class ShardedIndex(_ShardedBase):
    """A positional index split into shards held by the workers of a Dask cluster.

    Threads may share it: searches run side by side, ``add`` and ``write`` run alone, and a
    call waits for its turn instead of failing.

    Vectors are numbered globally, 0 to ``len(index) - 1``: a shard's vectors follow those of the
    shards before it, so global position = shard offset + position in the shard. Additions go to
    the end (the last shard, or a new one), so existing positions never change.
    """

    _kind = "positional"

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

        Returns
        -------
        ShardedIndex
        """
        mean = _mean_for(mean, vectors, client)
        index = cls._empty(client, _dim_of(vectors), bits, rotation, mean, connect_timeout)
        index._build_shards(index._parts_from(vectors, None, index._workers()))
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
    ) -> ShardedIndex:
        """Build one shard per ``.npy`` file (float32, shape ``(n, dim)``), read by the workers.

        The files must be on storage that every worker sees under the same path; the client
        reads only their headers. Shards follow the order of `paths` and are spread round robin.
        `mean` is as for `build`; with True, each worker sums the rows of its files (float64) and
        the client divides the total once, so the files are read twice. `connect_timeout` is as
        for `build`.
        """
        dim = _npy_dim(paths)
        if mean is True:
            cls._empty(client, dim, bits, rotation)  # checks the parameters before any reading
            mean = _npy_mean(client, paths)
        mean = _mean_for(mean, None, client)
        index = cls._empty(client, dim, bits, rotation, mean, connect_timeout)
        workers = index._workers()
        index._build_shards(
            [(workers[i % len(workers)], NpyRows(os.fspath(p)), None) for i, p in enumerate(paths)]
        )
        return index

    @_changes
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
        rows = np.asarray(vectors)
        _check_vectors(rows, self.dim)
        self._append(np.ascontiguousarray(rows), None, new_shard)

    @_reads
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
        scores, positions, _ = self._merged_rows("search", queries, k)
        return scores, positions

    @_reads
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
        return self._merged_rows("search_filtered", queries, k, self._split_allowed(allowed))[:2]

    @_reads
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
        lims, scores, positions, _ = self._merged_ranges(queries, threshold)
        return lims, scores, positions

    def _split_allowed(self, allowed: Any) -> list[Any]:
        flags = np.asarray(allowed)
        offsets = self._offsets()
        if flags.dtype == np.bool_:
            if flags.shape != (len(self),):
                raise ValueError(
                    f"allowed needs one flag per stored vector: {flags.shape} for {len(self)}"
                )
            return [flags[offsets[s] : offsets[s + 1]] for s in range(len(self._counts))]
        if flags.dtype != np.int64 or flags.ndim != 1:
            raise TypeError("allowed must be a 1-D bool array or an int64 array of positions")
        outside = (flags < 0) | (flags >= len(self))
        if outside.any():
            raise IndexError(f"index {flags[np.argmax(outside)]} out of bounds")
        shard_of = np.searchsorted(offsets[1:], flags, side="right")
        return [
            np.ascontiguousarray(flags[shard_of == s] - offsets[s])
            for s in range(len(self._counts))
        ]


class ShardedIdMapIndex(_ShardedBase):
    """An id-mapped index split into shards held by the workers of a Dask cluster.

    Threads may share it: searches and ``contains`` run side by side, ``add_with_ids``,
    ``remove`` and ``write`` run alone, and a call waits for its turn instead of failing.

    Every id is unique over all shards. Additions go to the last shard or a new one; removal is
    routed to the shard that holds the id.
    """

    _kind = "idmap"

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
        bits, rotation, mean, connect_timeout
            As for `ShardedIndex.build`.

        Raises
        ------
        ValueError
            If an id repeats ("id {id} already present in index", naming the first repeat).
        """
        mean = _mean_for(mean, vectors, client)
        index = cls._empty(client, _dim_of(vectors), bits, rotation, mean, connect_timeout)
        _check_ids(ids, len(vectors))
        _first_repeat(np.asarray(ids.compute() if isinstance(ids, da.Array) else ids))
        index._build_shards(index._parts_from(vectors, ids, index._workers()))
        return index

    @_changes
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
        rows = np.asarray(vectors)
        _check_vectors(rows, self.dim)
        labels = np.ascontiguousarray(ids)
        _check_ids(labels, len(rows))
        _first_repeat(labels)
        found = np.zeros(len(labels), dtype=bool)
        for result in self._broadcast("present", labels).values():
            found |= result
        if found.any():
            raise ValueError(f"id {labels[np.argmax(found)]} already present in index")
        self._append(np.ascontiguousarray(rows), labels, new_shard)

    @_changes
    def remove(self, id: int) -> bool:
        """Remove the vector stored under `id` from the shard that holds it.

        Returns
        -------
        bool
            False if no shard holds the id.
        """
        id = _id_value(id)
        owners = [r for r in self._broadcast("owner", id).values() if r is not None]
        if not owners:
            return False
        [shard] = owners
        if self._change_shard(shard, "remove", [shard], id) is None:
            raise ShardsLostError(f"shard {shard} no longer holds id {id}: it was changed outside")
        self._counts[shard] -= 1
        return True

    def __contains__(self, id: object) -> bool:
        return self.contains(id)

    @_reads
    def contains(self, id: object) -> bool:
        """Whether any shard holds `id`."""
        value = np.array([_id_value(id)], dtype=np.uint64)
        return any(bool(r[0]) for r in self._broadcast("present", value).values())

    @_reads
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
        scores, positions, ids = self._merged_rows("search", queries, k)
        return scores, _ids_or_empty(ids, positions)

    @_reads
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
        shards = [labels] * len(self._counts)
        scores, positions, ids = self._merged_rows("search_filtered", queries, k, shards)
        return scores, _ids_or_empty(ids, positions)

    @_reads
    def range_search(
        self, queries: npt.NDArray[np.float32], threshold: float
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float32], npt.NDArray[np.uint64]]:
        """Every vector scoring at least `threshold`, as `(lims, scores, ids)`; query i's
        results are ``[lims[i]:lims[i + 1]]``, best first, equal scores in position order."""
        lims, scores, _, ids = self._merged_ranges(queries, threshold)
        return lims, scores, ids


# ---- helpers --------------------------------------------------------------------------------


def _lost_workers(results: dict[str, Any]) -> set[str]:
    return {address for address, result in results.items() if isinstance(result, WorkerLost)}


def _timeout_value(connect_timeout: float | None) -> float:
    if connect_timeout is None:
        return DEFAULT_CONNECT_TIMEOUT
    value = float(connect_timeout)
    if not value > 0:
        raise ValueError(f"connect_timeout must be a positive number of seconds, not {value}")
    return value


def _worker_addresses(client: Client) -> list[str]:
    workers = sorted(client.scheduler_info(n_workers=-1)["workers"])
    if not workers:
        raise RuntimeError("the Dask cluster has no workers")
    return workers


def _mean_for(mean: Any, vectors: Any, client: Client) -> Any:
    """The mean to build with: None for none, the mean of `vectors` for True, else `mean`."""
    if mean is None or mean is False:
        return None
    if mean is True:
        # A Dask array's sums run on the cluster the index is built on, not on whichever client
        # happens to be the default.
        with client.as_current():
            return mean_of(vectors)
    return mean


def _npy_mean(client: Client, paths: Sequence[str | os.PathLike[str]]) -> npt.NDArray[np.float32]:
    """The mean of the rows of `.npy` files, each file summed (float64) on a worker."""
    workers = _worker_addresses(client)
    tasks = [
        client.submit(
            NpyRows.sums, NpyRows(os.fspath(p)), workers=[workers[i % len(workers)]], pure=False
        )
        for i, p in enumerate(paths)
    ]
    parts = client.gather(tasks)
    count = sum(rows for _, rows in parts)
    if count == 0:
        raise ValueError("vectors must hold at least one row")
    total = np.sum([sums for sums, _ in parts], axis=0, dtype=np.float64)
    return np.ascontiguousarray(total / count, dtype=np.float32)


def _empty_rows(nq: int, width: int) -> tuple[Scores, npt.NDArray[np.int64], None]:
    scores = np.full((nq, width), -np.inf, dtype=np.float32)
    return scores, np.full((nq, width), -1, dtype=np.int64), None


def _ids_or_empty(ids: Any, positions: npt.NDArray[np.int64]) -> npt.NDArray[np.uint64]:
    if ids is None:
        return np.full(positions.shape, _EMPTY_ID, dtype=np.uint64)
    return np.asarray(ids, dtype=np.uint64)


def _dim_of(vectors: Any) -> int:
    shape = getattr(vectors, "shape", None)
    if shape is None or len(shape) != 2:
        raise ValueError("vectors must be a two-dimensional array of shape (n, dim)")
    return int(shape[1])


def _npy_dim(paths: Sequence[str | os.PathLike[str]]) -> int:
    if not paths:
        raise ValueError("build_from_npy needs at least one file")
    dims = {np.load(os.fspath(p), mmap_mode="r").shape[1:] for p in paths}
    if len(dims) != 1 or len(next(iter(dims))) != 1:
        raise ValueError("every .npy file must hold a (n, dim) array of the same dim")
    return int(next(iter(dims))[0])


def _check_vectors(vectors: Any, dim: int) -> None:
    if vectors.dtype != np.float32:
        raise TypeError(f"vectors must be float32, not {vectors.dtype}")
    if vectors.ndim != 2 or vectors.shape[1] != dim:
        raise ValueError(f"vectors must have shape (n, {dim}), not {vectors.shape}")


def _check_queries(queries: Any, dim: int) -> Scores:
    rows = np.asarray(queries)
    if rows.dtype != np.float32:
        raise TypeError(f"queries must be float32, not {rows.dtype}")
    if rows.ndim != 2 or rows.shape[1] != dim:
        raise ValueError(f"queries must have shape (nq, {dim}), not {rows.shape}")
    return np.ascontiguousarray(rows)


def _check_ids(ids: Any, count: int) -> None:
    if ids.dtype != np.uint64:
        raise TypeError(f"ids must be uint64, not {ids.dtype}")
    if ids.ndim != 1 or ids.shape[0] != count:
        raise ValueError(f"expected {count} ids, got {ids.shape}")


def _first_repeat(ids: npt.NDArray[np.uint64]) -> None:
    _, first = np.unique(ids, return_index=True)
    if len(first) != len(ids):
        repeated = np.ones(len(ids), dtype=bool)
        repeated[first] = False
        raise ValueError(f"id {ids[np.argmax(repeated)]} already present in index")


def _id_value(id: object) -> int:
    value = operator.index(id)  # type: ignore[arg-type]
    if not 0 <= value < 2**64:
        raise OverflowError("an id is an unsigned 64-bit integer")
    return value


def _split_ids(ids: Any, chunks: tuple[int, ...], client: Client) -> list[Any]:
    """Cut ids to match the row chunks: futures for a Dask array, slices for NumPy."""
    if ids is None:
        return [None] * len(chunks)
    if isinstance(ids, da.Array):
        blocks = ids.rechunk((chunks,)).to_delayed().ravel()
        return list(client.compute(list(blocks)))
    bounds = np.cumsum((0,) + tuple(chunks))
    array = np.ascontiguousarray(ids)
    return [array[bounds[i] : bounds[i + 1]] for i in range(len(chunks))]
