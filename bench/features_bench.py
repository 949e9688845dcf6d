"""Filtered search, range search and pickling of the index against FAISS, in the same run on the
same data.

Run after installing the module (``pip install .``) and ``pip install faiss-cpu``:

    python bench/features_bench.py            # one million vectors
    python bench/features_bench.py --quick    # 100,000 vectors, for a first look

Both libraries use every CPU of the process (FAISS is told the same number of threads). Every time
is the best of several runs: the machine may be shared, and other work only ever makes a run
slower. Writes bench/results/features_bench.md.

- Filtered search: the best 10 among 1 %, 10 % and 50 % of the stored vectors, chosen at random
  (the hard case for skipping blocks of 16: at 1 % most blocks still hold nothing allowed, at
  10 % few do) and as one contiguous range, against our unfiltered search and against FAISS
  IndexFlatIP searching with an IDSelectorBatch of the same ids.
- Range search: every score at or above a threshold that keeps about 100 results per query,
  against FAISS range_search on IndexFlatIP with the same threshold.
- Pickling: time and size of pickle.dumps / pickle.loads of the index, against FAISS
  serialize_index / deserialize_index of IndexFlatIP and of a 4-bit IndexScalarQuantizer.
"""

from __future__ import annotations

import argparse
import os
import pickle
import platform
import time
from pathlib import Path

import numpy as np

import _tessaly

RESULTS = Path(__file__).resolve().parent / "results"
DIM, BITS, K, NQ = 128, 4, 10, 100


def best_time(call, repeats: int) -> float:
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    import faiss

    n = 100_000 if args.quick else 1_000_000
    threads = len(os.sched_getaffinity(0))
    faiss.omp_set_num_threads(threads)
    load_before = os.getloadavg()[0]

    rng = np.random.default_rng(2024)
    vectors = rng.standard_normal((n, DIM)).astype(np.float32)
    queries = rng.standard_normal((NQ, DIM)).astype(np.float32)

    index = _tessaly.RizazOruzuRevor(DIM, BITS)
    index.add(vectors)
    index.prepare()
    flat = faiss.IndexFlatIP(DIM)
    flat.add(vectors)

    rows: list[tuple[str, str, float, str, float]] = []  # section, measure, ours, peer, peer value

    def ours(call):
        return best_time(call, args.repeats)

    full = ours(lambda: index.search(queries, K))
    flat_full = ours(lambda: flat.search(queries, K))
    rows.append(("unfiltered", "ms per batch of 100", full * 1e3, "FAISS FlatIP", flat_full * 1e3))

    for share in (0.01, 0.10, 0.50):
        count = int(n * share)
        for layout in ("random", "contiguous"):
            if layout == "random":
                allowed = np.sort(rng.choice(n, count, replace=False)).astype(np.int64)
            else:
                start = n // 3
                allowed = np.arange(start, start + count, dtype=np.int64)
            filtered = ours(lambda: index.search_filtered(queries, K, allowed))
            selector = faiss.IDSelectorBatch(allowed)
            params = faiss.SearchParameters(sel=selector)
            peer = ours(lambda: flat.search(queries, K, params=params))
            section = f"filtered {share:.0%} {layout}"
            rows.append((section, "ms per batch of 100", filtered * 1e3, "FAISS FlatIP + IDSelectorBatch",
                         peer * 1e3))
            rows.append((section, "time / our unfiltered", filtered / full, "", float("nan")))

    # A threshold that keeps about 100 results per query.
    top = index.search(queries, 100)[0]
    threshold = float(np.median(top[:, -1]))
    lims, _, _ = index.range_search(queries, threshold)
    per_query = lims[-1] / NQ
    ranged = ours(lambda: index.range_search(queries, threshold))
    peer_range = ours(lambda: flat.range_search(queries, threshold))
    peer_count = flat.range_search(queries, threshold)[0][-1] / NQ
    rows.append(("range search", f"ms per batch of 100 (ours {per_query:.0f}, FAISS {peer_count:.0f} "
                 "results per query)", ranged * 1e3, "FAISS FlatIP range_search", peer_range * 1e3))

    payload = n * (BITS * DIM // 8 + 4)
    dumped = pickle.dumps(index, protocol=5)
    dump = ours(lambda: pickle.dumps(index, protocol=5))
    load = ours(lambda: pickle.loads(dumped))
    flat_bytes = faiss.serialize_index(flat)
    flat_dump = ours(lambda: faiss.serialize_index(flat))
    flat_load = ours(lambda: faiss.deserialize_index(flat_bytes))
    sq = faiss.IndexScalarQuantizer(DIM, faiss.ScalarQuantizer.QT_4bit, faiss.METRIC_INNER_PRODUCT)
    sq.train(vectors[:100_000])
    sq.add(vectors)
    sq_bytes = faiss.serialize_index(sq)
    sq_dump = ours(lambda: faiss.serialize_index(sq))
    sq_load = ours(lambda: faiss.deserialize_index(sq_bytes))
    rows.append(("pickle", "dumps s", dump, "FAISS FlatIP serialize_index", flat_dump))
    rows.append(("pickle", "dumps s", dump, "FAISS SQ4 serialize_index", sq_dump))
    rows.append(("pickle", "loads s", load, "FAISS FlatIP deserialize_index", flat_load))
    rows.append(("pickle", "loads s", load, "FAISS SQ4 deserialize_index", sq_load))
    rows.append(("pickle", "bytes", len(dumped), "FAISS FlatIP", flat_bytes.size))
    rows.append(("pickle", "bytes", len(dumped), "FAISS SQ4", sq_bytes.size))
    rows.append(("pickle", "bytes / (n * (bits * dim / 8 + 4))", len(dumped) / payload, "", float("nan")))
    to_bytes = ours(index.to_bytes)
    rows.append(("pickle", "to_bytes s (share of dumps)", to_bytes, "pickle.dumps", dump))

    load_after = os.getloadavg()[0]
    lines = [
        "# Filtered search, range search and pickling against FAISS",
        "",
        f"Random Gaussian data, n = {n:,}, dim = {DIM}, bits = {BITS}, rotor3, {NQ} queries, k = {K}. "
        "Peers: FAISS IndexFlatIP (with IDSelectorBatch for filtering, range_search for ranges) and "
        "IndexScalarQuantizer QT_4bit, same data, same run, same threads. For times the ratio is the "
        "peer's time over ours (a speed-up above 1); for sizes it is ours over the peer's.",
        "",
        f"Machine: {platform.machine()}, {os.cpu_count()} CPUs, {threads} threads used; load average "
        f"{load_before:.1f} before, {load_after:.1f} after. The machine is shared with other work: "
        f"each time is the best of {args.repeats} runs.",
        "",
        "| section | measure | ours | peer | peer value | ratio |",
        "|---|---|---|---|---|---|",
    ]
    for section, measure, mine, peer, value in rows:
        if not peer:
            lines.append(f"| {section} | {measure} | {mine:.4g} |  |  |  |")
            continue
        ratio = mine / value if measure.startswith("bytes") else value / mine
        lines.append(f"| {section} | {measure} | {mine:.4g} | {peer} | {value:.4g} | {ratio:.3g} |")
    text = "\n".join(lines) + "\n"
    RESULTS.mkdir(exist_ok=True)
    name = "features_bench_quick.md" if args.quick else "features_bench.md"
    (RESULTS / name).write_text(text)
    print(text)


if __name__ == "__main__":
    main()
