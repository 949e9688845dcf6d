"""Batch and single-query speed of the two-phase scan against FAISS, with the filter's share.

Run after installing the module (``pip install .``), ``pip install faiss-cpu`` and building the C++
core (``bash scripts/test.sh`` builds build/cpp/libtessaly_core.a):

    python bench/filter_bench.py                 # random Gaussian data, 1M x 128
    python bench/filter_bench.py --dataset sift  # or wordnet (see sift_data.py, wordnet_data.py)
    python bench/filter_bench.py --quick         # 200,000 vectors, for a first look

Every measurement runs in a fresh child process on two CPUs (both libraries use both), and each
time is the best of --attempts runs, since other work on a shared machine only ever adds time.
Peers, same data, same run: FAISS IndexFlatIP and IndexPQFastScan with M = dim and 4 bits (the
same code bytes as ours at 4 bits). "exact share" is the share of (query, stored vector) pairs
that reached exact float32 scoring; "stream" is the time to read the code bytes once on both
threads, the floor of a single query's time: its best pass alone (the bytes then stay in a large
last-level cache as far as they fit), and its median when passes alternate with single queries
in one process (each evicts the other's bytes, so both read memory). Writes
results/filter_bench_<dataset>.md and .csv.
"""

from __future__ import annotations

import argparse
import csv
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
RESULTS = HERE / "results"
sys.path.insert(0, str(HERE))

from scan_bench import best_time, median_latency, answer_child, write_keeping_notes  # noqa: E402


def dataset(name: str, quick: bool):
    import numpy as np

    if name == "sift":
        from sift_data import load_sift

        x, q, _ = load_sift()
    elif name == "wordnet":
        from wordnet_data import load_wordnet

        x, q, _ = load_wordnet()
    else:
        rng = np.random.default_rng(12345)
        n = 200_000 if quick else 1_000_000
        x = rng.standard_normal((n, 128), dtype=np.float32)
        q = rng.standard_normal((1000, 128), dtype=np.float32)
    return np.ascontiguousarray(x, np.float32), np.ascontiguousarray(q[:1000], np.float32)


def task(cfg: dict) -> dict:
    import faiss
    import _tessaly

    x, q = dataset(cfg["dataset"], cfg["quick"])
    dim = x.shape[1]
    out: dict = {"n": len(x), "dim": dim, "nq": len(q)}
    index = _tessaly.RizazOruzuRevor(dim, 4, "rotor3")
    index.add(x)
    index.search(q[:1], 10)  # builds the caches and the worker pool
    faiss.omp_set_num_threads(2)
    flat = faiss.IndexFlatIP(dim)
    flat.add(x)
    pq = faiss.IndexPQFastScan(dim, dim, 4, faiss.METRIC_INNER_PRODUCT)
    pq.train(x[:65536])
    pq.add(x)
    for k in cfg["ks"]:
        out[f"ours_batch_{k}"] = best_time(lambda: index.search(q, k), cfg["repeats"])
        out[f"flat_batch_{k}"] = best_time(lambda: flat.search(q, k), cfg["repeats"])
        out[f"pq_batch_{k}"] = best_time(lambda: pq.search(q, k), cfg["repeats"])
    out["ours_single"] = median_latency(lambda i: index.search(q[i : i + 1], 10), 100)
    out["pq_single"] = median_latency(lambda i: pq.search(q[i : i + 1], 10), 100)
    return out


def filter_share(x, q, ks) -> dict:
    """Exact share per k and the streaming time, from the C++ core (bench/filter_share.cpp)."""
    tool = ROOT / "build" / "filter_share"
    # Built on every run: the core library may have changed since the last one.
    subprocess.run(["c++", "-std=c++20", "-O2", "-ffp-contract=off", "-I", str(ROOT / "src"),
                    str(HERE / "filter_share.cpp"),
                    str(ROOT / "build" / "cpp" / "libtessaly_core.a"), "-lpthread", "-o",
                    str(tool)], check=True)
    with tempfile.TemporaryDirectory() as tmp:
        x.tofile(Path(tmp) / "x.f32")
        q.tofile(Path(tmp) / "q.f32")
        done = subprocess.run([str(tool), str(Path(tmp) / "x.f32"), str(Path(tmp) / "q.f32"),
                               str(x.shape[1]), "4", *map(str, ks)],
                              check=True, capture_output=True, text=True)
    return json.loads(done.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dataset", default="gaussian", choices=["gaussian", "sift", "wordnet"])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--attempts", type=int, default=3)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        answer_child(args.child, task)
        return

    ks = [10, 100]
    cfg = dict(dataset=args.dataset, quick=args.quick, ks=ks, repeats=3,
               cpus=sorted(os.sched_getaffinity(0))[:2])
    runs = []
    for _ in range(args.attempts):
        done = subprocess.run([sys.executable, __file__, "--child", json.dumps(cfg)], check=True,
                              capture_output=True, text=True)
        runs.append(json.loads(done.stdout.strip().splitlines()[-1]))
    best = {key: min(r[key] for r in runs) if isinstance(runs[0][key], float) else runs[0][key]
            for key in runs[0]}
    x, q = dataset(args.dataset, args.quick)
    share = filter_share(x, q, ks)

    rows = []  # (measure, ours, peer, peer value, ratio, target)
    nq = best["nq"]
    for k in ks:
        ours = nq / best[f"ours_batch_{k}"]
        rows.append((f"batch k={k}, queries/s", ours, "FAISS IndexFlatIP",
                     nq / best[f"flat_batch_{k}"], best[f"flat_batch_{k}"] / best[f"ours_batch_{k}"],
                     ">= 2.5" if args.dataset == "gaussian" else (">= 1.5" if k == 100 else "")))
        rows.append((f"batch k={k}, queries/s", ours, "FAISS IndexPQFastScan M=dim 4 bits",
                     nq / best[f"pq_batch_{k}"], best[f"pq_batch_{k}"] / best[f"ours_batch_{k}"],
                     ">= 1.5" if k == 10 else ""))
        rows.append((f"exact share k={k}", share["shares"][str(k)], "", None, None, ""))
    rows.append(("exact share one query k=10", share["single_share"], "", None, None, ""))
    rows.append(("single query k=10, ms", best["ours_single"] * 1e3, "FAISS IndexPQFastScan",
                 best["pq_single"] * 1e3, best["pq_single"] / best["ours_single"], ""))
    rows.append(("single query k=10, ms", best["ours_single"] * 1e3,
                 "stream the codes once (alone, best pass)", share["stream_s"] * 1e3,
                 best["ours_single"] / share["stream_s"], "<= 1.2"))
    rows.append(("single query k=10 (C++, alternating with the stream), median ms",
                 share["single_alternating_s"] * 1e3, "stream the codes once (alternating), median",
                 share["stream_alternating_s"] * 1e3,
                 share["single_alternating_s"] / share["stream_alternating_s"], "<= 1.2"))

    RESULTS.mkdir(exist_ok=True)
    stem = RESULTS / f"filter_bench_{args.dataset}"
    with open(stem.with_suffix(".csv"), "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(["measure", "ours", "peer", "peer_value", "ratio", "target"])
        writer.writerows(rows)
    fmt = lambda v: "" if v is None else (f"{v:.4g}" if isinstance(v, float) else str(v))  # noqa
    lines = [f"# Two-phase scan on {args.dataset} data",
             "",
             f"n = {best['n']:,}, dim = {best['dim']}, bits = 4, rotor3, {nq} queries, 2 threads. "
             f"Each time is the best of {args.attempts} runs on a shared machine; load average "
             f"{os.getloadavg()[0]:.1f} at the end. Ratios: peer time over ours (for the stream "
             "rows, ours over the stream time).",
             "",
             "| measure | ours | peer | peer value | ratio | target |",
             "|---|---|---|---|---|---|"]
    lines += ["| " + " | ".join(fmt(v) for v in row) + " |" for row in rows]
    write_keeping_notes(stem.with_suffix(".md"), lines)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
