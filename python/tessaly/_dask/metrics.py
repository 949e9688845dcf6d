"""The metrics a sharded index offers, with the conventions of `tessaly.Index`.

Each metric is one row of `METRICS`: what it does to vectors and queries on their way into the
core. Scores are then the core's, largest first, so the shards and their merge need to know
nothing else. A metric the core ranks otherwise (a distance, smallest first) adds to its row how
the shards' index is made and which way scores rank, for the merge to read.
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

    def core_rows(self, rows: Floats) -> Floats:
        """`rows` as the core must see them: C-contiguous float32, scaled when the metric says."""
        if not self.unit_length:
            return np.ascontiguousarray(rows, dtype=np.float32)
        scaled = np.array(rows, dtype=np.float32, order="C")  # a copy: the caller's rows stay
        unit_rows(scaled)
        return scaled


METRICS: dict[str, Metric] = {
    metric.name: metric for metric in (Metric("ip", False), Metric("cosine", True))
}
DEFAULT = "ip"


def metric_named(name: object) -> Metric:
    """The metric called `name`; ValueError, with `tessaly.Index`'s message, for any other."""
    metric = METRICS.get(name) if isinstance(name, str) else None
    if metric is None:
        raise ValueError(f"metric must be one of {', '.join(map(repr, METRICS))}, got {name!r}")
    return metric
