"""Several Python threads sharing one index, against FAISS used the same way, in the same run.

Run after installing the module (``pip install .``) and ``pip install faiss-cpu``:

    python bench/thread_bench.py            # one million 128-d vectors
    python bench/thread_bench.py --quick    # 100,000 vectors, shorter windows

Measures, for the index (4 bits, rotor3) and for FAISS IndexFlatIP and IndexScalarQuantizer
(4 bit, inner product), all with their default thread settings:
- the aggregate throughput of single-query searches (k = 10) issued by 1, 2 and 4 Python threads
  that share one index, each searching in a loop for a fixed time window;
- how fast another Python thread counts while a 1,000-query batch runs, relative to how fast it
  counts while the main thread sleeps (1 means the batch does not slow it at all; a library that
  kept the interpreter lock would score about 0).
Writes bench/results/thread_bench.md and bench/results/thread_bench.csv.
"""

from __future__ import annotations

import argparse
import csv
import os
import platform
import threading
import time
from pathlib import Path

import numpy as np

RESULTS = Path(__file__).resolve().parent / "results"
THREAD_COUNTS = [1, 2, 4]
K = 10


def build_indexes(n: int, dim: int):
    import faiss

    import _tessaly

    rng = np.random.default_rng(2024)
    vectors = rng.standard_normal((n, dim)).astype(np.float32)
    queries = rng.standard_normal((1000, dim)).astype(np.float32)

    ours = _tessaly.RizazOruzuRevor(dim, 4)
    ours.add(vectors)
    ours.prepare()
    flat = faiss.IndexFlatIP(dim)
    flat.add(vectors)
    sq4 = faiss.IndexScalarQuantizer(dim, faiss.ScalarQuantizer.QT_4bit,
                                     faiss.METRIC_INNER_PRODUCT)
    sq4.train(vectors[: min(n, 100_000)])
    sq4.add(vectors)
    del vectors
    return {"ours (4 bit)": ours, "FAISS FlatIP": flat, "FAISS SQ4": sq4}, queries


def shared_throughput(index, queries, threads: int, window: float) -> float:
    """Single-query searches per second, summed over `threads` threads sharing `index`."""
    start = threading.Barrier(threads + 1)
    counts = [0] * threads

    def work(number):
        start.wait()
        deadline = time.perf_counter() + window
        i = number
        done = 0
        while time.perf_counter() < deadline:
            index.search(queries[i % len(queries)][None, :], K)
            i += threads
            done += 1
        counts[number] = done

    workers = [threading.Thread(target=work, args=(n,)) for n in range(threads)]
    for worker in workers:
        worker.start()
    start.wait()
    began = time.perf_counter()
    for worker in workers:
        worker.join()
    return sum(counts) / (time.perf_counter() - began)


def counting_rate(action) -> float:
    """How many times per second another Python thread counts while `action` runs."""
    stop, running, counted = threading.Event(), threading.Event(), [0]

    def count():
        n = 0
        running.set()
        while not stop.is_set():
            n += 1
        counted[0] = n

    counter = threading.Thread(target=count)
    counter.start()
    running.wait()
    began = time.perf_counter()
    action()
    elapsed = time.perf_counter() - began
    stop.set()
    counter.join()
    return counted[0] / elapsed


def counter_ratio(index, queries) -> tuple[float, float]:
    """Best of two rounds: (counting rate during the batch / idle rate, batch seconds)."""
    best_ratio, batch_seconds = 0.0, float("inf")
    for _ in range(2):
        idle = counting_rate(lambda: time.sleep(0.5))
        began = time.perf_counter()
        busy = counting_rate(lambda: index.search(queries, K))
        batch_seconds = min(batch_seconds, time.perf_counter() - began)
        best_ratio = max(best_ratio, busy / idle)
    return best_ratio, batch_seconds


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    n, window = (100_000, 1.0) if args.quick else (1_000_000, 3.0)
    dim = 128
    load_before = os.getloadavg()
    indexes, queries = build_indexes(n, dim)

    throughput = {name: {} for name in indexes}
    for threads in THREAD_COUNTS:
        for name, index in indexes.items():
            # Best of two windows: other work on a shared machine only ever lowers a figure.
            throughput[name][threads] = max(
                shared_throughput(index, queries, threads, window) for _ in range(2))
            print(f"{name}, {threads} threads: {throughput[name][threads]:.1f} queries/s",
                  flush=True)
    counting = {}
    for name, index in indexes.items():
        counting[name] = counter_ratio(index, queries)
        print(f"{name}: counter at {counting[name][0]:.2f} of idle during the batch", flush=True)
    write_results(n, dim, throughput, counting, load_before, os.getloadavg())


def write_results(n, dim, throughput, counting, load_before, load_after) -> None:
    RESULTS.mkdir(exist_ok=True)
    ours = "ours (4 bit)"
    peers = [name for name in throughput if name != ours]
    rows = []
    for threads in THREAD_COUNTS:
        for peer in peers:
            rows.append([f"{threads} threads", "single queries/s (sum)",
                         throughput[ours][threads], peer, throughput[peer][threads],
                         throughput[ours][threads] / throughput[peer][threads]])
    for name in throughput:
        rows.append([name, "scaling 2 / 1 threads", throughput[name][2] / throughput[name][1],
                     "", "", ""])
        rows.append([name, "scaling 4 / 1 threads", throughput[name][4] / throughput[name][1],
                     "", "", ""])
    for name, (ratio, seconds) in counting.items():
        rows.append([name, "counter rate during 1,000-query batch / idle", ratio, "batch s",
                     seconds, ""])

    with open(RESULTS / "thread_bench.csv", "w", newline="") as out:
        writer = csv.writer(out)
        writer.writerow(["section", "measure", "value", "peer", "peer value", "ratio"])
        writer.writerows(rows)

    def fmt(value):
        return f"{value:.4g}" if isinstance(value, float) else str(value)

    lines = [
        "# Python threads sharing one index",
        "",
        f"Random Gaussian data, n = {n:,}, dim = {dim}, k = {K}. Ours: 4 bits, rotor3. Peers: FAISS "
        "IndexFlatIP and IndexScalarQuantizer QT_4bit (inner product), default thread settings, "
        "same data, same run. Each thread issues single-query searches in a loop on the shared "
        "index; figures are the best of two windows. Ratio: ours over the peer.",
        "",
        f"Machine: {platform.machine()}, {len(os.sched_getaffinity(0))} CPUs; load average "
        f"{load_before[0]:.1f} before, {load_after[0]:.1f} after.",
        "",
        "| section | measure | value | peer | peer value | ratio |",
        "|---|---|---|---|---|---|",
    ]
    lines += ["| " + " | ".join(fmt(cell) for cell in row) + " |" for row in rows]
    (RESULTS / "thread_bench.md").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
