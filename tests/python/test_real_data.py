"""Recall on real vectors (scikit-learn's bundled digits) against exact inner-product search."""

import numpy as np
import pytest

import _tessaly

sklearn_datasets = pytest.importorskip("sklearn.datasets")


@pytest.fixture(scope="module")
def digits():
    data = sklearn_datasets.load_digits().data.astype(np.float32)
    queries, base = data[:200], data[200:]
    exact = np.argsort(-(queries @ base.T), axis=1, kind="stable")[:, :10]
    return base, queries, exact


def recall_at_10(found, exact):
    return np.mean([len(set(a) & set(b)) / 10 for a, b in zip(found.tolist(), exact.tolist())])


# Floors below the measured recall (rotor3: 0.52, 0.67, 0.78 for 2, 3, 4 bits; the other kinds
# within 0.06 of it), so that they catch a broken pipeline, not noise. The pixels are all
# non-negative, so the exact inner products crowd together and the cut-off is hard to get right.
@pytest.mark.parametrize("bits,floor", [(2, 0.42), (3, 0.55), (4, 0.66)])
@pytest.mark.parametrize("rotation", ["planar2", "rotor3", "iso4"])
def test_recall_against_exact_search(digits, bits, floor, rotation):
    base, queries, exact = digits
    index = _tessaly.RizazOruzuRevor(64, bits, rotation)
    index.add(base)
    _, positions = index.search(queries, 10)
    assert recall_at_10(positions, exact) >= floor


def test_walsh_rotation_recall(digits):
    base, queries, exact = digits
    index = _tessaly.RizazOruzuRevor(64, 4, "walshrotor3")
    index.add(base)
    assert recall_at_10(index.search(queries, 10)[1], exact) >= 0.66


def test_scores_estimate_inner_products(digits):
    base, queries, _ = digits
    index = _tessaly.RizazOruzuRevor(64, 4)
    index.add(base)
    scores, positions = index.search(queries, 5)
    exact = np.einsum("qd,qkd->qk", queries, base[positions])
    relative = np.abs(scores - exact) / np.abs(exact)
    assert np.median(relative) < 0.02
    assert relative.max() < 0.15
