"""The client side of a sharded inverted-file index's routing: which worker holds which list, the
list of every stored id, and the merge of the workers' hits into one index's rows.

Placement
---------
Lists go to workers whole, largest first (by the vectors the placement counts; lower list number
first among equal sizes), each to the worker holding the fewest vectors so far, then the fewest
lists, then the first in address order: the same sizes and workers always give the same owners.

Merge
-----
Every worker answers each query it was sent with its best k among the lists the query visits
there, each hit with its list and its position in the list, in the order of one index: score
best first (a NaN after every number), then list, then position. The best k of the union are the
best k of the workers' best k in that same order, so sorting the workers' hits by (score, list,
position) and keeping k gives one index's row, bit for bit.
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

EMPTY = np.uint64(2**64 - 1)


def place_lists(sizes: npt.NDArray[np.int64], workers: int) -> npt.NDArray[np.int64]:
    """The worker (0 to workers - 1) of every list, balanced by `sizes` as the module says."""
    owners = np.empty(len(sizes), dtype=np.int64)
    vectors = [0] * workers
    lists = [0] * workers
    for l in np.lexsort((np.arange(len(sizes)), -sizes)).tolist():
        w = min(range(workers), key=lambda i: (vectors[i], lists[i], i))
        owners[l] = w
        vectors[w] += int(sizes[l])
        lists[w] += 1
    return owners


class ListOfIds:
    """The list of every stored id, sorted by id: what routes removes and allowed sets, and
    answers `id in index`, without asking the workers. Answers the `Core` protocol of
    `tessaly._stored` (`in`, `len`, `ids`)."""

    def __init__(self) -> None:
        self._ids = np.empty(0, dtype=np.uint64)
        self._lists = np.empty(0, dtype=np.int64)

    def __len__(self) -> int:
        return len(self._ids)

    def __contains__(self, id: object) -> bool:
        return bool(self.lists_of(np.array([id], dtype=np.uint64))[0] >= 0)

    def ids(self) -> npt.NDArray[np.uint64]:
        return self._ids

    def lists_of(self, ids: npt.NDArray[np.uint64]) -> npt.NDArray[np.int64]:
        """The list of each id, -1 for an id not stored."""
        if not len(self._ids):
            return np.full(len(ids), -1, dtype=np.int64)
        at = np.minimum(np.searchsorted(self._ids, ids), len(self._ids) - 1)
        return np.where(self._ids[at] == ids, self._lists[at], -1)

    def add(self, ids: npt.NDArray[np.uint64], lists: npt.NDArray[np.int64]) -> None:
        every = np.concatenate([self._ids, ids])
        order = np.argsort(every, kind="stable")
        self._lists = np.concatenate([self._lists, lists.astype(np.int64)])[order]
        self._ids = every[order]

    def remove(self, ids: npt.NDArray[np.uint64]) -> None:
        kept = np.isin(self._ids, ids, invert=True)
        self._ids, self._lists = self._ids[kept], self._lists[kept]


def per_query_lists(
    chosen: npt.NDArray[np.uint64], keep: npt.NDArray[np.bool_]
) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.uint64], npt.NDArray[np.uint64]]:
    """The queries with at least one kept list, their offsets into the kept lists (one more than
    the queries) and those lists, row by row in plan order."""
    counts = keep.sum(axis=1)
    rows = np.flatnonzero(counts)
    starts = np.zeros(len(rows) + 1, dtype=np.uint64)
    np.cumsum(counts[rows], out=starts[1:])
    return rows, starts, np.ascontiguousarray(chosen[rows][keep[rows]], dtype=np.uint64)


def merge_hits(
    parts: list[tuple[npt.NDArray[np.intp], tuple[np.ndarray, ...]]],
    nq: int,
    k: int,
    distance: bool,
) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.uint64]]:
    """One index's `(nq, k)` rows from the workers' hits: each part is the query rows it answers
    and `(scores, ids, lists, positions)` of shape `(len(rows), k)`. Empty slots hold -inf
    (+inf for distances) and 2**64 - 1."""
    scores = np.full((nq, k), np.inf if distance else -np.inf, dtype=np.float32)
    ids = np.full((nq, k), EMPTY, dtype=np.uint64)
    if not parts:
        return scores, ids
    query = np.concatenate([np.repeat(rows, k) for rows, _ in parts])
    every = [np.concatenate([hits[i].ravel() for _, hits in parts]) for i in range(4)]
    hit_scores, hit_ids, hit_lists, hit_positions = every
    real = hit_ids != EMPTY
    query, hit_scores, hit_ids = query[real], hit_scores[real], hit_ids[real]
    hit_lists, hit_positions = hit_lists[real], hit_positions[real]
    is_nan = np.isnan(hit_scores)
    # Best first: largest scores, or smallest distances; a NaN only by its own key, after all.
    key = np.where(is_nan, np.float32(0), hit_scores if distance else -hit_scores)
    order = np.lexsort((hit_positions, hit_lists, key, is_nan, query))
    query = query[order]
    first = np.searchsorted(query, query, side="left")
    rank = np.arange(len(query)) - first
    kept = rank < k
    scores[query[kept], rank[kept]] = hit_scores[order][kept]
    ids[query[kept], rank[kept]] = hit_ids[order][kept]
    return scores, ids
