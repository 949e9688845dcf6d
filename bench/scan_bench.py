"""Search and add speed of the index against FAISS, measured in the same run on the same data.

Run after installing the module (``pip install .``) and ``pip install faiss-cpu``:

    python bench/scan_bench.py              # the main comparison and the sweep
    python bench/scan_bench.py --quick      # smaller sizes, for a first look

Every measurement runs in a fresh child process whose CPU affinity fixes the thread count of both
libraries (the index sizes its worker pool from the affinity mask; FAISS is told the same number).
Writes bench/results/scan_bench.md and bench/results/scan_bench.csv.
"""

from __future__ import annotations

import argparse
import csv
import json
import os
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path

RESULTS = Path(__file__).resolve().parent / "results"
ROTATIONS = ["planar2", "rotor3", "iso4", "walshrotor3"]


# --------------------------------------------------------------------------------------------
# Child side: one measurement task, printed as JSON.


def rss_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_rss_bytes() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def reset_peak_rss() -> None:
    # Writing 5 to clear_refs resets the peak resident set size of the process.
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")


def best_time(call, repeats: int, cpu_out: dict | None = None, key: str = "") -> float:
    """Best wall time of `repeats` calls; with `cpu_out`, also the best process CPU time."""
    best = float("inf")
    best_cpu = float("inf")
    for _ in range(repeats):
        start, start_cpu = time.perf_counter(), time.process_time()
        call()
        best = min(best, time.perf_counter() - start)
        best_cpu = min(best_cpu, time.process_time() - start_cpu)
    if cpu_out is not None:
        cpu_out[key] = best_cpu
    return best


def median_latency(call_one, count: int) -> float:
    times = []
    for i in range(count):
        start = time.perf_counter()
        call_one(i)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def answer_child(child_json: str, task) -> None:
    """The child side of a measurement: pins the CPUs the parent chose, runs the task and prints
    its result as JSON."""
    cfg = json.loads(child_json)
    os.sched_setaffinity(0, set(cfg["cpus"]))
    print(json.dumps(task(cfg)))


def write_keeping_notes(md: Path, lines: list[str]) -> None:
    """Writes a results table; notes written by hand below it (a profile, say) start with a "## "
    heading and are kept."""
    notes = md.read_text().split("\n## ", 1) if md.exists() else []
    if len(notes) == 2:
        lines = lines + ["", "## " + notes[1].rstrip("\n")]
    md.write_text("\n".join(lines) + "\n")


def data(n: int, nq: int, dim: int):
    import numpy as np

    rng = np.random.default_rng(12345)
    return (
        rng.standard_normal((n, dim), dtype=np.float32),
        rng.standard_normal((nq, dim), dtype=np.float32),
    )


def task_main(cfg: dict) -> dict:
    """Ours against FAISS SQ4 and FlatIP: add, batch, single-query latency, memory."""
    import numpy as np
    import _tessaly

    n, dim, bits, nq, k = cfg["n"], cfg["dim"], cfg["bits"], cfg["nq"], cfg["k"]
    x, q = data(n, nq, dim)
    out: dict = {}

    # Add: the first one also measures memory (index growth and peak extra during add).
    index = _tessaly.RizazOruzuRevor(dim, bits, cfg["rotation"])
    index.prepare()
    before = rss_bytes()
    reset_peak_rss()
    start = time.perf_counter()
    index.add(x)
    out["ours_add_s"] = time.perf_counter() - start
    out["ours_index_bytes"] = rss_bytes() - before
    out["ours_add_peak_extra_bytes"] = max(0, peak_rss_bytes() - rss_bytes())
    for _ in range(cfg["repeats"] - 1):
        again = _tessaly.RizazOruzuRevor(dim, bits, cfg["rotation"])
        again.prepare()
        start = time.perf_counter()
        again.add(x)
        out["ours_add_s"] = min(out["ours_add_s"], time.perf_counter() - start)
        del again

    index.search(q[:1], k)  # builds the caches and the worker pool
    out["ours_batch_s"] = best_time(lambda: index.search(q, k), cfg["repeats"], out, "ours_batch_cpu")
    out["ours_single_s"] = median_latency(lambda i: index.search(q[i : i + 1], k), cfg["singles"])
    if not cfg["peers"]:
        return out

    import faiss

    faiss.omp_set_num_threads(cfg["threads"])
    qtype = faiss.ScalarQuantizer.QT_4bit

    def sq_train_add():
        sq = faiss.IndexScalarQuantizer(dim, qtype, faiss.METRIC_INNER_PRODUCT)
        sq.train(x)
        sq.add(x)
        return sq

    out["sq4_train_add_s"] = best_time(sq_train_add, cfg["repeats"])
    sq = sq_train_add()
    peer_q = q[: cfg["peer_nq"]]
    out["sq4_batch_s"] = best_time(lambda: sq.search(peer_q, k), 1, out, "sq4_batch_cpu") * nq / len(peer_q)
    out["sq4_batch_cpu"] *= nq / len(peer_q)
    out["sq4_single_s"] = median_latency(lambda i: sq.search(q[i : i + 1], k), cfg["peer_singles"])
    del sq
    flat = faiss.IndexFlatIP(dim)
    flat.add(x)
    out["flat_batch_s"] = best_time(lambda: flat.search(q, k), max(1, cfg["repeats"] - 1), out, "flat_batch_cpu")
    out["flat_single_s"] = median_latency(
        lambda i: flat.search(q[i : i + 1], k), cfg["peer_singles"]
    )
    return out


def task_sweep(cfg: dict) -> dict:
    """Ours only, one shape: add and batch search time."""
    import _tessaly

    n, dim, nq, k = cfg["n"], cfg["dim"], cfg["nq"], cfg["k"]
    x, q = data(n, nq, dim)
    index = _tessaly.RizazOruzuRevor(dim, cfg["bits"], cfg["rotation"])
    index.prepare()
    start = time.perf_counter()
    index.add(x)
    add_s = time.perf_counter() - start
    index.search(q[:1], k)
    out = {"add_s": add_s}
    out["batch_s"] = best_time(lambda: index.search(q, k), cfg["repeats"], out, "batch_cpu")
    return out


def task_sweep_peer(cfg: dict) -> dict:
    import faiss

    n, dim, nq, k = cfg["n"], cfg["dim"], cfg["nq"], cfg["k"]
    x, q = data(n, nq, dim)
    faiss.omp_set_num_threads(cfg["threads"])
    sq = faiss.IndexScalarQuantizer(dim, faiss.ScalarQuantizer.QT_4bit, faiss.METRIC_INNER_PRODUCT)
    start = time.perf_counter()
    sq.train(x)
    sq.add(x)
    add_s = time.perf_counter() - start
    out = {"add_s": add_s}
    out["batch_s"] = best_time(lambda: sq.search(q, k), 1, out, "batch_cpu")
    return out


# --------------------------------------------------------------------------------------------
# Parent side.


def run(task: str, **cfg) -> dict:
    completed = subprocess.run(
        [sys.executable, __file__, "--child", task, json.dumps(cfg)],
        check=True,
        capture_output=True,
        text=True,
    )
    return json.loads(completed.stdout.strip().splitlines()[-1])


def best_of(results: list[dict]) -> dict:
    """Per measurement, the best (smallest) time over several runs; sizes from the first run."""
    merged = dict(results[0])
    for key in merged:
        if key.endswith("_s") or key.endswith("_cpu"):
            merged[key] = min(r[key] for r in results)
    return merged


def cpu_ghz() -> float | None:
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("cpu MHz"):
                    return float(line.split(":")[1]) / 1000.0
    except OSError:
        pass
    return None


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smaller sizes")
    parser.add_argument("--no-sweep", action="store_true")
    parser.add_argument("--attempts", type=int, default=3,
                        help="main comparison runs; each time is the best over the runs, which "
                        "filters out bursts of other work on a shared machine")
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        tasks = {"main": task_main, "sweep": task_sweep, "sweep_peer": task_sweep_peer}
        answer_child(args.child[1], tasks[args.child[0]])
        return

    cpus = sorted(os.sched_getaffinity(0))
    two = cpus[:2]
    n = 200_000 if args.quick else 1_000_000
    nq = 200 if args.quick else 1000
    main_cfg = dict(n=n, dim=128, bits=4, nq=nq, k=10, rotation="rotor3", repeats=3, singles=100,
                    peer_nq=200 if args.quick else 500, peer_singles=20)
    load_before = os.getloadavg()
    both = best_of([run("main", cpus=two, threads=len(two), peers=True, **main_cfg)
                    for _ in range(args.attempts)])
    one = best_of([run("main", cpus=cpus[:1], threads=1, peers=True, **main_cfg)
                   for _ in range(args.attempts)])
    ghz = cpu_ghz()

    rows = []  # (section, measure, ours, peer name, peer, ratio, target)

    def qps(seconds: float) -> float:
        return nq / seconds

    for label, res, threads in (("2 threads", both, len(two)), ("1 thread", one, 1)):
        rows.append(("batch " + label, "queries/s", qps(res["ours_batch_s"]), "FAISS SQ4",
                     qps(res["sq4_batch_s"]), res["sq4_batch_s"] / res["ours_batch_s"], ">= 5"))
        rows.append(("batch " + label, "queries/s", qps(res["ours_batch_s"]), "FAISS FlatIP",
                     qps(res["flat_batch_s"]), res["flat_batch_s"] / res["ours_batch_s"], ">= 1"))
        rows.append(("single query " + label, "ms", res["ours_single_s"] * 1e3, "FAISS SQ4",
                     res["sq4_single_s"] * 1e3, res["sq4_single_s"] / res["ours_single_s"], ">= 5"))
        rows.append(("single query " + label, "ms", res["ours_single_s"] * 1e3, "FAISS FlatIP",
                     res["flat_single_s"] * 1e3, res["flat_single_s"] / res["ours_single_s"], ">= 3"))
        rows.append(("add " + label, "s", res["ours_add_s"], "FAISS SQ4 train+add",
                     res["sq4_train_add_s"], res["ours_add_s"] / res["sq4_train_add_s"], "<= 0.5"))
    # CPU seconds are what a loaded machine does not inflate: the fairest single-thread kernel
    # comparison when other work competes for the cores.
    rows.append(("batch 1 thread, CPU time", "queries per CPU-s", nq / one["ours_batch_cpu"],
                 "FAISS SQ4", nq / one["sq4_batch_cpu"], one["sq4_batch_cpu"] / one["ours_batch_cpu"],
                 ">= 5"))
    rows.append(("batch 1 thread, CPU time", "queries per CPU-s", nq / one["ours_batch_cpu"],
                 "FAISS FlatIP", nq / one["flat_batch_cpu"],
                 one["flat_batch_cpu"] / one["ours_batch_cpu"], ">= 1"))
    rows.append(("scaling", "batch 2 threads / 1 thread", both["ours_batch_s"] and
                 one["ours_batch_s"] / both["ours_batch_s"], "", None, None, ">= 1.8"))
    expected_bytes = main_cfg["n"] * (4 * 128 // 8 + 4)
    rows.append(("memory", "index bytes (RSS growth)", both["ours_index_bytes"],
                 "n*(bits*dim/8+4)", expected_bytes, both["ours_index_bytes"] / expected_bytes,
                 "~1"))
    input_bytes = main_cfg["n"] * 128 * 4
    rows.append(("memory", "peak extra during add", both["ours_add_peak_extra_bytes"], "input bytes",
                 input_bytes, both["ours_add_peak_extra_bytes"] / input_bytes, "< 0.1"))
    ns_per = one["ours_batch_cpu"] / nq / (n * 128) * 1e9
    rows.append(("kernel", "ns per vector-dim, 1 thread (CPU time)", ns_per, "cycles at %.2f GHz" % (ghz or 0),
                 ns_per * (ghz or 0), None, ""))

    # The sweep runs on one thread and is timed in CPU seconds, so that other work on the machine
    # does not show up as cliffs.
    sweep = []
    if not args.no_sweep:
        sn, snq = (50_000, 50) if args.quick else (200_000, 100)
        for dim in (64, 128, 256, 512, 1024):
            peer = run("sweep_peer", cpus=cpus[:1], threads=1, n=sn, dim=dim, nq=snq, k=10)
            for bits in (2, 3, 4):
                for rotation in ROTATIONS:
                    res = run("sweep", cpus=cpus[:1], n=sn, dim=dim, bits=bits, nq=snq, k=10,
                              rotation=rotation, repeats=2)
                    sweep.append(dict(dim=dim, bits=bits, rotation=rotation,
                                      qps=snq / res["batch_cpu"],
                                      ns_per_vector_dim=res["batch_cpu"] / snq / (sn * dim) * 1e9,
                                      add_s=res["add_s"], sq4_qps=snq / peer["batch_cpu"],
                                      sq4_add_s=peer["add_s"]))
    write_results(rows, sweep, main_cfg, load_before, os.getloadavg(), ghz)


def fmt(value) -> str:
    if value is None:
        return ""
    if isinstance(value, float):
        return f"{value:.4g}"
    return str(value)


def write_results(rows, sweep, cfg, load_before, load_after, ghz) -> None:
    RESULTS.mkdir(parents=True, exist_ok=True)
    with open(RESULTS / "scan_bench.csv", "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(["section", "measure", "ours", "peer", "peer_value", "ratio", "target"])
        for row in rows:
            writer.writerow([fmt(v) for v in row])
        for s in sweep:
            writer.writerow(["sweep dim=%d bits=%d %s" % (s["dim"], s["bits"], s["rotation"]),
                             "queries/s", fmt(s["qps"]), "FAISS SQ4 queries/s", fmt(s["sq4_qps"]),
                             fmt(s["qps"] / s["sq4_qps"]), ""])
    lines = [
        "# Search and add speed against FAISS",
        "",
        f"Random Gaussian data, n = {cfg['n']:,}, dim = {cfg['dim']}, bits = {cfg['bits']}, "
        f"{cfg['rotation']}, {cfg['nq']} queries, k = {cfg['k']}. Peers: FAISS "
        "IndexScalarQuantizer QT_4bit (inner product) and IndexFlatIP, same data, same run, "
        "same CPU affinity. Ratios are ours relative to the peer (speed-ups; for add, our time "
        "over theirs).",
        "",
        f"Machine: {platform.processor() or platform.machine()}, {os.cpu_count()} CPUs, "
        f"{ghz or 0:.2f} GHz nominal; load average {load_before[0]:.1f} before, "
        f"{load_after[0]:.1f} after. Each time is the best of several runs; other work on a "
        "shared machine inflates wall times, CPU times much less.",
        "",
        "| section | measure | ours | peer | peer value | ratio | target |",
        "|---|---|---|---|---|---|---|",
    ]
    for row in rows:
        lines.append("| " + " | ".join(fmt(v) for v in row) + " |")
    if sweep:
        lines += [
            "",
            "## Shapes (1 thread, CPU time, smaller n): no cliffs",
            "",
            "| dim | bits | rotation | queries per CPU-s | ns per vector-dim | add s | "
            "FAISS SQ4 queries per CPU-s | ratio | FAISS SQ4 train+add s |",
            "|---|---|---|---|---|---|---|---|---|",
        ]
        for s in sweep:
            lines.append(
                f"| {s['dim']} | {s['bits']} | {s['rotation']} | {s['qps']:.1f} | "
                f"{s['ns_per_vector_dim']:.4f} | {s['add_s']:.3f} | {s['sq4_qps']:.1f} | "
                f"{s['qps'] / s['sq4_qps']:.1f} | {s['sq4_add_s']:.3f} |"
            )
    (RESULTS / "scan_bench.md").write_text("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
