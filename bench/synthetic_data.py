"""A clustered synthetic set for scale: up to 10,000,000 x 128 float32 from a seeded Gaussian mixture.

The recipe (every draw from NumPy's PCG64 generator seeded with ``[SEED, stream, ...]``):

- ``COMPONENTS`` (10,000) components. Centre c: 128 coordinates drawn N(0, 1) (stream 0), so
  two centres lie about 16 apart. Weight of c: proportional to (c + 1) ** -0.5, so the largest
  component is 100 times as likely as the smallest (real data fill their clusters unevenly).
- Spread of c: sigma_c log-uniform in [0.5, 1.0] (stream 1). A vector of c is its centre plus
  B_c z plus noise: z has ``INTRINSIC`` (16) N(0, 1) coordinates, B_c is a 128 x 16 matrix of
  N(0, sigma_c^2 / 16) entries (stream 1), and the noise is N(0, (0.1 sigma_c)^2) on every
  coordinate. So a component's vectors lie near a 16-dimensional plane of its own (as real
  features have a low intrinsic dimension), at a typical distance of 16 sigma_c from each other:
  comparable to the distance between centres, so the components overlap.
- Vectors are drawn in chunks of ``CHUNK`` (100,000) rows; chunk i draws its components, z and
  noise from stream (2, i), so the first n rows of the set are the same whatever its final size:
  the 1M and 3M sets of a scaling curve are prefixes of the 10M one. Queries: ``QUERIES``
  (10,000) vectors drawn the same way from stream 3, so they come from the same mixture and none
  is stored.

Arithmetic is float64, rounded once to float32. The set is written chunk by chunk into a .npy
file through a memory map, so only one chunk is in memory while it is made; it and the queries are
cached in bench/data/ (not committed), 512 MB per million vectors:

    python bench/synthetic_data.py                 # 10,000,000 vectors (a few minutes)
    python bench/synthetic_data.py --n 1000000     # a smaller set (the same first rows)
"""

from __future__ import annotations

import argparse
import json
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
DATA = HERE / "data"
DIM = 128
COMPONENTS = 10_000
INTRINSIC = 16
NOISE = 0.1
SIGMA_RANGE = (0.5, 1.0)
ZIPF = 0.5
CHUNK = 100_000
QUERIES = 10_000
SEED = 2026
DEFAULT_N = 10_000_000


def mixture() -> dict:
    """Centres, weights, spreads and planes of the components: the same on every call."""
    centres = np.random.default_rng([SEED, 0]).standard_normal((COMPONENTS, DIM))
    weights = (np.arange(COMPONENTS) + 1.0) ** -ZIPF
    rng = np.random.default_rng([SEED, 1])
    sigma = np.exp(rng.uniform(np.log(SIGMA_RANGE[0]), np.log(SIGMA_RANGE[1]), COMPONENTS))
    planes = rng.standard_normal((COMPONENTS, DIM, INTRINSIC)) * (sigma / np.sqrt(INTRINSIC))[:, None, None]
    return {"centres": centres, "weights": weights / weights.sum(), "sigma": sigma, "planes": planes}


def draw(model: dict, rows: int, rng: np.random.Generator) -> np.ndarray:
    """`rows` vectors of the mixture, in float32."""
    labels = rng.choice(COMPONENTS, size=rows, p=model["weights"])
    z = rng.standard_normal((rows, INTRINSIC))
    out = rng.standard_normal((rows, DIM)) * (NOISE * model["sigma"][labels])[:, None]
    out += model["centres"][labels]
    order = np.argsort(labels, kind="stable")
    starts = np.flatnonzero(np.r_[True, np.diff(labels[order]) != 0])
    for group in np.split(order, starts[1:]):
        out[group] += z[group] @ model["planes"][labels[group[0]]].T
    return out.astype(np.float32)


def paths(n: int) -> tuple[Path, Path, Path]:
    return (DATA / f"synthetic_gmm_{n}.npy", DATA / "synthetic_gmm_queries.npy",
            DATA / "synthetic_gmm.json")


def generate(n: int) -> None:
    base_path, query_path, manifest_path = paths(n)
    model = mixture()
    DATA.mkdir(exist_ok=True)
    partial = base_path.with_suffix(".partial")
    out = np.lib.format.open_memmap(partial, mode="w+", dtype=np.float32, shape=(n, DIM))
    for chunk, start in enumerate(range(0, n, CHUNK)):
        rows = draw(model, CHUNK, np.random.default_rng([SEED, 2, chunk]))
        out[start : start + CHUNK] = rows[: n - start]
        print(f"  {min(start + CHUNK, n):,} / {n:,}", end="\r", flush=True)
    out.flush()
    del out
    partial.rename(base_path)
    np.save(query_path, draw(model, QUERIES, np.random.default_rng([SEED, 3])))
    manifest_path.write_text(json.dumps({
        "dim": DIM, "components": COMPONENTS, "intrinsic": INTRINSIC, "noise": NOISE,
        "sigma_range": SIGMA_RANGE, "zipf": ZIPF, "chunk": CHUNK, "queries": QUERIES, "seed": SEED,
        "numpy": np.__version__,
    }, indent=1))
    print()


def load_synthetic(n: int = DEFAULT_N) -> tuple[np.ndarray, np.ndarray, dict]:
    """The first `n` stored vectors (mapped, not read), the queries and the recipe. Uses the
    largest cached set holding at least `n` rows; makes one of exactly `n` rows otherwise."""
    cached = sorted((int(p.stem.rsplit("_", 1)[1]), p) for p in DATA.glob("synthetic_gmm_[0-9]*.npy"))
    found = next((p for size, p in cached if size >= n), None)
    if found is None:
        print(f"generating {n:,} synthetic vectors ...", flush=True)
        generate(n)
        found = paths(n)[0]
    _, query_path, manifest_path = paths(n)
    return np.load(found, mmap_mode="r")[:n], np.load(query_path), json.loads(manifest_path.read_text())


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=DEFAULT_N)
    base, queries, _ = load_synthetic(parser.parse_args().n)
    print(f"{len(base):,} stored vectors and {len(queries):,} queries of dim {base.shape[1]} in {DATA}")
