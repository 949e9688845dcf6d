"""How good is the rotation and mean that `tessaly.Index.build` picks? Recall@10 of every choice.

For each dataset of real_data_bench.py (Fashion-MNIST and SIFT with inner product, WordNet with
cosine) and each bit width, every rotation the dim allows, with and without the mean of the stored
vectors, is measured on the full data, next to `Index.build` (the rule) and the core's default
(rotor3, no mean). The target: the rule within 0.01 of the best choice, and never below the
default. Writes bench/results/choice.md and choice.csv.

    python bench/choice_bench.py                   # 2,000 queries per dataset
    python bench/choice_bench.py --queries 500     # quicker
"""

from __future__ import annotations

import argparse
import csv
import os
import time
from pathlib import Path

import numpy as np
import real_data_bench as rdb
import sift_data
import wordnet_data

import tessaly
from tessaly import _choose, _convert

RESULTS = Path(__file__).resolve().parent / "results"


def datasets():
    yield "Fashion-MNIST", "ip", *rdb.load_fashion_mnist()
    base, queries, _ = sift_data.load_sift()
    yield "SIFT", "ip", base, queries
    base, queries, _ = wordnet_data.load_wordnet()
    yield "WordNet", "cosine", base, queries


def exact(base, queries, metric):
    if metric == "cosine":
        base, queries = (x / np.linalg.norm(x, axis=1, keepdims=True) for x in (base, queries))
    return rdb.exact_top_k(base, queries, rdb.K)


def recall(index, queries, truth):
    return rdb.recall_at_k(index.search(queries, rdb.K)[1], truth)


def measure(name, metric, base, queries, bits):
    truth = exact(base, queries, metric)
    width = _convert.padded(base.shape[1])
    mean = _choose.mean_rows(base, width, metric == "cosine")[: base.shape[1]]
    rows = []
    for centre in (None, mean):
        for rotation in _choose.candidate_rotations(width):
            index = tessaly.Index(base.shape[1], metric=metric, bits=bits, rotation=rotation, mean=centre)
            index.add(base)
            label = rotation + (" + mean" if centre is not None else "")
            rows.append({"data": name, "bits": bits, "choice": label, "recall": recall(index, queries, truth)})
    start = time.perf_counter()
    built = tessaly.Index.build(base, metric=metric, bits=bits)
    seconds = time.perf_counter() - start
    label = built.rotation + (" + mean" if built.mean is not None else "")
    rows.append({"data": name, "bits": bits, "choice": f"build: {label}", "recall": recall(built, queries, truth),
                 "build_s": round(seconds, 2)})
    return rows


def summary(rows):
    lines = ["| data | bits | best choice | rule (`build`) | default (rotor3) | rule - best | rule - default |",
             "|---|---:|---|---|---:|---:|---:|"]
    keys = sorted({(r["data"], r["bits"]) for r in rows}, key=lambda k: (k[0] != "Fashion-MNIST", k[0], k[1]))
    for data, bits in keys:
        mine = [r for r in rows if (r["data"], r["bits"]) == (data, bits)]
        best = max((r for r in mine if not r["choice"].startswith("build")), key=lambda r: r["recall"])
        rule = next(r for r in mine if r["choice"].startswith("build"))
        default = next(r for r in mine if r["choice"] == "rotor3")
        lines.append(f"| {data} | {bits} | {best['choice']} {best['recall']:.4f} | {rule['choice'][7:]} "
                     f"{rule['recall']:.4f} | {default['recall']:.4f} | {rule['recall'] - best['recall']:+.4f} | "
                     f"{rule['recall'] - default['recall']:+.4f} |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--queries", type=int, default=2000)
    args = parser.parse_args()
    load = os.getloadavg()[0]
    rows = []
    for name, metric, base, queries in datasets():
        for bits in (2, 3, 4):
            rows += measure(name, metric, base, queries[: args.queries], bits)
            print(rows[-1], flush=True)
    RESULTS.mkdir(exist_ok=True)
    with open(RESULTS / "choice.csv", "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=["data", "bits", "choice", "recall", "build_s"])
        writer.writeheader()
        writer.writerows(rows)
    full = "\n".join(f"| {r['data']} | {r['bits']} | {r['choice']} | {r['recall']:.4f} |" for r in rows)
    (RESULTS / "choice.md").write_text(
        f"# Rotation and mean: the rule of `Index.build` against every choice\n\n"
        f"Recall@10 against exact search, {args.queries} queries per dataset; Fashion-MNIST and SIFT "
        f"by inner product, WordNet by cosine. Load average at the start: {load:.1f} (recall does not "
        f"depend on it).\n\n{summary(rows)}\n\n## Every choice\n\n| data | bits | choice | recall@10 |\n"
        f"|---|---:|---|---:|\n{full}\n")
    print(summary(rows))


if __name__ == "__main__":
    main()
