"""Cost of the id map: add_with_ids, contains and remove for one million ids.

Run after installing the module: python bench/idmap_bench.py [--n 1000000] [--dim 64]
"""

from __future__ import annotations

import argparse
import time

import numpy as np

import _tessaly


def timed(label: str, count: int, call) -> None:
    start = time.perf_counter()
    call()
    seconds = time.perf_counter() - start
    print(f"{label:<40} {seconds:8.3f} s  {seconds / count * 1e9:10.0f} ns per id")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--dim", type=int, default=64)
    parser.add_argument("--bits", type=int, default=4)
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    vectors = rng.standard_normal((args.n, args.dim), dtype=np.float32)
    ids = rng.permutation(np.arange(args.n, dtype=np.uint64) * np.uint64(7919))
    absent = ids + np.uint64(1)

    positional = _tessaly.RizazOruzuRevor(args.dim, args.bits)
    positional.prepare()
    timed("RizazOruzuRevor.add (reference)", args.n, lambda: positional.add(vectors))

    index = _tessaly.IdMapIndex(args.dim, args.bits)
    index.prepare()
    timed("IdMapIndex.add_with_ids (one batch)", args.n, lambda: index.add_with_ids(vectors, ids))
    present = ids.tolist()
    missing = absent.tolist()
    timed("contains, present ids", args.n, lambda: [index.contains(i) for i in present])
    timed("contains, absent ids", args.n, lambda: [index.contains(i) for i in missing])
    timed("python loop overhead (len)", args.n, lambda: [len(index) for _ in present])
    timed("remove, every id", args.n, lambda: [index.remove(i) for i in present])
    assert len(index) == 0


if __name__ == "__main__":
    main()
