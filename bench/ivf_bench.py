"""Inverted-file search against the peers: recall@10 and queries/s over each method's knobs.

Methods (each optional: a missing one is skipped with a message naming its package):

- FAISS ``IVF{nlist},PQ{d/2}x4fs`` wrapped in ``IndexRefineFlat`` (the configuration public
  benchmarks use): nlist, nprobe and k_factor (the refinement rescores k * k_factor candidates
  with the float32 vectors it keeps); also the fast-scan index alone, without refinement.
- hnswlib: M (ef_construction 200) and ef.
- ScaNN: leaves, leaves_to_search and reorder (candidates rescored with float32 vectors), with
  4-bit asymmetric hashing of 2 dimensions per block (d/2 bytes, as FAISS's codes).
- ``tessaly.IVFIndex``: lists and probes, and probes="exact". Variants that the installed build
  may lack are each skipped with a message until it has them: ``+ RefineFlat`` (the same build
  searched with ``refine=vectors, refine_factor=r``: exact rescoring of k * r candidates against
  the float32 vectors, which count in its bytes) and ``+ refine_bits=4`` (a second code of each
  residual's error, rescoring k * r candidates: ``search(..., refine_factor=r)``).

Datasets: ``sift`` (1,000,000 SIFT descriptors of photographs, sift_data.py, L2), ``synthetic``
(a clustered Gaussian mixture of up to 10,000,000 x 128, synthetic_data.py, L2; ``--n`` takes its
first rows, for the curve at 1M, 3M and 10M) and ``wordnet`` (sentence embeddings of WordNet
glosses, wordnet_data.py, cosine). Recall@10 is against exact float32 search with the dataset's
metric, computed once in blocks with NumPy and cached in bench/data/. Every method builds with
all threads, then searches with one batch call of all queries at each thread count (``--threads``;
the process keeps the last cores of its affinity, as many as the most threads; a search on fewer
threads runs on the last of them, and each library is told the count). A build's sweep stops
raising its probes (nprobe, ef, leaves to search) once one setting reached recall 0.995 or one
step gained less than 0.002: the slower points past it could not be the fastest at a target.


Reports the bytes per vector (the saved index over n, float32 vectors included where a method
rescores with them), the build time (train + add) and every point, and for each method the best
queries/s at recall 0.90 and 0.95; writes bench/results/ivf_<dataset>[_<n>].md and .csv:

    python bench/ivf_bench.py --dataset sift
    python bench/ivf_bench.py --dataset synthetic --n 3000000
    python bench/ivf_bench.py --dataset sift --n 100000 --smoke   # a few points, to try the script

The full sweeps take hours on two cores: run them on a quiet machine.
"""

from __future__ import annotations

import argparse
import gc
import inspect
import json
import math
import os
import platform
import shutil
import tempfile
from pathlib import Path

import numpy as np

import ivf_report
from real_data_bench import recall_at_k, timed, version

HERE = Path(__file__).resolve().parent
RESULTS = HERE / "results"
DATA = HERE / "data"
K = 10
SUBSET_SEED = 7


# --------------------------------------------------------------------------------------------
# Data and ground truth.

def subset(base: np.ndarray, n: int) -> np.ndarray:
    """A fixed-seed sample of `n` rows, kept in stored order."""
    if n >= len(base):
        return np.ascontiguousarray(base)
    rows = np.sort(np.random.default_rng(SUBSET_SEED).choice(len(base), n, replace=False))
    return np.ascontiguousarray(base[rows])


def load(dataset: str, n: int | None) -> dict:
    if dataset == "sift":
        import sift_data

        base, queries, m = sift_data.load_sift(sift_data.PHOTOS, mmap=True)
        return {"base": subset(base, n or len(base)), "queries": queries, "metric": "l2", "full": len(base),
                "title": "SIFT descriptors of photographs",
                "data": f"OpenCV {m['opencv']} SIFT descriptors of {len(m['base_files'])} photographs from Debian "
                        f"wallpaper packages ({', '.join(m['packages'])}), long side at most {m['max_side']} px; "
                        f"queries from {len(m['query_files'])} held-out photographs (sift_data.py, set photos)."}
    if dataset == "synthetic":
        import synthetic_data

        base, queries, m = synthetic_data.load_synthetic(n or synthetic_data.DEFAULT_N)
        return {"base": np.ascontiguousarray(base), "queries": queries, "metric": "l2", "full": len(base),
                "title": "a clustered synthetic set",
                "data": f"A Gaussian mixture of {m['components']:,} components near {m['intrinsic']}-dimensional "
                        f"planes (synthetic_data.py, seed {m['seed']}); the first rows of the set, queries from "
                        "the same mixture."}
    import wordnet_data

    base, queries, m = wordnet_data.load_wordnet()
    return {"base": subset(base, n or len(base)), "queries": queries, "metric": "cosine", "full": len(base),
            "title": "sentence embeddings of WordNet glosses",
            "data": f"{m['model']} embeddings of WordNet glosses (wordnet_data.py); queries are held-out glosses."}


def normalised(x: np.ndarray) -> np.ndarray:
    return np.ascontiguousarray(x / np.maximum(np.linalg.norm(x, axis=1, keepdims=True), 1e-30), dtype=np.float32)


def exact_top_k(base: np.ndarray, queries: np.ndarray, metric: str, k: int = K) -> np.ndarray:
    """Exact float32 top-k, in blocks of queries and of stored vectors (so 10M stored vectors need
    no more memory than one block of scores). L2 ranks by |x|^2 - 2 q.x, which orders as the
    squared distance; cosine is the inner product of unit vectors."""
    if metric == "cosine":
        queries = normalised(queries)
    q_block, x_block = 500, 100_000
    found = np.empty((len(queries), k), np.int64)
    for qs in range(0, len(queries), q_block):
        q = queries[qs : qs + q_block]
        best_s = np.full((len(q), k), np.inf, np.float32)
        best_i = np.zeros((len(q), k), np.int64)
        for xs in range(0, len(base), x_block):
            x = np.asarray(base[xs : xs + x_block], np.float32)
            if metric == "cosine":
                scores = -(q @ normalised(x).T)
            else:
                scores = q @ x.T
                scores *= -2
                scores += np.einsum("ij,ij->i", x, x)[None, :]
            top = np.argpartition(scores, k - 1, axis=1)[:, :k]
            merged_s = np.concatenate([best_s, np.take_along_axis(scores, top, 1)], axis=1)
            merged_i = np.concatenate([best_i, top + xs], axis=1)
            keep = np.argpartition(merged_s, k - 1, axis=1)[:, :k]
            best_s, best_i = np.take_along_axis(merged_s, keep, 1), np.take_along_axis(merged_i, keep, 1)
            print(f"  exact top-{k}: queries {qs + len(q):,}, stored {xs + len(x):,}   ", end="\r", flush=True)
        found[qs : qs + q_block] = best_i
    print()
    return found


def ground_truth(name: str, base: np.ndarray, queries: np.ndarray, metric: str) -> np.ndarray:
    path = DATA / f"ivf_{name}_{metric}_top{K}_{len(base)}x{len(queries)}.npy"
    if path.exists():
        return np.load(path)
    print("computing the exact top-10 ...", flush=True)
    truth = exact_top_k(base, queries, metric)
    DATA.mkdir(exist_ok=True)
    np.save(path, truth)
    return truth


def powers_of_two(low: int, high: int) -> list[int]:
    return [1 << e for e in range(max(0, math.ceil(math.log2(low))), int(math.log2(high)) + 1)]


def default_lists(n: int) -> list[int]:
    """About sqrt(n) lists and four times as many, as powers of two (1,024 and 4,096 at 1M)."""
    near = 1 << round(math.log2(math.sqrt(n)))
    return [near, 4 * near]


def file_size(path: Path) -> int:
    return sum(p.stat().st_size for p in path.rglob("*") if p.is_file()) if path.is_dir() else path.stat().st_size


# --------------------------------------------------------------------------------------------
# Methods. Each: `builds` (the build settings to sweep), `build`; `views` of one build (a name and
# the object searched, which `save` writes to measure its bytes); `points` (the search settings to
# sweep for a view) and `search` (the ids of one batch call).

class Method:
    name = ""

    def __init__(self, sweep):
        self.sweep, self.threads = sweep, 1

    def set_threads(self, threads):
        self.threads = threads

    def views(self, index):
        return [(self.name, index)]


class Faiss(Method):
    """One build gives two views: the refined index and the fast-scan index inside it (d/2 bytes
    of codes, no float32 vectors)."""

    name = "FAISS IVF-PQ4fs + RefineFlat"
    bare = "FAISS IVF-PQ4fs"
    package, hint = "faiss-cpu", "pip install faiss-cpu"

    def __init__(self, sweep):
        import faiss

        super().__init__(sweep)
        self.faiss = faiss

    def set_threads(self, threads):
        self.faiss.omp_set_num_threads(threads)

    def builds(self):
        return [{"nlist": nlist} for nlist in self.sweep["lists"]]

    def build(self, base, metric, params):
        d = base.shape[1]
        kind = self.faiss.METRIC_L2 if metric == "l2" else self.faiss.METRIC_INNER_PRODUCT
        index = self.faiss.index_factory(d, f"IVF{params['nlist']},PQ{d // 2}x4fs,RFlat", kind)
        index.train(base)
        index.add(base)
        return index

    def views(self, index):
        return [(self.name, index), (self.bare, self.faiss.downcast_index(index.base_index))]

    def save(self, index, path):
        self.faiss.write_index(index, str(path))

    def points(self, params, name, index):
        probes = [{"nprobe": p} for p in self.sweep["probes"] if p <= params["nlist"]]
        if name == self.bare:
            return probes
        return [{**p, "k_factor": f} for p in probes for f in self.sweep["k_factors"]]

    def search(self, index, queries, point):
        if "k_factor" in point:
            self.faiss.downcast_index(index.base_index).nprobe = point["nprobe"]
            index.k_factor = point["k_factor"]
        else:
            index.nprobe = point["nprobe"]
        return index.search(queries, K)[1]


class Hnsw(Method):
    name = "hnswlib"
    package, hint = "hnswlib", "pip install hnswlib"

    def __init__(self, sweep):
        import hnswlib

        super().__init__(sweep)
        self.hnswlib = hnswlib

    def builds(self):
        return [{"M": m, "ef_construction": self.sweep["ef_construction"]} for m in self.sweep["M"]]

    def build(self, base, metric, params):
        index = self.hnswlib.Index(space="l2" if metric == "l2" else "ip", dim=base.shape[1])
        index.init_index(max_elements=len(base), M=params["M"], ef_construction=params["ef_construction"],
                         random_seed=100)
        index.add_items(base, np.arange(len(base)), num_threads=self.threads)
        return index

    def save(self, index, path):
        index.save_index(str(path))

    def points(self, params, name, index):
        return [{"ef": ef} for ef in self.sweep["ef"]]

    def search(self, index, queries, point):
        index.set_ef(point["ef"])
        index.set_num_threads(self.threads)
        return index.knn_query(queries, k=K)[0].astype(np.int64)


class Scann(Method):
    name = "ScaNN"
    package, hint = "scann", "pip install scann"

    def __init__(self, sweep):
        from scann import scann_ops_pybind

        super().__init__(sweep)
        self.ops = scann_ops_pybind

    def builds(self):
        return [{"leaves": leaves} for leaves in self.sweep["lists"]]

    def build(self, base, metric, params):
        n = len(base)
        builder = self.ops.builder(base, K, "squared_l2" if metric == "l2" else "dot_product")
        builder = builder.tree(num_leaves=params["leaves"], num_leaves_to_search=min(params["leaves"], 32),
                               training_sample_size=min(n, 250 * params["leaves"]))
        if metric == "l2":
            builder = builder.score_ah(2)
        else:
            builder = builder.score_ah(2, anisotropic_quantization_threshold=0.2)
        builder = builder.reorder(max(self.sweep["reorder"]))
        builder.set_n_training_threads(self.threads)
        return builder.build()

    def save(self, searcher, path):
        path.mkdir()
        searcher.serialize(str(path))

    def points(self, params, name, index):
        leaves = [p for p in self.sweep["probes"] if p <= params["leaves"]]
        return [{"leaves_to_search": p, "reorder": r} for p in leaves for r in self.sweep["reorder"]]

    def search(self, searcher, queries, point):
        call = searcher.search_batched
        if self.threads > 1:
            searcher.set_num_threads(self.threads)
            call = searcher.search_batched_parallel
        found, _ = call(queries, final_num_neighbors=K, pre_reorder_num_neighbors=point["reorder"],
                        leaves_to_search=point["leaves_to_search"])
        return np.asarray(found, np.int64)


def takes(function, name: str) -> bool:
    return name in inspect.signature(function).parameters


class Tessaly(Method):
    """The codes alone; where the installed search takes ``refine=`` and ``refine_factor=``, the
    same build also gives the view rescored exactly against the caller's float32 vectors."""

    name = ivf_report.OURS
    flat = ivf_report.OURS + " + RefineFlat"
    package, hint = "tessaly", "install a build of tessaly that has IVFIndex"

    def __init__(self, sweep):
        import tessaly

        if not hasattr(tessaly, "IVFIndex"):
            raise ImportError("tessaly.IVFIndex is not in this build of tessaly")
        super().__init__(sweep)
        self.tessaly = tessaly
        self.skipped = []
        search = tessaly.IVFIndex.search
        self.rescores = takes(search, "refine") and takes(search, "refine_factor")
        if not self.rescores:
            self.skipped.append(f"{self.flat} (this build of tessaly.IVFIndex.search has no refine= and "
                                "refine_factor=)")

    def set_threads(self, threads):
        self.tessaly.set_num_threads(threads)

    def builds(self):
        return [{"lists": lists} for lists in self.sweep["ours_lists"]]

    def build(self, base, metric, params):
        self.vectors = base
        return self.tessaly.IVFIndex.build(base, metric=metric, bits=4, lists=params["lists"])

    def views(self, index):
        views = [(self.name, index)]
        if self.rescores:
            views.append((self.flat, FlatRefined(index, self.vectors)))
        return views

    def save(self, view, path):
        if isinstance(view, FlatRefined):  # the float32 vectors it rescores with count as its bytes
            path.mkdir()
            view.index.save(path / "index.tsp")
            np.save(path / "vectors.npy", np.asarray(view.vectors, np.float32))
        else:
            view.save(path)

    def probes(self, index, exact=True):
        lists = getattr(index, "lists", None)
        probes = self.sweep["probes"]
        if isinstance(probes, dict):  # a region file's probes for each list count
            probes = probes[str(lists)]
        return [p for p in probes if not isinstance(lists, int) or p <= lists] + (["exact"] if exact else [])

    def points(self, params, name, view):
        if name == self.flat:
            return [{"probes": p, "refine_factor": r} for p in self.probes(view.index, exact=False)
                    for r in self.sweep["k_factors"]]
        return [{"probes": p} for p in self.probes(view, exact=self.sweep.get("exact", True))]

    def search(self, view, queries, point):
        if isinstance(view, FlatRefined):
            return view.index.search(queries, K, refine=view.vectors, **point)[1]
        return view.search(queries, K, **point)[1]


class FlatRefined:
    """An IVFIndex searched with exact rescoring against the float32 vectors it was built from."""

    def __init__(self, index, vectors):
        self.index, self.vectors = index, vectors


class TessalyRefined(Tessaly):
    """The second, finer code of each residual's error, rescoring the best k * refine_factor
    candidates: swept only where the build takes `refine_bits` and the search `refine_factor`."""

    name = ivf_report.OURS + " + refine_bits=4"
    hint = "install a build of tessaly whose IVFIndex takes refine_bits and refine_factor"

    def __init__(self, sweep):
        super().__init__(sweep)
        self.skipped, self.rescores = [], False  # the RefineFlat view belongs to the plain build
        if not takes(self.tessaly.IVFIndex.build, "refine_bits"):
            raise ImportError("this build of tessaly.IVFIndex.build has no refine_bits")
        if not takes(self.tessaly.IVFIndex.search, "refine_factor"):
            raise ImportError("this build of tessaly.IVFIndex.search has no refine_factor")

    def build(self, base, metric, params):
        return self.tessaly.IVFIndex.build(base, metric=metric, bits=4, lists=params["lists"], refine_bits=4)

    def points(self, params, name, index):
        return [{"probes": p, "refine_factor": r} for p in self.probes(index, exact=False)
                for r in self.sweep["k_factors"]]


METHODS = {"faiss": (Faiss,), "hnswlib": (Hnsw,), "scann": (Scann,),
           "tessaly": (Tessaly, TessalyRefined)}


# Searches at finer settings than one whose recall reached STOP_RECALL, or after a step that
# gained less than SATURATED, only cost time: past either, a build's sweep goes no further.
STOP_RECALL = 0.995
SATURATED = 0.002


def sweep_for(n: int, smoke: bool, lists: list[int] | None, ours_lists: list | None = None) -> dict:
    lists = lists or default_lists(n)
    if smoke:
        return {"lists": lists[:1], "ours_lists": ["auto"], "probes": [8, 64], "k_factors": [1, 8],
                "M": [16], "ef_construction": 100, "ef": [20, 160], "reorder": [10, 200]}
    # Ours: "auto" (about 4 sqrt(n) lists, next to the larger of the peers' counts) and the smaller.
    return {"lists": lists, "ours_lists": ours_lists or ["auto", lists[0]],
            "probes": [4, 6, 8, 12, 16, 24, 32, 48, 64, 96, 128, 192, 256],
            "k_factors": [2, 4, 8, 16], "M": [16, 32], "ef_construction": 200,
            "ef": [10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512], "reorder": [20, 50, 100, 200]}


def label(params: dict) -> str:
    return " ".join(f"{key}={value}" for key, value in params.items())


def levels(points: list[dict]) -> list[list[dict]]:
    """The points grouped by their first setting (probes, nprobe, ef, leaves_to_search), in order:
    the setting that buys recall with time, so that a sweep can stop between two groups."""
    groups: dict = {}
    for point in points:
        groups.setdefault(next(iter(point.values())), []).append(point)
    return list(groups.values())


def pin(cpus: list[int], threads: int) -> None:
    """Runs the calling thread on the last `threads` of the process's cores (one thread on the
    last core). Worker threads the libraries started at the build keep every core."""
    os.sched_setaffinity(0, set(cpus[-threads:]))


def run_method(method, base, queries, truth, metric, threads_list, cpus, record):
    for params in method.builds():
        gc.collect()
        pin(cpus, max(threads_list))
        method.set_threads(max(threads_list))
        index, build_s = timed(lambda: method.build(base, metric, params))
        for name, view in method.views(index):
            folder = Path(tempfile.mkdtemp(prefix="ivf_bench_", dir=DATA))
            try:
                method.save(view, folder / "index")
                bytes_per_vector = file_size(folder / "index") / len(base)
            finally:
                shutil.rmtree(folder)
            print(f"{name} {label(params)}: built in {build_s:.1f} s, {bytes_per_vector:.1f} bytes/vector",
                  flush=True)
            sweep = levels(method.points(params, name, view))
            for threads in threads_list:
                pin(cpus, threads)
                method.set_threads(threads)
                kept, gains = [], []  # the groups measured, and the best recall of each numeric one
                for group in sweep:
                    numeric = not isinstance(next(iter(group[0].values())), str)
                    first = threads == threads_list[0]
                    if first and numeric and gains and (max(gains) >= STOP_RECALL or saturated(gains)):
                        continue
                    recalls = [measure(method, name, view, params, point, threads, queries, truth, bytes_per_vector,
                                       build_s, record) for point in group]
                    kept.append(group)
                    if numeric:
                        gains.append(max(recalls))
                sweep = kept  # the other thread counts repeat the points of the first
        del index, view
    pin(cpus, max(threads_list))


def measure(method, name, view, params, point, threads, queries, truth, bytes_per_vector, build_s, record):
    method.search(view, queries[:10], point)
    found, seconds = timed(lambda: method.search(view, queries, point))
    recall = recall_at_k(found, truth)
    record({"method": name, "build": label(params), "search": label(point), "threads": threads,
            "recall_at_10": round(recall, 4), "qps": round(len(queries) / seconds, 1),
            "bytes_per_vector": round(bytes_per_vector, 1), "build_s": round(build_s, 2)})
    return recall


def saturated(recalls: list[float]) -> bool:
    return len(recalls) >= 2 and recalls[-1] - recalls[-2] < SATURATED


def cpu_name() -> str:
    try:
        with open("/proc/cpuinfo") as info:
            return next(line.split(":", 1)[1].strip() for line in info if line.startswith("model name"))
    except (OSError, StopIteration):
        return platform.processor() or platform.machine()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dataset", choices=("sift", "synthetic", "wordnet"), default="sift")
    parser.add_argument("--n", type=int, default=None,
                        help="stored vectors: a fixed-seed sample of sift or wordnet, the first rows of synthetic "
                             "(default: the whole set; 10,000,000 for synthetic)")
    parser.add_argument("--queries", type=int, default=None,
                        help="queries (default: all; 1,000 for synthetic, whose exact top-10 is costly)")
    parser.add_argument("--threads", default="1,2", help="thread counts to search with, comma-separated")
    parser.add_argument("--methods", default=",".join(METHODS), help=f"comma-separated, of {', '.join(METHODS)}")
    parser.add_argument("--lists", default=None,
                        help="FAISS nlist and ScaNN leaves to sweep, comma-separated (default: about sqrt(n) and 4 "
                             "times as many, as powers of two)")
    parser.add_argument("--ours-lists", default=None,
                        help="lists of tessaly.IVFIndex to sweep, comma-separated, 'auto' allowed (default: 'auto', "
                             "about 4 sqrt(n), and the first of --lists)")
    parser.add_argument("--region", type=Path, default=None,
                        help="a JSON file of sweep settings per method (faiss, hnswlib, scann, tessaly) replacing "
                             "the defaults, to sweep only the knobs that matter near the recall targets; "
                             "\"exact\": false leaves out probes=\"exact\"")
    parser.add_argument("--suffix", default="", help="added to the results' file names (ivf_sift_SUFFIX.md)")
    parser.add_argument("--note", default="",
                        help="what else ran on the machine during the run, for the results page")
    parser.add_argument("--smoke", action="store_true",
                        help="a few sweep points, and the results marked as a smoke run on a loaded machine")
    args = parser.parse_args()

    load_at_start = os.getloadavg()[0]
    cpus = sorted(os.sched_getaffinity(0))
    threads_list = sorted({min(int(t), len(cpus)) for t in args.threads.split(",")})
    cpus = cpus[-max(threads_list):]
    os.sched_setaffinity(0, set(cpus))

    data = load(args.dataset, args.n)
    base, metric = data["base"], data["metric"]
    queries = np.ascontiguousarray(data["queries"][: args.queries or (1000 if args.dataset == "synthetic" else None)])
    n, dim = base.shape
    whole = n == data["full"] and args.dataset != "synthetic"
    stem = f"ivf_{args.dataset}" + ("" if whole else f"_{n // 1000}k" if n < 1_000_000 else f"_{n / 1e6:g}m")
    truth = ground_truth(stem.removeprefix("ivf_"), base, queries, metric)
    stem += f"_{args.suffix}" if args.suffix else ""
    if metric == "cosine":  # the peers rank unit vectors by inner product; ours is given the raw vectors
        peer_base, peer_queries = normalised(base), normalised(queries)
    else:
        peer_base, peer_queries = base, queries
    print(f"{n:,} stored vectors, {len(queries):,} queries, dim {dim}, metric {metric}, threads {threads_list}",
          flush=True)

    ours_lists = [x if x == "auto" else int(x) for x in args.ours_lists.split(",")] if args.ours_lists else None
    sweep = sweep_for(n, args.smoke, [int(x) for x in args.lists.split(",")] if args.lists else None, ours_lists)
    region = json.loads(args.region.read_text()) if args.region else {}
    rows, skipped, versions = [], [], {}

    loads = [load_at_start]

    def record(r):
        rows.append(r)
        ivf_report.write_csv(rows, RESULTS / f"{stem}.csv")  # kept as it grows, in case a long run is stopped
        loads.append(os.getloadavg()[0])
        print(f"  {r['method']:<36} {r['build']:<22} {r['search']:<28} {r['threads']}t  recall {r['recall_at_10']:.4f}"
              f"  {r['qps']:>9,.0f} q/s", flush=True)

    for key in args.methods.split(","):
        for kind in METHODS[key]:
            try:
                method = kind({**sweep, **region.get(key, {})})
            except ImportError as missing:
                print(f"{kind.name} skipped: {missing} ({kind.hint} to include it)", flush=True)
                skipped.append(f"{kind.name} ({missing})")
                continue
            versions[kind.package] = version(kind.package)
            for reason in getattr(method, "skipped", []):
                print(f"skipped: {reason}", flush=True)
                skipped.append(reason)
            ours = isinstance(method, Tessaly)
            run_method(method, base if ours else peer_base, queries if ours else peer_queries, truth, metric,
                       threads_list, cpus, record)
            gc.collect()

    env = {
        "title": data["title"], "data": data["data"], "n": n, "nq": len(queries), "dim": dim, "metric": metric,
        "truth": "NumPy, float32, in blocks", "threads": threads_list, "smoke": args.smoke,
        "skipped": "; ".join(skipped), "cpu": cpu_name(), "cpu_count": os.cpu_count(),
        "python": platform.python_version(), "numpy": np.__version__,
        "versions": ", ".join(f"{name} {v}" for name, v in versions.items()),
        "load": (load_at_start, os.getloadavg()[0]), "load_max": max(loads), "cpus": cpus, "note": args.note,
    }
    RESULTS.mkdir(exist_ok=True)
    ivf_report.write_csv(rows, RESULTS / f"{stem}.csv")
    ivf_report.write_markdown(rows, env, RESULTS / f"{stem}.md")
    print(f"wrote {RESULTS / stem}.md and .csv")


if __name__ == "__main__":
    main()
