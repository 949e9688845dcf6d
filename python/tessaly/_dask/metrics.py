"""The metrics a sharded index offers, with the conventions of `tessaly.Index`.

Each metric is one row of `METRICS`: what it does to vectors and queries on their way into the
core, and whether the core ranks by a distance (smallest first, through its `*_l2` searches).
The merge ranks largest first, so a distance's results are merged as negated distances: the
core's own key, which orders equal keys and NaN exactly as the merge does.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from .._convert import unit_rows

Floats = npt.NDArray[np.float32]


@dataclass(frozen=True)
class Metric:
    """How one metric reaches the core's inner product."""

    name: str
    unit_length: bool  # vectors and queries are scaled to unit length, as `tessaly.Index` does
    distance: bool = False  # squared Euclidean distance, smallest first

    def core_method(self, search: str) -> str:
        """The core method a shard runs for the search named `search` (a `Search` value)."""
        return f"{search}_l2" if self.distance else search

    def core_rows(self, rows: Floats) -> Floats:
        """`rows` as the core must see them: C-contiguous float32, scaled when the metric says."""
        if not self.unit_length:
            return np.ascontiguousarray(rows, dtype=np.float32)
        scaled = np.array(rows, dtype=np.float32, order="C")  # a copy: the caller's rows stay
        unit_rows(scaled)
        return scaled


METRICS: dict[str, Metric] = {
    metric.name: metric
    for metric in (Metric("ip", False), Metric("cosine", True), Metric("l2", False, distance=True))
}
DEFAULT = "ip"


def metric_named(name: object) -> Metric:
    """The metric called `name`; ValueError, with `tessaly.Index`'s message, for any other."""
    metric = METRICS.get(name) if isinstance(name, str) else None
    if metric is None:
        raise ValueError(f"metric must be one of {', '.join(map(repr, METRICS))}, got {name!r}")
    return metric
