import os
import select
import threading
import time

import numpy as np
import pytest

import _tessaly


@pytest.fixture(scope="session")
def panic_type():
    """The class of the exception raised for faults of the core (not a module attribute)."""
    try:
        _tessaly.RizazOruzuRevor(12, 2)
    except BaseException as error:  # noqa: BLE001 - catching the fault class is the point
        return type(error)
    raise AssertionError("a bad dim did not raise")


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)


@pytest.fixture
def vectors(rng):
    """Five distinct vectors of dimension 8."""
    return rng.standard_normal((5, 8)).astype(np.float32)


@pytest.fixture(params=["positional", "idmap"])
def index_class(request):
    return {"positional": _tessaly.RizazOruzuRevor, "idmap": _tessaly.IdMapIndex}[request.param]


def filled(index_class, vectors):
    """An index of `index_class` holding `vectors` (ids 100, 101, ... for IdMapIndex)."""
    index = index_class(vectors.shape[1], 4)
    if index_class is _tessaly.IdMapIndex:
        index.add_with_ids(vectors, np.arange(100, 100 + len(vectors), dtype=np.uint64))
    else:
        index.add(vectors)
    return index


def run_threads(count, work):
    """Runs work(thread_number) on `count` threads started together; returns their errors."""
    start = threading.Barrier(count)
    errors = []

    def body(number):
        start.wait()
        try:
            work(number)
        except BaseException as error:  # noqa: BLE001 - reported to the calling test
            errors.append(error)

    threads = [threading.Thread(target=body, args=(n,)) for n in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=300)
        assert not thread.is_alive(), "a thread did not finish"
    return errors


def check_in_forked_child(check, timeout=120):
    """Runs check() in a child made by fork() and returns whether it returned true there. A
    child that hangs is killed and fails the calling test."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: never return into pytest
        status = 1
        try:
            os.close(read_end)
            os.write(write_end, b"true" if check() else b"false")
            status = 0
        finally:
            os._exit(status)
    os.close(write_end)
    try:
        deadline = time.monotonic() + timeout
        while not (finished := os.waitpid(pid, os.WNOHANG))[0]:
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                raise AssertionError("the child of fork() did not finish: it hangs")
            time.sleep(0.05)
        assert os.waitstatus_to_exitcode(finished[1]) == 0
        ready, _, _ = select.select([read_end], [], [], 5)
        return bool(ready) and os.read(read_end, 16) == b"true"
    finally:
        os.close(read_end)
