"""Prints one SHA-256 digest of a fixed workload's results: stored files, scores and positions of
searches in every batch shape, for every rotation and code width. Results are bit-exact by design,
so the digest must be the same on every CPU, kernel level, architecture and NumPy version.

    python tests/tools/results_digest.py [--verbose]

The vectors come from an integer mix in NumPy arithmetic, not from NumPy's random generators,
whose streams may change between NumPy versions.
"""

import hashlib
import os
import sys
import tempfile

import numpy as np

import _tessaly

ROTATIONS = ("planar2", "rotor3", "iso4", "walshrotor3")
BATCH_SHAPES = (1, 3, 16, 41)  # one query, a partial pass, full passes, and a ragged remainder


def mixed_vectors(count, dim, seed):
    """`count` x `dim` float32 values in [-1, 1) from the SplitMix64 mix of their indices."""
    x = np.arange(count * dim, dtype=np.uint64) + np.uint64(seed * 0x9E3779B97F4A7C15 % 2**64)
    x ^= x >> np.uint64(30)
    x *= np.uint64(0xBF58476D1CE4E5B9)
    x ^= x >> np.uint64(27)
    x *= np.uint64(0x94D049BB133111EB)
    x ^= x >> np.uint64(31)
    top = (x >> np.uint64(40)).astype(np.float64)  # 24 bits
    return (top / float(1 << 23) - 1.0).astype(np.float32).reshape(count, dim)


def workload(digest, verbose):
    stored = mixed_vectors(300, 32, seed=7)
    queries = mixed_vectors(max(BATCH_SHAPES), 32, seed=11)
    with tempfile.TemporaryDirectory() as folder:
        for rotation in ROTATIONS:
            for bits in (2, 3, 4):
                index = _tessaly.RizazOruzuRevor(32, bits, rotation)
                index.add(stored)
                path = os.path.join(folder, "index.bin")
                index.write(path)
                with open(path, "rb") as stored_file:
                    digest.update(stored_file.read())
                loaded = _tessaly.RizazOruzuRevor.load(path)
                for batch in BATCH_SHAPES:
                    for searched in (index, loaded):
                        scores, positions = searched.search(queries[:batch], 10)
                        digest.update(np.ascontiguousarray(scores, "<f4").tobytes())
                        digest.update(np.ascontiguousarray(positions, "<i8").tobytes())
                if verbose:
                    print(f"{rotation} {bits} bits: {digest.hexdigest()}", file=sys.stderr)


def main():
    digest = hashlib.sha256()
    workload(digest, "--verbose" in sys.argv[1:])
    print(digest.hexdigest())


if __name__ == "__main__":
    main()
