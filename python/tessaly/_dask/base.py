"""What both public sharded classes share: their properties, `write` and `load`.

The classes in `tessaly.dask` derive from `ShardedBase`; every call goes to the index's
`ShardSet`, which does the work.
"""

from __future__ import annotations

import os
from typing import Any, ClassVar, TypeVar

import numpy as np
import numpy.typing as npt
from distributed import Client

from .metrics import DEFAULT
from .persistence import read_saved
from .records import Kind
from .shard_set import ShardSet
from .shared_lock import ReadersWriterLock, changes

_IndexT = TypeVar("_IndexT", bound="ShardedBase")


class ShardedBase:
    """What both sharded kinds share; the work is done by their `ShardSet`."""

    _kind: ClassVar[Kind]

    def __init__(self, shards: ShardSet) -> None:
        self._shards = shards
        self._lock = ReadersWriterLock()

    @classmethod
    def _empty(
        cls: type[_IndexT],
        client: Client,
        dim: int,
        bits: int,
        rotation: str,
        mean: Any = None,
        connect_timeout: float | None = None,
        metric: str = DEFAULT,
    ) -> _IndexT:
        shards = ShardSet.empty(client, cls._kind, dim, bits, rotation, mean, connect_timeout, metric)
        return cls(shards)

    # ---- properties -------------------------------------------------------------------------

    @property
    def dim(self) -> int:
        """Dimension of every vector."""
        return self._shards.params.user_dim

    @property
    def bits(self) -> int:
        """Code width per coordinate: 2, 3 or 4."""
        return self._shards.params.bits

    @property
    def rotation(self) -> str:
        """The canonical rotation name."""
        return self._shards.params.rotation

    @property
    def metric(self) -> str:
        """``"ip"``, ``"cosine"`` or ``"l2"``."""
        return self._shards.params.metric

    @property
    def mean(self) -> npt.NDArray[np.float32] | None:
        """The mean every shard stores its vectors around (a float32 copy), or None."""
        mean = self._shards.params.mean_array()
        return None if mean is None else mean[: self.dim].copy()

    @property
    def connect_timeout(self) -> float:
        """Seconds a call waits at most to reach a worker before it takes the worker for dead."""
        return self._shards.fanout.connect_timeout

    @property
    def shard_sizes(self) -> list[int]:
        """Number of vectors in each shard, in shard order."""
        return list(self._shards.placement.counts)

    @property
    def shard_workers(self) -> list[str]:
        """Address of the worker holding each shard, in shard order."""
        return list(self._shards.placement.workers)

    def __len__(self) -> int:
        return self._shards.placement.total

    def __repr__(self) -> str:
        placement = self._shards.placement
        metric = "" if self.metric == DEFAULT else f"metric={self.metric!r}, "
        mapped = ", mmap=True" if self._shards.mapped else ""
        return (
            f"{type(self).__name__}(dim={self.dim}, bits={self.bits}, rotation={self.rotation!r}, "
            f"{metric}len={len(self)}, shards={len(placement.counts)}, "
            f"workers={len(set(placement.workers))}{mapped})"
        )

    # ---- persistence ------------------------------------------------------------------------

    @changes
    def write(self, directory: str | os.PathLike[str]) -> None:
        """Save every shard (as a view file) and a manifest to `directory`.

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
        self._shards.write(os.fspath(directory))

    @classmethod
    def load(
        cls: type[_IndexT],
        client: Client,
        directory: str | os.PathLike[str],
        *,
        connect_timeout: float | None = None,
        mmap: bool = False,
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
        mmap
            Open every shard file as a read-only memory-mapped view instead of reading it: the
            workers on one machine then share the files' pages in the page cache, searches give
            the same results, a worker lost is replaced by views of the same files, and `add`,
            `add_with_ids` and `remove` raise ValueError. The files are still checked against
            the manifest (which reads them once). Keyword only.

        Raises
        ------
        ManifestError
            If the directory holds no valid manifest of this kind of index, or a shard file is
            missing or does not match the manifest (size, checksum, seed, parameters, count);
            with `mmap`, also if it was saved before shards were written as view files. Nothing
            stays loaded.
        """
        saved = read_saved(os.fspath(directory), cls._kind, bool(mmap))
        manifest = saved.manifest
        dim = manifest.dim if manifest.vector_dim is None else manifest.vector_dim
        mean = None
        if manifest.mean is not None:
            mean = np.frombuffer(manifest.mean, dtype="<f4")[:dim].astype(np.float32)
        index = cls._empty(
            client,
            dim,
            manifest.bits,
            manifest.rotation,
            mean,
            connect_timeout,
            manifest.metric,
        )
        index._shards.load(saved)
        return index
