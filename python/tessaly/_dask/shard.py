"""One shard on its worker: a core index and, for the id-mapped kind, the position of every id."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, cast

import numpy as np
import numpy.typing as npt
from _tessaly import IdMapIndex

from .records import (
    CoreIndex,
    FilteredRows,
    Ids,
    Positions,
    RangeRows,
    Search,
    ShardAnswer,
    TopRows,
)

ID_DTYPE = np.dtype(np.uint64)


@dataclass
class Shard:
    """One index and, for the id-mapped kind, its ids in position order.

    The id-mapped index reports ids only; the merge orders equal scores by position, so the shard
    keeps the position of every id beside the index, updated by the same swap rule on removal.
    """

    index: CoreIndex
    ids_by_position: Ids = field(default_factory=lambda: np.empty(0, dtype=ID_DTYPE))
    _sorted: tuple[Ids, npt.NDArray[np.intp]] | None = None

    @classmethod
    def loaded(cls, index: CoreIndex) -> Shard:
        """A shard around an index read from a file."""
        shard = cls(index)
        if isinstance(index, IdMapIndex):
            shard.ids_by_position = np.ascontiguousarray(index.ids(), dtype=ID_DTYPE)
        return shard

    def _lookup(self) -> tuple[Ids, npt.NDArray[np.intp]]:
        """The stored ids sorted, with the position of each; rebuilt after a change."""
        if self._sorted is None:
            order = np.argsort(self.ids_by_position, kind="stable")
            self._sorted = (self.ids_by_position[order], order)
        return self._sorted

    def positions_of(self, ids: Ids) -> Positions:
        """Local positions of stored ids."""
        sorted_ids, order = self._lookup()
        found = np.searchsorted(sorted_ids, ids)
        return order[np.minimum(found, len(order) - 1)].astype(np.int64)

    def answer(
        self, search: Search, queries: Any, argument: Any, allowed: Any, distance: bool = False
    ) -> ShardAnswer:
        """This shard's answer to one search, with its count and local positions.

        With `distance`, it runs the core's `*_l2` searches and answers negated distances: the
        core's own ranking key, largest first, which the client merges as it merges scores.
        """
        index = self.index
        rows: TopRows | FilteredRows | RangeRows
        if search is Search.TOP_K:
            top_k = index.search_l2 if distance else index.search
            scores, labels = top_k(queries, argument)
            rows = self._top_rows(_key(scores, distance), labels)
        elif search is Search.RANGE:
            within = index.range_search_l2 if distance else index.range_search
            lims, flat_scores, flat_labels = within(queries, argument)
            positions, ids = self._positions_and_ids(flat_labels)
            rows = RangeRows(lims, _key(flat_scores, distance), positions, ids)
        else:
            local = self.allowed_positions(allowed)
            # One index answers k = 0 as k = 1, so the first allowed position is always needed.
            firsts = local[: max(argument, 1)]
            found = None
            if len(local):
                filtered = index.search_filtered_l2 if distance else index.search_filtered
                scores, labels = filtered(queries, argument, allowed)
                found = self._top_rows(_key(scores, distance), labels)
            rows = FilteredRows(len(local), firsts, found)
        return ShardAnswer(len(index), rows)

    def _top_rows(self, scores: Any, labels: Any) -> TopRows:
        return TopRows(scores, *self._positions_and_ids(labels))

    def _positions_and_ids(self, labels: Any) -> tuple[Positions, Ids | None]:
        if isinstance(self.index, IdMapIndex):
            return self.positions_of(labels), labels
        return labels, None

    def allowed_positions(self, allowed: Any) -> Positions:
        """The distinct local positions that `allowed` lets through, ascending."""
        flags: npt.NDArray[Any] = np.asarray(allowed)
        positions: Positions
        if not isinstance(self.index, IdMapIndex):
            if flags.dtype == np.bool_:
                positions = np.flatnonzero(flags).astype(np.int64)
            else:
                positions = np.unique(flags).astype(np.int64)
            return positions
        wanted = np.unique(flags)
        if len(self.ids_by_position) == 0 or len(wanted) == 0:
            return np.empty(0, dtype=np.int64)
        sorted_ids, order = self._lookup()
        found = np.minimum(np.searchsorted(sorted_ids, wanted), len(order) - 1)
        hit = sorted_ids[found] == wanted
        # Some releases of NumPy's stubs lose the array type along this chain.
        return cast(Positions, np.sort(order[found[hit]]).astype(np.int64))

    def append_ids(self, ids: Ids) -> None:
        self.ids_by_position = np.concatenate([self.ids_by_position, ids])
        self._sorted = None

    def remove_id(self, id: int) -> None:
        where = np.flatnonzero(self.ids_by_position == np.uint64(id))
        position, last = int(where[0]), len(self.ids_by_position) - 1
        self.ids_by_position[position] = self.ids_by_position[last]
        self.ids_by_position = self.ids_by_position[:last]
        self._sorted = None


def _key(scores: Any, distance: bool) -> Any:
    """The ranking key of the core's scores: distances negated (their sign bit only, so the
    client gets every distance back bit for bit), inner products as they are."""
    return np.negative(scores) if distance else scores
