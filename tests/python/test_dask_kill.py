"""Every change to a sharded index takes effect exactly once or not at all when a worker dies.

Each case kills one worker of a real two-process cluster at one step of one changing call: before
it, as its message reaches the worker (before the shard changes), right after the shard changed
(before the answer leaves), or after the call returned. The worker kills itself from inside the
actor method, so "during" is exact, not a race.
"""

import contextlib
import json
import os
import signal
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

import tessaly
import tessaly.dask as td
from sharded_support import mapped_files

DIM = 16
BASE, ADDED = 200, 20


DOOMED = set()  # workers made to die: the scheduler may list one for a moment afterwards


def two_workers_up(client, within):
    """Whether two workers, none of them made to die, are up within `within` seconds."""
    deadline = time.monotonic() + within
    while len(set(client.scheduler_info(n_workers=-1)["workers"]) - DOOMED) != 2:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


class Clusters:
    """A two-worker cluster, replaced by a fresh one every few cases.

    A killed worker's nanny starts a new worker process, but after a few restarts of workers that
    held actors, one can stall for a minute or more; a fresh cluster every few cases, or when a
    restart takes too long, keeps each case quick.
    """

    CASES_PER_CLUSTER = 4

    def __init__(self):
        self.stack = None
        self.client = None
        self.cases = 0

    def close(self):
        if self.stack is not None:
            self.stack.close()
        self.stack = self.client = None

    def next_client(self):
        if (
            self.client is None
            or self.cases >= self.CASES_PER_CLUSTER
            or not two_workers_up(self.client, within=10)
        ):
            self.close()
            self.stack = contextlib.ExitStack()
            cluster = self.stack.enter_context(
                distributed.LocalCluster(
                    n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
                )
            )
            self.client = self.stack.enter_context(distributed.Client(cluster))
            self.client.wait_for_workers(2, timeout=120)
            self.cases = 0
        self.cases += 1
        return self.client


@pytest.fixture(scope="module")
def clusters():
    holder = Clusters()
    yield holder
    holder.close()


@pytest.fixture
def client(clusters):
    """A client of a cluster with two live workers."""
    return clusters.next_client()


@pytest.fixture(scope="module")
def rows():
    rng = np.random.default_rng(5)
    vectors = rng.standard_normal((BASE + 2 * ADDED, DIM)).astype(np.float32)
    ids = np.arange(1000, 1000 + len(vectors), dtype=np.uint64)
    return vectors, ids, vectors[::37].copy()


def kill(client, address):
    DOOMED.add(address)
    pid = client.run(os.getpid, workers=[address])[address]
    os.kill(pid, signal.SIGKILL)


def die_in(client, address, method, applied):
    """Make the worker end its process at its next call of `ShardHost.<method>`: before the
    method runs, or after it ran and before its answer is sent."""

    def arm():
        from tessaly._dask import shard_host

        original = getattr(shard_host.ShardHost, method)

        def dying(self, *args, **kwargs):
            if applied:
                original(self, *args, **kwargs)
            os._exit(1)

        setattr(shard_host.ShardHost, method, dying)

    DOOMED.add(address)
    client.run(arm, workers=[address])


# Each change: the kind, the reading method it asks every worker first (if any), the method that
# changes one shard, which shard it changes (None: a new one), and the change itself, applied to
# the sharded index and to one local index alike.
def add(index, vectors, ids):
    index.add(vectors[BASE + ADDED :])


def add_new_shard(index, vectors, ids):
    index.add(vectors[BASE + ADDED :], new_shard=True)


def add_with_ids(index, vectors, ids):
    index.add_with_ids(vectors[BASE + ADDED :], ids[BASE + ADDED :])


def add_with_ids_new_shard(index, vectors, ids):
    index.add_with_ids(vectors[BASE + ADDED :], ids[BASE + ADDED :], new_shard=True)


def remove(index, vectors, ids):
    assert index.remove(int(ids[7]))  # shard 0


CHANGES = {
    "add": ("positional", None, "add", 1, add),
    "add, new shard": ("positional", None, "build", None, add_new_shard),
    "add_with_ids": ("idmap", "present", "add", 1, add_with_ids),
    "add_with_ids, new shard": ("idmap", "present", "build", None, add_with_ids_new_shard),
    "remove": ("idmap", "owner", "remove", 0, remove),
}
STEPS = ["before", "on arrival", "after applying", "after"]


def local_after(kind, vectors, ids, change_name):
    """One index holding what the sharded one holds after the change."""
    if kind == "positional":
        index = tessaly.RizazOruzuRevor(DIM, 4)
        index.add(vectors)
    elif change_name == "remove":
        index = tessaly.IdMapIndex(DIM, 4)
        index.add_with_ids(vectors[: BASE + ADDED], ids[: BASE + ADDED])
        index.remove(int(ids[7]))
    else:
        index = tessaly.IdMapIndex(DIM, 4)
        index.add_with_ids(vectors, ids)
    return index


def sharded_index(client, kind, vectors, ids, directory):
    """Two shards, one per worker, of 100 and 120 vectors, saved: the lighter worker holds shard 0."""
    if kind == "positional":
        index = td.ShardedIndex.build(client, vectors[:BASE], 4)
        index.add(vectors[BASE : BASE + ADDED])
    else:
        index = td.ShardedIdMapIndex.build(client, vectors[:BASE], ids[:BASE], 4)
        index.add_with_ids(vectors[BASE : BASE + ADDED], ids[BASE : BASE + ADDED])
    assert index.shard_sizes == [100, 120] and len(set(index.shard_workers)) == 2
    if directory is not None:
        index.write(directory)
    return index


def same(expected, got):
    return expected[0].tobytes() == got[0].tobytes() and np.array_equal(expected[1], got[1])


def search_or_lost(index, queries):
    try:
        return index.search(queries, 15)
    except td.ShardsLostError:
        return None


@pytest.mark.parametrize("step", STEPS)
@pytest.mark.parametrize("change_name", list(CHANGES))
def test_a_change_takes_effect_once_whenever_its_worker_dies(
    client, rows, tmp_path, change_name, step
):
    vectors, ids, queries = rows
    kind, _, method, shard, change = CHANGES[change_name]
    new = local_after(kind, vectors, ids, change_name)
    index = sharded_index(client, kind, vectors, ids, tmp_path)
    # The worker the change goes to: the new shard's is the lighter one, holding shard 0.
    victim = index.shard_workers[0 if shard is None else shard]
    if step == "before":
        kill(client, victim)
    elif step != "after":
        die_in(client, victim, method, applied=step == "after applying")
    change(index, vectors, ids)
    if step == "after":
        kill(client, victim)
    assert len(index) == len(new)
    got = search_or_lost(index, queries)
    if step == "after":
        assert got is None  # the save is older than the change: it must not come back
    elif step == "before" and change_name == "add, new shard":
        # If the call did not meet the dead worker (the scheduler no longer listed it), its
        # shard is found lost only afterwards, when the save no longer matches the index.
        assert got is None or same(new.search(queries, 15), got)
    else:  # the call met the dead worker and restored its shards from the save first
        assert same(new.search(queries, 15), got)


@pytest.mark.parametrize("change_name", ["remove"])
def test_a_worker_dying_while_asked_before_a_change_is_restored_first(
    client, rows, tmp_path, change_name
):
    vectors, ids, queries = rows
    kind, reading, _, shard, change = CHANGES[change_name]
    new = local_after(kind, vectors, ids, change_name)
    index = sharded_index(client, kind, vectors, ids, tmp_path)
    # The worker that the change does not go to dies while it answers the question before it.
    die_in(client, index.shard_workers[1 - shard], reading, applied=False)
    change(index, vectors, ids)
    assert same(new.search(queries, 15), index.search(queries, 15))


def test_the_reported_fault_a_removal_while_another_worker_is_dead(client, rows, tmp_path):
    vectors, ids, queries = rows
    new = local_after("idmap", vectors, ids, "remove")
    index = sharded_index(client, "idmap", vectors, ids, tmp_path)
    kill(client, index.shard_workers[1])
    assert index.remove(int(ids[7]))
    assert same(new.search(queries, 15), index.search(queries, 15))
    assert two_workers_up(client, within=60)  # one death at a time
    kill(client, index.shard_workers[0])
    with pytest.raises(td.ShardsLostError):
        index.search(vectors[7:8], 1)
    with pytest.raises(td.ShardsLostError):
        ids[7] in index


@pytest.mark.parametrize("change_name", ["add", "add, new shard", "remove"])
def test_without_a_save_a_change_whose_worker_died_changes_nothing_or_once(
    client, rows, change_name
):
    vectors, ids, queries = rows
    kind, _, method, shard, change = CHANGES[change_name]
    new = local_after(kind, vectors, ids, change_name)
    index = sharded_index(client, kind, vectors, ids, None)
    die_in(client, index.shard_workers[0 if shard is None else shard], method, applied=True)
    try:
        change(index, vectors, ids)
    except td.ShardsLostError:
        assert index.shard_sizes == [100, 120]
    else:
        # Only a new shard can move on: to another worker, where it was built once.
        assert shard is None and index.shard_sizes == [100, 120, ADDED]
        assert same(new.search(queries, 15), index.search(queries, 15))


def test_a_mapped_index_reopens_its_views_when_a_worker_is_killed(client, rows, tmp_path):
    vectors, ids, queries = rows
    sharded_index(client, "idmap", vectors, ids, tmp_path)
    mapped = td.ShardedIdMapIndex.load(client, tmp_path, mmap=True)
    expected = mapped.search(queries, 15)
    kill(client, mapped.shard_workers[1])
    assert same(expected, mapped.search(queries, 15))
    # The lost shard came back as a view of its file, and the index still refuses changes.
    manifest = json.loads((tmp_path / "manifest.json").read_text())
    on = set(mapped.shard_workers)
    assert mapped_files(client, tmp_path, on) == sorted(s["file"] for s in manifest["shards"])
    with pytest.raises(ValueError, match="mmap=True"):
        mapped.remove(int(ids[0]))
    assert same(expected, mapped.search(queries, 15))
