"""Training and build time of `tessaly.IVFIndex` against FAISS's IVF-PQ fast-scan, in one run.

For each thread count (``--threads``, default 1 and 2) and each method, a child process pinned
to that many of the cores given by ``--cores`` (default 12,13) times, on the same float32 data:

- FAISS ``IVF{lists},PQ{d/2}x4fs`` (L2): ``train`` alone, then ``add`` of every vector;
- ``tessaly.IVFIndex(dim, lists, metric="l2")``: ``train`` alone, and ``IVFIndex.build`` (train
  and add) of a second index;
- with ``--baseline DIR``, the same with the ``_tessaly`` module built in DIR (another version,
  say the main branch's, built with ``cmake -S <checkout> -B DIR -DTESSALY_BUILD_MODULE=ON``), so
  that a change is measured against what it replaces in the same run.

Each child tells the library its thread count. Outside the timed calls it measures the k-means
quality of each method's coarse centroids: the mean squared distance of every vector to its
nearest centroid (exact float32, by FAISS's flat index), and for tessaly the recall@10 of the
built index at its default probes against exact float32 search of ``--queries`` queries. Writes
bench/results/ivf_train_<dataset>.md with the load average at the start and at the end:

    taskset -c 12,13 python bench/ivf_train_bench.py --dataset sift --baseline ../main-build
    python bench/ivf_train_bench.py --dataset synthetic --n 1000000 --threads 2
    python bench/ivf_train_bench.py --dataset sift --n 100000 --lists 256 --label smoke
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
RESULTS = HERE / "results"
K = 10


def load(dataset: str, n: int) -> tuple[np.ndarray, np.ndarray]:
    sys.path.insert(0, str(HERE))
    if dataset == "sift":
        import sift_data

        base, queries, _ = sift_data.load_sift(sift_data.PHOTOS, mmap=True)
    else:
        import synthetic_data

        base, queries, _ = synthetic_data.load_synthetic(n)
    return np.ascontiguousarray(base[:n], dtype=np.float32), np.ascontiguousarray(queries, dtype=np.float32)


def residual_mse(vectors: np.ndarray, centroids: np.ndarray) -> float:
    import faiss

    flat = faiss.IndexFlatL2(vectors.shape[1])
    flat.add(np.ascontiguousarray(centroids, dtype=np.float32))
    distances, _ = flat.search(vectors, 1)
    return float(distances.astype(np.float64).mean())


def exact_neighbours(vectors: np.ndarray, queries: np.ndarray) -> np.ndarray:
    import faiss

    flat = faiss.IndexFlatL2(vectors.shape[1])
    flat.add(vectors)
    return flat.search(queries, K)[1]


def run_faiss(vectors: np.ndarray, lists: int, threads: int) -> dict:
    import faiss

    faiss.omp_set_num_threads(threads)
    dim = vectors.shape[1]
    index = faiss.index_factory(dim, f"IVF{lists},PQ{dim // 2}x4fs")
    start = time.perf_counter()
    index.train(vectors)
    train = time.perf_counter() - start
    start = time.perf_counter()
    index.add(vectors)
    add = time.perf_counter() - start
    ivf = faiss.extract_index_ivf(index)
    centroids = ivf.quantizer.reconstruct_n(0, lists)
    return {"train": train, "build": train + add, "mse": residual_mse(vectors, centroids),
            "version": faiss.__version__, "dim": dim}


def run_tessaly(vectors: np.ndarray, queries: np.ndarray, lists: int, threads: int) -> dict:
    import tessaly

    tessaly.set_num_threads(threads)
    dim = vectors.shape[1]
    index = tessaly.IVFIndex(dim, lists, metric="l2")
    start = time.perf_counter()
    index.train(vectors)
    train = time.perf_counter() - start
    centroids = index.centroids
    del index
    start = time.perf_counter()
    built = tessaly.IVFIndex.build(vectors, lists=lists, metric="l2")
    build = time.perf_counter() - start
    assert np.array_equal(built.centroids, centroids), "build and train gave different centroids"
    _, found = built.search(queries, K)
    truth = exact_neighbours(vectors, queries)
    recall = float(np.mean([len(set(f) & set(t)) / K for f, t in zip(found, truth)]))
    digest = __import__("hashlib").sha256(centroids.tobytes()).hexdigest()[:16]
    return {"train": train, "build": build, "mse": residual_mse(vectors, centroids), "recall": recall,
            "probes": built.default_probes, "centroids": digest, "version": tessaly.__version__, "dim": dim}


def child(args: argparse.Namespace) -> None:
    vectors, queries = load(args.dataset, args.n)
    queries = queries[: args.queries]
    if args.method == "baseline":
        import _tessaly

        assert Path(_tessaly.__file__).parent == Path(os.environ["PYTHONPATH"].split(os.pathsep)[0]).resolve()
    if args.method == "faiss":
        row = run_faiss(vectors, args.lists, args.child_threads)
    else:
        row = run_tessaly(vectors, queries, args.lists, args.child_threads)
    print("RESULT " + json.dumps(row), flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dataset", choices=("sift", "synthetic"), default="sift")
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--lists", type=int, default=1024)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--threads", default="1,2")
    parser.add_argument("--cores", default="12,13")
    parser.add_argument("--methods", default="faiss,tessaly")
    parser.add_argument("--baseline", type=Path, help="a folder with another build of _tessaly")
    parser.add_argument("--baseline-note", default="another build of the module",
                        help="what the baseline is, for the results file")
    parser.add_argument("--label", default="", help="suffix of the results file, e.g. 'before'")
    parser.add_argument("--method", help=argparse.SUPPRESS)
    parser.add_argument("--child-threads", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.method:
        child(args)
        return

    cores = args.cores.split(",")
    methods = args.methods.split(",") + (["baseline"] if args.baseline else [])
    load_start = os.getloadavg()
    rows = []
    for threads in [int(t) for t in args.threads.split(",")]:
        for method in methods:
            command = ["taskset", "-c", ",".join(cores[:threads]), sys.executable, __file__,
                       "--dataset", args.dataset, "--n", str(args.n), "--lists", str(args.lists),
                       "--queries", str(args.queries), "--method", method, "--child-threads", str(threads)]
            env = dict(os.environ)
            if method == "baseline":
                env["PYTHONPATH"] = os.pathsep.join([str(args.baseline.resolve()), env.get("PYTHONPATH", "")])
            out = subprocess.run(command, check=True, capture_output=True, text=True, env=env).stdout
            row = json.loads(out.split("RESULT ", 1)[1])
            row.update(method=method, threads=threads)
            print(row, flush=True)
            rows.append(row)
    load_end = os.getloadavg()

    lines = [f"# Training and build time of `IVFIndex` against FAISS IVF-PQ fast-scan ({args.dataset})", "",
             f"{args.n:,} x {rows[0]['dim']} float32 ({args.dataset}), {args.lists} lists, L2; "
             f"tessaly {next((r['version'] for r in rows if r['method'] == 'tessaly'), '-')}, "
             f"faiss-cpu {next((r['version'] for r in rows if r['method'] == 'faiss'), '-')} "
             f"(`IVF{args.lists},PQ64x4fs`); {platform.processor() or platform.machine()}, "
             f"pinned to cores {args.cores}. Load average {load_start[0]:.1f} at the start, "
             f"{load_end[0]:.1f} at the end. Made by `bench/ivf_train_bench.py`.", "",
             "| threads | method | train s | build s (train + add) | train / FAISS | build / FAISS "
             "| mean squared residual | recall@10 (default probes) |",
             "|---:|---|---:|---:|---:|---:|---:|---:|"]
    for row in rows:
        peer = next((r for r in rows if r["method"] == "faiss" and r["threads"] == row["threads"]), None)
        ratio = (lambda key: f"{row[key] / peer[key]:.2f}") if peer else (lambda key: "-")
        recall = f"{row['recall']:.3f} ({row['probes']})" if "recall" in row else "-"
        lines.append(f"| {row['threads']} | {row['method']} | {row['train']:.2f} | {row['build']:.2f} | "
                     f"{ratio('train')} | {ratio('build')} | {row['mse']:.1f} | {recall} |")
    for threads in sorted({r["threads"] for r in rows}):
        ours = next((r for r in rows if r["method"] == "tessaly" and r["threads"] == threads), None)
        base = next((r for r in rows if r["method"] == "baseline" and r["threads"] == threads), None)
        if ours and base:
            lines += ["", f"{threads} thread(s): tessaly takes {ours['train'] / base['train']:.2f} of the baseline's "
                          f"train time and {ours['build'] / base['build']:.2f} of its build time."]
    if args.baseline:
        lines += ["", f"baseline: {args.baseline_note}, in the same run and process setup."]
    digests = {r["centroids"] for r in rows if "centroids" in r}
    if digests:
        lines += ["", f"Digest of the centroids, tessaly{' and baseline' if args.baseline else ''} at every "
                      f"thread count: {', '.join(sorted(digests))}."]
    RESULTS.mkdir(exist_ok=True)
    name = f"ivf_train_{args.dataset}" + (f"_{args.label}" if args.label else "")
    (RESULTS / f"{name}.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
