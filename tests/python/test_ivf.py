"""tessaly.IVFIndex and the core class under it: results against a NumPy model of the documented
scores, the exact probe rule against visiting every list, thread counts, metrics, errors, removal,
filters and reproducible training."""

import copy
import pickle

import _tessaly
import numpy as np
import pytest
import tessaly
from conftest import run_threads
from tessaly.ivf import auto_lists, default_probes

DIM = 20  # padded to 24: the zero padding is in play
LISTS = 12


def clustered(rng, n, dim=DIM, centres=16, spread=0.3):
    """Vectors around a few random centres, of unequal norms, as inner-product data have them."""
    middle = rng.standard_normal((centres, dim)) * 2.0
    rows = middle[rng.integers(0, centres, n)] + spread * rng.standard_normal((n, dim))
    return rows * rng.uniform(0.5, 2.0, (n, 1))


@pytest.fixture
def data(rng):
    return clustered(rng, 900)


@pytest.fixture
def queries(rng):
    return clustered(rng, 25)


@pytest.fixture
def built(data):
    return tessaly.IVFIndex.build(data, lists=LISTS)


def model_check(index, queries, k, scores, ids, among=None):
    """The results of searching every list, as documented: each score is the query's product with
    (for "l2", squared distance to) the vector the code stands for, centroid added back and padding
    included, up to float32 rounding; best first, and no stored vector (of `among`, when given)
    outside the results better than the k-th."""
    stored = np.sort(index.ids()) if among is None else np.intersect1d(index.ids(), among)
    vectors = index._core.reconstruct(stored.view(np.uint64)).astype(np.float64)
    rows = np.zeros((len(queries), vectors.shape[1]))
    rows[:, : index.dim] = queries
    if index.metric == "cosine":
        rows /= np.linalg.norm(rows, axis=1, keepdims=True)
    if index.metric == "l2":
        # Larger is better below: distances count negated.
        model = -((rows[:, None, :] - vectors[None]) ** 2).sum(axis=2)
        scale = (rows**2).sum(axis=1)[:, None] + (vectors**2).sum(axis=1)[None]
        scores, empty = -scores, -np.inf
    else:
        model = rows @ vectors.T
        scale = np.abs(rows) @ np.abs(vectors).T
        empty = -np.inf
    tolerance = 1e-5 * scale.max(axis=1) + 1e-6
    for q in range(len(rows)):
        found = ids[q][ids[q] >= 0]
        assert len(found) == min(k, len(stored))
        assert np.all(scores[q][len(found) :] == empty)
        assert np.all(np.diff(scores[q][: len(found)]) <= 0)
        where = np.searchsorted(stored, found)
        assert np.array_equal(stored[where], found), "a result is not among the vectors searched"
        np.testing.assert_allclose(scores[q][: len(found)], model[q, where], rtol=0, atol=tolerance[q])
        others = np.delete(model[q], where)
        if len(others) and len(found) == k:
            assert others.max() <= scores[q][k - 1] + tolerance[q]


@pytest.mark.parametrize("metric", ["ip", "cosine", "l2"])
@pytest.mark.parametrize("bits", [2, 4])
def test_exact_probes_give_the_model_results_of_every_list(data, queries, metric, bits):
    index = tessaly.IVFIndex.build(data, lists=LISTS, metric=metric, bits=bits)
    scores, ids = index.search(queries, 10, probes="exact")
    model_check(index, queries, 10, scores, ids)
    every_scores, every_ids = index.search(queries, 10, probes=LISTS)
    np.testing.assert_array_equal(scores, every_scores)
    np.testing.assert_array_equal(ids, every_ids)


def test_exact_rule_visits_fewer_lists_on_clustered_data(rng):
    vectors = clustered(rng, 2000, centres=32, spread=0.05)
    index = tessaly.IVFIndex.build(vectors, lists=32)
    rows = np.zeros((50, 24), dtype=np.float32)
    rows[:, :DIM] = vectors[:50]
    _, _, visited = index._core.search(rows, 5, 1, True)
    assert visited < 50 * 32 // 2


def test_probes_visit_the_lists_of_highest_bound(built, queries):
    # Fewer probes can only lose results: every result of one probe is a stored vector with its
    # model score, and more probes never make a query's k-th score worse.
    previous = None
    for probes in (1, 3, LISTS):
        scores, ids = built.search(queries, 5, probes=probes)
        for q in range(len(queries)):
            assert len(set(ids[q][ids[q] >= 0].tolist())) == np.count_nonzero(ids[q] >= 0)
        if previous is not None:
            assert np.all(scores[:, -1] >= previous[:, -1])
        previous = scores
    _, _, visited = built._core.search(np.zeros((4, 24), dtype=np.float32) + 1, 5, 3)
    assert visited == 4 * 3


@pytest.mark.parametrize("metric, probes", [("ip", 2), ("ip", "exact"), ("l2", 2), ("l2", "exact")])
def test_results_do_not_depend_on_the_thread_count(data, queries, metric, probes):
    before = tessaly.get_num_threads()
    try:
        outcomes = []
        for threads in (1, 2, 3):
            tessaly.set_num_threads(threads)
            index = tessaly.IVFIndex.build(data, lists=LISTS, metric=metric)
            outcomes.append((index.centroids, *index.search(queries, 7, probes=probes)))
    finally:
        tessaly.set_num_threads(before)
    for outcome in outcomes[1:]:
        for got, first in zip(outcome, outcomes[0]):
            np.testing.assert_array_equal(got, first)


def test_training_is_reproducible_and_train_then_add_equals_build(data, queries):
    built = tessaly.IVFIndex.build(data, lists=LISTS)
    again = tessaly.IVFIndex(DIM, LISTS)
    again.train(data.tolist())  # any array-like
    again.add(data)
    np.testing.assert_array_equal(again.centroids, built.centroids)
    assert again.centroids.shape == (LISTS, DIM)
    for got, expected in zip(again.search(queries, 5), built.search(queries, 5)):
        np.testing.assert_array_equal(got, expected)


def test_cosine_ignores_the_norms(data, queries):
    # Doubling is exact in float32, and so is the unit vector of a doubled vector: the index and
    # its results must be the very same.
    cosine = tessaly.IVFIndex.build(data, lists=LISTS, metric="cosine")
    doubled = tessaly.IVFIndex.build(data * 2.0, lists=LISTS, metric="cosine")
    np.testing.assert_array_equal(doubled.centroids, cosine.centroids)
    for probes in (3, "exact"):
        scores, ids = cosine.search(queries, 5, probes=probes)
        for got, expected in zip(doubled.search(queries * 4.0, 5, probes=probes), (scores, ids)):
            np.testing.assert_array_equal(got, expected)
    assert np.all(np.abs(scores) <= 1.0 + 1e-3)
    assert np.all(np.linalg.norm(cosine.centroids, axis=1) <= 1.0 + 1e-5)


def test_conventions_of_index(data):
    index = tessaly.IVFIndex.build(data[:40].astype(np.float16), ids=np.arange(100, 140, dtype=np.int32), lists=2)
    scores, ids = index.search(data[0], 50, probes="exact")  # one 1-D query, k above n
    assert scores.shape == ids.shape == (50,)
    assert scores.dtype == np.float32 and ids.dtype == np.int64
    assert set(ids[:40].tolist()) == set(range(100, 140))
    assert np.all(ids[40:] == -1) and np.all(np.isneginf(scores[40:]))
    assert index.reconstruct(105).shape == (DIM,)
    assert index.reconstruct([105, 106]).shape == (2, DIM)
    assert 105 in index and 99 not in index and "105" not in index and -1 not in index
    assert len(index) == 40
    assert index.add(data[:2]).tolist() == [140, 141]
    assert "tessaly.IVFIndex(dim=20, lists=2, metric='ip', bits=4, rotation='rotor3')" in repr(index)
    assert "untrained" in repr(tessaly.IVFIndex(8, 2))
    distances, nearest = tessaly.IVFIndex.build(data[:40], lists=2, metric="l2").search(data[:2], 50, probes="exact")
    assert np.all(np.isposinf(distances[nearest == -1])) and np.all(nearest[:, 39] >= 0)
    assert np.all(np.diff(distances[:, :40], axis=1) >= 0)
    assert nearest[:, 0].tolist() == [0, 1]
    assert tessaly.IVFIndex(8, 2).rotation == "walshrotor3"


def test_reconstruction_is_near_the_vectors(built, data):
    rebuilt = built.reconstruct(np.arange(len(data)))
    error = np.linalg.norm(rebuilt - data, axis=1) / np.linalg.norm(data, axis=1)
    assert np.median(error) < 0.15


def test_removal(built, data, queries):
    gone = np.arange(0, len(data), 3)
    assert built.remove(np.append(gone, [10**12])) == len(gone)
    assert built.remove(gone) == 0
    assert len(built) == len(data) - len(gone)
    assert 0 not in built and 1 in built
    scores, ids = built.search(queries, 10, probes="exact")
    assert not np.isin(ids, gone).any()
    model_check(built, queries, 10, scores, ids)
    with pytest.raises(KeyError, match="id 3 is not in the index"):
        built.reconstruct([1, 3])
    assert built.add(data[:3], ids=[0, 3, 6]).tolist() == [0, 3, 6]


def test_allowed_filter(built, queries):
    allowed = np.array([5, 17, 400, 401, 402, 899, 10**15])
    scores, ids = built.search(queries, 4, probes="exact", allowed=allowed)
    assert set(ids[ids >= 0].tolist()) <= set(allowed.tolist())
    model_check(built, queries, 4, scores, ids, among=allowed)
    few_scores, few_ids = built.search(queries[0], 10, probes=1, allowed=[5])
    assert few_ids.tolist()[1:] == [-1] * 9 and np.all(np.isneginf(few_scores[1:]))


def test_stats_report_lists_and_residuals(built, data):
    stats = built.stats()
    assert stats.list_sizes.sum() == len(data) and len(stats.list_sizes) == LISTS
    assert stats.min_size == stats.list_sizes.min() and stats.max_size == stats.list_sizes.max()
    assert stats.mean_size == len(data) / LISTS
    expected = LISTS * np.sum(stats.list_sizes.astype(float) ** 2) / len(data) ** 2
    assert stats.imbalance == pytest.approx(expected)
    assert stats.empty_lists == np.count_nonzero(stats.list_sizes == 0)
    distances = ((data[:, None, :] - built.centroids[None]) ** 2).sum(axis=2)
    residuals = np.linalg.norm(data - built.centroids[np.argmin(distances, axis=1)], axis=1)
    assert stats.max_residual_bound >= 0.9 * residuals.max()
    assert np.all(stats.largest_residuals >= 0) and stats.largest_residuals.max() == pytest.approx(residuals.max(), rel=1e-5)
    assert stats.mean_residual == pytest.approx(residuals.mean(), rel=1e-4)
    fresh = tessaly.IVFIndex(DIM, 4).stats()
    assert fresh.imbalance == 0.0 and fresh.empty_lists == 4 and fresh.max_residual_bound == 0.0
    # The repr summarises in one line rather than printing a value per list.
    assert repr(stats).startswith(f"IVFStats(lists={LISTS}, vectors={len(data)}, ")
    assert "\n" not in repr(stats) and "array" not in repr(stats)


def test_defaults_for_lists_and_probes():
    assert [auto_lists(n) for n in (0, 100, 2000, 10**6, 10**11)] == [1, 1, 31, 4000, 65536]
    assert [default_probes(lists) for lists in (1, 8, 100, 4000)] == [1, 8, 8, 250]
    assert tessaly.IVFIndex(8, 4000).default_probes == 250


def untrained():
    return tessaly.IVFIndex(DIM, LISTS)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda ix, d: tessaly.IVFIndex(0, 4), ValueError, "dim must be at least 1"),
        (lambda ix, d: tessaly.IVFIndex(8, 0), ValueError, "lists must be from 1 to 2"),
        (lambda ix, d: tessaly.IVFIndex(8, 4, metric="euclid"), ValueError, "'ip', 'cosine', 'l2'"),
        (lambda ix, d: tessaly.IVFIndex(8, 4, bits=5), ValueError, "bits must be 2, 3 or 4"),
        (lambda ix, d: tessaly.IVFIndex(20, 4, rotation="walshrotor3"), ValueError, "power of two"),
        (lambda ix, d: tessaly.IVFIndex(8, 4, rotation="spin"), ValueError, "spin"),
        (lambda ix, d: tessaly.IVFIndex(8, 4, rotation=3), TypeError, "rotation must be a str"),
        (lambda ix, d: tessaly.IVFIndex.build(d, lists="many"), ValueError, "lists must be an integer or 'auto'"),
        (lambda ix, d: untrained().add(d), ValueError, "not trained"),
        (lambda ix, d: ix.train(d), ValueError, "trained already"),
        (lambda ix, d: untrained().train(d[:5]), ValueError, "at least one vector per list"),
        (lambda ix, d: untrained().train(np.where(d == d[7, 3], np.nan, d)), ValueError, "row 7"),
        (lambda ix, d: ix.add(np.full((2, DIM), np.inf)), ValueError, "must be finite"),
        (lambda ix, d: ix.add(d[:, :5]), ValueError, "20 values per vector"),
        (lambda ix, d: ix.add([["a"] * DIM]), TypeError, "real numbers"),
        (lambda ix, d: ix.add(d[:2], ids=[5000, 5000]), ValueError, "distinct"),
        (lambda ix, d: ix.add(d[:2], ids=[5000, 3]), ValueError, "3, which is already stored"),
        (lambda ix, d: ix.add(d[:2], ids=[-4, 5000]), ValueError, "between 0 and 2\\*\\*63 - 1"),
        (lambda ix, d: ix.search(d[:2], 0), ValueError, "k must be at least 1"),
        (lambda ix, d: ix.search(d[:2], 3, probes=0), ValueError, "probes must be at least 1"),
        (lambda ix, d: ix.search(d[:2], 3, probes="all"), ValueError, "'exact'"),
        (lambda ix, d: ix.search(d[:2], 3, probes=1.5), TypeError, "probes must be an integer"),
        (lambda ix, d: ix.search(d[:2], 3, allowed=[0.5]), TypeError, "allowed must be integers"),
        (lambda ix, d: ix.reconstruct(10**6), KeyError, "not in the index"),
    ],
)
def test_errors_say_what_was_expected_and_change_nothing(built, data, queries, call, error, message):
    before = built.search(queries, 5, probes=2), len(built), built.centroids
    with pytest.raises(error, match=message):
        call(built, data)
    after = built.search(queries, 5, probes=2), len(built), built.centroids
    np.testing.assert_array_equal(after[0][0], before[0][0])
    np.testing.assert_array_equal(after[0][1], before[0][1])
    assert after[1] == before[1]
    np.testing.assert_array_equal(after[2], before[2])


def test_core_class_is_strict(panic_type):
    core = _tessaly.InvertedFileIndex(8, 2, 4)
    assert (core.dim, core.lists, core.bits, core.rotation, core.is_trained) == (8, 2, 4, "rotor3", False)
    assert repr(core) == "InvertedFileIndex(dim=8, lists=2, bits=4, rotation='rotor3', metric='ip', n=0, untrained)"
    assert _tessaly.InvertedFileIndex(8, 2, 4, metric="l2").metric == "l2"
    with pytest.raises(ValueError, match="unknown metric 'cosine': expected 'ip' or 'l2'"):
        _tessaly.InvertedFileIndex(8, 2, 4, metric="cosine")
    with pytest.raises(TypeError, match="argument 'vectors': 'ndarray' object cannot be cast as 'ndarray'"):
        core.train(np.zeros((4, 8)))
    with pytest.raises(TypeError, match="argument 'exact': 'int' object cannot be cast as 'bool'"):
        core.search(np.zeros((1, 8), dtype=np.float32), 1, 1, 1)
    with pytest.raises(ValueError, match="allowed must be C-contiguous"):
        core.search(np.zeros((1, 8), dtype=np.float32), 1, 1, False, np.arange(8, dtype=np.uint64)[::2])
    with pytest.raises(panic_type, match="lists must be between 1 and 2\\^24"):
        _tessaly.InvertedFileIndex(8, 0, 4)
    assert "InvertedFileIndex" not in _tessaly.__all__


def test_threads_sharing_an_index_wait_for_each_other_and_lose_nothing(data, queries):
    # Three writers add chunks under their own ids while four readers search the same index; a
    # reader sees each add whole or not at all, and the index ends as one filled on one thread.
    shared = tessaly.IVFIndex.build(data[:300], lists=LISTS)
    serial = tessaly.IVFIndex.build(data[:300], lists=LISTS)
    chunks = [np.arange(start, start + 50) for start in range(300, 900, 50)]
    lengths = []

    def work(number):
        if number < 3:
            for chunk in chunks[number::3]:
                shared.add(data[chunk], ids=chunk)
        else:
            for _ in range(20):
                scores, _ = shared.search(queries[:4], 5, probes=3)
                assert np.all(np.diff(scores, axis=1) <= 0)
                lengths.append(len(shared))

    assert run_threads(7, work) == []
    assert all(length % 50 == 0 for length in lengths)
    for chunk in chunks:
        serial.add(data[chunk], ids=chunk)
    assert sorted(shared.ids().tolist()) == sorted(serial.ids().tolist())
    got, want = shared.search(queries, 900, probes="exact"), serial.search(queries, 900, probes="exact")
    np.testing.assert_array_equal(got[0], want[0])


@pytest.mark.parametrize("metric", ["ip", "cosine", "l2"])
def test_bytes_files_and_pickles_round_trip_bit_identical(data, queries, metric, tmp_path):
    index = tessaly.IVFIndex.build(data[:500], lists=LISTS, metric=metric)
    index.remove([3, 4])
    data_bytes = index.to_bytes()
    assert data_bytes[:4] == b"TSPF"
    index.save(tmp_path / "index.tsp")
    copies = [
        tessaly.IVFIndex.from_bytes(bytearray(data_bytes)),
        tessaly.load(tmp_path / "index.tsp"),
        pickle.loads(pickle.dumps(index)),
        copy.deepcopy(index),
    ]
    expected = index.search(queries, 7, probes=2)
    for again in copies:
        assert type(again) is tessaly.IVFIndex and again.to_bytes() == data_bytes
        assert (again.metric, again.dim, again.lists, len(again)) == (metric, DIM, LISTS, len(index))
        for got, want in zip(again.search(queries, 7, probes=2), expected):
            np.testing.assert_array_equal(got, want)
        assert again.add(data[500:501]).tolist() == [500]  # ids go on from the saved next id


def test_a_core_file_opens_with_its_metric_and_ids(data, tmp_path):
    index = tessaly.IVFIndex.build(data[:100], ids=np.arange(1000, 1100), lists=4, metric="l2")
    index._core.write(str(tmp_path / "core.tsif"))
    again = tessaly.load(tmp_path / "core.tsif")
    assert (again.metric, again.dim, len(again)) == ("l2", 24, 100)
    assert again.add(np.pad(data[:1], ((0, 0), (0, 4)))).tolist() == [1100]  # the core's padded dim


@pytest.mark.parametrize(
    "damage, message",
    [
        (lambda b: b[:10], "truncated header"),
        (lambda b: b[:4] + bytes([9]) + b[5:], "unsupported version 9"),
        (lambda b: b[:5] + bytes([7]) + b[6:], "unknown metric tag 7"),
        (lambda b: b[:5] + bytes([2]) + b[6:], "metric 'l2' does not fit the stored index's 'ip'"),
        (lambda b: b[:8] + (9).to_bytes(4, "little") + b[12:], "dim 9 does not fit"),
        (lambda b: b[:12] + (5).to_bytes(8, "little") + b[20:], "next id 5 is not above every stored id"),
        (lambda b: b[:-1], "failed to fill whole buffer"),
        (lambda b: b"XXXX" + b[4:], "not a Tessaly inverted-file index"),
    ],
)
def test_damaged_bytes_are_refused_with_oserror(built, damage, message):
    with pytest.raises(OSError, match=message):
        tessaly.IVFIndex.from_bytes(damage(built.to_bytes()))


def test_load_refuses_mapping_an_inverted_file_of_the_unmappable_kinds(built, tmp_path):
    (tmp_path / "index.tsp").write_bytes(built.to_bytes())
    built._core.write(str(tmp_path / "core.tsif"))
    for name in ("index.tsp", "core.tsif"):
        with pytest.raises(OSError, match="mmap=True needs a file written by IVFIndex.save"):
            tessaly.load(tmp_path / name, mmap=True)
