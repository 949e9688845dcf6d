"""Views against loading: the time to open, the memory of eight processes searching one index,
and the speed of searches, all measured in one run so that the ratios compare like with like.

    python bench/view_bench.py [--n 10000000] [--dim 128] [--bits 4] [--dir DIR] [--out FILE]

Builds an index of `n` random Gaussian vectors (in batches, so the float32 input never exists
whole), writes it as an ordinary file and as a view file, then measures:

- open: `RizazOruzuRevor.load` against `RizazOruzuRevor.view`, the median of several runs (the
  file is in the page cache for both);
- memory: eight processes each `load` the index (or `view` it) and search it; the sum of what
  their proportional set sizes (Pss in /proc/PID/smaps_rollup) grew by from before the open,
  with all eight still holding the index, against the size of the view file;
- search: a batch of queries (--queries, 1,000) and single queries, k = 10, on a warm view and
  on the loaded index, taking turns: the best of five batches, and the median of 200 single
  queries, call by call;
- the first result of a cold view: after the file's pages are dropped from the page cache with
  posix_fadvise(DONTNEED) (which drops only pages no process holds), the time of the first query.

Prints a Markdown table; with --out also writes it there.
"""

import argparse
import multiprocessing
import os
import statistics
import sys
import tempfile
import time

import numpy as np

import _tessaly


def build(n, dim, bits):
    index = _tessaly.RizazOruzuRevor(dim, bits)
    rng = np.random.default_rng(0)
    batch = 500_000
    for start in range(0, n, batch):
        index.add(rng.standard_normal((min(batch, n - start), dim), dtype=np.float32))
    return index


def timed(call, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
        del result
    return statistics.median(times)


def pss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        for line in rollup:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    raise RuntimeError("no Pss line")


def worker(how, path, dim, ready, done):
    queries = np.random.default_rng(os.getpid()).standard_normal((4, dim), dtype=np.float32)
    before = pss_kib("self")  # the interpreter and NumPy, without the index
    index = _tessaly.RizazOruzuRevor.view(path) if how == "view" else _tessaly.RizazOruzuRevor.load(path)
    index.search(queries, 10)  # touches every code page once
    ready.put((os.getpid(), before))
    done.wait()


def memory_of_eight(how, path, dim, target=worker):
    """The sum of the PSS growth of eight processes running `target(how, path, dim, ready, done)`,
    each of which puts (its pid, its PSS before the open) on `ready` and waits for `done`."""
    context = multiprocessing.get_context("spawn")
    ready, done = context.Queue(), context.Event()
    processes = [context.Process(target=target, args=(how, path, dim, ready, done)) for _ in range(8)]
    for process in processes:
        process.start()
    started = [ready.get(timeout=3600) for _ in processes]
    total = sum(pss_kib(pid) - before for pid, before in started)
    done.set()
    for process in processes:
        process.join()
    return total * 1024


def batch_rates(view, loaded, queries, rounds=5):
    """Batch queries/s of each, the best of `rounds`, the two taking turns."""
    best = {"view": 0.0, "loaded": 0.0}
    for _ in range(rounds):
        for name, which in (("view", view), ("loaded", loaded)):
            start = time.perf_counter()
            which.search(queries, 10)
            best[name] = max(best[name], len(queries) / (time.perf_counter() - start))
    return best


def single_query_times(view, loaded, queries, calls=200):
    """Median seconds of one query on each, call by call in turns, so that any change of load
    on the machine meets both alike."""
    times = {"view": [], "loaded": []}
    for i in range(calls):
        query = queries[i % len(queries) : i % len(queries) + 1]
        for name, which in (("view", view), ("loaded", loaded))[:: 1 if i % 2 else -1]:
            start = time.perf_counter()
            which.search(query, 10)
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(values) for name, values in times.items()}


def drop_from_page_cache(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def arguments(default_n):
    """The command line both view benchmarks take."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=default_n)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--bits", type=int, default=4)
    parser.add_argument("--queries", type=int, default=1000, help="queries in the batch")
    parser.add_argument("--dir", default=None)
    parser.add_argument("--out", default=None)
    return parser.parse_args()


def publish(lines, out_path, files):
    """Prints the table's lines, writes them to `out_path` when given, and removes `files` and
    the folder that holds them."""
    text = "\n".join(lines) + "\n"
    print(text)
    if out_path:
        with open(out_path, "w") as out:
            out.write(text)
    for path in files:
        os.unlink(path)
    os.rmdir(os.path.dirname(files[0]))


def main():
    args = arguments(10_000_000)

    load_before = os.getloadavg()[0]
    folder = tempfile.mkdtemp(dir=args.dir)
    file_path, view_path = os.path.join(folder, "index.tsix"), os.path.join(folder, "index.tsvx")
    started = time.perf_counter()
    index = build(args.n, args.dim, args.bits)
    index.write(file_path)
    index.write_view(view_path)
    del index
    build_seconds = time.perf_counter() - started
    view_bytes = os.path.getsize(view_path)

    # Cold first: nothing of the view file may be cached or mapped yet.
    drop_from_page_cache(view_path)
    queries = np.random.default_rng(1).standard_normal((args.queries, args.dim), dtype=np.float32)
    start = time.perf_counter()
    cold = _tessaly.RizazOruzuRevor.view(view_path)
    cold.search(queries[:1], 10)
    cold_first = time.perf_counter() - start
    del cold

    open_view = timed(lambda: _tessaly.RizazOruzuRevor.view(view_path), 200)
    open_load = timed(lambda: _tessaly.RizazOruzuRevor.load(file_path), 3)

    loaded = _tessaly.RizazOruzuRevor.load(file_path)
    view = _tessaly.RizazOruzuRevor.view(view_path)
    loaded.prepare()
    view.prepare()
    assert all((a == b).all() for a, b in zip(view.search(queries, 10), loaded.search(queries, 10)))
    batch = batch_rates(view, loaded, queries)
    single = single_query_times(view, loaded, queries)
    del loaded, view

    pss_view = memory_of_eight("view", view_path, args.dim)
    pss_load = memory_of_eight("load", file_path, args.dim)

    lines = [
        f"# Views against load: {args.n:,} x {args.dim}, {args.bits} bits",
        "",
        f"One run, {os.cpu_count()} CPUs, {_tessaly.get_num_threads()} threads; "
        f"load average (1 minute) {load_before:.1f} at the start, {os.getloadavg()[0]:.1f} at the "
        "end. View file: "
        f"{view_bytes / 2**20:,.0f} MiB; index built and written in {build_seconds:,.0f} s.",
        "",
        "| measure | view | load | ratio |",
        "|---|---|---|---|",
        f"| open (median) | {open_view * 1e3:.3f} ms | {open_load * 1e3:,.0f} ms | "
        f"load / view = {open_load / open_view:,.0f}x |",
        f"| 8 processes, sum of PSS growth | {pss_view / 2**20:,.0f} MiB | {pss_load / 2**20:,.0f} MiB | "
        f"view: {pss_view / view_bytes:.2f}x the file, load: {pss_load / view_bytes:.2f}x |",
        f"| batch search, {args.queries:,} queries, k = 10 | {batch['view']:,.0f} q/s | "
        f"{batch['loaded']:,.0f} q/s | view / load = {batch['view'] / batch['loaded']:.3f} |",
        f"| one query, k = 10 | {single['view'] * 1e3:.2f} ms | {single['loaded'] * 1e3:.2f} ms | "
        f"speed view / load = {single['loaded'] / single['view']:.3f} |",
        f"| cold view: open and first query | {cold_first * 1e3:,.0f} ms | | |",
    ]
    publish(lines, args.out, (file_path, view_path))


if __name__ == "__main__":
    sys.exit(main())
