"""The sharded index on a local Dask cluster against one local index, in the same run.

One million 128-d Gaussian vectors at 4 bits, 1,000 queries, k = 10. For one local index and for
the sharded index on a local cluster of 1 and of 2 worker processes (one thread each): build time,
search time of the 1,000-query batch, bytes moved per search, and the latency of small batches
(1, 10 and 100 queries, median of repeated calls). Every sharded result is checked bit for bit
against the local one.

Bytes moved per search are the frames of the search's messages as Dask serialises them (queries
out to every worker, per-shard rows back). Beside them, the loopback interface counters (psutil,
the source of Dask's own system monitor) around the call: every Dask message of this run crosses
that interface, but so does any other traffic of the machine, so it is an upper bound.

Then the time a search takes after a worker was killed, on a small saved index: finding the
worker dead and reloading its shard, once with the client's connection to it broken in the call
and once when the next call has to connect afresh (the case Dask's own connect timeout, 30 s,
used to govern).

    python bench/dask_bench.py [--n 1000000] [--repeats 30] [--workers 1,2]

Writes results/dask_bench.md, results/dask_bench.csv and results/dask_dead_worker.md.
"""

from __future__ import annotations

import argparse
import csv
import os
import pathlib
import signal
import statistics
import tempfile
import time
from collections.abc import Callable
from typing import Any

import numpy as np
import psutil
from distributed import Client, LocalCluster
from distributed.protocol import dumps

import tessaly
from tessaly.dask import DEFAULT_CONNECT_TIMEOUT, ShardedIndex

RESULTS = pathlib.Path(__file__).resolve().parent / "results"
DIM, BITS, K = 128, 4, 10


def loopback_bytes() -> int:
    counters = psutil.net_io_counters(pernic=True)["lo"]
    return int(counters.bytes_sent)


def timed(call: Callable[[], Any]) -> tuple[float, Any]:
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def median_time(call: Callable[[], Any], repeats: int) -> float:
    call()  # warm up: connections, caches
    return statistics.median(timed(call)[0] for _ in range(repeats))


def paired_times(
    first: Callable[[], Any], second: Callable[[], Any], repeats: int
) -> tuple[list[float], list[float]]:
    """Times of two calls made in turn, so that a machine whose load changes weighs on both
    alike."""
    first(), second()  # warm up: connections, caches
    times: tuple[list[float], list[float]] = ([], [])
    for _ in range(repeats):
        times[0].append(timed(first)[0])
        times[1].append(timed(second)[0])
    return times


def message_bytes(index: ShardedIndex, queries: np.ndarray, result: Any) -> int:
    """Bytes of one search's messages as Dask serialises them: queries out, rows back."""
    workers = len(set(index.shard_workers))
    out = sum(len(f) for f in dumps({"args": [queries, K]}))
    # Every shard answers with rows as wide as the merged ones.
    back = sum(len(f) for f in dumps({"result": result}))
    return workers * out + len(index.shard_sizes) * back


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--repeats", type=int, default=30)
    parser.add_argument("--workers", default="1,2", help="worker counts to compare, e.g. 2")
    args = parser.parse_args()
    args.load_at_start = os.getloadavg()[0]

    rng = np.random.default_rng(0)
    vectors = rng.standard_normal((args.n, DIM), dtype=np.float32)
    queries = rng.standard_normal((args.queries, DIM), dtype=np.float32)
    batches = {size: queries[:size].copy() for size in (1, 10, 100)}

    rows: list[dict[str, Any]] = []
    local = tessaly.RizazOruzuRevor(DIM, BITS)
    build, _ = timed(lambda: (local.add(vectors), local.prepare()))
    search, expected = timed(lambda: local.search(queries, K))
    local_row: dict[str, Any] = {"setup": "one local index", "build_s": build, "search_s": search}
    for size, batch in batches.items():
        local_row[f"latency_{size}_ms"] = 1e3 * median_time(
            lambda: local.search(batch, K), args.repeats
        )
    rows.append(local_row)
    print(local_row, flush=True)

    for workers in [int(count) for count in args.workers.split(",")]:
        with (
            LocalCluster(
                n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None
            ) as cluster,
            Client(cluster) as client,
        ):
            before = loopback_bytes()
            build, index = timed(lambda: ShardedIndex.build(client, vectors, BITS))
            build_bytes = loopback_bytes() - before
            index.search(queries[:10], K)
            before = loopback_bytes()
            search, got = timed(lambda: index.search(queries, K))
            search_bytes = loopback_bytes() - before
            local_search, _ = timed(lambda: local.search(queries, K))
            assert got[0].tobytes() == expected[0].tobytes()
            assert np.array_equal(got[1], expected[1])
            row: dict[str, Any] = {
                "setup": f"sharded, {workers} worker process{'es' if workers > 1 else ''}",
                "build_s": build,
                "build_bytes": build_bytes,
                "search_s": search,
                "local_search_s": local_search,
                "search_bytes": search_bytes,
                "message_bytes": message_bytes(index, queries, got),
            }
            for size, batch in batches.items():
                mine, beside = paired_times(
                    lambda: index.search(batch, K), lambda: local.search(batch, K), args.repeats
                )
                row[f"latency_{size}_ms"] = 1e3 * statistics.median(mine)
                row[f"local_{size}_ms"] = 1e3 * statistics.median(beside)
                row[f"best_{size}_ms"] = 1e3 * min(mine)
                row[f"best_local_{size}_ms"] = 1e3 * min(beside)
            rows.append(row)
            print(row, flush=True)
    write(rows, args)
    dead_worker_times()


def dead_worker_times(trials: int = 3) -> None:
    """Seconds from a search's start to its answer after a worker was killed (20,000 vectors)."""
    rng = np.random.default_rng(1)
    vectors = rng.standard_normal((20_000, DIM), dtype=np.float32)
    queries = vectors[:5].copy()
    found: dict[str, list[float]] = {"connection broken in the call": [], "fresh connect": []}
    with (
        LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None)
        as cluster,
        Client(cluster) as client,
        tempfile.TemporaryDirectory() as directory,
    ):
        for case, times in found.items():
            for _ in range(trials):
                client.wait_for_workers(2)
                index = ShardedIndex.build(client, vectors, BITS)
                index.write(directory)
                expected = index.search(queries, K)
                victim = index.shard_workers[1]
                pid = client.run(os.getpid, workers=[victim])[victim]
                os.kill(pid, signal.SIGKILL)
                if case == "fresh connect":
                    client.rpc.remove(victim)  # no pooled connection: the call must connect
                seconds, got = timed(lambda: index.search(queries, K))
                assert np.array_equal(got[1], expected[1])
                times.append(seconds)
                while len(client.scheduler_info(n_workers=-1)["workers"]) < 2:
                    time.sleep(0.1)
    lines = [
        "# A search after a worker was killed",
        "",
        f"20,000 vectors, dim {DIM}, {BITS} bits, two worker processes, a saved index; the worker "
        f"of shard 1 is killed, then one search is timed: finding the worker dead and reloading "
        f"its shard from the save. {trials} trials each; connect timeout "
        f"{DEFAULT_CONNECT_TIMEOUT:g} s (the bound for a worker that cannot be reached but is "
        "still listed by the scheduler).",
        "",
        "| case | fastest | slowest |",
        "|---|---:|---:|",
    ]
    for case, times in found.items():
        lines.append(f"| {case} | {min(times):.2f} s | {max(times):.2f} s |")
    (RESULTS / "dask_dead_worker.md").write_text("\n".join(lines) + "\n")
    print(found, flush=True)


def write(rows: list[dict[str, Any]], args: argparse.Namespace) -> None:
    RESULTS.mkdir(exist_ok=True)
    fields = sorted({key for row in rows for key in row}, key=lambda key: (key != "setup", key))
    with open(RESULTS / "dask_bench.csv", "w", newline="") as handle:
        writer = csv.DictWriter(handle, fieldnames=fields)
        writer.writeheader()
        writer.writerows(rows)
    local = rows[0]
    lines = [
        "# Sharded index on a local Dask cluster against one local index",
        "",
        f"{args.n:,} Gaussian vectors, dim {DIM}, {BITS} bits, {args.queries:,} queries, k = {K}; "
        "one machine with 2 cores, shared with other work, so absolute times vary from run to "
        "run: compare within a row. Latencies are medians of "
        f"{args.repeats} calls; beside each sharded latency, the local one measured in the same "
        "loop, the two calls taking turns. Every sharded result equals the local one bit for "
        f"bit. Load average of the machine (1 minute) at the start: {args.load_at_start:.1f}, "
        f"at the end: {os.getloadavg()[0]:.1f}.",
        "",
        "| setup | build | batch search | vs local (measured right after) | bytes per search (Dask frames) | "
        "loopback bytes per search (upper bound) | loopback bytes for the build |",
        "|---|---:|---:|---:|---:|---:|---:|",
    ]
    for row in rows:
        ratio = row["search_s"] / row.get("local_search_s", local["search_s"])
        lines.append(
            f"| {row['setup']} | {row['build_s']:.2f} s | {row['search_s']:.2f} s | {ratio:.2f}x | "
            f"{row.get('message_bytes', 0):,} | {row.get('search_bytes', 0):,} | "
            f"{row.get('build_bytes', 0):,} |"
        )
    lines += [
        "",
        "| setup | 1 query | 10 queries | 100 queries |",
        "|---|---:|---:|---:|",
    ]
    for row in rows:
        cells = []
        for size in (1, 10, 100):
            mine = row[f"latency_{size}_ms"]
            ref = row.get(f"local_{size}_ms")
            cells.append(
                f"{mine:.2f} ms" + (f" (local {ref:.2f} ms, {mine - ref:+.2f})" if ref else "")
            )
        lines.append(f"| {row['setup']} | " + " | ".join(cells) + " |")
    lines += [
        "",
        f"The fastest of the {args.repeats} calls, sharded and local, taken in the same turns: the "
        "cost of the sharded call itself, apart from the machine's other work.",
        "",
        "| setup | 1 query | 10 queries | 100 queries |",
        "|---|---:|---:|---:|",
    ]
    for row in rows[1:]:
        cells = []
        for size in (1, 10, 100):
            mine, ref = row[f"best_{size}_ms"], row[f"best_local_{size}_ms"]
            cells.append(f"{mine:.2f} ms (local {ref:.2f} ms, {mine - ref:+.2f})")
        lines.append(f"| {row['setup']} | " + " | ".join(cells) + " |")
    (RESULTS / "dask_bench.md").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
