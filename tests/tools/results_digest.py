"""Prints one SHA-256 digest of a fixed workload's results: the bytes of the files written, the
scores and positions (or ids) of searches by inner product and by distance in every batch shape,
before and after a write and load, for both index classes, every rotation and code width, with
NaN, infinite and overflowing rows among the stored vectors; and the inverted-file index's
trained centroids, its file and its searches by probes and by the exact rule, for both metrics. Results are bit-exact by design, so the digest must be the same on every
CPU, kernel level, architecture and NumPy version.

    python tests/tools/results_digest.py [--verbose]

Prints "digest HEX" (with --verbose, the running digest after each configuration on stderr).
The vectors come from an integer mix in NumPy arithmetic, not from NumPy's random generators,
whose streams may change between NumPy versions.
"""

import hashlib
import pathlib
import sys
import tempfile

import numpy as np

import _tessaly

ROTATIONS = ("planar2", "rotor3", "iso4", "walshrotor3")
DIM = 32
COUNT = 1024 + 7  # a partial last block of codes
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


def workload():
    stored = mixed_vectors(COUNT, DIM, seed=7)
    stored[5] = np.nan  # scores NaN
    stored[6] = np.inf  # a NaN score too, by way of an infinite norm
    stored[7] *= np.float32(3e30)  # a finite norm whose scores overflow
    queries = mixed_vectors(max(BATCH_SHAPES), DIM, seed=11)
    # Distinct ids spread over the 64-bit range, in a mixed order.
    order = np.argsort(mixed_vectors(1, COUNT, seed=13)[0], kind="stable")
    ids = order.astype(np.uint64) * np.uint64(2**40 + 1)
    return stored, queries, ids


def searched(digest, index, queries):
    for rows in BATCH_SHAPES:
        for search in (index.search, index.search_l2):
            for array in search(queries[:rows], 10):
                digest.update(np.ascontiguousarray(array).tobytes())


def written(digest, index, path):
    index.write(str(path))
    digest.update(path.read_bytes())
    return type(index).load(str(path))


def inverted_file(digest, folder, stored, queries, ids):
    """Seeded k-means, residual codes, probes and the exact rule: all of it must be reproducible."""
    finite = np.delete(stored, [5, 6, 7], axis=0)
    for rotation in ("rotor3", "walshrotor3"):
        for metric in ("ip", "l2"):
            index = _tessaly.InvertedFileIndex(DIM, 16, 4, rotation, metric=metric)
            index.train(finite)
            index.add(finite, ids[: len(finite)].copy())
            index.remove(ids[40:41].copy())
            digest.update(index.centroids().tobytes())
            for rows in BATCH_SHAPES:
                for probes, exact in ((3, False), (1, True)):
                    scores, found, _ = index.search(queries[:rows], 10, probes, exact)
                    digest.update(scores.tobytes() + found.tobytes())
            path = folder / f"ivf-{rotation}-{metric}"
            index.write(str(path))
            digest.update(path.read_bytes())


def refined_inverted_file(digest, folder, stored, queries, ids):
    """The second codes, the rescoring against them and exact rescoring against float32 rows."""
    finite = np.delete(stored, [5, 6, 7], axis=0)
    for metric in ("ip", "l2"):
        index = _tessaly.InvertedFileIndex(DIM, 16, 3, "rotor3", metric=metric)
        index.set_refine_bits(4)
        index.train(finite)
        index.add(finite, np.arange(len(finite), dtype=np.uint64))
        index.remove(np.array([40], dtype=np.uint64))
        digest.update(index.reconstruct(np.arange(8, dtype=np.uint64)).tobytes())
        for rows in BATCH_SHAPES:
            for probes, exact in ((3, False), (1, True)):
                scores, found, _, _ = index.search_refined(queries[:rows], 10, 4, probes, exact)
                digest.update(scores.tobytes() + found.tobytes())
                scores, found, _, _ = index.search_rescored(queries[:rows], 10, 3, finite, metric == "ip", probes, exact)
                digest.update(scores.tobytes() + found.tobytes())
        path = folder / f"ivf-refined-{metric}"
        index.write(str(path))
        digest.update(path.read_bytes())


def results_digest(folder, verbose):
    stored, queries, ids = workload()
    digest = hashlib.sha256()
    for rotation in ROTATIONS:
        for bits in (2, 3, 4):
            positional = _tessaly.RizazOruzuRevor(DIM, bits, rotation)
            positional.add(stored[:500])
            positional.add(stored[500:])
            positional.swap_remove(17)
            idmap = _tessaly.IdMapIndex(DIM, bits, rotation)
            idmap.add_with_ids(stored, ids)
            idmap.remove(int(ids[40]))
            for index in (positional, idmap):
                searched(digest, index, queries)
                loaded = written(digest, index, folder / f"{rotation}-{bits}")
                searched(digest, loaded, queries)
            if verbose:
                print(f"{rotation} {bits} bits: {digest.hexdigest()}", file=sys.stderr)
    inverted_file(digest, folder, stored, queries, ids)
    refined_inverted_file(digest, folder, stored, queries, ids)
    return digest.hexdigest()


def main():
    with tempfile.TemporaryDirectory() as folder:
        print("digest", results_digest(pathlib.Path(folder), "--verbose" in sys.argv[1:]))


if __name__ == "__main__":
    main()
