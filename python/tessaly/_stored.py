"""What a face of the package asks of the ids its core stores, for `tessaly.Index` and
`tessaly.IVFIndex` alike: both cores answer `id in core` for one uint64 id and list their ids with
`ids()`. Each check raises the error the faces document, before anything changes."""

from __future__ import annotations

from contextlib import AbstractContextManager
from typing import Any, Protocol

import numpy as np
import numpy.typing as npt

from tessaly import _convert

# Up to this many ids are looked up one by one; more are matched against the list of stored ids.
LOOKUPS = 64


class StoredIds(Protocol):
    """What the checks of ids ask: `id in core` for one uint64 id, the count and the ids."""

    def __contains__(self, id: Any, /) -> bool: ...
    def __len__(self) -> int: ...
    def ids(self) -> npt.NDArray[np.uint64]: ...


class Core(StoredIds, Protocol):
    def reconstruct(self, labels: npt.NDArray[np.uint64]) -> np.ndarray[tuple[int, int], np.dtype[np.float32]]: ...


def refuse_view(core: Any) -> None:
    """ValueError, before anything changes, for the core of a read-only view of a file."""
    if core.view_path is not None:
        raise ValueError("this index is a read-only view of a file: load the file, or "
                         "copy.deepcopy the view, for an index that can change")


def holds(core: StoredIds, id: object) -> bool:
    """Whether `id`, any object, is an int64 id the core stores."""
    if isinstance(id, (bool, np.bool_)) or not isinstance(id, (int, np.integer)):
        return False
    return 0 <= int(id) <= _convert.MAX_ID and int(id) in core


def refuse_stored(core: StoredIds, new: npt.NDArray[np.int64]) -> None:
    """ValueError naming the first of the `new` ids (none negative) that the core stores."""
    if len(core) == 0 or len(new) == 0:
        return
    if len(new) <= LOOKUPS:
        present = [int(i) for i in new if int(i) in core]
    else:
        present = new[np.isin(new.view(np.uint64), core.ids())].tolist()
    if present:
        raise ValueError(f"ids must be new, got {present[0]}, which is already stored")


def refuse_absent(core: StoredIds, wanted: npt.NDArray[np.int64]) -> None:
    """KeyError naming the first of the `wanted` ids that the core does not store."""
    if len(wanted) <= LOOKUPS:
        absent = [value for value in wanted.tolist() if not (value >= 0 and value in core)]
    else:
        absent = wanted[~np.isin(wanted, core.ids().view(np.int64))].tolist()
    if absent:
        raise KeyError(f"id {absent[0]} is not in the index")


def matrix(vectors: Any) -> np.ndarray[Any, Any]:
    """`vectors` as a 2-D array of real numbers, one vector per row."""
    values = _convert.array(vectors, "vectors")
    if values.ndim != 2:
        raise ValueError(f"vectors must be 2-D (one vector per row), got shape {values.shape}")
    return values


def reconstructed(core: Core, ids: Any, lock: AbstractContextManager[Any], dim: int) -> npt.NDArray[np.float32]:
    """The vectors the core's codes of `ids` (one id, or an array-like) stand for, trimmed to
    `dim` values: one 1-D vector for one id, else one row per id. `lock` keeps removals out
    between the check and the read."""
    single = isinstance(ids, (int, np.integer)) and not isinstance(ids, (bool, np.bool_))
    wanted = _convert.ids(ids)
    with lock:
        refuse_absent(core, wanted)
        vectors = core.reconstruct(wanted.view(np.uint64))
    if vectors.shape[1] != dim:
        vectors = np.ascontiguousarray(vectors[:, :dim])
    return vectors[0] if single else vectors
