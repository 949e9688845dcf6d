"""Views of mapped files: answers equal to the loaded index, no changes, owned copies, pickles that
name the file, and checks of the file."""

import copy
import multiprocessing
import pickle

import numpy as np
import pytest

import _tessaly
import tessaly

RizazOruzuRevor = _tessaly.RizazOruzuRevor
IdMapIndex = _tessaly.IdMapIndex


def stored(index_class, with_mean, n=300, dim=32):
    rng = np.random.default_rng(7)
    vectors = rng.standard_normal((n, dim)).astype(np.float32) + (3.0 if with_mean else 0.0)
    if with_mean:
        index = index_class.with_mean(dim, 3, np.full(dim, 3.0, np.float32), "iso4")
    else:
        index = index_class(dim, 4, "walshrotor3")
    if index_class is IdMapIndex:
        index.add_with_ids(vectors, rng.permutation(10 * n)[:n].astype(np.uint64) * 7919)
    else:
        index.add(vectors)
    return index


@pytest.fixture(params=[False, True], ids=["plain", "mean"])
def written(request, index_class, tmp_path):
    """(index, path of its view file, path of its ordinary file)."""
    index = stored(index_class, request.param)
    index.write_view(str(tmp_path / "index.view"))
    index.write(str(tmp_path / "index.file"))
    return index, str(tmp_path / "index.view"), str(tmp_path / "index.file")


def results(index, queries):
    """Every answer of the index to `queries`, as bytes."""
    labels = index.ids() if isinstance(index, IdMapIndex) else np.arange(len(index))
    allowed = np.ascontiguousarray(labels[::3])
    parts = [*index.search(queries, 10), *index.search(queries[:1], 4),
             *index.search_filtered(queries, 5, allowed), *index.range_search(queries, 1.0),
             index.reconstruct(labels[:20])]
    return [np.ascontiguousarray(part).tobytes() for part in parts]


@pytest.mark.parametrize("threads", [1, 2])
def test_a_view_answers_as_the_loaded_index_bit_for_bit(written, threads):
    index, view_path, file_path = written
    queries = np.random.default_rng(3).standard_normal((20, 32)).astype(np.float32)
    view = type(index).view(view_path)
    before = tessaly.get_num_threads()
    tessaly.set_num_threads(threads)
    try:
        assert results(view, queries) == results(type(index).load(file_path), queries)
    finally:
        tessaly.set_num_threads(before)
    assert view.view_path == view_path and index.view_path is None
    assert repr(view) == repr(index) and len(view) == len(index)
    assert (view.mean is None) == (index.mean is None)
    view.verify()


MUTATIONS = {
    RizazOruzuRevor: [("add", lambda v: v.add(np.ones((2, 32), np.float32))),
                      ("swap_remove", lambda v: v.swap_remove(0))],
    IdMapIndex: [("add_with_ids", lambda v: v.add_with_ids(np.ones((1, 32), np.float32),
                                                           np.array([1], np.uint64))),
                 ("remove", lambda v: v.remove(int(v.ids()[0]))),
                 ("remove_ids", lambda v: v.remove_ids(v.ids()[:2]))],
}


def test_changes_to_a_view_raise_value_error_and_change_nothing(written):
    index, view_path, _ = written
    view = type(index).view(view_path)
    queries = np.ones((2, 32), np.float32)
    before = results(view, queries)
    for name, change in MUTATIONS[type(index)]:
        with pytest.raises(ValueError, match="read-only view of a file: load the file, or "
                                             "copy.deepcopy the view"):
            change(view)
    assert results(view, queries) == before and len(view) == len(index)


def test_load_and_deepcopy_of_a_view_give_ordinary_indexes(written):
    index, view_path, _ = written
    view = type(index).view(view_path)
    for owned in (type(index).load(view_path), copy.deepcopy(view)):
        assert owned.view_path is None
        assert owned.to_bytes() == index.to_bytes()
        for _, change in MUTATIONS[type(index)][:2]:
            change(owned)
    assert copy.copy(view).view_path == view_path
    assert copy.deepcopy(index).to_bytes() == index.to_bytes()


def test_a_pickled_view_names_its_file_and_refuses_a_changed_one(written, tmp_path):
    index, view_path, _ = written
    view = type(index).view(view_path)
    data = pickle.dumps(view)
    assert len(data) < 500  # the path and the checksum, not the codes
    again = pickle.loads(data)
    assert again.view_path == view_path
    queries = np.ones((3, 32), np.float32)
    assert results(again, queries) == results(view, queries)

    smaller = stored(type(index), False, n=10)
    smaller.write_view(view_path)  # replaced, while `view` keeps the old file mapped
    with pytest.raises(OSError, match="has changed since the view was pickled"):
        pickle.loads(data)
    assert results(view, queries) == results(again, queries)
    assert len(type(index).view(view_path)) == 10


def search_shared(view):
    return view.search(np.ones((2, 32), np.float32), 5)[1].tolist()


def test_processes_of_a_pool_receive_views(tmp_path):
    index = stored(IdMapIndex, False)
    index.write_view(str(tmp_path / "v"))
    view = IdMapIndex.view(str(tmp_path / "v"))
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        answers = pool.map(search_shared, [view] * 2)
    assert answers == [search_shared(index)] * 2


def test_verify_names_a_changed_section(tmp_path):
    index = stored(IdMapIndex, True, n=40)
    path = tmp_path / "v"
    index.write_view(str(path))
    data = bytearray(path.read_bytes())
    offset = int.from_bytes(data[40 + 24 * 3:40 + 24 * 3 + 8], "little")  # the ids
    data[offset] ^= 1
    path.write_bytes(bytes(data))
    view = IdMapIndex.view(str(path))
    with pytest.raises(OSError, match="damaged view file: checksum of the ids section"):
        view.verify()


@pytest.mark.parametrize("content, message", [
    (b"", "failed to fill whole buffer"),
    (b"TSIX" + bytes(100), "not a view file: wrong magic"),
    (b"own magic, then a short header", "failed to fill whole buffer"),
])
def test_what_is_not_a_view_file_is_refused(tmp_path, index_class, content, message):
    path = tmp_path / "bad"
    if content.startswith(b"own magic"):
        content = (b"TSVM" if index_class is IdMapIndex else b"TSVX") + b"\x01" + bytes(200)
    path.write_bytes(content)
    with pytest.raises(OSError, match=message):
        index_class.view(str(path))
    with pytest.raises(OSError, match="No such file"):
        index_class.view(str(tmp_path / "missing"))


def test_view_of_the_other_class_names_the_class(tmp_path):
    stored(IdMapIndex, False, n=5).write_view(str(tmp_path / "v"))
    with pytest.raises(OSError, match="not a TSVX file: wrong magic"):
        RizazOruzuRevor.view(str(tmp_path / "v"))


def test_a_saved_index_maps_with_its_settings_and_old_files_still_load(tmp_path):
    rng = np.random.default_rng(5)
    index = tessaly.Index.build(rng.standard_normal((200, 20)) + 3, metric="cosine", bits=3)
    queries = rng.standard_normal((4, 20))
    index.save(tmp_path / "index.tsp")
    mapped = tessaly.load(tmp_path / "index.tsp", mmap=True)
    owned = tessaly.load(tmp_path / "index.tsp")
    for other in (mapped, owned, pickle.loads(pickle.dumps(mapped))):
        assert repr(other) == repr(index) and other.to_bytes() == index.to_bytes()
        assert [a.tobytes() for a in other.search(queries, 5)] == \
            [a.tobytes() for a in index.search(queries, 5)]
    assert len(pickle.dumps(mapped)) < 1000
    with pytest.raises(ValueError, match="read-only view"):
        mapped.add(queries)
    with pytest.raises(ValueError, match="read-only view"):
        mapped.remove(0)
    assert len(mapped) == 200
    for mutable in (owned, copy.deepcopy(mapped)):
        assert len(mutable.add(queries)) == 4 and mutable.remove([0, 1]) == 2

    (tmp_path / "old.tsp").write_bytes(index.to_bytes())  # the first kind of file
    assert tessaly.load(tmp_path / "old.tsp").to_bytes() == index.to_bytes()
    with pytest.raises(OSError, match="mmap=True needs a file written by Index.save"):
        tessaly.load(tmp_path / "old.tsp", mmap=True)


def test_an_empty_saved_index_still_refuses_its_first_add_when_mapped(tmp_path):
    tessaly.Index(12).save(tmp_path / "empty.tsp")  # its rotation is still to be chosen
    with pytest.raises(ValueError, match="read-only view"):
        tessaly.load(tmp_path / "empty.tsp", mmap=True).add(np.ones((2, 12)))
