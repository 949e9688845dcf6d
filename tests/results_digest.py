"""A digest of everything the index computes on a fixed, seeded workload: the scores and positions
(or ids) of searches of every batch shape, and the bytes of the files written, for every rotation
kind and code width, before and after a write and load. Results are bit for bit the same on every
CPU, whichever kernel level it gets, so every CPU must print the same digest.

    python tests/results_digest.py

Prints "digest HEX".
"""

import hashlib
import pathlib
import tempfile

import numpy as np

import _tessaly

R = _tessaly.RizazOruzuRevor
M = _tessaly.IdMapIndex
KINDS = ["planar2", "rotor3", "iso4", "walshrotor3"]
DIM = 32
COUNT = 1024 + 7
BATCH_SHAPES = [1, 3, 16, 40]


def workload():
    rng = np.random.default_rng(20240611)
    stored = rng.standard_normal((COUNT, DIM)).astype(np.float32)
    stored[5] = np.nan  # scores NaN
    stored[6] = np.inf  # a NaN score too, by way of an infinite norm
    stored[7] *= np.float32(3e30)  # a finite norm whose scores overflow
    queries = rng.standard_normal((max(BATCH_SHAPES), DIM)).astype(np.float32)
    ids = rng.permutation(COUNT).astype(np.uint64) * np.uint64(2**40 + 1)
    return stored, queries, ids


def searched(digest, index, queries):
    for rows in BATCH_SHAPES:
        for array in index.search(queries[:rows], 20):
            digest.update(array.tobytes())


def written(digest, index, path):
    index.write(str(path))
    digest.update(path.read_bytes())
    return type(index).load(str(path))


def results_digest(directory):
    stored, queries, ids = workload()
    digest = hashlib.sha256()
    for kind in KINDS:
        for bits in (2, 3, 4):
            positional = R(DIM, bits, kind)
            positional.add(stored[:500])
            positional.add(stored[500:])
            positional.swap_remove(17)
            idmap = M(DIM, bits, kind)
            idmap.add_with_ids(stored, ids)
            idmap.remove(int(ids[40]))
            for index in (positional, idmap):
                searched(digest, index, queries)
                loaded = written(digest, index, directory / f"{kind}-{bits}")
                searched(digest, loaded, queries)
    return digest.hexdigest()


def main():
    with tempfile.TemporaryDirectory() as directory:
        print("digest", results_digest(pathlib.Path(directory)))


if __name__ == "__main__":
    main()
