"""The worker side of a sharded index: one long-lived Dask actor per worker holds that worker's
shards, so that a search costs one direct call per worker and no scheduling.

Actor methods run one at a time on the worker's actor thread; building tasks run on the worker's
task threads and only ever insert a new shard, under the host's lock.
"""

from __future__ import annotations

import os
import threading
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt
from _tessaly import IdMapIndex, set_num_threads
from distributed import get_worker

from .manifest import file_digest, file_seed
from .metrics import METRICS
from .records import QueryReply, Search, ShardFile, ShardParameters, WrittenShard
from .shard import ID_DTYPE, Shard


def _scan_with_the_workers_threads() -> None:
    """Let searches and adds on this worker use as many threads as the worker runs tasks.

    By default the index uses every CPU of the process; with several workers on one machine their
    scans would then compete for the same cores, and one query waits for the slowest of them.
    The worker's thread count is the share of the machine it was given. TESSALY_NUM_THREADS,
    when set in the worker's environment, is left to decide.
    """
    if "TESSALY_NUM_THREADS" not in os.environ:
        set_num_threads(max(1, get_worker().state.nthreads))


def _vectors(values: Any, params: ShardParameters) -> npt.NDArray[np.float32]:
    """Rows of the callers' dim (a chunk, a file's rows) or of the shards' dim, as the shards'
    C-contiguous float32 rows: zeros after the callers' values, which change no score."""
    rows = np.asarray(values, dtype=np.float32)
    if rows.ndim == 2 and rows.shape[1] == params.user_dim != params.dim:
        padded = np.zeros((len(rows), params.dim), dtype=np.float32)
        padded[:, : params.user_dim] = rows
        return padded
    return np.ascontiguousarray(rows.reshape(-1, params.dim))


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
        self._fill(shard, params, vectors, ids)
        index.prepare()
        self._put(shard_id, shard)
        return len(index)

    def add(self, shard_id: int, params: ShardParameters, vectors: Any, ids: Any = None) -> int:
        """Append to an existing shard; returns its new length."""
        shard = self._get(shard_id)
        self._fill(shard, params, vectors, ids)
        return len(shard.index)

    @staticmethod
    def _fill(shard: Shard, params: ShardParameters, vectors: Any, ids: Any) -> None:
        """Add vectors as the metric stores them: every shard scales them the same way here."""
        rows = METRICS[params.metric].core_rows(_vectors(vectors, params))
        if isinstance(shard.index, IdMapIndex):
            labels = _ids(ids)
            shard.index.add_with_ids(rows, labels)
            shard.append_ids(labels)
        else:
            shard.index.add(rows)

    def query(
        self,
        search: str,
        shard_ids: list[int],
        queries: bytes,
        argument: Any,
        allowed: list[Any] | None = None,
        distance: bool = False,
    ) -> QueryReply:
        """Run the search named `search` (a `Search` value) on every named shard.

        `queries` are the float32 rows as raw bytes, and `search` a plain string: both travel as
        they are, where an array or an enum would be pickled. Reports the shards it does not hold
        instead of answering. Positions are always local (for the id-mapped kind, looked up
        beside the ids), so the client can merge by global position. `distance` asks for squared
        Euclidean distances (the core's `*_l2` searches) instead of inner products.
        """
        with self._lock:
            missing = tuple(shard_id for shard_id in shard_ids if shard_id not in self._shards)
            shards = [self._shards.get(shard_id) for shard_id in shard_ids]
        if missing:
            return QueryReply(missing=missing)
        kind = Search(search)
        answers = []
        for i, shard in enumerate(shards):
            assert shard is not None
            matrix = np.frombuffer(queries, dtype=np.float32).reshape(-1, shard.index.dim)
            wanted = allowed[i] if allowed else None
            answers.append(shard.answer(kind, matrix, argument, wanted, distance))
        return QueryReply(answers=tuple(answers))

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

    def write(self, files: dict[int, str]) -> dict[int, WrittenShard]:
        """Write each named shard to its path as a view file, which a later load may read or map;
        returns what the manifest records of each.

        The file appears under its name only once complete (written and synced beside it, then
        renamed), and no file is ever truncated in place: a worker that maps an earlier file of
        the same shard keeps a valid mapping.
        """
        written = {}
        for shard_id, path in files.items():
            index = self._get(shard_id).index
            partial = path + ".partial"
            index.write_view(partial)
            os.replace(partial, path)
            size, digest = file_digest(path)
            written[shard_id] = WrittenShard(len(index), size, digest)
        return written

    def load(self, shard_id: int, params: ShardParameters, file: ShardFile) -> str | None:
        """Load one shard file after checking it against its manifest entry: read into memory,
        or for a `mapped` file, opened as a read-only view that every process on this machine
        mapping the file shares through the page cache.

        Returns None on success, else a message saying what does not match.
        """
        name = os.path.basename(file.path)
        try:
            actual_size, digest = file_digest(file.path)
        except OSError as error:
            return f"{name}: {error.strerror or error}"
        if actual_size != file.size or digest != file.sha256:
            return f"{name}: size or checksum differs from the manifest"
        if file_seed(file.path) != file.seed:
            return f"{name}: seed differs from the manifest"
        try:
            index_class = params.kind.index_class
            index = index_class.view(file.path) if file.mapped else index_class.load(file.path)
        except OSError as error:
            return f"{name}: {error}"
        if not params.matches(index) or len(index) != file.count:
            return f"{name}: parameters, mean or vector count differ from the manifest"
        shard = Shard.loaded(index)
        index.prepare()
        self._put(shard_id, shard)
        return None

    def load_many(
        self, shard_ids: list[int], params: ShardParameters, files: list[ShardFile]
    ) -> list[str]:
        """Load several shards; returns the messages of those that failed."""
        errors = [self.load(shard_id, params, file) for shard_id, file in zip(shard_ids, files)]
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

    def sums(self, metric: str) -> tuple[npt.NDArray[np.float64], int]:
        """The float64 sums of the file's columns, as the metric stores the rows, and its number
        of rows."""
        rows = np.load(self.path, mmap_mode="r")
        if METRICS[metric].unit_length:
            rows = METRICS[metric].core_rows(rows)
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
