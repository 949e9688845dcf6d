"""Index scikit-learn's bundled handwritten digits and compare with exact inner-product search."""

from __future__ import annotations

import os
import tempfile

import numpy as np
from sklearn.datasets import load_digits

import _tessaly


def main() -> None:
    digits = load_digits().data.astype(np.float32)  # 1,797 vectors of 64 pixels
    queries, base = digits[:100], digits[100:]

    index = _tessaly.RizazOruzuRevor(64, 4)
    index.add(base)
    scores, positions = index.search(queries, 10)

    exact = np.argsort(-(queries @ base.T), axis=1, kind="stable")[:, :10]
    recall = np.mean([len(set(a) & set(b)) / 10 for a, b in zip(positions.tolist(), exact.tolist())])
    print(f"{index!r}: recall@10 against exact inner product = {recall:.3f}")

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "digits.tsix")
        index.write(path)
        loaded = _tessaly.RizazOruzuRevor.load(path)
        again_scores, again_positions = loaded.search(queries, 10)
    assert np.array_equal(again_positions, positions)
    assert again_scores.tobytes() == scores.tobytes()
    print("written and loaded again: identical scores and positions")


if __name__ == "__main__":
    main()
