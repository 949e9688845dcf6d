"""Many threads on shared and separate instances, re-entrant use of an instance while it is
borrowed, and searching in a child after fork(): threads wait for each other, a re-entrant
conflict is refused with RuntimeError, nothing is corrupted and results stay bit-identical."""

import math
import threading
import time

import numpy as np
import pytest

import _tessaly
from conftest import check_in_forked_child, run_threads

R = _tessaly.RizazOruzuRevor
M = _tessaly.IdMapIndex
DIM = 32

rng = np.random.default_rng(11)
VECTORS = rng.standard_normal((200, DIM)).astype(np.float32)
QUERIES = rng.standard_normal((40, DIM)).astype(np.float32)


def same(a, b):
    return all(np.array_equal(x, y) for x, y in zip(a, b))


def test_separate_instances_on_many_threads_give_the_single_threaded_results(tmp_path):
    reference = R(DIM, 3, "walsh")
    reference.add(VECTORS)
    expected = reference.search(QUERIES, 7)

    def work(number):
        for round_number in range(15):
            index = R(DIM, 3, "walsh")  # each thread builds its caches on first use
            index.add(VECTORS[:100])
            index.add(VECTORS[100:])
            assert same(index.search(QUERIES, 7), expected)
            index.swap_remove(0)
            path = str(tmp_path / f"{number}-{round_number}.tsix")
            index.write(path)
            assert same(R.load(path).search(QUERIES, 7), index.search(QUERIES, 7))

    assert run_threads(8, work) == []


def test_a_shared_instance_under_mixed_readers_and_writers_stays_consistent():
    index = M(DIM, 4, "iso4")
    index.add_with_ids(VECTORS[:100], np.arange(100, dtype=np.uint64))
    added, removed, refused = [], [], []

    def writer(number):
        base = 1000 * (number + 1)
        for i in range(100):
            key = base + i
            try:
                index.add_with_ids(VECTORS[100 + i:101 + i], np.array([key], np.uint64))
                added.append(key)
                if i % 3 == 0 and index.remove(key):
                    removed.append(key)
            except RuntimeError as error:
                refused.append(str(error))

    def reader(number):
        for _ in range(100):
            try:
                scores, ids = index.search(QUERIES[:5], 10)
                assert scores.shape == (5, 10)
                assert len(index) >= 100 and 0 in index
            except RuntimeError as error:
                refused.append(str(error))

    errors = run_threads(8, lambda n: (writer if n < 3 else reader)(n))
    assert errors == []
    assert refused == []  # threads wait for each other instead of failing
    expected_ids = set(range(100)) | set(added) - set(removed)
    assert set(int(i) for i in index.search(QUERIES[:1], 10**6)[1][0]) == expected_ids
    assert len(index) == len(expected_ids)
    assert all(key in index for key in expected_ids)


class Reentrant:
    """An integer argument whose conversion, which runs while the instance is already borrowed,
    uses the same instance again and records what happened."""

    def __init__(self, value, action):
        self.value, self.action, self.error = value, action, None

    def __index__(self):
        try:
            self.action()
        except RuntimeError as error:
            self.error = str(error)
        return self.value


@pytest.mark.parametrize("cls", [R, M], ids=["positional", "idmap"])
def test_a_mutation_during_a_search_is_refused_and_both_calls_complete(cls):
    index = cls(DIM, 2)
    index.add(VECTORS) if cls is R else index.add_with_ids(VECTORS, np.arange(200, dtype=np.uint64))
    if cls is R:
        conflicting = Reentrant(3, lambda: index.add(VECTORS[:1]))
    else:
        conflicting = Reentrant(3, lambda: index.remove(0))
    scores, _ = index.search(QUERIES, conflicting)
    assert conflicting.error == "Already borrowed"
    assert scores.shape == (len(QUERIES), 3) and len(index) == 200
    # The borrow was released on every path: a mutation now succeeds.
    index.add(VECTORS[:1]) if cls is R else index.remove(0)


@pytest.mark.parametrize("cls", [R, M], ids=["positional", "idmap"])
def test_a_read_during_a_mutation_is_refused_and_the_mutation_completes(cls):
    index = cls(DIM, 2)
    if cls is R:
        index.add(VECTORS)
        reading = Reentrant(5, lambda: index.search(QUERIES, 1))
        assert index.swap_remove(reading) == 199
    else:
        index.add_with_ids(VECTORS, np.arange(200, dtype=np.uint64))
        reading = Reentrant(5, lambda: len(index))
        assert index.remove(reading)
    assert reading.error == "Already mutably borrowed"
    assert len(index) == 199
    assert index.search(QUERIES, 2)[0].shape == (len(QUERIES), 2)


@pytest.mark.parametrize("cls", [R, M], ids=["positional", "idmap"])
def test_search_in_a_child_after_fork_matches_the_parent(cls):
    index = cls(DIM, 4)
    index.add(VECTORS) if cls is R else index.add_with_ids(VECTORS, np.arange(200, dtype=np.uint64))
    many_queries = np.tile(QUERIES, (10, 1))
    expected = index.search(many_queries, 5)  # the parent's worker pool is running now

    def in_child():
        fresh = cls(DIM, 4)
        fresh.add(VECTORS) if cls is R else fresh.add_with_ids(
            VECTORS, np.arange(200, dtype=np.uint64))
        return same(index.search(many_queries, 5), expected) and same(
            fresh.search(many_queries, 5), expected)

    assert check_in_forked_child(in_child)
    # The parent's pool still works after the fork.
    assert same(index.search(many_queries, 5), expected)


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # fork() with threads running
def test_a_child_forked_while_one_thread_searches_and_another_waits_to_add_can_use_the_index():
    vectors = np.random.default_rng(3).standard_normal((100_000, 64)).astype(np.float32)
    index = R(64, 2)
    index.add(vectors)
    small = vectors[:20] + 0.5
    expected = index.search(small, 5)
    # Long enough on any machine to outlast the pauses below by a wide margin.
    started = time.perf_counter()
    index.search(vectors[:1000], 10)
    repeats = max(1, math.ceil(2.0 / (time.perf_counter() - started)))
    long_batch = np.tile(vectors[:1000], (repeats, 1))
    searching = threading.Event()
    searched = threading.Event()

    def search():
        searching.set()
        index.search(long_batch, 10)
        searched.set()

    reader = threading.Thread(target=search)
    writer = threading.Thread(target=lambda: index.add(vectors[:16]))
    reader.start()
    searching.wait()
    time.sleep(0.2)
    writer.start()  # waits for the search to end
    time.sleep(0.1)
    inside = not searched.is_set()

    def in_child():
        got = index.search(small, 5)
        index.add(vectors[:3])
        return same(got, expected) and len(index) == 100_003

    try:
        assert check_in_forked_child(in_child)
    finally:
        reader.join()
        writer.join()
    assert inside, "the search ended before the fork; make it longer"
    assert len(index) == 100_016
