"""`tessaly.Index.build` with metric "cosine" against FAISS's 4-bit quantisers on WordNet.

The sentence embeddings of WordNet glosses (wordnet_data.py), cosine top-10: FAISS indexes the
vectors scaled to unit length with inner product, which is cosine. Recall@10 against exact
cosine search and batch queries per second, all in one process with the same threads. Writes
bench/results/index_vs_faiss.md.

    python bench/index_vs_faiss.py
"""

from __future__ import annotations

import os
import time
from pathlib import Path

import numpy as np
import real_data_bench as rdb
import wordnet_data

import tessaly

RESULTS = Path(__file__).resolve().parent / "results"


def timed(call):
    start = time.perf_counter()
    value = call()
    return value, time.perf_counter() - start


def main():
    import faiss

    threads = tessaly.get_num_threads()
    faiss.omp_set_num_threads(threads)
    load = os.getloadavg()[0]
    base, queries, _ = wordnet_data.load_wordnet()
    unit_base = base / np.linalg.norm(base, axis=1, keepdims=True)
    unit_queries = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    truth = rdb.exact_top_k(unit_base, unit_queries, rdb.K)
    dim = base.shape[1]
    rows = []

    index, build = timed(lambda: tessaly.Index.build(base, metric="cosine", bits=4))
    index.search(queries[:10], rdb.K)
    (_, found), seconds = timed(lambda: index.search(queries, rdb.K))
    label = f"tessaly.Index.build, cosine, 4 bits ({index.rotation}{' + mean' if index.mean is not None else ''})"
    rows.append((label, 4 * ((dim + 7) // 8) + 4, rdb.recall_at_k(found, truth), len(queries) / seconds, build))

    def faiss_row(name, make, bytes_per_vector):
        def build_faiss():
            made = make()
            made.train(unit_base)
            made.add(unit_base)
            return made

        made, build_s = timed(build_faiss)
        (_, labels), search_s = timed(lambda: made.search(unit_queries, rdb.K))
        rows.append((name, bytes_per_vector, rdb.recall_at_k(labels, truth), len(queries) / search_s, build_s))

    faiss_row("FAISS IndexScalarQuantizer QT_4bit, inner product on unit vectors",
              lambda: faiss.IndexScalarQuantizer(dim, faiss.ScalarQuantizer.QT_4bit, faiss.METRIC_INNER_PRODUCT),
              dim // 2)
    faiss_row(f"FAISS IndexPQFastScan M={dim}x4, inner product on unit vectors",
              lambda: faiss.IndexPQFastScan(dim, dim, 4, faiss.METRIC_INNER_PRODUCT), dim // 2)

    lines = [
        "# Cosine on WordNet: `tessaly.Index.build` against FAISS's 4-bit quantisers",
        "",
        f"{len(base):,} stored embeddings and {len(queries):,} queries of dim {dim}, top-10 by cosine, "
        f"{threads} threads for every library, one batch search call each. Load average at the start "
        f"{load:.1f}: compare speeds within this run only.",
        "",
        "| method | bytes/vector | recall@10 | queries/s | build s |",
        "|---|---:|---:|---:|---:|",
    ]
    lines += [f"| {r[0]} | {r[1]} | {r[2]:.4f} | {r[3]:,.0f} | {r[4]:.2f} |" for r in rows]
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "index_vs_faiss.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
