"""The product targets over one run of ivf_bench.py, taking the best of our variants together:
for each thread count and recall target, each method's fastest point, then our fastest point of
any variant (and our fastest within the memory target) against each peer's.

    python bench/ivf_targets.py bench/results/ivf_sift_refined.csv --out bench/results/ivf_sift_refined_targets.md

The run's own page (the CSV's .md beside it) gives the machine, its load and every point; this page
copies its machine line so that the load stays beside the ratios.
"""

from __future__ import annotations

import argparse
from pathlib import Path

import ivf_report
from ivf_report import MEMORY_TARGETS, SPEED_TARGETS, TARGETS, best_at, list_count, methods_of, ours_of, verdict


def best_of(rows, methods, threads, target, max_bytes=None):
    """The fastest point of any of `methods` reaching `target`, within `max_bytes` per vector if given."""
    kept = [r for r in rows if max_bytes is None or r["bytes_per_vector"] <= max_bytes]
    found = [b for b in (best_at(kept, m, threads, target) for m in methods) if b is not None]
    return max(found, key=lambda r: r["qps"], default=None)


def point(r) -> str:
    return f"{r['method']} {r['build']} {r['search']}: {r['qps']:,.0f} q/s, recall {r['recall_at_10']:.4f}, " \
           f"{r['bytes_per_vector']:.1f} bytes/vector"


def against(ours, rows, threads, target) -> list[str]:
    parts = []
    for peer in SPEED_TARGETS:
        theirs = best_at(rows, peer, threads, target)
        if theirs is None:
            parts.append(f"{peer} does not reach it")
            continue
        ratio = ours["qps"] / theirs["qps"]
        text = f"{ratio:.2f}x {peer} ({theirs['qps']:,.0f} q/s; target {SPEED_TARGETS[peer]:.1f}x: " \
               f"{verdict(ratio >= SPEED_TARGETS[peer])})"
        if peer == "hnswlib":
            memory = ours["bytes_per_vector"] / theirs["bytes_per_vector"]
            text += f", {memory:.2f}x its {theirs['bytes_per_vector']:.1f} bytes/vector (target at most " \
                    f"{MEMORY_TARGETS[target]:.2f}x: {verdict(memory <= MEMORY_TARGETS[target])})"
        parts.append(text)
    return parts


def target_lines(rows, threads_list) -> list[str]:
    ours = ours_of(rows)
    lines = []
    for threads in threads_list:
        for target in TARGETS:
            hnsw = best_at(rows, "hnswlib", threads, target)
            budget = hnsw["bytes_per_vector"] * MEMORY_TARGETS[target] if hnsw else None
            fastest = best_of(rows, ours, threads, target)
            lines.append(f"### {threads} thread{'s' if threads > 1 else ''}, recall {target:.2f}")
            lines.append("")
            if fastest is None:
                lines += ["None of our variants reaches it.", ""]
                continue
            lines.append(f"- Our fastest: {point(fastest)}; " + "; ".join(against(fastest, rows, threads, target)) + ".")
            if budget is not None:
                frugal = best_of(rows, ours, threads, target, budget)
                if frugal is None:
                    lines.append(f"- Within {MEMORY_TARGETS[target]:.2f}x hnswlib's bytes ({budget:.1f} bytes/vector): "
                                 "none of ours reaches it.")
                elif frugal is not fastest:
                    lines.append(f"- Our fastest within {MEMORY_TARGETS[target]:.2f}x hnswlib's bytes ({budget:.1f} "
                                 f"bytes/vector): {point(frugal)}; " + "; ".join(against(frugal, rows, threads, target))
                                 + ".")
            lines.append("")
    return lines


def build_lines(rows, n: int) -> list[str]:
    """Every build of ours (train + add) against FAISS IVF-PQ fast-scan's with the nearest nlist."""
    def builds(method):
        return dict.fromkeys((r["build"], r["build_s"]) for r in rows if r["method"] == method)

    theirs = builds("FAISS IVF-PQ4fs")
    if not theirs:
        return ["No FAISS IVF-PQ4fs build in this run."]
    lines = []
    for method in ours_of(rows):
        if method.endswith("+ RefineFlat"):  # the same build as the codes alone
            continue
        for build, seconds in builds(method):
            lists = list_count(build, n)
            peer, peer_s = min(theirs, key=lambda b: (abs(list_count(b[0], n) - lists), b[1]))
            lines.append(f"- {method} {build} ({lists:,} lists): {seconds:.1f} s, {seconds / peer_s:.2f}x FAISS "
                         f"IVF-PQ4fs {peer} ({peer_s:.1f} s; target at most 1.0x: {verdict(seconds <= peer_s)}).")
    return lines


def machine_line(page: Path) -> str:
    if not page.exists():
        return ""
    return next((line for line in page.read_text().splitlines() if line.startswith("Machine:")), "")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("csv", type=Path, help="the results CSV of one ivf_bench.py run")
    parser.add_argument("--out", type=Path, required=True)
    parser.add_argument("--n", type=int, default=1_000_000, help="stored vectors of the run (for lists=auto)")
    parser.add_argument("--title", default="SIFT descriptors of photographs, L2")
    args = parser.parse_args()
    rows = ivf_report.read_csv(args.csv)
    threads_list = sorted({r["threads"] for r in rows})
    lines = [f"# Our inverted-file variants against the targets: {args.title}", "",
             f"From the run of [{args.csv.stem}]({args.csv.stem}.md) (every point there): the fastest measured point "
             "of each method at each recall target, then the fastest of any of our variants against each peer's. "
             "Bytes per vector count the float32 vectors wherever a method rescores with them (FAISS "
             "IndexRefineFlat, ScaNN's reordering, our `refine=vectors`).", ""]
    machine = machine_line(args.csv.with_suffix(".md"))
    lines += [machine, ""] if machine else []
    lines += ["## Best point per method", "", *ivf_report.best_table(rows, threads_list), "",
              "## Targets", "", *target_lines(rows, threads_list),
              "## Build (train + add)", "", *build_lines(rows, args.n), ""]
    args.out.write_text("\n".join(lines))
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
