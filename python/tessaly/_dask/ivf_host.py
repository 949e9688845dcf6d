"""The worker side of a sharded inverted-file index: one long-lived Dask actor per worker and
index holds that worker's lists.

The actor keeps one core `InvertedFileIndex` with every centroid of the index, but only the
vectors of the lists placed on its worker: the client sends it those alone, and the core, which
assigns each vector to its nearest centroid as the client does, puts them in the same lists. Each
of its lists then holds the vectors, the positions and the residual bound R that the one list of
a single index would, because a list's contents depend only on the adds and removes that reach it.
"""

from __future__ import annotations

import os
from typing import Any

import numpy as np
import numpy.typing as npt
from _tessaly import InvertedFileIndex

from .manifest import ManifestError, file_digest
from .shard_host import _scan_with_the_workers_threads

ListState = tuple[npt.NDArray[np.uint64], npt.NDArray[np.float64]]


class IVFListHost:
    """Holds the lists of one sharded inverted-file index that live on this worker."""

    def __init__(self, core: bytes | None = None, saved: tuple[str, int, str] | None = None) -> None:
        """From the bytes of a core index, or from a saved file (path, size, SHA-256), which is
        checked before it is read: ManifestError if it does not match or cannot be read."""
        _scan_with_the_workers_threads()
        if saved is not None:
            path, size, sha256 = saved
            name = os.path.basename(path)
            try:
                if file_digest(path) != (size, sha256):
                    raise ManifestError(f"{name}: size or checksum differs from the manifest")
                self._core = InvertedFileIndex.load(path)
            except OSError as error:
                raise ManifestError(f"{name}: {error}") from None
        else:
            assert core is not None
            self._core = InvertedFileIndex.from_bytes(core)
        # Query rows this worker was sent, for tests and measurements of the routing.
        self.queries_answered = 0

    def parameters(self) -> tuple[int, int, int, str, str, int]:
        """dim, lists, bits, rotation, metric and length of the core."""
        core = self._core
        return core.dim, core.lists, core.bits, core.rotation, core.metric, len(core)

    def state(self) -> ListState:
        """Every list's size and R (zero and the trained R for the lists held elsewhere)."""
        return self._core.list_sizes(), self._core.residual_bounds()

    def residual_norms(self) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.float64]]:
        return self._core.residual_norms()

    def add(self, rows: npt.NDArray[np.float32], ids: npt.NDArray[np.uint64]) -> ListState:
        self._core.add(rows, ids)
        return self.state()

    def remove(self, ids: npt.NDArray[np.uint64]) -> tuple[int, ListState]:
        return self._core.remove(ids), self.state()

    def search(
        self,
        rows: bytes,
        k: int,
        starts: npt.NDArray[np.uint64],
        lists: npt.NDArray[np.uint64],
        allowed: npt.NDArray[np.uint64] | None,
    ) -> tuple[Any, ...]:
        """`search_lists` of the core: rows as raw float32 bytes, which travel unpickled."""
        queries = np.frombuffer(rows, dtype=np.float32).reshape(-1, self._core.dim)
        self.queries_answered += len(queries)
        return tuple(self._core.search_lists(queries, k, starts, lists, allowed))

    def answered(self) -> int:
        return self.queries_answered

    def ids(self) -> tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint64]]:
        """The ids list by list, and every list's size."""
        return self._core.ids(), self._core.list_sizes()

    def reconstruct(self, ids: npt.NDArray[np.uint64]) -> npt.NDArray[np.float32]:
        return self._core.reconstruct(ids)

    def write(self, path: str) -> tuple[int, str]:
        """Write the core to `path` (the core writes a new file and renames it over `path`);
        returns its size and SHA-256 digest."""
        self._core.write(path)
        return file_digest(path)
