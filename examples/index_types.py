"""`tessaly.Index` with type annotations: a 1-D query gives 1-D results, a 2-D batch 2-D ones.

Runs as a program, and `mypy --strict` checks that the annotations below match what the index
declares.
"""

from __future__ import annotations

import numpy as np

import tessaly

Row = np.ndarray[tuple[int], np.dtype[np.float32]]
Rows = np.ndarray[tuple[int, int], np.dtype[np.float32]]
IdRow = np.ndarray[tuple[int], np.dtype[np.int64]]
IdRows = np.ndarray[tuple[int, int], np.dtype[np.int64]]


def main() -> None:
    rng = np.random.default_rng(0)
    vectors: Rows = rng.standard_normal((2_000, 20), dtype=np.float32)
    index = tessaly.Index.build(vectors, metric="cosine")

    query: Row = vectors[0]
    scores: Row
    ids: IdRow
    scores, ids = index.search(query, 5)

    batch_scores: Rows
    batch_ids: IdRows
    batch_scores, batch_ids = index.search(vectors[:3], 5)

    stored: IdRow = index.add(vectors[:2])
    one: Row = index.reconstruct(int(stored[0]))
    print(f"{index!r}: best of the first vector {int(ids[0])}, batch shape {batch_ids.shape}, "
          f"new ids {stored.tolist()}, reconstructed length {len(one)}, scores {scores.dtype} "
          f"{batch_scores.dtype}")


if __name__ == "__main__":
    main()
