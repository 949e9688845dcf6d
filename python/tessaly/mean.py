"""The mean of a set of vectors, for an index that stores them around it.

``RizazOruzuRevor.with_mean`` and ``IdMapIndex.with_mean`` take the mean that every added vector
is stored relative to. :func:`mean_of` computes it from the vectors themselves, held in memory as a
NumPy array or spread over a cluster as a Dask array, in one pass over the data.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt


def mean_of(vectors: Any) -> npt.NDArray[np.float32]:
    """The mean of the rows of `vectors`, as the float32 array an index's mean is.

    Parameters
    ----------
    vectors : numpy.ndarray or dask.array.Array
        A two-dimensional array of shape ``(n, dim)`` with at least one row, of any real
        floating-point or integer dtype. A Dask array is reduced on its workers, chunk by chunk;
        only the ``dim`` sums travel back.

    Returns
    -------
    numpy.ndarray
        The ``dim`` column means, accumulated in float64 and rounded once to float32.

    Raises
    ------
    ValueError
        If `vectors` is not two-dimensional or has no rows.
    TypeError
        If its dtype is not a real number type.

    Examples
    --------
    >>> import numpy as np, tessaly
    >>> vectors = np.full((4, 8), 10.0, np.float32) + np.eye(4, 8, dtype=np.float32)
    >>> index = tessaly.RizazOruzuRevor.with_mean(8, 4, tessaly.mean_of(vectors))
    >>> index.add(vectors)
    """
    shape = tuple(vectors.shape)
    if len(shape) != 2:
        raise ValueError(f"vectors must be two-dimensional, got shape {shape}")
    if shape[0] == 0:
        raise ValueError("vectors must hold at least one row")
    dtype = np.dtype(vectors.dtype)
    if dtype.kind not in "fiu":
        raise TypeError(f"vectors must hold real numbers, got dtype {dtype}")
    total = vectors.sum(axis=0, dtype=np.float64)
    if hasattr(total, "compute"):  # a Dask array: the sums are computed on the workers
        total = total.compute()
    return np.ascontiguousarray(np.asarray(total, np.float64) / shape[0], dtype=np.float32)
