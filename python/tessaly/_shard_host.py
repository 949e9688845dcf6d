"""The worker side of a sharded index: one long-lived Dask actor per worker holds that worker's
shards, so that a search costs one direct call per worker and no scheduling.

Actor methods run one at a time on the worker's actor thread; building tasks run on the worker's
task threads and only ever insert a new shard, under the host's lock.
"""

from __future__ import annotations

import os
import threading
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt
from _tessaly import IdMapIndex, RizazOruzuRevor, set_num_threads
from distributed import get_worker

from ._manifest import file_digest, file_seed

Index = RizazOruzuRevor | IdMapIndex
ID_DTYPE = np.dtype(np.uint64)


@dataclass(frozen=True)
class ShardParameters:
    """What every shard of one sharded index shares."""

    kind: str  # "positional" or "idmap"
    dim: int
    bits: int
    rotation: str
    mean: bytes | None = None  # the float32 values every shard subtracts, little-endian

    def mean_array(self) -> npt.NDArray[np.float32] | None:
        if self.mean is None:
            return None
        return np.frombuffer(self.mean, dtype="<f4").astype(np.float32)

    def new_index(self) -> Index:
        mean = self.mean_array()
        if mean is None:
            return self.index_class()(self.dim, self.bits, self.rotation)
        return self.index_class().with_mean(self.dim, self.bits, mean, self.rotation)

    def matches(self, index: Index) -> bool:
        """Whether a loaded index has these parameters, its mean bit for bit."""
        mean = index.mean
        return (index.dim, index.bits, index.rotation) == (self.dim, self.bits, self.rotation) and (
            (mean is None and self.mean is None)
            or (mean is not None and mean.astype("<f4").tobytes() == self.mean)
        )

    def index_class(self) -> type[RizazOruzuRevor | IdMapIndex]:
        return RizazOruzuRevor if self.kind == "positional" else IdMapIndex


@dataclass
class Shard:
    """One index and, for the id-mapped kind, its ids in position order.

    The id-mapped index reports ids only; the merge orders equal scores by position, so the shard
    keeps the position of every id beside the index, updated by the same swap rule on removal.
    """

    index: Index
    ids_by_position: npt.NDArray[np.uint64] = field(
        default_factory=lambda: np.empty(0, dtype=ID_DTYPE)
    )
    _sorted: tuple[npt.NDArray[np.uint64], npt.NDArray[np.intp]] | None = None

    def _lookup(self) -> tuple[npt.NDArray[np.uint64], npt.NDArray[np.intp]]:
        """The stored ids sorted, with the position of each; rebuilt after a change."""
        if self._sorted is None:
            order = np.argsort(self.ids_by_position, kind="stable")
            self._sorted = (self.ids_by_position[order], order)
        return self._sorted

    def positions_of(self, ids: npt.NDArray[np.uint64]) -> npt.NDArray[np.int64]:
        """Local positions of stored ids."""
        sorted_ids, order = self._lookup()
        found = np.searchsorted(sorted_ids, ids)
        return order[np.minimum(found, len(order) - 1)].astype(np.int64)

    def query(self, method: str, queries: Any, argument: Any, allowed: Any) -> tuple[Any, ...]:
        """One shard's answer: (count, then the method's results with local positions)."""
        index, count = self.index, len(self.index)
        if method == "search":
            rows = index.search(queries, argument)
            return (count, rows[0], *self._positions_and_ids(rows[1]))
        if method == "range_search":
            lims, flat_scores, flat_labels = index.range_search(queries, argument)
            return (count, lims, flat_scores, *self._positions_and_ids(flat_labels))
        local = self.allowed_positions(allowed)
        if len(local) == 0:
            return (count, 0, local, None, None, None)
        scores, labels = index.search_filtered(queries, argument, allowed)
        # One index answers k = 0 as k = 1, so the first allowed position is always needed.
        firsts = local[: max(argument, 1)]
        return (count, len(local), firsts, scores, *self._positions_and_ids(labels))

    def _positions_and_ids(self, labels: Any) -> tuple[Any, Any]:
        if isinstance(self.index, IdMapIndex):
            return self.positions_of(labels), labels
        return labels, None

    def allowed_positions(self, allowed: Any) -> npt.NDArray[np.int64]:
        """The distinct local positions that `allowed` lets through, ascending."""
        flags: npt.NDArray[Any] = np.asarray(allowed)
        positions: npt.NDArray[np.int64]
        if not isinstance(self.index, IdMapIndex):
            if flags.dtype == np.bool_:
                positions = np.flatnonzero(flags).astype(np.int64)
            else:
                positions = np.unique(flags).astype(np.int64)
            return positions
        wanted = np.unique(flags)
        if len(self.ids_by_position) == 0 or len(wanted) == 0:
            return np.empty(0, dtype=np.int64)
        sorted_ids, order = self._lookup()
        found = np.minimum(np.searchsorted(sorted_ids, wanted), len(order) - 1)
        hit = sorted_ids[found] == wanted
        positions = np.sort(order[found[hit]]).astype(np.int64)
        return positions

    def append_ids(self, ids: npt.NDArray[np.uint64]) -> None:
        self.ids_by_position = np.concatenate([self.ids_by_position, ids])
        self._sorted = None

    def remove_id(self, id: int) -> None:
        where = np.flatnonzero(self.ids_by_position == np.uint64(id))
        position, last = int(where[0]), len(self.ids_by_position) - 1
        self.ids_by_position[position] = self.ids_by_position[last]
        self.ids_by_position = self.ids_by_position[:last]
        self._sorted = None


def _scan_with_the_workers_threads() -> None:
    """Let searches and adds on this worker use as many threads as the worker runs tasks.

    By default the index uses every CPU of the process; with several workers on one machine their
    scans would then compete for the same cores, and one query waits for the slowest of them.
    The worker's thread count is the share of the machine it was given. TESSALY_NUM_THREADS,
    when set in the worker's environment, is left to decide.
    """
    if "TESSALY_NUM_THREADS" not in os.environ:
        set_num_threads(max(1, get_worker().state.nthreads))


def _vectors(values: Any, dim: int) -> npt.NDArray[np.float32]:
    return np.ascontiguousarray(np.asarray(values, dtype=np.float32).reshape(-1, dim))


def _ids(values: Any) -> npt.NDArray[np.uint64]:
    return np.ascontiguousarray(np.asarray(values, dtype=ID_DTYPE).reshape(-1))


class ShardHost:
    """Holds the shards of one sharded index that live on this worker."""

    def __init__(self) -> None:
        self._shards: dict[int, Shard] = {}
        self._lock = threading.Lock()
        _scan_with_the_workers_threads()

    def _get(self, shard_id: int) -> Shard:
        with self._lock:
            return self._shards[shard_id]

    def _put(self, shard_id: int, shard: Shard) -> None:
        with self._lock:
            self._shards[shard_id] = shard

    def counts(self) -> dict[int, int]:
        """Number of vectors in each shard held here."""
        with self._lock:
            return {shard_id: len(shard.index) for shard_id, shard in self._shards.items()}

    def build(self, shard_id: int, params: ShardParameters, vectors: Any, ids: Any = None) -> int:
        """Create shard `shard_id` holding `vectors` (and `ids`); returns its length."""
        index = params.new_index()
        shard = Shard(index)
        self._fill(shard, params.dim, vectors, ids)
        index.prepare()
        self._put(shard_id, shard)
        return len(index)

    def add(self, shard_id: int, dim: int, vectors: Any, ids: Any = None) -> int:
        """Append to an existing shard; returns its new length."""
        shard = self._get(shard_id)
        self._fill(shard, dim, vectors, ids)
        return len(shard.index)

    @staticmethod
    def _fill(shard: Shard, dim: int, vectors: Any, ids: Any) -> None:
        rows = _vectors(vectors, dim)
        if isinstance(shard.index, IdMapIndex):
            labels = _ids(ids)
            shard.index.add_with_ids(rows, labels)
            shard.append_ids(labels)
        else:
            shard.index.add(rows)

    def query(
        self,
        method: str,
        shard_ids: list[int],
        queries: bytes,
        argument: Any,
        allowed: list[Any] | None = None,
    ) -> dict[str, Any]:
        """Run `search`, `search_filtered` or `range_search` on every named shard.

        `queries` are the float32 rows as raw bytes: sent as they are, where an array would be
        pickled. Reports the shards it does not hold instead of answering. Positions are always
        local (for the id-mapped kind, looked up beside the ids), so the client can merge by
        global position.
        """
        with self._lock:
            missing = [shard_id for shard_id in shard_ids if shard_id not in self._shards]
            shards = [self._shards.get(shard_id) for shard_id in shard_ids]
        if missing:
            return {"missing": missing}
        rows = []
        for i, shard in enumerate(shards):
            assert shard is not None
            matrix = np.frombuffer(queries, dtype=np.float32).reshape(-1, shard.index.dim)
            rows.append(shard.query(method, matrix, argument, allowed[i] if allowed else None))
        return {"missing": [], "rows": rows}

    def present(self, shard_ids: list[int], ids: npt.NDArray[np.uint64]) -> npt.NDArray[np.bool_]:
        """For each id, whether any of the named shards holds it."""
        found = np.zeros(len(ids), dtype=bool)
        for shard_id in shard_ids:
            index = self._get(shard_id).index
            assert isinstance(index, IdMapIndex)
            found |= np.fromiter((index.contains(id) for id in ids.tolist()), np.bool_, len(ids))
        return found

    def owner(self, shard_ids: list[int], id: int) -> int | None:
        """The named shard that holds `id`, or None."""
        for shard_id in shard_ids:
            index = self._get(shard_id).index
            assert isinstance(index, IdMapIndex)
            if index.contains(id):
                return shard_id
        return None

    def remove(self, shard_ids: list[int], id: int) -> int | None:
        """Remove `id` from whichever named shard holds it; returns that shard or None."""
        for shard_id in shard_ids:
            shard = self._get(shard_id)
            assert isinstance(shard.index, IdMapIndex)
            if shard.index.remove(id):
                shard.remove_id(id)
                return shard_id
        return None

    def write(self, files: dict[int, str]) -> dict[int, tuple[int, int, str]]:
        """Write each named shard to its path; returns (count, size, sha256) per shard.

        The file appears under its name only once complete (written beside it, then renamed).
        """
        written = {}
        for shard_id, path in files.items():
            index = self._get(shard_id).index
            partial = path + ".partial"
            index.write(partial)
            with open(partial, "rb+") as handle:
                os.fsync(handle.fileno())
            os.replace(partial, path)
            size, digest = file_digest(path)
            written[shard_id] = (len(index), size, digest)
        return written

    def load(
        self,
        shard_id: int,
        params: ShardParameters,
        path: str,
        count: int,
        size: int,
        sha256: str,
        seed: int,
    ) -> str | None:
        """Load one shard file after checking it against its manifest entry.

        Returns None on success, else a message saying what does not match.
        """
        name = os.path.basename(path)
        try:
            actual_size, digest = file_digest(path)
        except OSError as error:
            return f"{name}: {error.strerror or error}"
        if actual_size != size or digest != sha256:
            return f"{name}: size or checksum differs from the manifest"
        if file_seed(path) != seed:
            return f"{name}: seed differs from the manifest"
        try:
            index = params.index_class().load(path)
        except OSError as error:
            return f"{name}: {error}"
        if not params.matches(index) or len(index) != count:
            return f"{name}: parameters, mean or vector count differ from the manifest"
        shard = Shard(index)
        if isinstance(index, IdMapIndex):
            shard.ids_by_position = np.ascontiguousarray(index.ids(), dtype=ID_DTYPE)
        index.prepare()
        self._put(shard_id, shard)
        return None

    def load_many(self, shard_ids: list[int], entries: list[tuple[Any, ...]]) -> list[str]:
        """Load several shards; returns the messages of those that failed."""
        errors = [self.load(shard_id, *entry) for shard_id, entry in zip(shard_ids, entries)]
        return [error for error in errors if error is not None]

    def drop(self, shard_ids: list[int]) -> None:
        with self._lock:
            for shard_id in shard_ids:
                self._shards.pop(shard_id, None)


@dataclass(frozen=True)
class NpyRows:
    """A `.npy` file on storage that the workers share, read where its shard is built."""

    path: str

    def read(self) -> npt.NDArray[np.float32]:
        return np.ascontiguousarray(np.load(self.path, mmap_mode="r"), dtype=np.float32)

    def sums(self) -> tuple[npt.NDArray[np.float64], int]:
        """The float64 sums of the file's columns, and its number of rows."""
        rows = np.load(self.path, mmap_mode="r")
        return rows.sum(axis=0, dtype=np.float64), len(rows)


def build_on_worker(
    host_key: str, shard_id: int, params: ShardParameters, vectors: Any, ids: Any = None
) -> int:
    """Task body: build a shard on the worker that holds `host_key`'s actor, from data that the
    scheduler delivered to this worker (a chunk, or rows read from a file here)."""
    host = get_worker().state.actors[host_key]
    assert isinstance(host, ShardHost)
    if isinstance(vectors, NpyRows):
        vectors = vectors.read()
    return host.build(shard_id, params, vectors, ids)
