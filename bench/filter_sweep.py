"""Is the two-phase scan slower anywhere? Batch and single-query search of an earlier build against
the current one, over dims, code widths, rotations and query counts.

    python bench/filter_sweep.py --baseline REV     # REV: a commit of this repository
    python bench/filter_sweep.py --baseline REV --quick

The earlier build is compiled once from ``git archive REV`` into build/sweep-REV; the current one is
the module this interpreter imports (``pip install .`` first). Every measurement runs in a fresh
child process on two CPUs; the two builds alternate shape by shape, and each time is the best of
--attempts runs, since other work on a shared machine only ever adds time. Ratios are the earlier
build's time over the current one's: above 1 is faster now. Writes results/filter_sweep.md and .csv.
"""

from __future__ import annotations

import argparse
import csv
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
RESULTS = HERE / "results"
sys.path.insert(0, str(HERE))

from scan_bench import answer_child, write_keeping_notes  # noqa: E402

ROTATIONS = ["rotor3", "planar2", "iso4", "walshrotor3"]


def task(cfg: dict) -> dict:
    import numpy as np
    import _tessaly

    rng = np.random.default_rng(cfg["dim"] * 10 + cfg["bits"])
    x = rng.standard_normal((cfg["n"], cfg["dim"]), dtype=np.float32)
    q = rng.standard_normal((max(cfg["nq"], 20), cfg["dim"]), dtype=np.float32)
    index = _tessaly.RizazOruzuRevor(cfg["dim"], cfg["bits"], cfg["rotation"])
    index.add(x)
    index.search(q[:1], cfg["k"])  # caches and worker pool
    if cfg["nq"] == 1:
        times = []
        for i in range(20):
            start = time.perf_counter()
            index.search(q[i : i + 1], cfg["k"])
            times.append(time.perf_counter() - start)
        return {"seconds": sorted(times)[len(times) // 2], "module": _tessaly.__file__}
    batch = q[: cfg["nq"]]
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        index.search(batch, cfg["k"])
        best = min(best, time.perf_counter() - start)
    return {"seconds": best, "module": _tessaly.__file__}


def baseline_site(rev: str) -> Path:
    """The earlier build, compiled once per commit."""
    site = ROOT / "build" / f"sweep-{rev}"
    if (site / ".complete").exists():
        return site
    with tempfile.TemporaryDirectory() as tmp:
        archive = subprocess.run(["git", "-C", str(ROOT), "archive", rev], check=True,
                                 capture_output=True).stdout
        subprocess.run(["tar", "-x", "-C", tmp], input=archive, check=True)
        subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--no-deps",
                        "--no-build-isolation", "--target", str(site), tmp], check=True)
    (site / ".complete").touch()
    return site


def measure(cfg: dict, site: Path | None) -> dict:
    env = dict(os.environ)
    if site is not None:
        env["PYTHONPATH"] = str(site)
    done = subprocess.run([sys.executable, __file__, "--child", json.dumps(cfg)], check=True,
                          capture_output=True, text=True, env=env)
    return json.loads(done.stdout.strip().splitlines()[-1])


def shapes(quick: bool) -> list[dict]:
    dims = (64, 256, 1024) if quick else (64, 128, 256, 512, 1024)
    counts = (1, 16, 1000) if quick else (1, 10, 100, 1000)
    out = []
    for dim in dims:
        for bits in (2, 3, 4):
            for nq in counts:
                out.append(dict(dim=dim, bits=bits, rotation="rotor3", nq=nq))
    for rotation in ROTATIONS[1:]:
        for bits in (2, 4):
            for nq in (1, 1000):
                out.append(dict(dim=128, bits=bits, rotation=rotation, nq=nq))
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", help="commit of the earlier build")
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--attempts", type=int, default=2)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        answer_child(args.child, task)
        return
    if not args.baseline:
        parser.error("--baseline is required")

    site = baseline_site(args.baseline)
    cpus = sorted(os.sched_getaffinity(0))[:2]
    rows = []
    for shape in shapes(args.quick):
        cfg = dict(shape, n=args.n, k=args.k, cpus=cpus)
        before, after = float("inf"), float("inf")
        for _ in range(args.attempts):
            before = min(before, measure(cfg, site)["seconds"])
            after = min(after, measure(cfg, None)["seconds"])
        rows.append(dict(shape, before_ms=before * 1e3, after_ms=after * 1e3,
                         ratio=before / after))
        print(rows[-1], flush=True)

    RESULTS.mkdir(exist_ok=True)
    stem = RESULTS / "filter_sweep"
    keys = ["dim", "bits", "rotation", "nq", "before_ms", "after_ms", "ratio"]
    with open(stem.with_suffix(".csv"), "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=keys)
        writer.writeheader()
        writer.writerows(rows)
    slowest = min(rows, key=lambda r: r["ratio"])
    lines = [
        "# Search time of an earlier build against the current one",
        "",
        f"Earlier build: `{args.baseline}`. n = {args.n:,} random Gaussian vectors, k = {args.k}, "
        f"2 threads; batches best of 3 per run, single queries (nq = 1) the median of 20, each "
        f"the best of {args.attempts} alternated runs. Load average {os.getloadavg()[0]:.1f} at "
        "the end. Ratio: earlier time over current time (above 1: faster now).",
        "",
        f"Slowest shape: dim {slowest['dim']}, {slowest['bits']} bits, {slowest['rotation']}, "
        f"nq {slowest['nq']}: ratio {slowest['ratio']:.2f}.",
        "",
        "| dim | bits | rotation | nq | earlier ms | current ms | ratio |",
        "|---|---|---|---|---|---|---|",
    ]
    lines += [f"| {r['dim']} | {r['bits']} | {r['rotation']} | {r['nq']} | {r['before_ms']:.3f} | "
              f"{r['after_ms']:.3f} | {r['ratio']:.2f} |" for r in rows]
    write_keeping_notes(stem.with_suffix(".md"), lines)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
