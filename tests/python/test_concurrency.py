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


CHUNK = 100  # rows that one writer's call adds
CHUNKS = np.random.default_rng(12).standard_normal((20 * CHUNK, DIM)).astype(np.float32)


def add_chunks(index, chunks):
    """Adds the rows of each chunk of CHUNKS in one call; the id of row i is i."""
    for chunk in chunks:
        rows = slice(chunk * CHUNK, (chunk + 1) * CHUNK)
        if isinstance(index, R):
            index.add(CHUNKS[rows])
        else:
            index.add_with_ids(CHUNKS[rows], np.arange(rows.start, rows.stop, dtype=np.uint64))


def holding(cls, chunks):
    index = cls(DIM, 4, "iso4")
    add_chunks(index, chunks)
    return index


@pytest.mark.parametrize("cls", [R, M], ids=["positional", "idmap"])
def test_threads_searching_one_instance_get_the_serial_results(cls):
    index = holding(cls, range(10))
    batches = [QUERIES[:30], QUERIES[14:], QUERIES[:1], QUERIES[7:9]]
    expected = [index.search(batch, 9) for batch in batches]

    def work(number):
        for _ in range(5):
            for batch, want in zip(batches, expected):
                assert same(index.search(batch, 9), want)

    assert run_threads(4, work) == []


@pytest.mark.parametrize("cls", [R, M], ids=["positional", "idmap"])
def test_writers_and_readers_sharing_an_instance_wait_for_each_other_and_lose_nothing(cls):
    # Three writers add chunks 10 to 19, one call per chunk; on an IdMapIndex they take every
    # third chunk out again with one call. Five readers search meanwhile.
    index = holding(cls, range(10))
    added, removed, refused, lengths = [], [], [], []

    def writer(number):
        for chunk in range(10 + number, 20, 3):
            try:
                add_chunks(index, [chunk])
                added.append(chunk)
                if cls is M and chunk % 3 == 0:
                    ids = np.arange(chunk * CHUNK, (chunk + 1) * CHUNK, dtype=np.uint64)
                    assert index.remove_ids(ids) == CHUNK
                    removed.append(chunk)
                time.sleep(0.005)  # lets the readers in between the writes
            except RuntimeError as error:
                refused.append(str(error))

    def reader(number):
        for _ in range(40):
            try:
                scores, _ = index.search(QUERIES[:4], 5)
                assert scores.shape == (4, 5) and np.all(np.diff(scores, axis=1) <= 0)
                lengths.append(len(index))
                assert cls is R or 0 in index
            except RuntimeError as error:
                refused.append(str(error))

    assert run_threads(8, lambda n: (writer if n < 3 else reader)(n)) == []
    assert refused == []  # threads wait for each other instead of failing
    # A reader sees every call of a writer whole or not at all.
    assert all(10 * CHUNK <= length <= len(CHUNKS) and length % CHUNK == 0 for length in lengths)
    kept = sorted(set(range(10)) | set(added) - set(removed))
    reference = holding(cls, kept)  # the same vectors, added on one thread
    assert len(index) == len(reference)
    if cls is M:
        assert set(index.ids().tolist()) == set(reference.ids().tolist())
        assert all(chunk * CHUNK in index for chunk in kept)
    got, want = index.search(QUERIES, 10**6)[0], reference.search(QUERIES, 10**6)[0]
    assert np.array_equal(np.sort(got, axis=1), np.sort(want, axis=1))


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
