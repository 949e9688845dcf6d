"""The sharded inverted-file index on a local Dask cluster against one local IVFIndex, in the same
run: the latency of one query, the time of a batch, and the share of workers a query reaches.

Clustered vectors (a mixture of Gaussians, so that lists differ), 4 bits, k = 10, lists "auto",
on a local cluster of worker processes with one thread each. For each probe rule (a few probes,
the default, and "exact"): the median latency of one query, sharded and local taking turns, the
time of a batch of queries, and the mean share of the workers that one query is sent to (from
the workers' own counts of the query rows they received). Every sharded result is checked bit for
bit against the local one.

    python bench/ivf_dask_bench.py [--n 200000] [--workers 4] [--repeats 40]

Writes results/ivf_dask.md.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import statistics
import time
from collections.abc import Callable
from typing import Any

import numpy as np
from distributed import Client, LocalCluster

import tessaly
from tessaly.dask import ShardedIVFIndex

RESULTS = pathlib.Path(__file__).resolve().parent / "results"
DIM, BITS, K = 64, 4, 10


def clustered(n: int, count: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    centres = 3 * rng.standard_normal((256, DIM)).astype(np.float32)
    vectors = centres[rng.integers(0, 256, n)] + rng.standard_normal((n, DIM), dtype=np.float32)
    queries = centres[rng.integers(0, 256, count)] + rng.standard_normal((count, DIM), dtype=np.float32)
    return vectors, queries


def timed(call: Callable[[], Any]) -> tuple[float, Any]:
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def same(a: tuple[np.ndarray, np.ndarray], b: tuple[np.ndarray, np.ndarray]) -> bool:
    return bool(np.array_equal(a[0].view(np.uint32), b[0].view(np.uint32)) and np.array_equal(a[1], b[1]))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=200_000)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--repeats", type=int, default=40)
    parser.add_argument("--batch", type=int, default=1_000)
    args = parser.parse_args()

    load_start = os.getloadavg()[0]
    vectors, queries = clustered(args.n, args.batch, 1)
    build_local, local = timed(lambda: tessaly.IVFIndex.build(vectors, bits=BITS))
    rows = []
    with (
        LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster,
        Client(cluster) as client,
    ):
        build_sharded, sharded = timed(lambda: ShardedIVFIndex.build(client, vectors, bits=BITS))
        for probes in (1, 4, local.default_probes, "exact"):
            sharded.search(queries[:1], K, probes=probes)  # connections made, pages in
            one, sharded_one = [], []
            for r in range(args.repeats):
                q = queries[r % len(queries)]
                t_local, expected = timed(lambda: local.search(q, K, probes=probes))
                t_sharded, got = timed(lambda: sharded.search(q, K, probes=probes))
                assert same(expected, got), probes
                one.append(t_local)
                sharded_one.append(t_sharded)
            t_batch_local, expected = timed(lambda: local.search(queries, K, probes=probes))
            t_batch_sharded, got = timed(lambda: sharded.search(queries, K, probes=probes))
            assert same(expected, got), probes
            reached = []
            for q in queries[:100]:
                before = sharded.queries_answered()
                sharded.search(q, K, probes=probes)
                after = sharded.queries_answered()
                reached.append(sum(after[a] != before.get(a, 0) for a in after) / args.workers)
            rows.append(
                (
                    str(probes),
                    statistics.median(one),
                    statistics.median(sharded_one),
                    t_batch_local,
                    t_batch_sharded,
                    statistics.mean(reached),
                )
            )
    load_end = os.getloadavg()[0]

    lines = [
        "# Sharded inverted-file index on a local Dask cluster against one local IVFIndex",
        "",
        f"{args.n:,} clustered vectors (256 Gaussian clusters), dim {DIM}, {BITS} bits, "
        f"lists \"auto\" ({local.lists}), k = {K}; {args.workers} worker processes with one thread "
        f"each, the local index with the process's threads. One query: median of {args.repeats} calls, "
        f"sharded and local taking turns; batch: {args.batch} queries in one call. Workers reached: "
        "the mean share of the workers one query was sent to (100 queries, each alone), counted "
        "by the workers. Every sharded result equals the local one bit for bit. Build: local "
        f"{build_local:.2f} s, sharded {build_sharded:.2f} s (training on the client in both). "
        f"Load average of the machine (1 minute) at the start: {load_start:.1f}, at the end: {load_end:.1f} "
        f"(on {os.cpu_count()} cores shared with other work: compare within a row).",
        "",
        "| probes | one query, local | one query, sharded | sharded / local | batch, local | batch, sharded | sharded / local | workers reached |",
        "|---|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for probes, one, shard_one, batch, shard_batch, reached in rows:
        lines.append(
            f"| {probes} | {one * 1e3:.2f} ms | {shard_one * 1e3:.2f} ms | {shard_one / one:.2f}x | "
            f"{batch:.3f} s | {shard_batch:.3f} s | {shard_batch / batch:.2f}x | {reached:.0%} |"
        )
    lines += [
        "",
        "Reading the table: a sharded query pays one round trip to each worker it reaches (two or "
        "more rounds for \"exact\", which the client drives), so one query is slower than a "
        "local one by those round trips; the workers reached column is what routing whole lists saves: a flat sharded index "
        "(`ShardedIndex`) sends every query to every worker (100%). With few probes a "
        "query reaches one worker in four for probes=1. Batches run on one thread per worker "
        "against the local index's threads of the whole process.",
    ]
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "ivf_dask.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
