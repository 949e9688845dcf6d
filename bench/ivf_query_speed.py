"""Queries per second of tessaly.IVFIndex searches on one thread, all queries as one batch call,
for a few (lists, probes) settings: the measure of a change to the search's own work (ranking the
lists, the visits), whose results must not change.

    python bench/ivf_query_speed.py --dataset sift --lists 1024 --probes 16 64 --repeat 3
    python bench/ivf_query_speed.py --dataset synthetic --lists 4000 --probes 8 64 --index DIR

The index is built once (4-bit codes, L2) and saved under --index; a later run, or a run with
another build of tessaly on the path, loads the same file, so that two builds search the same
lists. Each setting is timed --repeat times, the fastest kept; one JSON line per setting, with a
digest of the results' ids and scores so that runs of two builds can be checked equal.
"""

import argparse
import hashlib
import json
import os
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))

import sift_data  # noqa: E402
import synthetic_data  # noqa: E402
import tessaly  # noqa: E402


def load(dataset: str, n: int) -> tuple[np.ndarray, np.ndarray]:
    if dataset == "sift":
        base, queries, _ = sift_data.load_sift(sift_data.PHOTOS, mmap=True)
    else:
        base, queries, _ = synthetic_data.load_synthetic(n)
    return base[:n], queries


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dataset", choices=("sift", "synthetic"), default="sift")
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--lists", type=int, required=True)
    parser.add_argument("--probes", type=int, nargs="+", required=True)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--index", type=Path, default=Path(__file__).parent / "data", help="folder of built indexes")
    parser.add_argument("--build-threads", type=int, default=4, help="threads of the one-off build")
    parser.add_argument("--label", default="", help="name of this build in the output")
    args = parser.parse_args()

    tessaly.set_num_threads(1)  # the search is timed on one thread
    base, queries = load(args.dataset, args.n)
    path = args.index / f"ivf_speed_{args.dataset}_{args.n}_{args.lists}.tsp"
    if path.exists():
        index = tessaly.load(path)
    else:
        args.index.mkdir(parents=True, exist_ok=True)
        tessaly.set_num_threads(args.build_threads)
        index = tessaly.IVFIndex.build(np.ascontiguousarray(base), metric="l2", bits=4, lists=args.lists)
        index.save(path)
        tessaly.set_num_threads(1)
    for probes in args.probes:
        index.search(queries[:10], args.k, probes=probes)
        best = float("inf")
        for _ in range(args.repeat):
            start = time.perf_counter()
            scores, ids = index.search(queries, args.k, probes=probes)
            best = min(best, time.perf_counter() - start)
        digest = hashlib.sha256(np.ascontiguousarray(ids).tobytes() + np.ascontiguousarray(scores).tobytes())
        print(json.dumps({"build": args.label, "dataset": args.dataset, "n": args.n, "lists": args.lists,
                          "probes": probes, "queries": len(queries), "seconds": round(best, 4),
                          "qps": round(len(queries) / best, 1), "results": digest.hexdigest()[:16],
                          "load": os.getloadavg()[0]}), flush=True)


if __name__ == "__main__":
    main()
