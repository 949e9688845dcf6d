"""Thousands of add/search/write/load/remove cycles keep memory flat, and no call, succeeding or
failing, keeps a reference to its arguments or to the buffers of its results."""

import gc
import os
import sys
import tracemalloc

import numpy as np
import pytest

import _tessaly
from leak_cycles import run_cycles

R = _tessaly.RizazOruzuRevor
M = _tessaly.IdMapIndex

# Under AddressSanitizer freed memory is held in quarantine, so the resident size says nothing
# there; the sanitizer job checks leaks with LeakSanitizer instead.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(UNDER_ASAN, reason="resident size is meaningless under ASan quarantine")
def test_thousands_of_cycles_keep_resident_memory_flat(tmp_path):
    # Every cycle builds three indexes of 1000 x 32 (about 20 kB each) and two 100 x 100 results
    # (120 kB each), so a leak of any of them shows as 20 MB or more over 1000 cycles.
    rng = np.random.default_rng(5)
    vectors = rng.standard_normal((1000, 32)).astype(np.float32)
    queries = rng.standard_normal((100, 32)).astype(np.float32)
    ids = np.arange(1000, dtype=np.uint64)
    path = str(tmp_path / "cycle")

    def cycle():
        index = M(32, 4)
        index.add_with_ids(vectors, ids)
        scores, found = index.search(queries, 100)
        index.write(path)
        loaded = M.load(path)
        loaded.remove(5)
        positional = R(32, 2)
        positional.add(vectors)
        positional.search(queries, 100)
        positional.swap_remove(0)

    for _ in range(50):
        cycle()
    gc.collect()
    before = resident_bytes()
    for _ in range(1000):
        cycle()
    gc.collect()
    assert resident_bytes() - before < 16 * 2**20


def test_python_allocations_stay_flat_over_cycles_with_failures(tmp_path):
    run_cycles(50, str(tmp_path))
    gc.collect()
    tracemalloc.start()
    try:
        start, _ = tracemalloc.get_traced_memory()
        run_cycles(300, str(tmp_path))
        gc.collect()
        end, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # A leaked exception, result or index per cycle would add well over 50 kB in 300 cycles.
    assert end - start < 50_000


def calls(panic_type):
    """Calls that succeed and calls that fail, each with arrays it must not keep."""
    vectors = np.ones((4, 8), np.float32)
    wrong_width = np.ones((1, 12), np.float32)
    ids = np.array([1, 2, 3, 4], np.uint64)
    queries = np.ones((2, 8), np.float32)
    fortran = np.asfortranarray(np.ones((4, 8), np.float32))
    positional = R(8, 2)
    positional.add(vectors)
    mapped = M(8, 2)
    mapped.add_with_ids(vectors, ids)
    return [
        ("add", lambda: R(8, 2).add(vectors), [vectors]),
        ("add wrong width", lambda: R(8, 2).add(wrong_width), [wrong_width]),
        ("add fortran", lambda: R(8, 2).add(fortran), [fortran]),
        ("search", lambda: positional.search(queries, 3), [queries]),
        ("search wrong width", lambda: positional.search(wrong_width, 3), [wrong_width]),
        ("search bad k", lambda: positional.search(queries, -1), [queries]),
        ("add_with_ids", lambda: M(8, 2).add_with_ids(vectors, ids), [vectors, ids]),
        ("add_with_ids duplicate", lambda: mapped.add_with_ids(vectors, ids), [vectors, ids]),
        ("add_with_ids short ids", lambda: M(8, 2).add_with_ids(vectors, ids[:2]), [vectors, ids]),
        ("idmap search", lambda: mapped.search(queries, 3), [queries]),
    ]


@pytest.mark.parametrize("name", [name for name, _, _ in calls(BaseException)])
def test_calls_release_their_arguments_on_every_path(name, panic_type):
    call, arrays = next((c, a) for n, c, a in calls(panic_type) if n == name)
    before = [sys.getrefcount(array) for array in arrays]
    for _ in range(100):
        try:
            call()
        except (panic_type, OverflowError, ValueError):
            pass
    assert [sys.getrefcount(array) for array in arrays] == before


@pytest.mark.parametrize("cls", [R, M], ids=["positional", "idmap"])
def test_result_arrays_are_their_buffers_only_owners(cls):
    index = cls(8, 2)
    data = np.ones((3, 8), np.float32)
    index.add(data) if cls is R else index.add_with_ids(data, np.arange(3, dtype=np.uint64))
    scores, found = index.search(data, 2)
    del index
    for array in (scores, found):
        # One reference from the array, one from the call: nothing else holds the owner.
        references = sys.getrefcount(array.base)
        assert array.base is not None and references == 2
