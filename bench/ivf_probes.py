"""How much recall the default `probes` of `tessaly.IVFIndex` buys, on data with and without
cluster structure: recall@10 against exact float32 inner products at several probe counts and
with ``probes="exact"``, for indexes made by ``IVFIndex.build`` with its defaults.

    python bench/ivf_probes.py            # 100,000 vectors of dim 64, 200 queries
    python bench/ivf_probes.py --n 20000  # quicker

Two data sets, both seeded: "clustered", 300 Gaussian centres with unit-variance offsets of 0.6
times the spread and norms scaled by a uniform factor in [0.5, 1.5] (inner-product data have
vectors of unequal norms); and "gaussian", standard normal vectors with no structure at all, the
worst case of an inverted file. Queries are further draws of the same kind. Writes
results/ivf_probes.md.
"""

from __future__ import annotations

import argparse
import os
import time
from pathlib import Path

import numpy as np
import tessaly

RESULTS = Path(__file__).resolve().parent / "results"
CENTRES = 300


def draw(kind: str, rng: np.random.Generator, n: int, dim: int) -> np.ndarray:
    if kind == "gaussian":
        return rng.standard_normal((n, dim)).astype(np.float32)
    centres = rng.standard_normal((CENTRES, dim))
    rows = centres[rng.integers(0, CENTRES, n)] + 0.6 * rng.standard_normal((n, dim))
    return (rows * rng.uniform(0.5, 1.5, (n, 1))).astype(np.float32)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=64)
    parser.add_argument("--queries", type=int, default=200)
    args = parser.parse_args()
    lines = []
    for kind in ("clustered", "gaussian"):
        rng = np.random.default_rng(5)
        rows = draw(kind, rng, args.n + args.queries, args.dim)
        queries, vectors = rows[: args.queries], rows[args.queries :]
        truth = np.argsort(-(queries @ vectors.T), axis=1)[:, :10]
        start = time.perf_counter()
        index = tessaly.IVFIndex.build(vectors)
        built = time.perf_counter() - start
        sweep = [4, 16, index.default_probes, 2 * index.default_probes, "exact"]
        recalls = []
        for probes in sweep:
            _, found = index.search(queries, 10, probes=probes)
            recalls.append(np.mean([len(set(a) & set(b)) / 10 for a, b in zip(found, truth)]))
        lines.append((kind, index.lists, index.default_probes, built, sweep, recalls))
        print(kind, index.lists, [f"{p}: {r:.3f}" for p, r in zip(sweep, recalls)], flush=True)

    load = os.getloadavg()[0]
    text = [
        "# Recall of the default probes of `IVFIndex`",
        "",
        (
            f"n = {args.n:,} vectors of dim {args.dim}, 4 bits, {args.queries} queries, k = 10; "
            f"recall@10 against exact float32 inner products. Made by `bench/ivf_probes.py`; "
            f"load average {load:.1f} at the end."
        ),
        "",
        "| data | lists | default probes | build s | recall@10 by probes |",
        "|---|---:|---:|---:|---|",
    ]
    for kind, lists, default, built, sweep, recalls in lines:
        cells = ", ".join(f"{p}: {r:.3f}" for p, r in zip(sweep, recalls))
        text.append(f"| {kind} | {lists} | {default} | {built:.1f} | {cells} |")
    (RESULTS / "ivf_probes.md").write_text("\n".join(text) + "\n")


if __name__ == "__main__":
    main()
