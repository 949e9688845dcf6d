"""Why recall differs between rotations on real data: how well the rotated vectors fit the codebook.

The codebook is built for the coordinates of a random unit vector: every rotated coordinate of a
stored vector (scaled to unit length) should have variance 1/dim and a near-Gaussian shape
(kurtosis 3 - 6/(dim + 2)). Real vectors, even centred, are not isotropic, and a rotation made of
small blocks only mixes each coordinate with its 1 to 3 neighbours, so the rotated coordinates keep
much of the data's unequal spreads and heavy tails; the Walsh-Hadamard stage of walshrotor3 mixes
all of them.

Measured on a fixed-seed sample of the stored vectors, centred on the mean of all of them:

- spread and shape of the rotated coordinates, under a model of each rotation kind drawn with NumPy
  (random orthogonal blocks of the kind's size; for walshrotor3 random signs and the normalised
  Hadamard matrix first): the index's own rotation comes from its seed and is not exposed;
- with the index itself (4 bits, around the mean): the relative squared reconstruction error, the
  same on Gaussian data (the case the codebook is built for), and the spread of the score error
  q.x_est - q.x across each query's exact top 100, which is what reorders close candidates;
- the same two errors for FAISS's trained 4-bit scalar quantizer.
"""

from __future__ import annotations

import numpy as np

SAMPLE = 20_000
QUERIES = 300
TOP = 100
SEED = 7
BLOCK = {"planar2": 2, "rotor3": 3, "iso4": 4, "walshrotor3": 3}


def model_rotation(dim: int, rotation: str, rng: np.random.Generator) -> np.ndarray:
    """A random orthogonal matrix of the same structure as the index's rotation kind."""
    k = BLOCK[rotation]
    matrix = np.eye(dim)
    for start in range(0, dim - dim % k, k):
        block, _ = np.linalg.qr(rng.standard_normal((k, k)))
        matrix[start : start + k, start : start + k] = block
    if rotation == "walshrotor3":
        import scipy.linalg

        signs = rng.choice([-1.0, 1.0], dim)
        matrix = matrix @ (scipy.linalg.hadamard(dim) / np.sqrt(dim) * signs)
    return matrix


def _top_error_spread(estimate: np.ndarray, exact: np.ndarray, top: np.ndarray) -> float:
    """Mean over queries of the standard deviation of the score error across the exact top."""
    error = np.take_along_axis(estimate - exact, top, axis=1)
    return float(error.std(axis=1).mean())


def _index_scores(index, queries: np.ndarray, count: int) -> np.ndarray:
    scores, positions = index.search(queries, count)
    full = np.empty((len(queries), count), np.float32)
    np.put_along_axis(full, positions, scores, axis=1)
    return full


def measure(base: np.ndarray, queries: np.ndarray, rotations: list[str]) -> dict:
    import faiss
    import tessaly

    rng = np.random.default_rng(SEED)
    n, dim = base.shape
    sample = base[np.sort(rng.choice(n, min(SAMPLE, n), replace=False))]
    mean = tessaly.mean_of(base)
    centred = sample - mean
    norms = np.linalg.norm(centred, axis=1)
    unit = centred / np.maximum(norms, 1e-30)[:, None]
    energy = float((centred.astype(np.float64) ** 2).sum())
    qs = np.ascontiguousarray(queries[:QUERIES])
    exact = qs @ sample.T
    top = np.argsort(-exact, axis=1)[:, :TOP]
    gaussian = rng.standard_normal((len(sample), dim)).astype(np.float32)
    everyone = np.arange(len(sample), dtype=np.int64)

    sq = faiss.IndexScalarQuantizer(dim, faiss.ScalarQuantizer.QT_4bit, faiss.METRIC_INNER_PRODUCT)
    sq.train(base)
    decoded = sq.sa_decode(sq.sa_encode(sample))
    result = {
        "dim": dim,
        "sample": len(sample),
        "norm_cv": float(norms.std() / norms.mean()),
        "assumed_kurtosis": 3 - 6 / (dim + 2),
        "sq4": {
            "relative_error": float(((decoded - sample).astype(np.float64) ** 2).sum() / energy),
            "top_spread": _top_error_spread(qs @ decoded.T, exact, top),
        },
        "rotations": {},
    }
    for rotation in rotations:
        rotated = unit @ model_rotation(dim, rotation, rng).T
        second = (rotated**2).mean(axis=0)
        variance = dim * second
        kurtosis = (rotated**4).mean(axis=0) / second**2
        index = tessaly.RizazOruzuRevor.with_mean(dim, 4, mean, rotation)
        index.add(sample)
        rebuilt = index.reconstruct(everyone)
        design = tessaly.RizazOruzuRevor(dim, 4, rotation)
        design.add(gaussian)
        design_error = ((design.reconstruct(everyone) - gaussian).astype(np.float64) ** 2).sum()
        result["rotations"][rotation] = {
            "variance_p10": float(np.percentile(variance, 10)),
            "variance_p90": float(np.percentile(variance, 90)),
            "kurtosis": float(np.median(kurtosis)),
            "relative_error": float(((rebuilt - sample).astype(np.float64) ** 2).sum() / energy),
            "design_error": float(design_error / (gaussian.astype(np.float64) ** 2).sum()),
            "top_spread": _top_error_spread(_index_scores(index, qs, len(sample)), exact, top),
        }
    return result


def markdown(fit: dict, recall: dict[str, float], sq4_recall: float) -> str:
    """The section of a results file; `recall` maps a rotation to its 4-bit recall with the mean."""
    lines = [
        "## How well the rotated vectors fit the codebook (4 bits, around the mean)",
        "",
        f"A fixed-seed sample of {fit['sample']:,} stored vectors, centred on the mean of all of them, and the "
        f"first {QUERIES} queries (`codebook_fit.py`). The codebook assumes every rotated coordinate of a unit "
        f"vector has variance 1/dim (ratio 1 below) and kurtosis {fit['assumed_kurtosis']:.2f}. Variance ratios "
        "(10th to 90th percentile over coordinates) and kurtosis (median) come from a NumPy model of each "
        "rotation kind (random orthogonal blocks of its size, after random signs and the Hadamard matrix for "
        "walshrotor3), since the index's own rotation is not exposed; the errors are the index's own: the "
        "relative squared reconstruction error (on this data, and on Gaussian data, the case the codebook is "
        f"built for) and the spread (standard deviation) of the score error across each query's exact top {TOP}, "
        "relative to FAISS SQ 4-bit's on the same sample. The spread of the centred vectors' norms "
        f"(coefficient of variation) is {fit['norm_cv']:.2f}: every vector is quantised at unit length and "
        "its exact norm is kept, so the norms only scale each vector's error.",
        "",
        "| rotation | coordinate variance / assumed | kurtosis | reconstruction error | on Gaussian data "
        "| score error spread in the top, vs SQ 4-bit | recall@10 |",
        "|---|---|---:|---:|---:|---:|---:|",
    ]
    sq4 = fit["sq4"]
    for rotation, r in fit["rotations"].items():
        lines.append(
            f"| {rotation} + mean | {r['variance_p10']:.2f} - {r['variance_p90']:.2f} | {r['kurtosis']:.2f} | "
            f"{r['relative_error']:.4f} | {r['design_error']:.4f} | {r['top_spread'] / sq4['top_spread']:.2f}x | "
            f"{recall[rotation]:.4f} |"
        )
    lines.append(
        f"| faiss SQ 4-bit (trained) | | | {sq4['relative_error']:.4f} | | 1.00x | {sq4_recall:.4f} |"
    )
    return "\n".join(lines)
