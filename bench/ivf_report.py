"""The reports of ivf_bench.py: its CSV of every sweep point, and its Markdown page with each
method's best speed at the recall targets, the comparisons those targets name, and every point."""

from __future__ import annotations

import csv
from pathlib import Path

TARGETS = (0.90, 0.95)
OURS = "tessaly IVFIndex"
COLUMNS = ["method", "build", "search", "threads", "recall_at_10", "qps", "bytes_per_vector", "build_s"]


def write_csv(rows, path: Path):
    with open(path, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=COLUMNS)
        writer.writeheader()
        writer.writerows(rows)


def best_at(rows, method: str, threads: int, target: float):
    """The fastest point of `method` at `threads` whose recall reaches `target` (None if none does):
    a measured point, not an interpolation between two."""
    meeting = [r for r in rows if r["method"] == method and r["threads"] == threads and r["recall_at_10"] >= target]
    return max(meeting, key=lambda r: r["qps"], default=None)


def methods_of(rows) -> list[str]:
    return list(dict.fromkeys(r["method"] for r in rows))


def best_table(rows, threads_list) -> list[str]:
    lines = [
        "| method | threads | target | queries/s | recall@10 | bytes/vector | build s | build | search |",
        "|---|---:|---:|---:|---:|---:|---:|---|---|",
    ]
    for method in methods_of(rows):
        for threads in threads_list:
            for target in TARGETS:
                b = best_at(rows, method, threads, target)
                if b is None:
                    top = max((r["recall_at_10"] for r in rows if r["method"] == method and r["threads"] == threads),
                              default=0.0)
                    lines.append(f"| {method} | {threads} | {target:.2f} | not reached (best recall {top:.4f}) "
                                 "| | | | | |")
                else:
                    lines.append(f"| {method} | {threads} | {target:.2f} | {b['qps']:,.0f} | {b['recall_at_10']:.4f} "
                                 f"| {b['bytes_per_vector']:,.1f} | {b['build_s']:.1f} | {b['build']} | {b['search']} |")
    return lines


def ratio_lines(rows, threads_list) -> list[str]:
    """Our best speed over each peer's at each target, and our bytes per vector over hnswlib's."""
    if OURS not in methods_of(rows):
        return ["No row of tessaly.IVFIndex in this run, so no ratios."]
    lines = []
    for threads in threads_list:
        for target in TARGETS:
            ours = best_at(rows, OURS, threads, target)
            if ours is None:
                lines.append(f"- {threads} thread(s), recall {target:.2f}: tessaly.IVFIndex does not reach it.")
                continue
            parts = []
            for peer in methods_of(rows):
                theirs = best_at(rows, peer, threads, target)
                if peer == OURS or theirs is None:
                    continue
                text = f"{ours['qps'] / theirs['qps']:.2f}x the speed of {peer}"
                if peer.startswith("hnswlib"):
                    text += f", {ours['bytes_per_vector'] / theirs['bytes_per_vector']:.2f}x its bytes per vector"
                parts.append(text)
            lines.append(f"- {threads} thread(s), recall {target:.2f}: tessaly.IVFIndex at {ours['qps']:,.0f} q/s is "
                         + ("; ".join(parts) if parts else "alone (no peer reaches it)") + ".")
    return lines


def write_markdown(rows, env: dict, path: Path):
    threads_list = env["threads"]
    lines = [f"# Inverted-file search on {env['title']}: recall@10 against queries/s", ""]
    if env["smoke"]:
        lines += [
            "**Smoke run on a loaded machine**: a subset and a few sweep points, to show that the script "
            "runs end to end. Its speeds are not measurements; the full sweep runs on a quiet machine.",
            "",
        ]
    lines += [
        f"{env['data']} {env['n']:,} stored vectors, {env['nq']:,} queries, dim {env['dim']}, metric "
        f"{env['metric']}. Recall@10 against exact float32 search with the same metric ({env['truth']}). "
        "Queries/s: one search call with all queries as a batch, at each thread count. Bytes per vector: "
        "the saved index's size over n, float32 vectors included wherever a method rescores with them. "
        "Build: train + add (graph construction for hnswlib) with "
        f"{max(threads_list)} threads. Methods skipped in this run: {env['skipped'] or 'none'}.",
        "",
        f"Machine: {env['cpu']}, {env['cpu_count']} CPUs visible; Python {env['python']}, NumPy {env['numpy']}, "
        f"{env['versions']}. Load average (1 minute) {env['load'][0]:.1f} at the start and {env['load'][1]:.1f} at "
        "the end of the run" + (": above the number of cores, so other work shared them and every speed is lower "
                                "than on a quiet machine" if max(env["load"]) > env["cpu_count"] else "")
        + ". Recall and bytes do not depend on the load.",
        "",
        "## Best queries/s at each recall target",
        "",
        "The fastest measured point whose recall reaches the target, over every build and search setting "
        "of the method.",
        "",
        *best_table(rows, threads_list),
        "",
        "## Against the peers",
        "",
        *ratio_lines(rows, threads_list),
        "",
        "## Every point",
        "",
        "| method | build | search | threads | recall@10 | queries/s | bytes/vector | build s |",
        "|---|---|---|---:|---:|---:|---:|---:|",
    ]
    lines += [f"| {r['method']} | {r['build']} | {r['search']} | {r['threads']} | {r['recall_at_10']:.4f} | "
              f"{r['qps']:,.0f} | {r['bytes_per_vector']:,.1f} | {r['build_s']:.1f} |" for r in rows]
    path.write_text("\n".join(lines) + "\n")
