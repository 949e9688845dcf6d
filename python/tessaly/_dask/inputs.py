"""Checks of what callers pass to a sharded index, made before anything is sent to a worker."""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import Any

import dask.array as da
import numpy as np
import numpy.typing as npt
from distributed import Client

from .. import _convert
from ..mean import mean_of
from .metrics import Metric
from .placement import round_robin, worker_addresses
from .shard_host import NpyRows

# A call waits this long at most to connect to a worker before taking it for dead; a worker that
# leaves the cluster (a killed process) is found dead sooner, within a fraction of a second.
DEFAULT_CONNECT_TIMEOUT = 3.0


def timeout_value(connect_timeout: float | None) -> float:
    if connect_timeout is None:
        return DEFAULT_CONNECT_TIMEOUT
    value = float(connect_timeout)
    if not value > 0:
        raise ValueError(f"connect_timeout must be a positive number of seconds, not {value}")
    return value


def mean_for(mean: Any, vectors: Any, client: Client, metric: Metric) -> Any:
    """The mean to build with: None for none, the mean of `vectors` as the metric stores them
    for True, else `mean`."""
    if mean is None or mean is False:
        return None
    if mean is True:
        if metric.unit_length:
            vectors = _unit_vectors(vectors, metric)
        # A Dask array's sums run on the cluster the index is built on, not on whichever client
        # happens to be the default.
        with client.as_current():
            return mean_of(vectors)
    return mean


def _unit_vectors(vectors: Any, metric: Metric) -> Any:
    if isinstance(vectors, da.Array):
        blocks: Any = vectors  # Dask's own annotations do not type map_blocks
        return blocks.map_blocks(metric.core_rows, dtype=np.float32)
    return metric.core_rows(np.asarray(vectors))


def npy_mean(
    client: Client, paths: Sequence[str | os.PathLike[str]], metric: Metric
) -> npt.NDArray[np.float32]:
    """The mean of the rows of `.npy` files, each file summed (float64) on a worker."""
    workers = round_robin(worker_addresses(client), len(paths))
    tasks = [
        client.submit(NpyRows.sums, NpyRows(os.fspath(p)), metric.name, workers=[w], pure=False)
        for w, p in zip(workers, paths)
    ]
    parts = client.gather(tasks)
    count = sum(rows for _, rows in parts)
    if count == 0:
        raise ValueError("vectors must hold at least one row")
    total = np.sum([sums for sums, _ in parts], axis=0, dtype=np.float64)
    return np.ascontiguousarray(total / count, dtype=np.float32)


def source_vectors(vectors: Any) -> Any:
    """The vectors to build from, checked as `tessaly.Index.build` checks them: a Dask array of
    real numbers, cast to float32 chunk by chunk, or anything else as a 2-D float32 array."""
    chunked = isinstance(vectors, da.Array)
    rows: Any = vectors if chunked else _convert.array(vectors, "vectors")
    if rows.dtype.kind not in "fiu":  # what `_convert.array` refuses, for a Dask array
        raise TypeError(f"vectors must hold real numbers, got dtype {rows.dtype}")
    if rows.ndim != 2:
        raise ValueError(f"vectors must be 2-D (one vector per row), got shape {rows.shape}")
    if chunked:
        return rows if rows.dtype == np.float32 else rows.astype(np.float32)
    return _convert.core_rows(rows, rows.shape[1], False)


def dim_of(vectors: Any) -> int:
    """The width of the rows of `source_vectors`."""
    return int(vectors.shape[1])


def npy_dim(paths: Sequence[str | os.PathLike[str]]) -> int:
    if not paths:
        raise ValueError("build_from_npy needs at least one file")
    dims = {np.load(os.fspath(p), mmap_mode="r").shape[1:] for p in paths}
    if len(dims) != 1 or len(next(iter(dims))) != 1:
        raise ValueError("every .npy file must hold a (n, dim) array of the same dim")
    return int(next(iter(dims))[0])


def padded_mean(mean: Any, dim: int, width: int) -> Any:
    """A mean of the callers' `dim` values as the shards store it, zero-padded to `width`; as
    given when the two are equal, for the core to check."""
    if dim == width:
        return mean
    values = _convert.array(mean, "mean")
    if values.shape != (dim,):
        raise ValueError(f"mean must be a 1-D array of {dim} values, got shape {values.shape}")
    padded = np.zeros(width, dtype=np.float32)
    padded[:dim] = values
    return padded


def added_vectors(vectors: Any, dim: int) -> npt.NDArray[np.float32]:
    """Vectors to add (one 1-D vector, or rows of `dim`), as C-contiguous float32 rows."""
    values, _ = _convert.rows(vectors, dim, "vectors")
    return _convert.core_rows(values, dim, False)


def new_ids(ids: Any, count: int) -> Any:
    """Ids for `count` new vectors, checked as `tessaly.Index` checks them (integers from 0 to
    2**63 - 1, distinct): a Dask array stays one (its values are computed for the check), anything
    else becomes the core's uint64."""
    if isinstance(ids, da.Array):
        _convert.new_ids(ids.compute(), count)
        return ids
    return _convert.new_ids(ids, count).view(np.uint64)


def stored_id(id: object) -> int | None:
    """`id` as the core's id, or None when no stored id can equal it (an integer below 0 or above
    2**63 - 1); TypeError for what is no integer."""
    value = _convert.integer(id, "id")
    return value if 0 <= value <= _convert.MAX_ID else None


def split_ids(ids: Any, chunks: tuple[int, ...], client: Client) -> list[Any]:
    """Cut ids to match the row chunks: futures for a Dask array, slices for NumPy."""
    if ids is None:
        return [None] * len(chunks)
    if isinstance(ids, da.Array):
        blocks = ids.rechunk((chunks,)).to_delayed().ravel()
        return list(client.compute(list(blocks)))
    bounds = np.cumsum((0,) + tuple(chunks))
    array = np.ascontiguousarray(ids)
    return [array[bounds[i] : bounds[i + 1]] for i in range(len(chunks))]
