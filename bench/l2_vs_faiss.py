"""`tessaly.Index.build` with metric "l2" against FAISS's 4-bit quantisers on SIFT descriptors.

The SIFT descriptors of sift_data.py, top-10 by squared Euclidean distance: recall@10 against
exact float32 L2 search (FAISS IndexFlatL2) and batch queries per second, all in one process with
the same threads. Also the recall of every rotation with and without the mean, to place the choice
of `build` among them. Writes bench/results/l2_vs_faiss.md.

    python bench/l2_vs_faiss.py
"""

from __future__ import annotations

import os
from pathlib import Path

import numpy as np
import real_data_bench as rdb
import sift_data

import tessaly

RESULTS = Path(__file__).resolve().parent / "results"
ROTATIONS = ("planar2", "rotor3", "iso4", "walshrotor3")


def main():
    import faiss

    threads = tessaly.get_num_threads()
    faiss.omp_set_num_threads(threads)
    load = os.getloadavg()[0]
    base, queries, _ = sift_data.load_sift()
    dim = base.shape[1]
    flat = faiss.IndexFlatL2(dim)
    flat.add(base)
    _, truth = flat.search(queries, rdb.K)
    rows = []

    index, build = rdb.timed(lambda: tessaly.Index.build(base, metric="l2", bits=4))
    index.search(queries[:10], rdb.K)  # the squared lengths are computed on the first search
    (_, found), seconds = rdb.timed(lambda: index.search(queries, rdb.K))
    chosen = f"{index.rotation}{' + mean' if index.mean is not None else ''}"
    rows.append((f"tessaly.Index.build, l2, 4 bits ({chosen})", 4 * dim // 8 + 4,
                 rdb.recall_at_k(found, truth), len(queries) / seconds, build))

    def faiss_row(name, make, bytes_per_vector):
        def build_faiss():
            made = make()
            made.train(base)
            made.add(base)
            return made

        made, build_s = rdb.timed(build_faiss)
        (_, labels), search_s = rdb.timed(lambda: made.search(queries, rdb.K))
        rows.append((name, bytes_per_vector, rdb.recall_at_k(labels, truth), len(queries) / search_s, build_s))

    faiss_row("FAISS IndexScalarQuantizer QT_4bit, METRIC_L2",
              lambda: faiss.IndexScalarQuantizer(dim, faiss.ScalarQuantizer.QT_4bit, faiss.METRIC_L2), dim // 2)
    faiss_row(f"FAISS IndexPQFastScan M={dim}x4, METRIC_L2",
              lambda: faiss.IndexPQFastScan(dim, dim, 4, faiss.METRIC_L2), dim // 2)

    choices = []
    centre = base.astype(np.float64).mean(0).astype(np.float32)
    for mean in (None, centre):
        for rotation in ROTATIONS:
            candidate = tessaly.Index(dim, metric="l2", bits=4, rotation=rotation, mean=mean)
            candidate.add(base)
            _, labels = candidate.search(queries, rdb.K)
            choices.append((f"{rotation}{' + mean' if mean is not None else ''}", rdb.recall_at_k(labels, truth)))
    best = max(choices, key=lambda c: c[1])
    default = next(r for name, r in choices if name == "rotor3")

    lines = [
        "# L2 on SIFT: `tessaly.Index.build` against FAISS's 4-bit quantisers",
        "",
        f"{len(base):,} stored descriptors and {len(queries):,} queries of dim {dim}, top-10 by squared "
        f"Euclidean distance, recall against exact float32 search (FAISS IndexFlatL2), {threads} threads "
        f"for every library, one batch search call each. Load average at the start {load:.1f} (a machine "
        "shared with other builds and tests): compare speeds within this run only.",
        "",
        "| method | bytes/vector | recall@10 | queries/s | build s |",
        "|---|---:|---:|---:|---:|",
    ]
    lines += [f"| {r[0]} | {r[1]} | {r[2]:.4f} | {r[3]:,.0f} | {r[4]:.2f} |" for r in rows]
    lines += [
        "",
        "Recall@10 of every rotation, with and without the mean of all the descriptors, 4 bits, l2:",
        "",
        "| rotation and mean | recall@10 |",
        "|---|---:|",
    ]
    lines += [f"| {name} | {recall:.4f} |" for name, recall in choices]
    lines += [
        "",
        f"`build` chose {chosen} ({rows[0][2]:.4f}); the best is {best[0]} ({best[1]:.4f}), the core's "
        f"default rotor3 without a mean {default:.4f}.",
    ]
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "l2_vs_faiss.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
