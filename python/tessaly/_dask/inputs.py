"""Checks of what callers pass to a sharded index, made before anything is sent to a worker."""

from __future__ import annotations

import operator
import os
from collections.abc import Sequence
from typing import Any

import dask.array as da
import numpy as np
import numpy.typing as npt
from distributed import Client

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


def dim_of(vectors: Any) -> int:
    shape = getattr(vectors, "shape", None)
    if shape is None or len(shape) != 2:
        raise ValueError("vectors must be a two-dimensional array of shape (n, dim)")
    return int(shape[1])


def npy_dim(paths: Sequence[str | os.PathLike[str]]) -> int:
    if not paths:
        raise ValueError("build_from_npy needs at least one file")
    dims = {np.load(os.fspath(p), mmap_mode="r").shape[1:] for p in paths}
    if len(dims) != 1 or len(next(iter(dims))) != 1:
        raise ValueError("every .npy file must hold a (n, dim) array of the same dim")
    return int(next(iter(dims))[0])


def checked_vectors(vectors: Any, dim: int) -> Any:
    """`vectors` (a Dask array, or as a NumPy array) once they are float32 rows of `dim`."""
    rows = vectors if isinstance(vectors, da.Array) else np.asarray(vectors)
    if rows.dtype != np.float32:
        raise TypeError(f"vectors must be float32, not {rows.dtype}")
    if rows.ndim != 2 or rows.shape[1] != dim:
        raise ValueError(f"vectors must have shape (n, {dim}), not {rows.shape}")
    return rows


def checked_queries(queries: Any, dim: int) -> npt.NDArray[np.float32]:
    rows = np.asarray(queries)
    if rows.dtype != np.float32:
        raise TypeError(f"queries must be float32, not {rows.dtype}")
    if rows.ndim != 2 or rows.shape[1] != dim:
        raise ValueError(f"queries must have shape (nq, {dim}), not {rows.shape}")
    return np.ascontiguousarray(rows)


def check_ids(ids: Any, count: int) -> None:
    if ids.dtype != np.uint64:
        raise TypeError(f"ids must be uint64, not {ids.dtype}")
    if ids.ndim != 1 or ids.shape[0] != count:
        raise ValueError(f"expected {count} ids, got {ids.shape}")


def refuse_repeats(ids: npt.NDArray[np.uint64]) -> None:
    _, first = np.unique(ids, return_index=True)
    if len(first) != len(ids):
        repeated = np.ones(len(ids), dtype=bool)
        repeated[first] = False
        raise ValueError(f"id {ids[np.argmax(repeated)]} already present in index")


def id_value(id: object) -> int:
    value = operator.index(id)  # type: ignore[arg-type]
    if not 0 <= value < 2**64:
        raise OverflowError("an id is an unsigned 64-bit integer")
    return value


def count_value(k: Any) -> int:
    value = operator.index(k)
    if value < 0:
        raise OverflowError("k must not be negative")
    return value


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
