"""The shards of one sharded index, as both public classes drive them.

It ties the parts together: `placement` (which worker holds which shard), `fanout` and `merge`
(asking the workers, merging their answers into one index's), `persistence` (saving and
loading) and `recovery` (restoring lost shards, changes once or not at all). The public classes
in `tessaly.dask` check their arguments' meaning and call one method here.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import replace
from typing import Any, TypeVar

import numpy as np
import numpy.typing as npt
from distributed import Client

from .errors import ShardsLostError
from .fanout import Fanout
from .inputs import checked_queries, count_value, split_ids, timeout_value
from .merge import (
    effective_k,
    empty_ranges,
    empty_rows,
    merge_filtered,
    merge_range_answers,
    merge_top_k,
)
from .metrics import metric_named
from .persistence import Saved, load_shards, write_shards
from .placement import BuildPart, Placement, round_robin
from .records import Kind, RangeRows, Search, ShardParameters, TopRows
from .recovery import Recovery
from .shard_host import NpyRows, build_on_worker

_Merged = TypeVar("_Merged", TopRows, RangeRows)


class ShardSet:
    """The shards of one sharded index on a Dask cluster."""

    def __init__(self, client: Client, params: ShardParameters, connect_timeout: float) -> None:
        self.params = params
        self.metric = metric_named(params.metric)
        self.placement = Placement(client)
        self.fanout = Fanout(self.placement, connect_timeout)
        self.recovery = Recovery(self.fanout, params)

    @classmethod
    def empty(
        cls,
        client: Client,
        kind: Kind,
        dim: int,
        bits: int,
        rotation: str,
        mean: Any,
        connect_timeout: float | None,
        metric: str = "ip",
    ) -> ShardSet:
        """No shards yet. One index of these parameters checks them (the mean too) and gives the
        canonical rotation name and the mean as stored."""
        metric_named(metric)
        index_class = kind.index_class
        if mean is None:
            probe = index_class(dim, bits, rotation)
        else:
            probe = index_class.with_mean(dim, bits, mean, rotation)
        stored = None if probe.mean is None else probe.mean.astype("<f4").tobytes()
        params = ShardParameters(kind, probe.dim, probe.bits, probe.rotation, stored, metric)
        return cls(client, params, timeout_value(connect_timeout))

    @property
    def client(self) -> Client:
        return self.placement.client

    # ---- building and adding ------------------------------------------------------------------

    def build(self, vectors: Any, ids: Any) -> None:
        """One shard per chunk of a Dask array, or per worker for a NumPy array."""
        parts = self.placement.parts_from(
            vectors, ids, lambda ids, chunks: split_ids(ids, chunks, self.client)
        )
        self.build_parts(parts)

    def build_parts(self, parts: Sequence[BuildPart]) -> None:
        """Build one shard per part on its worker, appended in order.

        The scheduler delivers futures among the parts' data to the worker before the task runs.
        """
        start = len(self.placement.counts)
        tasks = [
            self.client.submit(
                build_on_worker,
                self.placement.host(part.address).future.key,
                start + i,
                self.params,
                part.vectors,
                part.ids,
                workers=[part.address],
                allow_other_workers=False,
                pure=False,
            )
            for i, part in enumerate(parts)
        ]
        counts = self.client.gather(tasks)
        for part, count in zip(parts, counts):
            self.placement.append(part.address, count)
        self.recovery.saved = None

    def build_from_files(self, paths: Sequence[str]) -> None:
        """One shard per `.npy` file, in order, spread round robin and read by its worker."""
        workers = round_robin(self.placement.live_workers(), len(paths))
        self.build_parts([BuildPart(w, NpyRows(path)) for w, path in zip(workers, paths)])

    def append(self, rows: Any, ids: Any, new_shard: bool) -> None:
        """Append to the last shard, or build a new one on the worker holding the fewest vectors."""
        if len(rows) == 0:
            return
        counts = self.placement.counts
        if new_shard or not counts:
            self.recovery.new_shard(rows, ids)
            return
        last = len(counts) - 1
        counts[last] = self.recovery.change_shard(last, "add", last, self.params, rows, ids)

    def remove(self, id: int) -> bool:
        """Remove `id` from the shard that holds it; False if none does."""
        owners = [r for r in self.each_worker("owner", id).values() if r is not None]
        if not owners:
            return False
        [shard] = owners
        if self.recovery.change_shard(shard, "remove", [shard], id) is None:
            raise ShardsLostError(f"shard {shard} no longer holds id {id}: it was changed outside")
        self.placement.counts[shard] -= 1
        return True

    def each_worker(self, method: str, *args: Any) -> dict[str, Any]:
        """The reading `method(shard_ids, *args)` on every worker holding shards; lost shards are
        restored from the save and asked again."""
        return self.recovery.retrying(lambda: self.fanout.each_worker(method, *args))

    # ---- searching ----------------------------------------------------------------------------

    def top_k(
        self, search: Search, queries: Any, k: Any, allowed: list[Any] | None = None
    ) -> TopRows:
        """`search` or `search_filtered` over all shards, merged as one index's rows."""
        rows = self.query_rows(queries)
        k = count_value(k)
        total = self.placement.total
        if total == 0:
            return self._as_reported(empty_rows(len(rows)))
        distance = self.metric.distance
        answers = self.recovery.retrying(
            lambda: self.fanout.query(search, rows, k, allowed, distance)
        )
        offsets = self.placement.offsets()
        if search is Search.TOP_K:
            merged = merge_top_k(answers, offsets, effective_k(k, total))
        else:
            merged = merge_filtered(answers, offsets, k, len(rows))
        return self._as_reported(merged)

    def ranges(self, queries: Any, threshold: float) -> RangeRows:
        """`range_search` over all shards."""
        rows = self.query_rows(queries)
        threshold = float(threshold)
        if self.placement.total == 0:
            return empty_ranges(len(rows))
        distance = self.metric.distance
        answers = self.recovery.retrying(
            lambda: self.fanout.query(Search.RANGE, rows, threshold, None, distance)
        )
        return self._as_reported(merge_range_answers(answers, self.placement.offsets(), len(rows)))

    def _as_reported(self, merged: _Merged) -> _Merged:
        """Merged rows as the metric reports them: a distance's keys negated back (an empty slot's
        -inf becomes +inf), inner products as they are."""
        if not self.metric.distance:
            return merged
        return replace(merged, scores=np.negative(merged.scores))

    def query_rows(self, queries: Any) -> npt.NDArray[np.float32]:
        """The queries checked, as the metric sends them to the shards."""
        return self.metric.core_rows(checked_queries(queries, self.params.dim))

    def split_allowed(self, allowed: Any) -> list[Any]:
        """A positional index's allowed set (flags or global positions), cut shard by shard."""
        flags = np.asarray(allowed)
        offsets = self.placement.offsets()
        total, shards = self.placement.total, len(self.placement.counts)
        if flags.dtype == np.bool_:
            if flags.shape != (total,):
                raise ValueError(
                    f"allowed needs one flag per stored vector: {flags.shape} for {total}"
                )
            return [flags[offsets[s] : offsets[s + 1]] for s in range(shards)]
        if flags.dtype != np.int64 or flags.ndim != 1:
            raise TypeError("allowed must be a 1-D bool array or an int64 array of positions")
        outside = (flags < 0) | (flags >= total)
        if outside.any():
            raise IndexError(f"index {flags[np.argmax(outside)]} out of bounds")
        shard_of = np.searchsorted(offsets[1:], flags, side="right")
        return [np.ascontiguousarray(flags[shard_of == s] - offsets[s]) for s in range(shards)]

    # ---- saving and loading -------------------------------------------------------------------

    def write(self, directory: str) -> None:
        self.recovery.saved = write_shards(
            self.fanout, self.params, directory, self.recovery.recover
        )

    def load(self, saved: Saved) -> None:
        """Place the shards of `saved` round robin on the live workers and load them there."""
        placement = self.placement
        placement.workers = round_robin(placement.live_workers(), len(saved.manifest.shards))
        placement.counts = [shard.count for shard in saved.manifest.shards]
        load_shards(self.fanout, self.params, saved, dict(enumerate(placement.workers)))
        self.recovery.saved = saved

