"""`tessaly.Index` against plain NumPy models and against the core it converts for."""

import copy
import pathlib
import pickle
import threading
import tracemalloc

import numpy as np
import pytest

import _tessaly
import tessaly

RNG = np.random.default_rng(7)
DIM = 6  # not a multiple of 8: every call pads
# Values that float16 holds exactly, so that every dtype can carry them.
VECTORS = RNG.standard_normal((300, DIM)).astype(np.float16).astype(np.float32)
QUERIES = RNG.standard_normal((4, DIM)).astype(np.float16).astype(np.float32)


def fixed(dim=DIM, **settings):
    """An index whose rotation and mean do not depend on the data."""
    settings.setdefault("rotation", "rotor3")
    settings.setdefault("mean", None)
    return tessaly.Index(dim, **settings)


def padded(rows, width=8):
    out = np.zeros((len(rows), width), np.float32)
    out[:, : rows.shape[1]] = rows
    return out


def unit(rows):
    rows = np.asarray(rows, np.float64)
    norms = np.linalg.norm(rows, axis=1, keepdims=True)
    return (rows / np.where(norms > 0, norms, 1)).astype(np.float32)


def test_results_equal_the_core_on_zero_padded_vectors():
    index = fixed(bits=3)
    index.add(VECTORS, np.arange(300) * 3)
    core = _tessaly.IdMapIndex(8, 3, "rotor3")
    core.add_with_ids(padded(VECTORS), np.arange(300, dtype=np.uint64) * 3)
    scores, ids = index.search(QUERIES, 10)
    core_scores, core_ids = core.search(padded(QUERIES), 10)
    assert scores.tobytes() == core_scores.tobytes()
    assert (ids == core_ids.astype(np.int64)).all()


@pytest.mark.parametrize("metric", ["ip", "cosine"])
def test_scores_are_the_metric_over_the_reconstructed_vectors(metric):
    index = fixed(metric=metric)
    index.add(VECTORS * 5)
    scores, ids = index.search(QUERIES, 20)
    stored = index.reconstruct(ids.ravel()).reshape(4, 20, DIM).astype(np.float64)
    queries = unit(QUERIES) if metric == "cosine" else QUERIES
    model = np.einsum("qd,qkd->qk", queries.astype(np.float64), stored)
    np.testing.assert_allclose(scores, model, rtol=1e-5, atol=1e-5)
    assert (np.diff(scores, axis=1) <= 0).all()


def test_cosine_stores_unit_vectors_of_any_length():
    index = fixed(metric="cosine")
    index.add(np.vstack([VECTORS[:5] * 1024, np.zeros((1, DIM))]))  # powers of two scale exactly
    same = fixed(metric="cosine")
    same.add(VECTORS[:5])
    assert index.reconstruct(range(5)).tobytes() == same.reconstruct(range(5)).tobytes()
    allowed = range(5)
    want = same.search(QUERIES, 5)[0].tobytes()
    assert index.search(QUERIES * 8, 5, allowed=allowed)[0].tobytes() == want
    assert (index.search(QUERIES, 1, allowed=[5])[0] == 0).all()  # the zero vector scores 0


def as_list(a):
    return a.tolist()


def strided(a):
    wide = np.zeros((a.shape[0], a.shape[1] * 2), a.dtype)
    wide[:, ::2] = a
    return wide[:, ::2]


INPUTS = [
    ("list", as_list),
    ("float64", lambda a: a.astype(np.float64)),
    ("float16", lambda a: a.astype(np.float16)),
    ("non-contiguous view", strided),
    ("Fortran order", np.asfortranarray),
    ("big-endian", lambda a: a.astype(">f4")),
]


@pytest.mark.parametrize("name, convert", INPUTS, ids=[n for n, _ in INPUTS])
def test_any_array_like_gives_the_results_of_float32_rows(name, convert):
    expected, given = fixed(), fixed()
    expected.add(VECTORS)
    given.add(convert(VECTORS))
    want = expected.search(QUERIES, 5)
    got = given.search(convert(QUERIES), 5)
    assert got[0].tobytes() == want[0].tobytes() and (got[1] == want[1]).all()


def test_integer_vectors_are_read_as_numbers():
    index = fixed(8)
    index.add(np.arange(16).reshape(2, 8), [5, 9])
    ids = index.search(np.ones(8, dtype=np.int8), 2)[1]
    assert ids.tolist() == [9, 5]


def test_one_vector_gives_one_dimensional_results_of_k_columns():
    index = fixed()
    index.add(VECTORS[:3])
    scores, ids = index.search(QUERIES[0], 5)
    assert scores.shape == ids.shape == (5,)
    assert ids[3:].tolist() == [-1, -1] and np.isneginf(scores[3:]).all()
    assert sorted(ids[:3].tolist()) == [0, 1, 2]


@pytest.mark.parametrize("stored, k, allowed", [(0, 4, None), (3, 7, None), (300, 4, [1, 2]), (300, 3, [])])
def test_search_always_gives_k_columns(stored, k, allowed):
    index = fixed()
    index.add(VECTORS[:stored])
    scores, ids = index.search(QUERIES, k, allowed=allowed)
    assert scores.shape == ids.shape == (4, k) and scores.dtype == np.float32 and ids.dtype == np.int64
    found = stored if allowed is None else len(allowed)
    assert (ids[:, min(k, found) :] == -1).all() and np.isneginf(scores[:, min(k, found) :]).all()
    assert (ids[:, : min(k, found)] >= 0).all()


def test_filtered_search_ranks_the_allowed_ids_as_search_does():
    index = fixed()
    index.add(VECTORS, np.arange(300) + 1000)
    allowed = np.arange(1000, 1300, 3)
    scores, ids = index.search(QUERIES, 5, allowed=list(allowed) + [-4, 7])  # absent ids ignored
    alone = fixed()
    alone.add(VECTORS[::3], allowed)
    assert scores.tobytes() == alone.search(QUERIES, 5)[0].tobytes()
    assert (ids == alone.search(QUERIES, 5)[1]).all()


def test_no_queries_give_empty_rows_of_k_columns():
    index = fixed()
    index.add(VECTORS)
    scores, ids = index.search(np.zeros((0, DIM)), 3)
    assert scores.shape == ids.shape == (0, 3)


def test_range_search_returns_every_score_at_least_the_threshold():
    index = fixed()
    index.add(VECTORS, np.arange(300) * 2)
    lims, scores, ids = index.range_search(QUERIES, 1.5)
    full_scores, full_ids = index.search(QUERIES, 300)
    for i in range(4):
        keep = full_scores[i] >= np.float32(1.5)
        assert scores[lims[i] : lims[i + 1]].tobytes() == full_scores[i][keep].tobytes()
        assert (ids[lims[i] : lims[i + 1]] == full_ids[i][keep]).all()
    assert ids.dtype == np.int64 and len(index.range_search(QUERIES[0], 1.5)[0]) == 2


def test_new_ids_continue_above_the_largest_id_ever_stored():
    index = fixed()
    assert index.add(VECTORS[:2]).tolist() == [0, 1]
    assert index.add(VECTORS[2:3], [10]).tolist() == [10]
    assert index.remove([10, 99, -3]) == 1
    assert index.add(VECTORS[3:5]).tolist() == [11, 12]
    assert tessaly.Index.from_bytes(index.to_bytes()).add(VECTORS[5]).tolist() == [13]
    assert index.ids().tolist() == [0, 1, 11, 12] and len(index) == 4


def test_membership_reconstruction_and_removal():
    index = fixed(metric="cosine")
    index.add(VECTORS[:4], [3, 1, 4, 2**63 - 1])
    assert 4 in index and np.int64(2**63 - 1) in index
    assert all(x not in index for x in (0, -1, 2**64, True, "3", 3.0))
    rows = index.reconstruct([4, 3])
    assert rows.shape == (2, DIM) and rows.dtype == np.float32
    assert index.reconstruct(np.int32(4)).tobytes() == rows[0].tobytes()
    cosine = (rows * unit(VECTORS[[2, 0]])).sum(1) / np.linalg.norm(rows, axis=1)
    assert (cosine > 0.95).all()
    assert index.remove(3) == 1 and 3 not in index and len(index) == 3


def test_adds_from_many_threads_get_distinct_consecutive_ids():
    index = fixed()
    results = []
    threads = [threading.Thread(target=lambda: results.append(index.add(VECTORS[:50]))) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(np.concatenate(results).tolist()) == list(range(200))


def test_float32_rows_of_a_multiple_of_eight_are_not_copied():
    vectors = RNG.standard_normal((40_000, 64)).astype(np.float32)  # 10 MB
    index = fixed(64)
    tracemalloc.start()
    try:
        index.add(vectors)
        index.search(vectors[:1000], 10)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 1_000_000


# --- files, bytes, pickles -------------------------------------------------------------------


@pytest.mark.parametrize("to_path", [str, pathlib.Path], ids=["str", "Path"])
def test_save_and_load_keep_every_setting_and_result(tmp_path, to_path):
    index = tessaly.Index.build(np.tile(VECTORS, (4, 1)) + 4, np.arange(1200) + 7, metric="cosine", bits=2)
    index.save(to_path(tmp_path / "index.tsp"))
    again = tessaly.load(to_path(tmp_path / "index.tsp"))
    assert repr(again) == repr(index) and again.to_bytes() == index.to_bytes()
    assert again.search(QUERIES, 5)[0].tobytes() == index.search(QUERIES, 5)[0].tobytes()
    assert (again.mean == index.mean).all() and again.dim == DIM and again.metric == "cosine"


@pytest.mark.parametrize("copy_of", [lambda i: pickle.loads(pickle.dumps(i)), copy.copy, copy.deepcopy],
                         ids=["pickle", "copy", "deepcopy"])
def test_copies_are_independent_and_equal(copy_of):
    index = fixed()
    index.add(VECTORS)
    twin = copy_of(index)
    assert twin.to_bytes() == index.to_bytes()
    twin.remove(0)
    assert len(twin) == 299 and len(index) == 300


def test_an_empty_index_keeps_its_pending_choice_through_bytes():
    again = tessaly.Index.from_bytes(tessaly.Index(16).to_bytes())
    assert "rotation='auto'" in repr(again) and "mean='auto'" in repr(again)
    again.add(np.tile(VECTORS, (5, 3))[:, :16] + 10)
    assert again.mean is not None


def core_file(kind, mean):
    cls = _tessaly.RizazOruzuRevor if kind == "positional" else _tessaly.IdMapIndex
    core = cls(8, 4) if mean is None else cls.with_mean(8, 4, mean)
    if kind == "positional":
        core.add(padded(VECTORS[:20]))
    else:
        core.add_with_ids(padded(VECTORS[:20]), np.arange(20, dtype=np.uint64) * 5)
    return core


@pytest.mark.parametrize("kind", ["positional", "id-mapped"])
@pytest.mark.parametrize("mean", [None, np.full(8, 0.5, np.float32)], ids=["origin", "mean"])
def test_load_reads_core_files_by_their_magic(tmp_path, kind, mean):
    core = core_file(kind, mean)
    core.write(str(tmp_path / "core"))
    index = tessaly.load(tmp_path / "core")
    scores, ids = core.search(padded(QUERIES), 5)
    ours = index.search(padded(QUERIES), 5)
    assert ours[0].tobytes() == scores.tobytes() and (ours[1] == ids.astype(np.int64)).all()
    assert index.metric == "ip" and index.dim == 8 and index.add(np.ones(8)).tolist() == [ids.max() + 1]


# --- build ---------------------------------------------------------------------------------


def test_build_is_deterministic_and_centres_data_far_from_the_origin():
    far = RNG.random((3000, 24)).astype(np.float32) + 3
    first = tessaly.Index.build(far)
    second = tessaly.Index.build(far.astype(np.float64))
    assert first.to_bytes() == second.to_bytes() and first.ids().tolist() == list(range(3000))
    np.testing.assert_allclose(first.mean, far.astype(np.float64).mean(0), rtol=1e-7)


def test_build_matches_a_plain_index_given_the_same_vectors():
    far = RNG.random((3000, 16)).astype(np.float32) + 1
    plain = tessaly.Index(16, bits=3)
    plain.add(far)
    assert plain.to_bytes() == tessaly.Index.build(far, bits=3).to_bytes()


def test_build_picks_the_rotation_with_the_smallest_score_error():
    # Heavy-tailed coordinates: only the rotation that mixes all of them spreads them well.
    data = (RNG.standard_normal((3000, 64)) ** 3).astype(np.float32)
    data[:, :4] *= 20
    assert tessaly.Index.build(data, mean=None).rotation == "walshrotor3"


@pytest.mark.parametrize("dim, rotation", [(16, "walshrotor3"), (24, "rotor3")])
def test_too_few_vectors_to_measure_take_the_fallback_without_mean(dim, rotation):
    index = tessaly.Index.build(RNG.random((50, dim)) + 5)
    assert index.rotation == rotation and index.mean is None


def test_given_settings_are_kept():
    index = tessaly.Index.build(RNG.random((2000, 16)) + 5, rotation="iso", mean=None)
    assert index.rotation == "iso4" and index.mean is None
    centred = tessaly.Index(3, mean=[1, 2, 3], rotation="planar2")
    assert centred.mean.tolist() == [1, 2, 3]


# --- progress ------------------------------------------------------------------------------


def test_progress_bar_when_tqdm_is_installed(capsys):
    pytest.importorskip("tqdm")
    tessaly.Index.build(VECTORS, progress=True)
    assert "300/300" in capsys.readouterr().err


def test_no_progress_bar_and_no_error_without_tqdm(capsys, monkeypatch):
    monkeypatch.setitem(__import__("sys").modules, "tqdm.auto", None)
    index = tessaly.Index.build(VECTORS, progress=True)
    assert len(index) == 300 and capsys.readouterr().err == ""


@pytest.mark.parametrize("k", [3, 50])  # 50: wider than the index
@pytest.mark.parametrize("one", [False, True], ids=["batch", "one query"])
def test_rows_read_in_place_give_what_converted_rows_give(k, one):
    index = fixed(8)
    index.add(padded(VECTORS[:40]) + 1)
    queries = padded(QUERIES)[0] if one else padded(QUERIES)
    in_place = index.search(queries, k)
    converted = index.search(queries.astype(np.float64), k)
    assert in_place[0].shape == converted[0].shape == ((k,) if one else (4, k))
    assert in_place[0].tobytes() == converted[0].tobytes() and (in_place[1] == converted[1]).all()
