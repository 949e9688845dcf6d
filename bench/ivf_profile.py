"""The search that bench/results/ivf_profile_sift.md profiles: tessaly.IVFIndex on the 1,000,000
SIFT photo descriptors (sift_data.py, set photos), all 10,000 queries as one batch on one thread,
at the given probes, repeated, with the recall and speed of each; run it under a sampling profiler:

    python bench/ivf_profile.py --lists 1024 --probes 128                 # builds, then saves the index
    perf record -F 499 -g python bench/ivf_profile.py --lists 1024 --probes 128 --repeat 2
    perf report --no-children --sort symbol

The index is built once with every core the process may use and kept in bench/data/ (not
committed), so that a profile samples searches, not the build. Symbols need a module built with
them: pip install with -Cinstall.strip=false and -Ccmake.define.CMAKE_CXX_FLAGS="-g
-fno-omit-frame-pointer" (the Release flags otherwise).
"""

from __future__ import annotations

import argparse
import os
import time

import numpy as np
import tessaly

import sift_data
from ivf_bench import DATA, K, ground_truth
from real_data_bench import recall_at_k


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--lists", default="auto", help="lists of the index: a count or 'auto'")
    parser.add_argument("--probes", default="128", help="probes to search with, comma-separated")
    parser.add_argument("--repeat", type=int, default=1, help="searches of the whole batch at each probes")
    args = parser.parse_args()

    base, queries, _ = sift_data.load_sift(sift_data.PHOTOS, mmap=True)
    truth = ground_truth("sift", base, queries, "l2")
    path = DATA / f"ivf_profile_sift_{args.lists}.tsp"
    if not path.exists():
        tessaly.set_num_threads(len(os.sched_getaffinity(0)))
        lists = args.lists if args.lists == "auto" else int(args.lists)
        tessaly.IVFIndex.build(np.ascontiguousarray(base), metric="l2", bits=4, lists=lists).save(path)
    index = tessaly.load(path)
    tessaly.set_num_threads(1)
    for probes in (int(p) for p in args.probes.split(",")):
        for _ in range(args.repeat):
            start = time.perf_counter()
            ids = index.search(queries, K, probes=probes)[1]
            seconds = time.perf_counter() - start
        print(f"lists {index.lists} probes {probes}: recall@10 {recall_at_k(ids, truth):.4f}, "
              f"{len(queries) / seconds:,.0f} queries/s", flush=True)


if __name__ == "__main__":
    main()
