"""Pinned index files: tiny files written once by this code and kept in tests/python/data. Today's
code must write them again byte for byte (so stored codes, which depend on the seeded rotation
and the float32 arithmetic, keep their meaning), load them in this process and in another, and
every header field must read as the file format defines it.

Regenerate (only for a deliberate format change):  python tests/python/test_golden_files.py"""

import pathlib
import struct
import subprocess
import sys

import numpy as np
import pytest

import _tessaly

DATA = pathlib.Path(__file__).parent / "data"
DEFAULT_SEED = 117900524
TAGS = {"planar2": 2, "rotor3": 3, "iso4": 4, "walshrotor3": 5}


def vectors(count, dim):
    """Exact small values, independent of any random generator."""
    values = np.arange(count * dim, dtype=np.float32).reshape(count, dim)
    return ((values * 7) % 11 - 5) / 4


# name: (class, dim, bits, rotation, vector count, ids or None)
GOLDEN = {
    "empty_planar2_d8_b4.tsix": (_tessaly.RizazOruzuRevor, 8, 4, "planar2", 0, None),
    "rotor3_d8_b2_n2.tsix": (_tessaly.RizazOruzuRevor, 8, 2, "rotor3", 2, None),
    "iso4_d24_b4_n3.tsix": (_tessaly.RizazOruzuRevor, 24, 4, "iso4", 3, None),
    "walshrotor3_d16_b3_n2.tsim": (_tessaly.IdMapIndex, 16, 3, "walshrotor3", 2, [0, 2**64 - 1]),
    "rotor3_d8_b2_n3.tsim": (_tessaly.IdMapIndex, 8, 2, "rotor3", 3, [7, 2**63, 1]),
}


def build(name):
    cls, dim, bits, rotation, count, ids = GOLDEN[name]
    index = cls(dim, bits, rotation)
    if ids is None:
        index.add(vectors(count, dim))
    else:
        index.add_with_ids(vectors(count, dim), np.array(ids, dtype=np.uint64))
    return index


def same(a, b):
    return all(np.array_equal(x, y) for x, y in zip(a, b))


@pytest.mark.parametrize("name", sorted(GOLDEN))
def test_todays_code_writes_the_pinned_bytes(name, tmp_path):
    build(name).write(str(tmp_path / name))
    assert (tmp_path / name).read_bytes() == (DATA / name).read_bytes()


@pytest.mark.parametrize("name", sorted(GOLDEN))
def test_pinned_header_fields_decode_as_the_format_defines(name):
    cls, dim, bits, rotation, count, ids = GOLDEN[name]
    data = (DATA / name).read_bytes()
    magic, version, stored_bits, tag, stored_dim, n = struct.unpack_from("<4sBBBII", data)
    assert magic == (b"TSIM" if ids is not None else b"TSIX") and version == 2
    assert (stored_bits, tag, stored_dim, n) == (bits, TAGS[rotation], dim, count)
    code_bytes = n * bits * (dim // 8)
    id_bytes = 8 * n if ids is not None else 0
    assert len(data) == 23 + code_bytes + 4 * n + id_bytes
    norms = np.frombuffer(data, "<f4", count=n, offset=15 + code_bytes)
    expected_norms = np.linalg.norm(vectors(count, dim).astype(np.float64), axis=1)
    assert np.allclose(norms, expected_norms, rtol=1e-6)
    (seed,) = struct.unpack_from("<Q", data, 15 + code_bytes + 4 * n)
    assert seed == DEFAULT_SEED
    if ids is not None:
        assert list(struct.unpack_from(f"<{n}Q", data, 23 + code_bytes + 4 * n)) == ids


@pytest.mark.parametrize("name", sorted(GOLDEN))
def test_pinned_files_load_and_search_like_the_index_they_came_from(name, tmp_path):
    cls = GOLDEN[name][0]
    loaded = cls.load(str(DATA / name))
    built = build(name)
    assert repr(loaded) == repr(built)
    queries = vectors(4, built.dim)[::-1].copy()
    assert same(loaded.search(queries, 3), built.search(queries, 3))
    loaded.write(str(tmp_path / name))
    assert (tmp_path / name).read_bytes() == (DATA / name).read_bytes()


OTHER_PROCESS = """
import sys
import numpy as np
import _tessaly
cls = getattr(_tessaly, sys.argv[1])
index = cls.load(sys.argv[2])
index.write(sys.argv[3])
queries = np.load(sys.argv[4])
scores, found = index.search(queries, 3)
np.save(sys.argv[5], scores)
np.save(sys.argv[6], found)
"""


@pytest.mark.parametrize("name", sorted(GOLDEN))
def test_a_file_written_here_loads_identically_in_another_process(name, tmp_path):
    index = build(name)
    mine = tmp_path / ("mine-" + name)
    index.write(str(mine))
    queries = vectors(5, index.dim)[::-1].copy()
    np.save(tmp_path / "queries.npy", queries)
    theirs = tmp_path / ("theirs-" + name)
    subprocess.run([sys.executable, "-c", OTHER_PROCESS, type(index).__name__, str(mine),
                    str(theirs), str(tmp_path / "queries.npy"), str(tmp_path / "scores.npy"),
                    str(tmp_path / "found.npy")], check=True, timeout=120)
    assert theirs.read_bytes() == mine.read_bytes()
    scores, found = index.search(queries, 3)
    assert np.array_equal(np.load(tmp_path / "scores.npy"), scores)
    assert np.array_equal(np.load(tmp_path / "found.npy"), found)
    # And back: what the other process wrote loads here with the same results.
    assert same(type(index).load(str(theirs)).search(queries, 3), (scores, found))


if __name__ == "__main__":
    DATA.mkdir(exist_ok=True)
    for golden_name in GOLDEN:
        build(golden_name).write(str(DATA / golden_name))
        print("wrote", DATA / golden_name)
