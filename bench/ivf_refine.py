"""What refinement buys `tessaly.IVFIndex`: recall@10 against exact float32 results, with and
without a second code, at several refine factors, and with exact rescoring against the float32
vectors, on clustered synthetic data (the "clustered" set of bench/ivf_probes.py), for inner
products, cosine and squared distances; queries per second as ratios against the plain search of
the same index in the same run, and bytes per vector.

    python bench/ivf_refine.py            # 100,000 vectors of dim 64, 200 queries
    python bench/ivf_refine.py --n 20000  # quicker

Every index is built with the defaults of `IVFIndex.build` (4 bits, lists="auto") and searched
with its default probes. Writes results/ivf_refine.md.
"""

from __future__ import annotations

import argparse
import os
import time
from pathlib import Path

import numpy as np
import tessaly

from ivf_probes import draw

RESULTS = Path(__file__).resolve().parent / "results"
FACTORS = (1, 2, 4, 8)


def recall(found: np.ndarray, truth: np.ndarray) -> float:
    return float(np.mean([len(set(a) & set(b)) / truth.shape[1] for a, b in zip(found, truth)]))


def against(base, search, repeats: int = 3) -> tuple[np.ndarray, float]:
    """The ids `search` finds and its speed as a ratio against `base`: each the best wall time of
    `repeats` runs, the two run in turn so that a change in the machine's load meets both."""
    best = {"base": float("inf"), "search": float("inf")}
    for _ in range(repeats):
        for name, call in (("base", base), ("search", search)):
            start = time.perf_counter()
            _, found = call()
            best[name] = min(best[name], time.perf_counter() - start)
    return found, best["base"] / best["search"]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=64)
    parser.add_argument("--queries", type=int, default=200)
    args = parser.parse_args()
    rng = np.random.default_rng(5)
    rows = draw("clustered", rng, args.n + args.queries, args.dim)
    queries, vectors = rows[: args.queries], rows[args.queries :]
    table = []
    for metric in ("ip", "cosine", "l2"):
        if metric == "ip":
            truth = np.argsort(-(queries @ vectors.T), axis=1)[:, :10]
        elif metric == "cosine":
            units = vectors / np.linalg.norm(vectors, axis=1, keepdims=True)
            truth = np.argsort(-(queries @ units.T), axis=1)[:, :10]
        else:
            distances = (queries**2).sum(1)[:, None] - 2 * queries @ vectors.T + (vectors**2).sum(1)
            truth = np.argsort(distances, axis=1)[:, :10]
        plain = tessaly.IVFIndex.build(vectors, metric=metric)

        def base() -> tuple[np.ndarray, np.ndarray]:
            return plain.search(queries, 10)

        table.append((metric, "none", "-", recall(base()[1], truth), 1.0, plain.bytes_per_vector))
        # What the larger candidate search alone costs: the plain search of k * factor.
        for factor in FACTORS[1:]:
            _, speed = against(base, lambda: plain.search(queries, 10 * factor))
            table.append((metric, f"none, k = {10 * factor} (candidates only)", factor, float("nan"), speed, plain.bytes_per_vector))
        for factor in FACTORS:
            found, speed = against(base, lambda: plain.search(queries, 10, refine=vectors, refine_factor=factor))
            table.append((metric, "exact float32", factor, recall(found, truth), speed, plain.bytes_per_vector))
        for refine_bits in (2, 3, 4):
            index = tessaly.IVFIndex.build(vectors, metric=metric, refine_bits=refine_bits)
            for factor in FACTORS:
                found, speed = against(base, lambda: index.search(queries, 10, refine_factor=factor))
                table.append((metric, f"second code, {refine_bits} bits", factor, recall(found, truth), speed, index.bytes_per_vector))
        # What the lists visited leave out: the same with probes="exact" (speed against plain
        # exact probes).
        def exact_base() -> tuple[np.ndarray, np.ndarray]:
            return plain.search(queries, 10, probes="exact")

        table.append((metric, "none, probes exact", "-", recall(exact_base()[1], truth), 1.0, plain.bytes_per_vector))
        found, speed = against(exact_base, lambda: plain.search(queries, 10, probes="exact", refine=vectors, refine_factor=4))
        table.append((metric, "exact float32, probes exact", 4, recall(found, truth), speed, plain.bytes_per_vector))
        found, speed = against(exact_base, lambda: index.search(queries, 10, probes="exact", refine_factor=4))
        table.append((metric, "second code, 4 bits, probes exact", 4, recall(found, truth), speed, index.bytes_per_vector))
        for row in table[-(3 + 5 * len(FACTORS)) :]:
            print(*row, flush=True)

    load = os.getloadavg()
    lines = [
        "# Refinement of the inverted-file index",
        "",
        f"{args.n:,} clustered synthetic vectors of dim {args.dim} (bench/ivf_probes.py's set), "
        f"{args.queries} queries, recall@10 against exact float32 results; `IVFIndex.build` "
        "defaults (4 bits, lists=\"auto\"), default probes. Speed: queries per second as a ratio "
        "against the plain search of the same index (one batch of all queries, best of 3, the two "
        "run in turn). "
        "Bytes per vector: codes, norms and the int64 id (float32 alone is "
        f"{4 * args.dim} bytes). `bench/ivf_refine.py`; load average {load[0]:.1f}, "
        f"{os.cpu_count()} cores.",
        "",
        "| metric | rescoring | refine_factor | recall@10 | speed vs plain | bytes/vector |",
        "|---|---|---:|---:|---:|---:|",
    ]
    for metric, kind, factor, value, speed, size in table:
        shown = "-" if value != value else f"{value:.3f}"
        lines.append(f"| {metric} | {kind} | {factor} | {shown} | {speed:.2f} | {size} |")
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "ivf_refine.md").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
