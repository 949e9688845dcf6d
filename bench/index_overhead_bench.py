"""What `tessaly.Index` costs on top of the core: the same search through both, in one process.

The index holds Gaussian vectors (dim 128, 4 bits, rotor3, no mean, so both sides hold the same
codes); the core is called with what it reads (a C-contiguous float32 2-D array), `tessaly.Index`
with what users pass. Calls alternate between the two and each figure is the best of many
repeats, so machine load moves both alike. Writes bench/results/index_overhead.md.

    python bench/index_overhead_bench.py
"""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np
from features_bench import best_time

import tessaly

RESULTS = Path(__file__).resolve().parent / "results"
DIM = 128


def paired(core_call, index_call, repeats):
    """Best times of both calls, alternating call by call so that load changes hit both alike."""
    core = index = float("inf")
    for _ in range(repeats):
        core = min(core, best_time(core_call, 1))
        index = min(index, best_time(index_call, 1))
    return core, index


def main():
    rng = np.random.default_rng(0)
    rows = []
    load = os.getloadavg()[0]
    for n, nq, repeats in ((1_000_000, 1000, 15), (100_000, 1000, 25)):
        vectors = rng.standard_normal((n, DIM), dtype=np.float32)
        queries = rng.standard_normal((nq, DIM), dtype=np.float32)
        core = tessaly.IdMapIndex(DIM, 4, "rotor3")
        core.add_with_ids(vectors, np.arange(n, dtype=np.uint64))
        index = tessaly.Index(DIM, rotation="rotor3", mean=None)
        index.add(vectors)
        assert index.search(queries, 10)[0].tobytes() == core.search(queries, 10)[0].tobytes()
        c, i = paired(lambda: core.search(queries, 10), lambda: index.search(queries, 10), repeats)
        rows.append((f"batch of {nq}, n = {n:,}, k = 10", c, i))
        one = queries[0]
        one_row = one.reshape(1, DIM)
        c, i = paired(lambda: core.search(one_row, 10), lambda: index.search(one, 10), 100 if n > 100_000 else 400)
        rows.append((f"one query (1-D for the index), n = {n:,}", c, i))
    small = tessaly.IdMapIndex(DIM, 4, "rotor3")
    small.add_with_ids(vectors[:1000], np.arange(1000, dtype=np.uint64))
    small_index = tessaly.Index(DIM, rotation="rotor3", mean=None)
    small_index.add(vectors[:1000])
    c, i = paired(lambda: small.search(one_row, 10), lambda: small_index.search(one, 10), 5000)
    rows.append(("one query, n = 1,000 (the fixed cost)", c, i))
    lines = [
        "# Overhead of `tessaly.Index` over the core",
        "",
        f"Gaussian vectors, dim {DIM}, 4 bits, rotor3 without a mean, {tessaly.get_num_threads()} threads. "
        f"Best of many repeats, the two alternating call by call. Load average at the start: {load:.1f}.",
        "",
        "| search | core | `tessaly.Index` | ratio | difference |",
        "|---|---:|---:|---:|---:|",
    ]
    for label, c, i in rows:
        lines.append(f"| {label} | {c * 1e3:.3f} ms | {i * 1e3:.3f} ms | {i / c:.3f} | {(i - c) * 1e6:+.1f} us |")
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "index_overhead.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
