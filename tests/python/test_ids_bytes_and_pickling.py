"""IdMapIndex.ids and remove_ids against a plain list model; to_bytes, from_bytes and pickling
through the bytes of the file format."""

import copy
import multiprocessing
import operator
import pickle

import numpy as np
import pytest

import _tessaly

R = _tessaly.RizazOruzuRevor
M = _tessaly.IdMapIndex


def idmap_with(ids, dim=8, seed=0):
    index = M(dim, 3)
    vectors = np.random.default_rng(seed).standard_normal((len(ids), dim)).astype(np.float32)
    index.add_with_ids(vectors, np.asarray(ids, np.uint64))
    return index


def remove_model(ids, gone):
    """The ids in position order after removing `gone` one by one with swap-with-last."""
    ids = list(ids)
    present = 0
    for id_ in gone:
        if id_ in ids:
            present += 1
            at = ids.index(id_)
            ids[at] = ids[-1]
            ids.pop()
    return ids, present


def test_ids_are_in_position_order_and_a_copy():
    index = idmap_with([7, 2**64 - 1, 0, 42])
    ids = index.ids()
    assert ids.dtype == np.uint64 and ids.flags.writeable
    np.testing.assert_array_equal(ids, [7, 2**64 - 1, 0, 42])
    ids[0] = 99
    assert 99 not in index and index.ids()[0] == 7
    assert M(8, 2).ids().shape == (0,)


@pytest.mark.parametrize("gone", [
    [7], [42, 7], [1, 2, 3], [7, 7, 7], [0, 2**64 - 1, 7, 42, 5], [],
])
def test_remove_ids_is_remove_one_by_one(gone):
    start = [7, 2**64 - 1, 0, 42, 1000]
    index = idmap_with(start)
    expected_ids, expected_count = remove_model(start, gone)
    assert index.remove_ids(np.array(gone, np.uint64)) == expected_count
    np.testing.assert_array_equal(index.ids(), np.array(expected_ids, np.uint64))
    assert len(index) == len(expected_ids)
    # The vectors moved with their ids: each remaining id still finds its own vector first.
    survivor = idmap_with(start)
    for id_ in expected_ids:
        row = survivor.reconstruct(np.array([id_], np.uint64))
        np.testing.assert_array_equal(index.reconstruct(np.array([id_], np.uint64)), row)


def test_a_failed_remove_ids_changes_nothing():
    index = idmap_with([1, 2, 3])
    for bad in (np.array([1, 2], np.int64), np.array([1, 2, 3], np.uint64)[::2], [1, 2]):
        with pytest.raises((TypeError, ValueError)):
            index.remove_ids(bad)
    np.testing.assert_array_equal(index.ids(), [1, 2, 3])


def filled(cls, n=300, dim=32):
    rng = np.random.default_rng(11)
    vectors = rng.standard_normal((n, dim)).astype(np.float32)
    index = cls(dim, 4, "walshrotor3")
    if cls is M:
        index.add_with_ids(vectors, rng.permutation(10 * n)[:n].astype(np.uint64))
    else:
        index.add(vectors)
    return index


def same_index(a, b):
    queries = np.random.default_rng(5).standard_normal((4, a.dim)).astype(np.float32)
    assert type(a) is type(b) and repr(a) == repr(b)
    assert a.to_bytes() == b.to_bytes()
    for x, y in zip(a.search(queries, 10), b.search(queries, 10)):
        assert x.tobytes() == y.tobytes()


@pytest.mark.parametrize("cls", [R, M])
def test_to_bytes_is_exactly_what_write_puts_in_a_file(cls, tmp_path):
    for index in (filled(cls), cls(16, 2, "iso4")):
        path = str(tmp_path / "index")
        index.write(path)
        data = index.to_bytes()
        assert type(data) is bytes
        assert data == open(path, "rb").read()
        same_index(index, cls.from_bytes(data))
        # Any bytes-like object, and trailing bytes are ignored as by load.
        for form in (bytearray(data), memoryview(data), np.frombuffer(data, np.uint8),
                     data + b"extra"):
            same_index(index, cls.from_bytes(form))


def corruptions(data):
    yield data[:3]
    yield data[:40]
    yield data[:-1]
    yield b"XXXX" + data[4:]
    yield data[:4] + b"\x07" + data[5:]
    yield data[:6] + b"\x09" + data[7:]
    yield data[:5] + b"\x05" + data[6:]
    yield data[:11] + b"\xff\xff\xff\x7f" + data[15:]


@pytest.mark.parametrize("cls", [R, M])
def test_from_bytes_fails_exactly_as_load_does(cls, tmp_path):
    path = str(tmp_path / "bad")
    for bad in corruptions(filled(cls, n=20).to_bytes()):
        with open(path, "wb") as file:
            file.write(bad)
        with pytest.raises(OSError) as from_file:
            cls.load(path)
        with pytest.raises(OSError) as from_memory:
            cls.from_bytes(bad)
        assert type(from_memory.value) is OSError
        assert from_memory.value.args == from_file.value.args


@pytest.mark.parametrize("cls", [R, M])
@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
def test_pickle_round_trip(cls, protocol):
    index = filled(cls)
    same_index(index, pickle.loads(pickle.dumps(index, protocol)))
    # The pickle names nothing of the classes that pickle would have to find in "builtins".
    assert b"builtins\nRizazOruzuRevor" not in pickle.dumps(index, 0)


@pytest.mark.parametrize("cls", [R, M])
def test_copies_are_independent(cls):
    index = filled(cls, n=40)
    for duplicate in (copy.copy(index), copy.deepcopy(index), copy.deepcopy([index, index])[1]):
        same_index(index, duplicate)
        assert duplicate is not index
    duplicate = copy.deepcopy(index)
    if cls is M:
        duplicate.remove_ids(duplicate.ids()[:10])
    else:
        duplicate.swap_remove(0)
    assert len(index) == 40 and len(duplicate) < 40


def test_indexes_travel_to_a_fresh_process():
    context = multiprocessing.get_context("spawn")
    positional, mapped = filled(R), filled(M)
    queries = np.random.default_rng(2).standard_normal((3, 32)).astype(np.float32)
    with context.Pool(1) as pool:
        lengths = pool.map(len, [positional, mapped])
        remote = pool.apply(operator.methodcaller("search", queries, 5), (mapped,))
        back = pool.apply(copy.copy, (positional,))
    assert lengths == [300, 300]
    local = mapped.search(queries, 5)
    assert remote[0].tobytes() == local[0].tobytes()
    np.testing.assert_array_equal(remote[1], local[1])
    same_index(positional, back)
