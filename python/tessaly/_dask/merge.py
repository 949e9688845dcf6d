"""Exact merge of per-shard top-k rows into the rows one index over all the vectors would return.

One index scans its positions in order and keeps a buffer of the k best: a later vector displaces
the weakest kept one only with a strictly greater score, and among equal scores in a result row
the vectors that entered after the buffer first filled come first, latest first, followed by those
among the first k positions, in position order. Both rules depend only on the global position of
each vector, so the merge can reproduce them from the per-shard rows alone:

1. select the k best of all shard candidates by score, the earlier global position first among
   equal scores (NaN scores last);
2. order the selected entries by score, and among equal scores put positions at or beyond k first
   in descending order, then positions below k in ascending order.

Whenever the k-th and the (k+1)-th scores of a row differ, the selected set is the one any exact
top-k holds, so the merged row equals one index's row bit for bit. When they are equal, which of the
tied vectors appear depends on how the vectors are split into shards, but never on timing.
"""

from __future__ import annotations

from collections.abc import Mapping

import numpy as np
import numpy.typing as npt

from .records import FilteredRows, Positions, RangeRows, Scores, TopRows


def effective_k(k: int, total: int) -> int:
    """The result width one index gives: `max(1, min(k, total))`."""
    return max(1, min(k, total))


def merge_rows(
    scores: list[Scores], positions: list[Positions], k_eff: int, fill_limit: int | None = None
) -> tuple[Scores, Positions, npt.NDArray[np.intp]]:
    """Merge per-shard result rows into rows of width `k_eff`.

    Parameters
    ----------
    scores, positions
        One `(nq, width)` array pair per shard, positions already global (shard offset plus
        local position). Every shard has at least one vector, so no slot is empty.
    k_eff
        The effective width over all shards; the shards together hold at least this many
        candidates per row.
    fill_limit
        The global positions below this one are those that first filled one index's buffer:
        `k_eff` for a plain search; for a filtered search, one past the position of the
        `k_eff`-th allowed vector.

    Returns
    -------
    scores, positions, taken
        The merged `(nq, k_eff)` rows and, for every merged slot, the column of the concatenated
        shard candidates it came from (so that callers can carry other labels, such as ids, along).
    """
    all_scores = np.concatenate(scores, axis=1)
    all_positions = np.concatenate(positions, axis=1)
    is_nan = np.isnan(all_scores)
    # Negated scores sort best first; NaN is replaced so that only the NaN key orders those slots.
    descending = -np.where(is_nan, np.float32(0), all_scores)

    chosen = np.lexsort((all_positions, descending, is_nan), axis=-1)[:, :k_eff]
    chosen_positions = np.take_along_axis(all_positions, chosen, axis=1)
    limit = k_eff if fill_limit is None else fill_limit
    tie_order = np.where(chosen_positions >= limit, -chosen_positions, chosen_positions)
    order = np.lexsort(
        (
            tie_order,
            np.take_along_axis(descending, chosen, axis=1),
            np.take_along_axis(is_nan, chosen, axis=1),
        ),
        axis=-1,
    )
    taken = np.take_along_axis(chosen, order, axis=1)
    return (
        np.take_along_axis(all_scores, taken, axis=1),
        np.take_along_axis(all_positions, taken, axis=1),
        taken,
    )


def merge_ranges(
    parts: list[tuple[npt.NDArray[np.int64], Scores, Positions]], nq: int
) -> tuple[npt.NDArray[np.int64], Scores, Positions, npt.NDArray[np.intp]]:
    """Merge per-shard range results `(lims, scores, global positions)` query by query.

    Each query's results come best first, equal scores in global position order, as one index
    gives them. Returns `lims`, scores, positions and, for every merged entry, its index in the
    concatenated shard results.
    """
    queries = np.concatenate(
        [np.repeat(np.arange(nq, dtype=np.int64), np.diff(lims)) for lims, _, _ in parts]
    )
    all_scores = np.concatenate([scores for _, scores, _ in parts])
    all_positions = np.concatenate([positions for _, _, positions in parts])
    order = np.lexsort((all_positions, -all_scores, queries))
    lims = np.zeros(nq + 1, dtype=np.int64)
    np.cumsum(np.bincount(queries, minlength=nq), out=lims[1:])
    return lims, all_scores[order], all_positions[order], order


# ---- shards' answers to one index's results ------------------------------------------------------
# The merged results are the records the shards answer with, their positions now global.


def empty_rows(nq: int) -> TopRows:
    """What one index answers when nothing can be found: one column of -inf and -1."""
    scores = np.full((nq, 1), -np.inf, dtype=np.float32)
    return TopRows(scores, np.full((nq, 1), -1, dtype=np.int64), None)


def empty_ranges(nq: int) -> RangeRows:
    return RangeRows(
        np.zeros(nq + 1, np.int64),
        np.empty(0, np.float32),
        np.empty(0, np.int64),
        np.empty(0, np.uint64),
    )


def merge_top_k(
    answers: Mapping[int, TopRows], offsets: Positions, k_eff: int, fill_limit: int | None = None
) -> TopRows:
    """The shards' rows (by shard number, every shard non-empty) merged into one index's rows."""
    found = sorted(answers.items())
    scores, positions, taken = merge_rows(
        [rows.scores for _, rows in found],
        [rows.positions.astype(np.int64) + offsets[shard] for shard, rows in found],
        k_eff,
        fill_limit,
    )
    ids = None
    if found[0][1].ids is not None:
        every_id = np.concatenate([rows.ids for _, rows in found if rows.ids is not None], axis=1)
        ids = np.take_along_axis(every_id, taken, axis=1)
    return TopRows(scores, positions, ids)


def merge_filtered(
    answers: Mapping[int, FilteredRows], offsets: Positions, k: int, nq: int
) -> TopRows:
    """The shards' filtered rows merged into one index's `search_filtered` rows.

    One index fills its buffer with the first `k_eff` allowed vectors before it compares scores,
    so the merge needs the global position of the `k_eff`-th allowed vector over all shards.
    """
    found = {shard: answer.rows for shard, answer in answers.items() if answer.rows is not None}
    if not found:
        return empty_rows(nq)
    k_eff = effective_k(k, sum(answer.allowed for answer in answers.values()))
    firsts = np.concatenate(
        [answer.firsts + offsets[shard] for shard, answer in sorted(answers.items())]
    )
    fill_limit = int(np.sort(firsts)[k_eff - 1]) + 1
    return merge_top_k(found, offsets, k_eff, fill_limit)


def merge_range_answers(
    answers: Mapping[int, RangeRows], offsets: Positions, nq: int
) -> RangeRows:
    """The shards' range results merged into one index's `range_search` results."""
    found = sorted(answers.items())
    lims, scores, positions, order = merge_ranges(
        [(rows.lims, rows.scores, rows.positions + offsets[shard]) for shard, rows in found], nq
    )
    ids = None
    if found[0][1].ids is not None:
        ids = np.concatenate([rows.ids for _, rows in found if rows.ids is not None])[order]
    return RangeRows(lims, scores, positions, ids)
