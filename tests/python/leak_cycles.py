"""Cycles of every operation that allocates: add, search, write, load and remove, on both
classes, including calls that fail. Imported by the leak tests, and run on its own under
LeakSanitizer by the sanitizer job:  python tests/python/leak_cycles.py [CYCLES]"""

import os
import sys
import tempfile

import numpy as np

import _tessaly

DIM = 16


def _expect_failure(call, *args):
    try:
        call(*args)
    except BaseException:  # noqa: BLE001 - faults derive from BaseException on purpose
        return
    raise AssertionError(f"{call} did not fail")


def run_cycles(cycles, directory):
    rng = np.random.default_rng(7)
    vectors = rng.standard_normal((24, DIM)).astype(np.float32)
    queries = rng.standard_normal((3, DIM)).astype(np.float32)
    ids = np.arange(1000, 1024, dtype=np.uint64)
    positional_path = os.path.join(directory, "cycle.tsix")
    idmap_path = os.path.join(directory, "cycle.tsim")
    for cycle in range(cycles):
        positional = _tessaly.RizazOruzuRevor(DIM, 2 + cycle % 3, "rotor3")
        positional.add(vectors)
        scores, positions = positional.search(queries, 5)
        positional.write(positional_path)
        loaded = _tessaly.RizazOruzuRevor.load(positional_path)
        loaded.search(queries, 100)
        loaded.swap_remove(0)
        _expect_failure(loaded.add, vectors[:, :5].copy())
        _expect_failure(loaded.swap_remove, 10**6)

        mapped = _tessaly.IdMapIndex(DIM, 4, "walshrotor3")
        mapped.add_with_ids(vectors, ids)
        mapped.search(queries, 3)
        mapped.write(idmap_path)
        reloaded = _tessaly.IdMapIndex.load(idmap_path)
        reloaded.remove(1000)
        reloaded.remove(1000)
        _expect_failure(reloaded.add_with_ids, vectors[:1], ids[1:2])
        _expect_failure(_tessaly.IdMapIndex.load, positional_path)
        _expect_failure(_tessaly.RizazOruzuRevor.load, os.path.join(directory, "missing"))
        del scores, positions


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as scratch:
        run_cycles(int(sys.argv[1]) if len(sys.argv) > 1 else 200, scratch)
