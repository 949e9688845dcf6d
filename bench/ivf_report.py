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


# The product targets: our speed over each peer's at a recall (at least), and our bytes per
# vector over hnswlib's (at most), at each recall target.
SPEED_TARGETS = {"FAISS IVF-PQ4fs + RefineFlat": 1.5, "hnswlib": 1.0, "ScaNN": 1.0}
MEMORY_TARGETS = {0.90: 0.25, 0.95: 0.5}
CODES_RECALL = 0.90


def ours_of(rows) -> list[str]:
    return [m for m in methods_of(rows) if m.startswith(OURS)]


def verdict(met: bool) -> str:
    return "**met**" if met else "**not met**"


def ratio_lines(rows, threads_list, n: int) -> list[str]:
    """Each of our variants against the targets: speed over each peer's at each recall target,
    bytes per vector over hnswlib's, the recall of the codes alone and the build time."""
    if not ours_of(rows):
        return ["No row of tessaly.IVFIndex in this run, so no ratios."]
    lines = []
    if OURS in methods_of(rows):
        top = max(r["recall_at_10"] for r in rows if r["method"] == OURS)
        lines.append(f"- Codes alone at 4 bits ({OURS}, no rescoring): best recall@10 {top:.4f}, target "
                     f"{CODES_RECALL:.2f}: {verdict(top >= CODES_RECALL)}.")
    for ours_name in ours_of(rows):
        for threads in threads_list:
            for target in TARGETS:
                ours = best_at(rows, ours_name, threads, target)
                if ours is None:
                    lines.append(f"- {ours_name}, {threads} thread(s), recall {target:.2f}: not reached.")
                    continue
                parts = []
                for peer in methods_of(rows):
                    theirs = best_at(rows, peer, threads, target)
                    if peer.startswith(OURS) or theirs is None:
                        continue
                    ratio = ours["qps"] / theirs["qps"]
                    text = f"{ratio:.2f}x the speed of {peer}"
                    if peer in SPEED_TARGETS:
                        text += f" (target {SPEED_TARGETS[peer]:.1f}x: {verdict(ratio >= SPEED_TARGETS[peer])})"
                    if peer == "hnswlib":
                        memory = ours["bytes_per_vector"] / theirs["bytes_per_vector"]
                        text += (f", {memory:.2f}x its bytes per vector (target at most {MEMORY_TARGETS[target]:.2f}x: "
                                 f"{verdict(memory <= MEMORY_TARGETS[target])})")
                    parts.append(text)
                lines.append(f"- {ours_name}, {threads} thread(s), recall {target:.2f}: {ours['qps']:,.0f} q/s "
                             f"({ours['build']}, {ours['search']}, {ours['bytes_per_vector']:.1f} bytes/vector) is "
                             + ("; ".join(parts) if parts else "alone (no peer reaches it)") + ".")
    lines += build_lines(rows, n)
    return lines


def auto_lists(n: int) -> int:
    """The lists of IVFIndex.build(lists="auto"): round(4 sqrt(n)), at most n // 64 and 65,536, at least 1."""
    return max(1, min(round(4 * n**0.5), n // 64, 65536))


def list_count(build: str, n: int) -> int:
    settings = dict(part.split("=", 1) for part in build.split())
    value = settings.get("lists", settings.get("nlist", "auto"))
    return auto_lists(n) if value == "auto" else int(value)


def build_lines(rows, n: int) -> list[str]:
    """Our build (train + add) at each lists setting against FAISS IVF-PQ fast-scan's with the
    nearest nlist (the cost of training grows with the lists)."""
    def builds(method):
        return dict.fromkeys((r["build"], r["build_s"]) for r in rows if r["method"] == method)

    theirs = builds("FAISS IVF-PQ4fs")
    if not theirs or OURS not in methods_of(rows):
        return []
    lines = []
    for build, seconds in builds(OURS):
        lists = list_count(build, n)
        peer, peer_s = min(theirs, key=lambda b: (abs(list_count(b[0], n) - lists), b[1]))
        lines.append(f"- Build (train + add), {OURS} {build} ({lists:,} lists): {seconds:.1f} s, "
                     f"{seconds / peer_s:.2f}x FAISS IVF-PQ4fs {peer} ({peer_s:.1f} s; target at most 1.0x: "
                     f"{verdict(seconds <= peer_s)}).")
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
        f"{max(threads_list)} thread{'s' if max(threads_list) > 1 else ''}. Methods skipped in this run: {env['skipped'] or 'none'}.",
        "",
        f"Machine: {env['cpu']}, {env['cpu_count']} CPUs visible; Python {env['python']}, NumPy {env['numpy']}, "
        f"{env['versions']}. Load average (1 minute) {env['load'][0]:.1f} at the start and {env['load'][1]:.1f} at "
        f"the end of the run, at most {env.get('load_max', max(env['load'])):.1f} at a sweep point"
        + (": above the number of cores, so other work shared them and every speed is lower "
           "than on a quiet machine" if max(env["load"]) > env["cpu_count"] else "")
        + ". Recall and bytes do not depend on the load."
        + (f" Pinned to core(s) {', '.join(map(str, env['cpus']))}; one thread ran on core {env['cpus'][-1]}."
           if env.get("cpus") else "")
        + (f" {env['note']}" if env.get("note") else ""),
        "",
        "## Best queries/s at each recall target",
        "",
        "The fastest measured point whose recall reaches the target, over every build and search setting "
        "of the method.",
        "",
        *best_table(rows, threads_list),
        "",
        "## Against the peers and the targets",
        "",
        "Each of our variants at its fastest point reaching the recall, against each peer's fastest point "
        "reaching it in the same run; bytes per vector of those two points.",
        "",
        *ratio_lines(rows, threads_list, env["n"]),
        "",
        "## Every point",
        "",
        "| method | build | search | threads | recall@10 | queries/s | bytes/vector | build s |",
        "|---|---|---|---:|---:|---:|---:|---:|",
    ]
    lines += [f"| {r['method']} | {r['build']} | {r['search']} | {r['threads']} | {r['recall_at_10']:.4f} | "
              f"{r['qps']:,.0f} | {r['bytes_per_vector']:,.1f} | {r['build_s']:.1f} |" for r in rows]
    path.write_text("\n".join(lines) + "\n")


def read_csv(path: Path) -> list[dict]:
    with open(path, newline="") as f:
        return [{**r, "threads": int(r["threads"]), "recall_at_10": float(r["recall_at_10"]), "qps": float(r["qps"]),
                 "bytes_per_vector": float(r["bytes_per_vector"]), "build_s": float(r["build_s"])}
                for r in csv.DictReader(f)]


def probed_share(row) -> float | None:
    """The share of the lists a point probes (None for the exact rule, whose count varies)."""
    settings = dict(part.split("=", 1) for part in f"{row['build']} {row['search']}".split())
    if not settings.get("probes", "").isdigit() or not settings.get("lists", "").isdigit():
        return None
    return int(settings["probes"]) / int(settings["lists"])


def write_scaling(runs: dict[int, list[dict]], path: Path, method: str = OURS, target: float = 0.90, note: str = ""):
    """The scaling curve of `method` over the runs at several n: its best queries/s at `target`,
    the share of the lists probed there, and what a scan of that share predicts, beside n."""
    sizes = sorted(runs)
    lines = [f"# Inverted-file search at 1M, 3M and 10M clustered vectors: queries/s at recall {target:.2f}", "",
             f"{method} on the first n rows of the synthetic mixture (synthetic_data.py), from the runs "
             + ", ".join(f"`ivf_synthetic_{n / 1e6:g}m*.csv`" for n in sizes)
             + ". At each n: the fastest measured point whose recall@10 reaches the target; the probed share is "
             "probes over lists, and share x n the vectors a query reads (nominally: lists are of unequal size, "
             "and the lists a query probes are not of the mean size). Queries/s that follow the probed share "
             "keep queries/s x share x n (vectors read per second) about level; queries/s that fell like n (a "
             "scan of everything) would fall by n's ratio.", ""]
    if note:
        lines += [note, ""]
    threads_list = sorted({r["threads"] for n in sizes for r in runs[n]})
    lines += ["| threads | n | build | search | recall@10 | queries/s | probed share | vectors read per query "
              "| vectors read per s | queries/s over the smallest n's | n over the smallest | share x n over "
              "the smallest's |", "|---:|---:|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for threads in threads_list:
        first = None
        for n in sizes:
            best = best_at(runs[n], method, threads, target)
            if best is None:
                lines.append(f"| {threads} | {n:,} | | not reached | | | | | | | | |")
                continue
            share = probed_share(best)
            read = share * n if share is not None else None
            first = first or (n, best, read)
            lines.append(
                f"| {threads} | {n:,} | {best['build']} | {best['search']} | {best['recall_at_10']:.4f} | "
                f"{best['qps']:,.0f} | " + (f"{share:.2%} | {read:,.0f} | {best['qps'] * read:,.0f}" if read else "| |")
                + f" | {best['qps'] / first[1]['qps']:.2f} | {n / first[0]:.1f} | "
                + (f"{read / first[2]:.2f}" if read and first[2] else "") + " |")
    path.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    import argparse

    parser = argparse.ArgumentParser(description="The scaling page of the synthetic runs of ivf_bench.py.")
    parser.add_argument("csvs", nargs="+", type=Path, help="results CSVs of ivf_bench.py --dataset synthetic")
    parser.add_argument("--out", type=Path, required=True)
    parser.add_argument("--note", default="", help="a paragraph on how the runs were made")
    args = parser.parse_args()
    by_n = {}
    for csv_path in args.csvs:
        size = csv_path.stem.split("_")[2]
        by_n.setdefault(round(float(size.rstrip("mk")) * (1e6 if size.endswith("m") else 1e3)), []).extend(
            read_csv(csv_path))
    write_scaling(by_n, args.out, note=args.note)
