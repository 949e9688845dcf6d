"""The rule that picks an index's rotation and mean from the vectors it is built from.

Every rotation quantises a vector with the same codebook; they differ in how evenly they spread a
vector's energy over the coordinates, and which spreads best depends on the data. A mean helps
vectors that all point roughly the same way and costs a little on data centred at the origin.
Instead of guessing, the rule measures each candidate on a sample of the data itself:

1. Sample: at most 2,304 rows, evenly spaced over the input (row ``i * n // 2304``, so the
   choice is deterministic); every 9th sampled row is a query, the others are stored.
2. For each query, its 50 best stored rows by exact score (for ``"l2"``, its 50 nearest).
3. For each candidate (every rotation the width allows, each with and without the mean of all
   the input rows), those rows are encoded and reconstructed, and the candidate's cost is the
   spread of the score errors among each query's best rows: their variance, averaged over the
   queries. For ``"l2"`` the error is that of the squared distance, |q - r|^2 - |q - x|^2 for a
   row x reconstructed as r. An error that every best row of a query shares moves no row past another; the spread
   is what reorders them, and it ranked the candidates in the order of their recall on every
   dataset measured (see bench/results/choice.md). The candidate with the lowest cost wins; ties
   go to the earlier candidate.

With fewer than ``MIN_ROWS`` rows there is too little to measure: the rotation is walshrotor3
when the width is a power of two and rotor3 otherwise, without a mean.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt
from _tessaly import RizazOruzuRevor

from tessaly import _convert

MIN_ROWS = 1_000
SAMPLE_ROWS = 2_304
QUERY_EVERY = 9
TOP = 50
ROTATIONS = ("planar2", "rotor3", "iso4", "walshrotor3")


def walsh_fits(width: int) -> bool:
    return width & (width - 1) == 0


def fallback_rotation(width: int) -> str:
    """The rotation used when there are no data to measure."""
    return "walshrotor3" if walsh_fits(width) else "rotor3"


def candidate_rotations(width: int) -> tuple[str, ...]:
    return ROTATIONS if walsh_fits(width) else ROTATIONS[:-1]


def mean_rows(values: np.ndarray[Any, Any], width: int, normalise: bool) -> _convert.Floats:
    """The mean of the rows as the core stores them (padded, normalised for cosine): float64
    sums, block by block, rounded once to float32."""
    total = np.zeros(width, dtype=np.float64)
    for start in range(0, len(values), _convert.CHUNK_ROWS):
        block = _convert.core_rows(values[start : start + _convert.CHUNK_ROWS], width, normalise)
        total += block.sum(axis=0, dtype=np.float64)
    return (total / len(values)).astype(np.float32)


def choose(
    values: np.ndarray[Any, Any],
    width: int,
    bits: int,
    metric: str,
    rotation: str | None,
    mean: _convert.Floats | None | str,
) -> tuple[str, _convert.Floats | None]:
    """The rotation and mean for an index of these rows and this metric. `rotation` None and
    `mean` "auto" ask for a choice; a given rotation or mean (an array, or None for no mean) is
    kept."""
    normalise = metric == "cosine"
    rotations = candidate_rotations(width) if rotation is None else (rotation,)
    if isinstance(mean, str):
        if len(values) < MIN_ROWS:
            return (rotation or fallback_rotation(width)), None
        means: tuple[_convert.Floats | None, ...] = (None, mean_rows(values, width, normalise))
    else:
        means = (mean,)
    if len(rotations) * len(means) == 1:
        return rotations[0], means[0]
    if len(values) < MIN_ROWS:
        return fallback_rotation(width), means[0]
    stored, queries = sample(values, width, normalise)
    # float32 is exact enough to tell the best rows from the rest; for "l2" the distance less the
    # query's own squared length, which ranks the rows alike.
    exact = queries @ stored.T
    if metric == "l2":
        exact = 2 * exact - np.einsum("sd,sd->s", stored, stored)
    top = np.argpartition(-exact, TOP, axis=1)[:, :TOP]
    # Only rows among some query's best are scored: encode just those.
    used, pairs = np.unique(top, return_inverse=True)
    stored = np.ascontiguousarray(stored[used])
    pairs = pairs.reshape(top.shape)
    best: tuple[float, str, _convert.Floats | None] | None = None
    for centre in means:
        for name in rotations:
            cost = score_error(stored, queries, pairs, bits, name, centre, metric == "l2")
            if best is None or cost < best[0]:
                best = (cost, name, centre)
    assert best is not None
    return best[1], best[2]


def sample(values: np.ndarray[Any, Any], width: int, normalise: bool) -> tuple[_convert.Floats, _convert.Floats]:
    """Evenly spaced rows of `values` in the core's layout, split into stored rows and queries."""
    count = min(SAMPLE_ROWS, len(values))
    picked = np.arange(count, dtype=np.int64) * len(values) // count
    rows = _convert.core_rows(values[picked], width, normalise)
    is_query = np.arange(len(rows)) % QUERY_EVERY == QUERY_EVERY - 1
    return np.ascontiguousarray(rows[~is_query]), np.ascontiguousarray(rows[is_query])


def score_error(
    stored: _convert.Floats,
    queries: _convert.Floats,
    top: npt.NDArray[np.intp],
    bits: int,
    rotation: str,
    mean: _convert.Floats | None,
    distance: bool = False,
) -> float:
    """The variance of the score errors (with `distance`, of the squared distance errors) over each
    query's rows in `top`, averaged over queries."""
    width = stored.shape[1]
    if mean is None:
        index = RizazOruzuRevor(width, bits, rotation)
    else:
        index = RizazOruzuRevor.with_mean(width, bits, mean, rotation)
    index.add(stored)
    rebuilt = index.reconstruct(np.arange(len(stored), dtype=np.int64))
    error = rebuilt - stored
    per_pair = np.einsum("qd,qtd->qt", queries, error[top]).astype(np.float64)
    if distance:
        # |q - r|^2 - |q - x|^2 = -2 q.(r - x) + |r|^2 - |x|^2
        lengths = np.einsum("sd,sd->s", rebuilt, rebuilt, dtype=np.float64)
        lengths -= np.einsum("sd,sd->s", stored, stored, dtype=np.float64)
        per_pair = lengths[top] - 2 * per_pair
    return float(np.mean(per_pair.var(axis=1)))
