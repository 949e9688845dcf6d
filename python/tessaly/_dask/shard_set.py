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

from .. import _convert
from .errors import ShardsLostError
from .fanout import Fanout
from .inputs import padded_mean, split_ids, timeout_value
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
from .records import Kind, Positions, RangeRows, Scores, Search, ShardParameters, TopRows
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
        self.mapped = False  # loaded with mmap=True: every shard is a read-only view of its file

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
        _convert.bit_width(bits)
        if _convert.integer(dim, "dim") < 1:
            raise ValueError(f"dim must be a positive integer, got {dim}")
        width = _convert.padded(dim)
        index_class = kind.index_class
        if mean is None:
            probe = index_class(width, bits, rotation)
        else:
            probe = index_class.with_mean(width, bits, padded_mean(mean, dim, width), rotation)
        stored = None if probe.mean is None else probe.mean.astype("<f4").tobytes()
        vector_dim = None if dim == width else dim
        params = ShardParameters(kind, probe.dim, probe.bits, probe.rotation, stored, metric, vector_dim)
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

    def refuse_changes(self) -> None:
        """ValueError, before anything is sent, if the shards are read-only views."""
        if self.mapped:
            raise ValueError(
                "this sharded index was loaded with mmap=True: its shards are read-only views of "
                "their files; load it with mmap=False for an index that can change"
            )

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

    def search(
        self, queries: Any, k: Any, allowed: Any = None
    ) -> tuple[Scores, npt.NDArray[np.int64]]:
        """The `k` best of every query (of those `allowed`, when given), with `tessaly.Index`'s
        conventions: `k` columns, empty slots -1 and -inf (+inf for a distance), int64 labels
        (global positions or ids), and one row without its axis for a 1-D query."""
        rows, single = self.query_rows(queries)
        count = _convert.count(k)
        if allowed is None:
            merged = self.top_k(Search.TOP_K, rows, count)
        else:
            merged = self.top_k(Search.FILTERED, rows, count, self.split_allowed(allowed))
        empty = np.inf if self.metric.distance else -np.inf
        scores, labels = _convert.widened(merged.scores, self._labels(merged), count, empty)
        return (scores[0], labels[0]) if single else (scores, labels)

    def top_k(
        self,
        search: Search,
        rows: npt.NDArray[np.float32],
        k: int,
        allowed: list[Any] | None = None,
    ) -> TopRows:
        """`search` or `search_filtered` of the core rows over all shards, merged as one index's
        rows."""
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

    def ranges(
        self, queries: Any, threshold: Any
    ) -> tuple[npt.NDArray[np.int64], Scores, npt.NDArray[np.int64]]:
        """`range_search` over all shards: lims, scores and int64 labels."""
        rows, _ = self.query_rows(queries)
        limit = _convert.threshold(threshold)
        if self.placement.total == 0:
            found = empty_ranges(len(rows))
        else:
            distance = self.metric.distance
            answers = self.recovery.retrying(
                lambda: self.fanout.query(Search.RANGE, rows, limit, None, distance)
            )
            merged = merge_range_answers(answers, self.placement.offsets(), len(rows))
            found = self._as_reported(merged)
        return found.lims, found.scores, self._labels(found)

    def _labels(self, merged: TopRows | RangeRows) -> npt.NDArray[np.int64]:
        """What the results name, as int64: ids for the id-mapped kind, else global positions.
        Rows where nothing was found carry no ids; their positions are -1 already."""
        if self.params.kind is Kind.IDMAP and merged.ids is not None:
            return merged.ids.view(np.int64)
        return merged.positions

    def _as_reported(self, merged: _Merged) -> _Merged:
        """Merged rows as the metric reports them: a distance's keys negated back (an empty slot's
        -inf becomes +inf), inner products as they are."""
        if not self.metric.distance:
            return merged
        return replace(merged, scores=np.negative(merged.scores))

    def query_rows(self, queries: Any) -> tuple[npt.NDArray[np.float32], bool]:
        """The queries as the metric sends them to the shards, and whether one came as 1-D."""
        values, single = _convert.rows(queries, self.params.user_dim, "queries")
        return _convert.core_rows(values, self.params.dim, self.metric.unit_length), single

    def split_allowed(self, allowed: Any) -> list[Any]:
        """The allowed set as each shard reads it.

        The id-mapped kind takes ids, as `tessaly.Index` does: any integers, those that no shard
        holds ignored. The positional kind takes one flag per stored vector, or global positions
        (any integers), those outside the index ignored; each shard gets its own, made local.
        """
        shards = len(self.placement.counts)
        offsets = self.placement.offsets()
        total = self.placement.total
        positional = self.params.kind is Kind.POSITIONAL
        if positional and isinstance(allowed, np.ndarray) and allowed.dtype == np.bool_:
            if allowed.shape != (total,):
                raise ValueError(
                    f"allowed must hold one flag per stored vector ({total}), got shape "
                    f"{allowed.shape}"
                )
            return [allowed[offsets[s] : offsets[s + 1]] for s in range(shards)]
        wanted = _convert.ids(allowed, "allowed")
        if not positional:
            return [_convert.stored_ids(wanted)] * shards
        inside: Positions = wanted[(wanted >= 0) & (wanted < total)]
        shard_of = np.searchsorted(offsets[1:], inside, side="right")
        return [np.ascontiguousarray(inside[shard_of == s] - offsets[s]) for s in range(shards)]

    # ---- saving and loading -------------------------------------------------------------------

    def write(self, directory: str) -> None:
        self.recovery.saved = write_shards(
            self.fanout, self.params, directory, self.recovery.recover, self.mapped
        )

    def load(self, saved: Saved) -> None:
        """Place the shards of `saved` round robin on the live workers and load them there."""
        placement = self.placement
        placement.workers = round_robin(placement.live_workers(), len(saved.manifest.shards))
        placement.counts = [shard.count for shard in saved.manifest.shards]
        load_shards(self.fanout, self.params, saved, dict(enumerate(placement.workers)))
        self.recovery.saved = saved
        self.mapped = saved.mapped

