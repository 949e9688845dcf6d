"""Filtered `similarity_search` of the LangChain and LlamaIndex stores against the FAISS stores of
those frameworks, on 100,000 documents.

Run from the repository root after installing the module with the extras and the peers:

    pip install ".[langchain,llama-index]" faiss-cpu langchain-community llama-index-vector-stores-faiss
    python bench/store_bench.py            # 100,000 documents of dim 384
    python bench/store_bench.py --quick    # 10,000, for a first look

The embeddings are unit-length Gaussian vectors (as sentence-embedding models give), looked up by
text, so that no time goes to a model. Each document has the metadata ``category`` (10 values),
``group`` (100 values) and ``year`` (25 values). Filters: ``{"category": 3}`` (10 % of the
documents), ``{"group": 7}`` (1 %) and a callable ``year >= 2024`` (4 %). Each query asks for
k = 4 (LangChain's default). Times are per query, the mean over the queries of the best of
several passes: the machine may be shared, and other work only ever makes a pass slower.

LangChain's FAISS store filters after its search: it fetches ``fetch_k`` (20 by default) results
and keeps those the filter allows, so a selective filter returns fewer than k documents. It is
timed with the default and with ``fetch_k`` = n, the setting at which it returns the k best
allowed documents. Recall is the share of the exact k best allowed documents (by float inner
product) among those returned. LlamaIndex's FAISS store refuses metadata filters, so only its
unfiltered query is timed, for scale.

Writes bench/results/store_bench.md.
"""

from __future__ import annotations

import argparse
import os
import platform
import time
from pathlib import Path

import numpy as np

RESULTS = Path(__file__).resolve().parent / "results"
DIM, K, QUERIES, PASSES = 384, 4, 50, 3


def lookup_embeddings(table: dict[str, np.ndarray]):
    """LangChain embeddings that look vectors up by text."""
    from langchain_core.embeddings import Embeddings

    class Lookup(Embeddings):
        def embed_documents(self, texts):
            return [table[text].tolist() for text in texts]

        def embed_query(self, text):
            return table[text].tolist()

    return Lookup()


def unit_rows(rng: np.random.Generator, count: int) -> np.ndarray:
    rows = rng.standard_normal((count, DIM)).astype(np.float32)
    return rows / np.linalg.norm(rows, axis=1, keepdims=True)


def per_query(search, queries) -> tuple[float, list]:
    """Mean seconds per query (best of PASSES passes) and the last pass's results."""
    best = float("inf")
    for _ in range(PASSES):
        start = time.perf_counter()
        found = [search(query) for query in queries]
        elapsed = time.perf_counter() - start
        best = min(best, elapsed / len(queries))
        if elapsed > 20:  # a slow setting: one pass measures it well enough
            break
    return best, found


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    n = 10_000 if args.quick else 100_000

    import faiss
    from langchain_community.vectorstores import FAISS
    from llama_index.core.schema import TextNode
    from llama_index.core.vector_stores.types import MetadataFilter, MetadataFilters, VectorStoreQuery

    from tessaly.langchain import TessalyVectorStore
    from tessaly.llama_index import TessalyVectorStore as TessalyNodeStore

    rng = np.random.default_rng(7)
    vectors = unit_rows(rng, n)
    query_vectors = unit_rows(rng, QUERIES)
    texts = [f"document {i}" for i in range(n)]
    metadatas = [{"category": i % 10, "group": i % 100, "year": 2000 + i % 25} for i in range(n)]
    queries = [f"query {i}" for i in range(QUERIES)]
    embedding = lookup_embeddings({**dict(zip(texts, vectors)), **dict(zip(queries, query_vectors))})
    threads = len(os.sched_getaffinity(0))
    faiss.omp_set_num_threads(threads)
    load_before = os.getloadavg()[0]

    filters = {
        "category = 3 (10 %)": ({"category": 3}, lambda m: m["category"] == 3),
        "group = 7 (1 %)": ({"group": 7}, lambda m: m["group"] == 7),
        "callable year >= 2024 (4 %)": (lambda m: m["year"] >= 2024, lambda m: m["year"] >= 2024),
    }

    def exact(allow) -> list[set[str]]:
        mask = np.fromiter((allow(m) for m in metadatas), dtype=bool, count=n)
        allowed = np.flatnonzero(mask)
        scores = query_vectors @ vectors[allowed].T
        best = np.argsort(-scores, axis=1, kind="stable")[:, :K]
        return [{texts[allowed[j]] for j in row} for row in best]

    rows: list[tuple[str, str, str, float, float, float]] = []

    def record(store: str, setting: str, case: str, seconds: float, found: list[list[str]], truth):
        returned = float(np.mean([len(docs) for docs in found]))
        recall = float(np.mean([len(set(docs) & want) / K for docs, want in zip(found, truth)])) if truth else float("nan")
        rows.append((store, setting, case, seconds * 1e3, returned, recall))
        print(f"{store:28} {setting:18} {case:30} {seconds * 1e3:9.3f} ms  {returned:4.1f} returned  recall {recall:.3f}", flush=True)

    start = time.perf_counter()
    ours = TessalyVectorStore.from_texts(texts, embedding, metadatas, ids=texts)
    build_ours = time.perf_counter() - start
    start = time.perf_counter()
    theirs = FAISS.from_embeddings(list(zip(texts, vectors.tolist())), embedding, metadatas, ids=texts)
    build_theirs = time.perf_counter() - start

    no_filter_truth = [set(texts[j] for j in row) for row in np.argsort(-(query_vectors @ vectors.T), axis=1)[:, :K]]
    seconds, found = per_query(lambda q: [d.page_content for d in ours.similarity_search(q, k=K)], queries)
    record("Tessaly (LangChain)", "", "no filter", seconds, found, no_filter_truth)
    seconds, found = per_query(lambda q: [d.page_content for d in theirs.similarity_search(q, k=K)], queries)
    record("LangChain FAISS", "", "no filter", seconds, found, no_filter_truth)
    for case, (filter, allow) in filters.items():
        truth = exact(allow)
        seconds, found = per_query(lambda q: [d.page_content for d in ours.similarity_search(q, k=K, filter=filter)], queries)
        record("Tessaly (LangChain)", "", case, seconds, found, truth)
        for fetch_k in (20, n):
            seconds, found = per_query(
                lambda q: [d.page_content for d in theirs.similarity_search(q, k=K, filter=filter, fetch_k=fetch_k)],
                queries,
            )
            record("LangChain FAISS", f"fetch_k = {fetch_k:,}", case, seconds, found, truth)

    # FAISS's OpenMP threads wait badly on a loaded machine, and one query is scanned by one
    # thread anyway: the same searches with FAISS told to use one thread.
    faiss.omp_set_num_threads(1)
    seconds, found = per_query(lambda q: [d.page_content for d in theirs.similarity_search(q, k=K)], queries)
    record("LangChain FAISS", "1 thread", "no filter", seconds, found, no_filter_truth)
    filter, allow = filters["category = 3 (10 %)"]
    seconds, found = per_query(lambda q: [d.page_content for d in theirs.similarity_search(q, k=K, filter=filter)], queries)
    record("LangChain FAISS", "fetch_k = 20, 1 thread", "category = 3 (10 %)", seconds, found, exact(allow))
    faiss.omp_set_num_threads(threads)

    # LlamaIndex: nodes with their embeddings, queries by embedding.
    nodes = [TextNode(text=t, id_=t, embedding=v, metadata=m) for t, v, m in zip(texts, vectors.tolist(), metadatas)]
    start = time.perf_counter()
    node_store = TessalyNodeStore()
    node_store.add(nodes)
    build_nodes = time.perf_counter() - start
    try:
        from llama_index.vector_stores.faiss import FaissVectorStore

        faiss_nodes = FaissVectorStore(faiss_index=faiss.IndexFlatL2(DIM))
        faiss_nodes.add(nodes)
    except ImportError:
        faiss_nodes = None

    def node_query(store, filters=None):
        def run(i):
            result = store.query(VectorStoreQuery(query_embedding=query_vectors[i].tolist(), similarity_top_k=K, filters=filters))
            return [texts[int(id)] if store is faiss_nodes else id for id in result.ids]

        return run

    seconds, found = per_query(node_query(node_store), range(QUERIES))
    record("Tessaly (LlamaIndex)", "", "no filter", seconds, found, no_filter_truth)
    if faiss_nodes is not None:
        seconds, found = per_query(node_query(faiss_nodes), range(QUERIES))
        record("LlamaIndex FAISS", "", "no filter", seconds, found, no_filter_truth)
    for case, key, value, allow in (
        ("category = 3 (10 %)", "category", 3, filters["category = 3 (10 %)"][1]),
        ("group = 7 (1 %)", "group", 7, filters["group = 7 (1 %)"][1]),
    ):
        chosen = MetadataFilters(filters=[MetadataFilter(key=key, value=value)])
        seconds, found = per_query(node_query(node_store, chosen), range(QUERIES))
        record("Tessaly (LlamaIndex)", "", case, seconds, found, exact(allow))
    chosen = MetadataFilters(filters=[MetadataFilter(key="year", value=2024, operator=">=")])
    seconds, found = per_query(node_query(node_store, chosen), range(QUERIES))
    record("Tessaly (LlamaIndex)", "", "year >= 2024 (4 %)", seconds, found, exact(filters["callable year >= 2024 (4 %)"][1]))

    load_after = os.getloadavg()[0]
    lines = [
        "# Filtered similarity search of the vector stores",
        "",
        f"{n:,} documents, unit-length Gaussian embeddings of dim {DIM}, k = {K}, {QUERIES} queries, "
        f"one query per call. Tessaly: metric cosine, 4 bits. LangChain FAISS: `FAISS.from_embeddings` "
        f"(IndexFlatL2, exact). LlamaIndex FAISS: `FaissVectorStore` over IndexFlatL2. "
        f"Written by `bench/store_bench.py`.",
        "",
        f"Machine: {platform.machine()}, {os.cpu_count()} CPUs, {threads} threads; load average "
        f"{load_before:.1f} before, {load_after:.1f} after. The machine was shared with other work: "
        f"each time is the best of {PASSES} passes (one for settings slower than 20 s a pass), and absolute times are slower than on a quiet machine.",
        "",
        f"Build: Tessaly (LangChain) {build_ours:.1f} s, LangChain FAISS {build_theirs:.1f} s, "
        f"Tessaly (LlamaIndex) {build_nodes:.1f} s.",
        "",
        "| store | setting | filter | ms per query | documents returned (of 4) | recall@4 |",
        "|---|---|---|---|---|---|",
    ]
    for store, setting, case, ms, returned, recall in rows:
        lines.append(f"| {store} | {setting} | {case} | {ms:.3g} | {returned:.2f} | {recall:.2f} |")
    if faiss_nodes is None:
        lines += ["", "LlamaIndex's FAISS store was not installed: its rows are missing."]
    lines += ["", "LlamaIndex's FAISS store refuses metadata filters (`ValueError`), so it has no filtered rows."]
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "store_bench.md").write_text("\n".join(lines) + "\n", encoding="utf-8")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
