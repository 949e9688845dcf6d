"""Index a real dataset, search it, and compare with exact inner-product search.

Fashion-MNIST (60,000 training images as the index, the 10,000 test images as queries) is read
from Debian's dataset-fashion-mnist package; without it, scikit-learn's bundled digits are used.
"""

from __future__ import annotations

import argparse
import gzip
import os
import tempfile
import time
from pathlib import Path

import numpy as np
from tqdm import tqdm

import tessaly

FASHION_MNIST = Path("/usr/share/datasets/fashion-mnist")


def read_idx_images(path: Path) -> np.ndarray:
    with gzip.open(path, "rb") as f:
        data = f.read()
    count, rows, cols = (int.from_bytes(data[i : i + 4], "big") for i in (4, 8, 12))
    pixels = np.frombuffer(data, dtype=np.uint8, offset=16)
    return pixels.reshape(count, rows * cols).astype(np.float32) / 255.0


def load_dataset() -> tuple[str, np.ndarray, np.ndarray]:
    train = FASHION_MNIST / "train-images-idx3-ubyte.gz"
    test = FASHION_MNIST / "t10k-images-idx3-ubyte.gz"
    if train.exists() and test.exists():
        return "Fashion-MNIST", read_idx_images(train), read_idx_images(test)
    from sklearn.datasets import load_digits

    digits = load_digits().data.astype(np.float32)
    rng = np.random.default_rng(0)
    order = rng.permutation(len(digits))
    return "scikit-learn digits", digits[order[200:]], digits[order[:200]]


def exact_top_k(base: np.ndarray, queries: np.ndarray, k: int, batch: int = 500) -> np.ndarray:
    result = np.empty((len(queries), k), dtype=np.int64)
    for start in range(0, len(queries), batch):
        scores = queries[start : start + batch] @ base.T
        top = np.argpartition(-scores, k, axis=1)[:, :k]
        order = np.take_along_axis(scores, top, axis=1).argsort(axis=1)[:, ::-1]
        result[start : start + batch] = np.take_along_axis(top, order, axis=1)
    return result


def recall_at_k(found: np.ndarray, truth: np.ndarray) -> float:
    hits = sum(len(set(f) & set(t)) for f, t in zip(found.tolist(), truth.tolist()))
    return hits / truth.size


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--bits", type=int, default=4, choices=(2, 3, 4))
    parser.add_argument("--rotation", default="auto", help="auto: chosen from the data, as is the mean")
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--batch", type=int, default=2000)
    args = parser.parse_args()

    name, base, queries = load_dataset()
    dim = base.shape[1]
    print(f"dataset: {name}: {len(base)} vectors and {len(queries)} queries of dim {dim}")

    start = time.perf_counter()
    index = tessaly.Index.build(base, bits=args.bits, rotation=args.rotation, progress=True)
    add_seconds = time.perf_counter() - start

    found = np.empty((len(queries), args.k), dtype=np.int64)
    start = time.perf_counter()
    for lo in tqdm(range(0, len(queries), args.batch), desc="search", unit="batch"):
        _, ids = index.search(queries[lo : lo + args.batch], args.k)
        found[lo : lo + len(ids)] = ids
    search_seconds = time.perf_counter() - start

    truth = exact_top_k(base, queries, args.k)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "index.tsp")
        index.save(path)
        file_size = os.path.getsize(path)
        loaded = tessaly.load(path)
        same = np.array_equal(loaded.search(queries[:100], args.k)[1], found[:100])

    print(f"index: {index!r}")
    print(f"recall@{args.k} against exact inner product: {recall_at_k(found, truth):.4f}")
    print(f"build (choosing rotation and mean, then adding): {add_seconds:.2f} s; "
          f"search: {len(queries) / search_seconds:,.0f} queries/s")
    print(f"bytes per vector: {args.bits * ((dim + 7) // 8) + 4} (float32: {4 * dim})")
    print(f"file size: {file_size:,} bytes; loaded index gives identical results: {same}")


if __name__ == "__main__":
    main()
