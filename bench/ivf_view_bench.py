"""Mapped IVFIndex files against loading them: the time to open, the memory of eight processes
searching one index, and the speed of searches, all measured in one run so that the ratios
compare like with like (the IVFIndex twin of bench/view_bench.py, whose helpers it shares).

    python bench/ivf_view_bench.py [--n 1000000] [--dim 128] [--bits 4] [--dir DIR] [--out FILE]

Builds an IVFIndex (`lists="auto"`) of `n` vectors around 1,000 random Gaussian centres, saves it
(the mappable kind), and a second one of n / 10 vectors with the same number of lists, then
measures:

- open: `tessaly.load(path, mmap=True)` against `tessaly.load(path)`, the median of several runs
  (the file in the page cache for both), for both sizes: a mapped open does work per list, not
  per vector, so its time stays put as n grows tenfold;
- memory: eight processes each load or map the index and search it with `probes="exact"` (which
  touches every list of a far query); the sum of what their proportional set sizes (Pss in
  /proc/PID/smaps_rollup) grew by, with all eight still holding the index, against the file;
- search: a batch of queries (--queries, 1,000) and single queries, k = 10, default probes, on the
  mapped and the loaded index taking turns: the best of five batches, and the median of 200
  single queries; and one batch with `probes="exact"`;
- the first result of a cold mapped index: after the file's pages are dropped from the page
  cache, the time of the open and the first query.

Prints a Markdown table; with --out also writes it there.
"""

import os
import sys
import tempfile
import time

import numpy as np

import _tessaly
import tessaly
from view_bench import (arguments, batch_rates, drop_from_page_cache, memory_of_eight, pss_kib, publish,
                        single_query_times, timed)


def data(n, dim, seed):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((1000, dim), dtype=np.float32) * 2
    return centres[rng.integers(0, 1000, n)] + rng.standard_normal((n, dim), dtype=np.float32)


def worker(mmap, path, dim, ready, done):
    queries = np.random.default_rng(os.getpid()).standard_normal((4, dim), dtype=np.float32) * 50
    before = pss_kib("self")  # the interpreter and NumPy, without the index
    index = tessaly.load(path, mmap=mmap)
    index.search(queries, 10, probes="exact")  # far queries: every list is read
    ready.put((os.getpid(), before))
    done.wait()


def main():
    args = arguments(1_000_000)

    load_before = os.getloadavg()[0]
    folder = tempfile.mkdtemp(dir=args.dir)
    path, small_path = os.path.join(folder, "index.tsp"), os.path.join(folder, "small.tsp")
    started = time.perf_counter()
    index = tessaly.IVFIndex.build(data(args.n, args.dim, 0), bits=args.bits)
    index.save(path)
    lists = index.lists
    del index
    small = tessaly.IVFIndex.build(data(args.n // 10, args.dim, 2), bits=args.bits, lists=lists)
    small.save(small_path)
    del small
    build_seconds = time.perf_counter() - started
    file_bytes = os.path.getsize(path)

    drop_from_page_cache(path)
    queries = data(args.queries, args.dim, 1)
    start = time.perf_counter()
    cold = tessaly.load(path, mmap=True)
    cold.search(queries[:1], 10)
    cold_first = time.perf_counter() - start
    del cold

    opens = {}
    for name, where in (("n", path), ("n / 10", small_path)):
        opens[name] = (timed(lambda: tessaly.load(where, mmap=True), 50),
                       timed(lambda: tessaly.load(where), 3))

    loaded = tessaly.load(path)
    mapped = tessaly.load(path, mmap=True)
    for probes in (None, "exact"):
        assert all(a.tobytes() == b.tobytes() for a, b in
                   zip(mapped.search(queries, 10, probes=probes), loaded.search(queries, 10, probes=probes)))
    batch = batch_rates(mapped, loaded, queries)
    single = single_query_times(mapped, loaded, queries)
    exact = {}
    for name, which in (("mapped", mapped), ("loaded", loaded)):
        start = time.perf_counter()
        which.search(queries, 10, probes="exact")
        exact[name] = len(queries) / (time.perf_counter() - start)
    probes = mapped.default_probes
    del loaded, mapped

    pss_mapped = memory_of_eight(True, path, args.dim, worker)
    pss_loaded = memory_of_eight(False, path, args.dim, worker)

    (view_open, load_open), (small_view, small_load) = opens["n"], opens["n / 10"]
    lines = [
        f"# Mapped IVFIndex files against load: {args.n:,} x {args.dim}, {args.bits} bits, "
        f"{lists:,} lists",
        "",
        f"One run, {os.cpu_count()} CPUs, {_tessaly.get_num_threads()} threads; "
        f"load average (1 minute) {load_before:.1f} at the start, {os.getloadavg()[0]:.1f} at the "
        f"end. File: {file_bytes / 2**20:,.0f} MiB; both indexes built and saved in "
        f"{build_seconds:,.0f} s. Searches use the default {probes} probes unless marked exact.",
        "",
        "| measure | mapped | load | ratio |",
        "|---|---|---|---|",
        f"| open (median), {args.n:,} vectors | {view_open * 1e3:.2f} ms | {load_open * 1e3:,.0f} ms | "
        f"load / mapped = {load_open / view_open:,.0f}x |",
        f"| open (median), {args.n // 10:,} vectors, same lists | {small_view * 1e3:.2f} ms | "
        f"{small_load * 1e3:,.0f} ms | mapped at n / at n / 10 = {view_open / small_view:.2f}; "
        f"load: {load_open / small_load:.1f} |",
        f"| 8 processes, sum of PSS growth | {pss_mapped / 2**20:,.0f} MiB | {pss_loaded / 2**20:,.0f} MiB | "
        f"mapped: {pss_mapped / file_bytes:.2f}x the file, load: {pss_loaded / file_bytes:.2f}x |",
        f"| batch search, {args.queries:,} queries, k = 10 | {batch['view']:,.0f} q/s | "
        f"{batch['loaded']:,.0f} q/s | mapped / load = {batch['view'] / batch['loaded']:.3f} |",
        f"| batch search, exact | {exact['mapped']:,.0f} q/s | {exact['loaded']:,.0f} q/s | "
        f"mapped / load = {exact['mapped'] / exact['loaded']:.3f} |",
        f"| one query, k = 10 | {single['view'] * 1e3:.2f} ms | {single['loaded'] * 1e3:.2f} ms | "
        f"speed mapped / load = {single['loaded'] / single['view']:.3f} |",
        f"| cold mapped file: open and first query | {cold_first * 1e3:,.0f} ms | | |",
    ]
    publish(lines, args.out, (path, small_path))


if __name__ == "__main__":
    sys.exit(main())
