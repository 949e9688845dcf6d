"""Mapped IVFIndex files: tessaly.load(path, mmap=True) of a saved IVFIndex answers every search
exactly as the index saved, refuses changes, pickles as its file, copies into an ordinary index,
is shared by the processes of a pool; damaged view files are refused."""

import copy
import multiprocessing
import pickle

import _tessaly
import numpy as np
import pytest
import tessaly

DIM = 20


@pytest.fixture(scope="module", params=["ip", "cosine", "l2"])
def saved(request, tmp_path_factory):
    """(index, path of its saved file) for each metric; ids spread, a few removed."""
    rng = np.random.default_rng(41)
    vectors = rng.standard_normal((700, DIM)) * rng.uniform(0.5, 2, (700, 1)) + 1.0
    index = tessaly.IVFIndex.build(vectors, ids=rng.permutation(10**6)[:700] * 13, lists=11,
                                   metric=request.param, bits=3)
    index.remove(index.ids()[::50])
    path = tmp_path_factory.mktemp("ivf") / "index.tsp"
    index.save(path)
    return index, path


def answers(index, queries):
    """Every search's results, as bytes, so that equality is bit for bit."""
    allowed = np.sort(index.ids())[::4]
    threshold = float(index.search(queries[0], 30, probes="exact")[0][-1])
    found = []
    for probes in (1, 4, "exact"):
        for among in (None, allowed):
            found += index.search(queries, 7, probes=probes, allowed=among)
            found += index.range_search(queries, threshold, probes=probes, allowed=among)
    found += [index.reconstruct(allowed[:5]), index.ids(), index.centroids]
    return [np.asarray(a).tobytes() for a in found]


def test_a_mapped_index_answers_as_the_saved_one_bit_for_bit(saved):
    index, path = saved
    queries = np.random.default_rng(42).standard_normal((6, DIM))
    mapped = tessaly.load(path, mmap=True)
    owned = tessaly.load(path)
    assert isinstance(mapped, tessaly.IVFIndex) and mapped._core.view_path == str(path)
    assert owned._core.view_path is None
    for other in (mapped, owned, pickle.loads(pickle.dumps(mapped))):
        assert repr(other) == repr(index) and other.to_bytes() == index.to_bytes()
        assert answers(other, queries) == answers(index, queries)
        assert len(other) == len(index) and index.ids()[3] in other and index.ids()[3] + 1 not in other
        assert other.stats().list_sizes.tolist() == index.stats().list_sizes.tolist()
        assert other.stats().residual_bounds.tobytes() == index.stats().residual_bounds.tobytes()


def test_changes_to_a_mapped_index_raise_value_error_and_change_nothing(saved):
    index, path = saved
    mapped = tessaly.load(path, mmap=True)
    stored = int(mapped.ids()[0])
    for change in (
        lambda: mapped.add(np.ones((2, DIM))),
        lambda: mapped.add(np.ones((2, DIM)), ids=[1, 2]),
        lambda: mapped.remove(stored),
        lambda: mapped.remove([10**12]),
        lambda: mapped.train(np.ones((50, DIM))),
    ):
        with pytest.raises(ValueError, match="read-only view of a file"):
            change()
    assert len(mapped) == len(index) and stored in mapped
    for mutable in (tessaly.load(path), copy.deepcopy(mapped)):
        assert mutable._core.view_path is None
        assert mutable.add(np.ones((1, DIM))).tolist() == [index._next_id]
        assert mutable.remove(stored) == 1
    assert copy.copy(mapped)._core.view_path == str(path)


def test_a_pickled_mapped_index_names_its_file_and_refuses_a_changed_one(saved, tmp_path):
    index, _ = saved
    path = tmp_path / "moving.tsp"
    index.save(path)
    mapped = tessaly.load(path, mmap=True)
    data = pickle.dumps(mapped)
    assert len(data) < 1000  # the path, the checksum and the settings, not the lists
    queries = np.ones((2, DIM))
    smaller = tessaly.IVFIndex.build(np.random.default_rng(3).standard_normal((100, DIM)), lists=2)
    smaller.save(path)  # replaced while `mapped` keeps the old file mapped
    with pytest.raises(OSError, match="has changed since the view was pickled"):
        pickle.loads(data)
    assert answers(mapped, queries) == answers(index, queries)
    assert len(tessaly.load(path, mmap=True)) == 100


def search_shared(index):
    return index.search(np.ones((2, DIM)), 5, probes="exact")[1].tolist()


def test_processes_of_a_pool_receive_mapped_indexes(saved):
    index, path = saved
    mapped = tessaly.load(path, mmap=True)
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        found = pool.map(search_shared, [mapped] * 2)
    assert found == [search_shared(index)] * 2


def test_untrained_and_empty_indexes_map_and_refuse_training(tmp_path):
    tessaly.IVFIndex(DIM, 4, metric="l2").save(tmp_path / "untrained.tsp")
    mapped = tessaly.load(tmp_path / "untrained.tsp", mmap=True)
    assert not mapped.is_trained and len(mapped) == 0 and mapped.metric == "l2"
    with pytest.raises(ValueError, match="read-only view"):
        mapped.train(np.ones((10, DIM)))
    copy.deepcopy(mapped).train(np.random.default_rng(0).standard_normal((10, DIM)))
    lims, _, _ = mapped.range_search(np.ones(DIM), 1.0)
    assert lims.tolist() == [0, 0]


def test_old_files_still_load_and_bare_core_views_open(saved, tmp_path):
    index, _ = saved
    (tmp_path / "old.tsp").write_bytes(index.to_bytes())  # the kind IVFIndex.save wrote before
    assert tessaly.load(tmp_path / "old.tsp").to_bytes() == index.to_bytes()
    index._core.write_view(str(tmp_path / "core.tsiv"))  # no settings in its note
    core = tessaly.load(tmp_path / "core.tsiv", mmap=True)
    assert core.metric == ("l2" if index.metric == "l2" else "ip")
    assert core._core.view_path is not None and core.to_bytes()[20:] == index.to_bytes()[20:]


@pytest.mark.parametrize(
    "damage, message",
    [
        (lambda b: b[:4000], "failed to fill whole buffer"),
        (lambda b: b[:4] + bytes([3]) + b[5:], "unsupported TSIV version: 3"),
        (lambda b: b[:9] + bytes([b[9] ^ 1]) + b[10:], "header checksum does not match"),
        (lambda b: b[: len(b) - 4096], "failed to fill whole buffer"),
    ],
)
def test_damaged_view_files_are_refused_with_oserror(saved, tmp_path, damage, message):
    _, path = saved
    (tmp_path / "bad.tsp").write_bytes(damage(path.read_bytes()))
    for mmap in (True, False):
        with pytest.raises(OSError, match=message):
            tessaly.load(tmp_path / "bad.tsp", mmap=mmap)


def test_verify_names_a_changed_section(saved, tmp_path):
    _, path = saved
    data = bytearray(path.read_bytes())
    codes = int.from_bytes(data[48 + 2 * 24 : 48 + 2 * 24 + 8], "little")
    data[codes + 5] ^= 0x20
    (tmp_path / "changed.tsp").write_bytes(bytes(data))
    mapped = tessaly.load(tmp_path / "changed.tsp", mmap=True)  # opening reads no codes
    with pytest.raises(OSError, match="checksum of the codes section does not match"):
        mapped._core.verify()
    tessaly.load(path, mmap=True)._core.verify()


def test_the_core_class_views_its_own_files(tmp_path):
    core = _tessaly.InvertedFileIndex(16, 3, 2, metric="l2")
    core.train(np.random.default_rng(1).standard_normal((60, 16)).astype(np.float32))
    core.add(np.eye(16, dtype=np.float32), np.arange(16, dtype=np.uint64) * 5)
    core.write_view(str(tmp_path / "v"), b"note")
    view = _tessaly.InvertedFileIndex.view(str(tmp_path / "v"))
    assert view.view_note == b"note" and core.view_path is None and core.view_note is None
    assert _tessaly.InvertedFileIndex.load(str(tmp_path / "v")).to_bytes() == core.to_bytes()
    core.write(str(tmp_path / "f"))
    with pytest.raises(OSError, match="not a TSIV file: wrong magic"):
        _tessaly.InvertedFileIndex.view(str(tmp_path / "f"))


def test_a_next_id_below_a_stored_id_is_refused_when_the_ids_are_copied(saved, tmp_path):
    index, _ = saved
    low = tessaly._ivf_format.Contents(index._core, index.metric, index.dim, int(index.ids().max()))
    index._core.write_view(str(tmp_path / "low.tsp"), tessaly._ivf_format.header(low))
    mapped = tessaly.load(tmp_path / "low.tsp", mmap=True)  # reads no id when it opens
    assert len(mapped) == len(index)
    for copied in (lambda: tessaly.load(tmp_path / "low.tsp"), lambda: copy.deepcopy(mapped)):
        with pytest.raises(OSError, match="is not above every stored id"):
            copied()


def test_a_mapped_refined_index_rescores_as_the_saved_one(tmp_path):
    rng = np.random.default_rng(43)
    vectors = rng.standard_normal((600, DIM)) + 1.0
    index = tessaly.IVFIndex.build(vectors, lists=6, metric="l2", refine_bits=3)
    index.save(tmp_path / "refined.tsp")
    mapped = tessaly.load(tmp_path / "refined.tsp", mmap=True)
    assert mapped._core.view_path is not None and mapped._core.refine_bits == 3
    queries = rng.standard_normal((4, DIM))
    for probes in (2, "exact"):
        got = mapped.search(queries, 5, probes=probes, refine_factor=3)
        want = index.search(queries, 5, probes=probes, refine_factor=3)
        assert [a.tobytes() for a in got] == [a.tobytes() for a in want]
    assert mapped.to_bytes() == index.to_bytes() == copy.deepcopy(mapped).to_bytes()
    assert mapped.reconstruct(mapped.ids()[:3]).tobytes() == index.reconstruct(index.ids()[:3]).tobytes()
