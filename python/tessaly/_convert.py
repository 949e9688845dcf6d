"""Conversions from what users pass to what the core reads.

The core reads C-contiguous 2-D ``float32`` arrays whose rows are a multiple of 8 long and
C-contiguous ``uint64`` id arrays, and nothing else. The functions here accept array-likes of any
real dtype, one vector as a 1-D array, and ids as any integers, and either return exactly what the
core reads or raise ``TypeError`` / ``ValueError`` with a message naming what was expected and
what came. Input that already has the core's layout is passed through without a copy.
"""

from __future__ import annotations

import operator
from typing import Any

import numpy as np
import numpy.typing as npt

Floats = npt.NDArray[np.float32]
Ids = npt.NDArray[np.uint64]

# Ids are int64 to the user and uint64 to the core; the core's empty slot, 2**64 - 1, reads as -1.
MAX_ID = np.iinfo(np.int64).max
# Rows converted at once: bounds the temporary memory of a conversion and paces progress bars.
CHUNK_ROWS = 1 << 14


def padded(dim: int) -> int:
    """The core's width for `dim` values: the next multiple of 8."""
    return (dim + 7) // 8 * 8


def integer(value: Any, name: str) -> int:
    """A Python int from anything that is an integer (``bool`` excluded)."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer, got bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}") from None


def bit_width(bits: Any) -> int:
    """Bits per coordinate: 2, 3 or 4."""
    value = integer(bits, "bits")
    if value not in (2, 3, 4):
        raise ValueError(f"bits must be 2, 3 or 4, got {value}")
    return value


def count(k: Any) -> int:
    """The number of results per query: an integer of at least 1."""
    value = integer(k, "k")
    if value < 1:
        raise ValueError(f"k must be at least 1, got {value}")
    return value


def threshold(value: Any) -> float:
    """A range search's threshold: any real number, as a Python float."""
    real = (int, float, np.integer, np.floating)
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, real):
        raise TypeError(f"threshold must be a real number, got {type(value).__name__}")
    return float(value)


def array(data: Any, name: str) -> np.ndarray[Any, Any]:
    """`data` as a NumPy array of real numbers, without a copy when it already is one."""
    if isinstance(data, np.ndarray):
        values = data
    else:
        try:
            values = np.asarray(data)
        except (ValueError, TypeError) as error:  # ragged nesting, unconvertible objects
            raise TypeError(f"{name} must be an array of numbers, got {type(data).__name__} ({error})") from None
    if values.dtype.kind not in "fiu":
        raise TypeError(f"{name} must hold real numbers, got dtype {values.dtype}")
    return values


def rows(data: Any, dim: int, name: str) -> tuple[np.ndarray[Any, Any], bool]:
    """`data` as a 2-D array of `dim` columns, and whether it came as one 1-D vector."""
    values = array(data, name)
    single = values.ndim == 1
    if single:
        values = values.reshape(1, -1)
    elif values.ndim != 2:
        raise ValueError(f"{name} must be 1-D (one vector) or 2-D (one per row), got shape {values.shape}")
    if values.shape[1] != dim:
        got = f"a vector of {values.shape[1]}" if single else f"shape {values.shape}"
        raise ValueError(f"{name} must have {dim} values per vector (the index's dim), got {got}")
    return values, single


def core_rows(values: np.ndarray[Any, Any], width: int, normalise: bool) -> Floats:
    """The rows of a 2-D real array as the core reads them: ``float32``, C-contiguous, zero-padded
    to `width` columns, each scaled to unit length when `normalise` is set (a zero row stays zero).

    An array that is already ``float32``, C-contiguous, in native byte order and `width` wide is
    returned as it is when nothing is normalised.
    """
    if values.shape[1] == width and not normalise:
        return np.ascontiguousarray(values, dtype=np.float32)
    out = np.zeros((values.shape[0], width), dtype=np.float32)
    out[:, : values.shape[1]] = values
    if normalise:
        unit_rows(out)
    return out


def unit_rows(out: Floats) -> None:
    """Scales every row of `out` in place to unit Euclidean length, block by block, so that the
    rows are still in cache for the scaling once their norms are known. Squared norms are summed
    in float64; the scale ``1 / norm`` is rounded once to float32. Zero rows stay zero."""
    for start in range(0, out.shape[0], CHUNK_ROWS):
        block = out[start : start + CHUNK_ROWS]
        norms = np.sqrt(np.einsum("ij,ij->i", block, block, dtype=np.float64))
        scale = np.divide(1.0, norms, out=np.ones_like(norms), where=norms > 0)
        block *= scale.astype(np.float32)[:, None]


def ids(data: Any, name: str = "ids") -> npt.NDArray[np.int64]:
    """Any integers (one, or an array-like of them) as a 1-D int64 array.

    Raises TypeError for non-integers and ValueError for values outside int64.
    """
    if isinstance(data, (int, np.integer)) and not isinstance(data, (bool, np.bool_)):
        data = [data]
    try:
        values = data if isinstance(data, np.ndarray) else np.asarray(data)
    except (ValueError, TypeError) as error:
        raise TypeError(f"{name} must be integers, got {type(data).__name__} ({error})") from None
    except OverflowError:
        raise ValueError(f"{name} must be between 0 and 2**63 - 1, got a larger integer") from None
    if values.size == 0:  # an empty list converts to float64
        return np.zeros(0, dtype=np.int64)
    if values.ndim > 1:
        raise ValueError(f"{name} must be one integer or a 1-D array of them, got shape {values.shape}")
    if values.dtype.kind == "O":
        try:
            values = values.astype(np.int64)
        except (ValueError, TypeError):
            raise TypeError(f"{name} must be integers, got objects of {type(values.flat[0]).__name__}") from None
        except OverflowError:
            raise ValueError(f"{name} must be between 0 and 2**63 - 1, got a larger integer") from None
    if values.dtype.kind not in "iu":
        raise TypeError(f"{name} must be integers, got dtype {values.dtype}")
    if values.dtype.kind == "u" and values.dtype.itemsize == 8 and values.size and values.max() > MAX_ID:
        raise ValueError(f"{name} must be between 0 and 2**63 - 1, got {int(values.max())}")
    return np.ascontiguousarray(values.reshape(-1), dtype=np.int64)


def new_ids(data: Any, count: int) -> npt.NDArray[np.int64]:
    """Ids for `count` new vectors: integers between 0 and 2**63 - 1, distinct, one per vector."""
    values = ids(data)
    if len(values) != count:
        raise ValueError(f"ids must hold one id per vector ({count}), got {len(values)}")
    if len(values) and values.min() < 0:
        raise ValueError(f"ids must be between 0 and 2**63 - 1, got {int(values.min())}")
    if len(values) > 1:
        ordered = np.sort(values)
        repeated = ordered[1:][ordered[1:] == ordered[:-1]]
        if len(repeated):
            raise ValueError(f"ids must be distinct, got {int(repeated[0])} more than once")
    return values


def stored_ids(values: npt.NDArray[np.int64]) -> Ids:
    """The ids that can be stored, as the core's uint64: negative ids are never stored."""
    return values[values >= 0].view(np.uint64)


def widened(
    scores: Floats, labels: npt.NDArray[np.int64], k: int, empty: float
) -> tuple[Floats, npt.NDArray[np.int64]]:
    """Results of fewer than `k` columns padded to `k` with empty slots (score `empty`, id -1);
    results already `k` wide are returned as they are."""
    if scores.shape[1] >= k:
        return scores, labels
    wide_scores = np.full((len(scores), k), empty, dtype=np.float32)
    wide_labels = np.full((len(scores), k), -1, dtype=np.int64)
    wide_scores[:, : scores.shape[1]] = scores
    wide_labels[:, : labels.shape[1]] = labels
    return wide_scores, wide_labels
