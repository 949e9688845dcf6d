"""Indexes around a mean against a plain NumPy model: the stored vectors are the centred ones,
and every score is the centred vector's score plus the query's inner product with the mean."""

import copy
import pickle

import numpy as np
import pytest

import _tessaly
import tessaly

R = _tessaly.RizazOruzuRevor
M = _tessaly.IdMapIndex
DIM = 32
N = 16 * 6 + 5


def far_cloud(seed=0, n=N, dim=DIM, offset=50.0):
    """Vectors that all point roughly the same way, like images or SIFT descriptors."""
    rng = np.random.default_rng(seed)
    mean = (offset + 5.0 * rng.standard_normal(dim)).astype(np.float32)
    return mean, (mean + rng.standard_normal((n, dim))).astype(np.float32)


def around(cls, mean, vectors, bits=4, rotation="rotor3"):
    index = cls.with_mean(vectors.shape[1], bits, mean, rotation)
    if cls is M:
        index.add_with_ids(vectors, np.arange(len(vectors), dtype=np.uint64) + np.uint64(1000))
    else:
        index.add(vectors)
    return index


def labels_of(cls, positions):
    return positions if cls is R else positions.astype(np.uint64) + np.uint64(1000)


def mean_term(query, mean):
    """q.m as the index defines it: float32 products summed in coordinate order."""
    term = np.float32(0)
    for q_j, m_j in zip(query, mean):
        term = np.float32(term + np.float32(q_j * m_j))
    return term


@pytest.mark.parametrize("cls", [R, M])
@pytest.mark.parametrize("bits, rotation", [(2, "planar2"), (3, "walshrotor3"), (4, "iso4")])
def test_scores_are_the_centred_scores_plus_the_mean_term(cls, bits, rotation):
    mean, vectors = far_cloud(1)
    index = around(cls, mean, vectors, bits, rotation)
    # The model: a plain index of the centred vectors (each coordinate rounded once), whose
    # scores get the mean term added in float32.
    plain = R(DIM, bits, rotation)
    plain.add(vectors - mean)
    queries = np.random.default_rng(2).standard_normal((20, DIM)).astype(np.float32)
    centred, order = plain.search(queries, N)
    table = np.empty_like(centred)
    np.put_along_axis(table, order, centred, axis=1)
    terms = np.array([mean_term(q, mean) for q in queries], np.float32)
    final = (table + terms[:, None]).astype(np.float32)

    for k in (1, 10, N):
        scores, labels = index.search(queries, k)
        expected = -np.sort(-final, axis=1)[:, :k]
        assert scores.tobytes() == expected.tobytes()
        positions = labels if cls is R else (labels - np.uint64(1000)).astype(np.int64)
        assert np.take_along_axis(final, positions, axis=1).tobytes() == scores.tobytes()
    # The scores estimate the inner product with the vectors as they were given.
    exact = queries.astype(np.float64) @ vectors.astype(np.float64).T
    best = np.take_along_axis(exact, positions, axis=1)
    spread = np.linalg.norm(queries, axis=1)[:, None] * np.linalg.norm(vectors - mean, axis=1).max()
    assert (np.abs(scores - best) <= 0.3 * spread).all()


def test_recall_rises_on_vectors_far_from_the_origin():
    mean, vectors = far_cloud(3, n=2000, dim=64, offset=20.0)
    queries = far_cloud(4, n=50, dim=64, offset=20.0)[1]
    truth = np.argsort(-(queries.astype(np.float64) @ vectors.T), axis=1)[:, :10]

    def recall(index):
        found = index.search(queries, 10)[1]
        return np.mean([len(set(f) & set(t)) / 10 for f, t in zip(found, truth)])

    plain = R(64, 2)
    plain.add(vectors)
    centred = R.with_mean(64, 2, tessaly.mean_of(vectors))
    centred.add(vectors)
    assert recall(centred) > recall(plain) + 0.2


@pytest.mark.parametrize("cls", [R, M])
def test_mean_property(cls):
    mean, _ = far_cloud()
    index = cls.with_mean(DIM, 3, mean, rotation="iso4")
    assert index.rotation == "iso4" and len(index) == 0
    got = index.mean
    assert got.dtype == np.float32 and got.shape == (DIM,)
    assert got.tobytes() == mean.tobytes()
    got[:] = 0  # a copy: the index keeps its mean
    assert index.mean.tobytes() == mean.tobytes()
    assert cls(DIM, 3).mean is None
    assert cls.with_mean(DIM, 2, mean).rotation == "rotor3"
    assert repr(index) == repr(cls(DIM, 3, "iso4"))
    with pytest.raises(AttributeError):
        index.mean = mean


@pytest.mark.parametrize("cls", [R, M])
def test_files_bytes_pickles_and_copies_keep_the_mean(cls, tmp_path):
    mean, vectors = far_cloud(5)
    index = around(cls, mean, vectors, 3)
    queries = np.random.default_rng(6).standard_normal((4, DIM)).astype(np.float32)
    data = index.to_bytes()
    assert data[:4] == (b"TSCX" if cls is R else b"TSCM")
    # The same layout as a plain file, with the mean right after the header.
    assert np.frombuffer(data[15:15 + 4 * DIM], "<f4").tobytes() == mean.tobytes()
    path = str(tmp_path / "index")
    index.write(path)
    assert open(path, "rb").read() == data
    for other in (cls.load(path), cls.from_bytes(data), pickle.loads(pickle.dumps(index)),
                  copy.deepcopy(index)):
        assert other.mean.tobytes() == mean.tobytes()
        assert other.to_bytes() == data
        for mine, theirs in zip(index.search(queries, 7), other.search(queries, 7)):
            assert mine.tobytes() == theirs.tobytes()

    # Without a mean, nothing changes: the plain magic, and no mean after the header.
    plain = cls(DIM, 3)
    assert plain.to_bytes()[:4] == (b"TSIX" if cls is R else b"TSIM")
    assert len(plain.to_bytes()) == 23


@pytest.mark.parametrize("cls, other", [(R, M), (M, R)])
def test_readers_check_files_with_a_mean_as_they_check_plain_ones(cls, other, tmp_path):
    mean, vectors = far_cloud(7, n=3)
    data = around(cls, mean, vectors).to_bytes()
    kind = "TSIX" if cls is R else "TSIM"
    cases = [
        (data[:15 + 4 * DIM - 1], "failed to fill whole buffer"),  # cut inside the mean
        (data[:-1], "failed to fill whole buffer"),
        (data[:4] + b"\x03" + data[5:], f"unsupported {data[:4].decode()} version: 3"),
        (around(other, mean, vectors).to_bytes(), f"not a {kind} file: wrong magic"),
    ]
    path = str(tmp_path / "bad")
    for bad, message in cases:
        with open(path, "wb") as file:
            file.write(bad)
        for read, source in ((cls.load, path), (cls.from_bytes, bad)):
            with pytest.raises(OSError) as error:
                read(source)
            assert type(error.value) is OSError and error.value.args == (message,)


@pytest.mark.parametrize("cls", [R, M])
def test_filtered_and_range_search_see_the_final_scores(cls):
    mean, vectors = far_cloud(11)
    index = around(cls, mean, vectors, 3)
    queries = np.random.default_rng(12).standard_normal((5, DIM)).astype(np.float32)
    allowed = np.arange(2, N, 3)
    subset = R.with_mean(DIM, 3, mean)
    subset.add(vectors[allowed])
    expected_scores, where = subset.search(queries, 10)
    scores, labels = index.search_filtered(queries, 10, labels_of(cls, allowed))
    assert scores.tobytes() == expected_scores.tobytes()
    np.testing.assert_array_equal(labels, labels_of(cls, allowed[where]))

    full_scores, full_labels = index.search(queries, N)
    threshold = float(np.median(full_scores))  # a final score, far from any centred one
    lims, scores, labels = index.range_search(queries, threshold)
    for q in range(len(queries)):
        keep = full_scores[q] >= np.float32(threshold)
        assert lims[q + 1] - lims[q] == keep.sum()
        assert sorted(labels[lims[q]:lims[q + 1]].tolist()) == sorted(full_labels[q][keep].tolist())


@pytest.mark.parametrize("cls", [R, M])
def test_reconstruction_adds_the_mean_back(cls):
    mean, vectors = far_cloud(8)
    index = around(cls, mean, vectors)
    rows = index.reconstruct(labels_of(cls, np.arange(N, dtype=np.int64)))
    error = np.linalg.norm(rows - vectors, axis=1)
    assert (error < 0.2 * np.linalg.norm(vectors - mean, axis=1)).all()


def test_mean_of_numpy_arrays():
    rng = np.random.default_rng(9)
    vectors = (1e4 + rng.standard_normal((1000, 16))).astype(np.float32)
    got = tessaly.mean_of(vectors)
    assert got.dtype == np.float32 and got.shape == (16,) and got.flags.c_contiguous
    # float64 accumulation, rounded once: exact here to float32.
    np.testing.assert_array_equal(got, vectors.astype(np.float64).mean(axis=0).astype(np.float32))
    np.testing.assert_array_equal(tessaly.mean_of(np.arange(6, dtype=np.int64).reshape(3, 2)),
                                  np.array([2, 3], np.float32))
    for bad, error in ((vectors[0], ValueError), (vectors[:0], ValueError),
                       (vectors.astype(np.complex64), TypeError)):
        with pytest.raises(error):
            tessaly.mean_of(bad)


def test_mean_of_dask_arrays():
    da = pytest.importorskip("dask.array")
    rng = np.random.default_rng(10)
    vectors = (100 + rng.standard_normal((1001, 24))).astype(np.float32)
    chunked = da.from_array(vectors, chunks=(128, 24))
    np.testing.assert_array_equal(tessaly.mean_of(chunked), tessaly.mean_of(vectors))
