"""Every row of the error table of `tessaly.Index`: the exception, its message, no output, no change."""

import numpy as np
import pytest

import tessaly

Index = tessaly.Index


def stored():
    index = Index(6, rotation="rotor3", mean=None)
    index.add(np.ones((3, 6)), [1, 2, 3])
    return index


ONE = np.ones((1, 6))
TWO = np.ones((2, 6))

CASES = [
    ("dim not an integer", lambda ix: Index(6.0), TypeError, "dim must be an integer, got float"),
    ("dim a bool", lambda ix: Index(True), TypeError, "dim must be an integer, got bool"),
    ("dim below 1", lambda ix: Index(0), ValueError, "dim must be at least 1, got 0"),
    ("unknown metric", lambda ix: Index(6, metric="euclid"), ValueError,
     "metric must be one of 'ip', 'cosine', 'l2', got 'euclid'"),
    ("bits out of range", lambda ix: Index(6, bits=5), ValueError, "bits must be 2, 3 or 4, got 5"),
    ("bits not an integer", lambda ix: Index(6, bits="4"), TypeError, "bits must be an integer, got str"),
    ("rotation not a str", lambda ix: Index(6, rotation=3), TypeError, "rotation must be a str, got int"),
    ("unknown rotation", lambda ix: Index(6, rotation="nope"), ValueError,
     "unknown rotation 'nope': expected 'planar2', 'rotor3', 'iso4', or 'walshrotor3'"),
    ("walsh needs a power of two", lambda ix: Index(24, rotation="walsh"), ValueError,
     "rotation 'walshrotor3' needs a dim whose next multiple of 8 is a power of two, got 24"),
    ("mean of the wrong length", lambda ix: Index(6, mean=[1, 2]), ValueError,
     "mean must be a 1-D array of 6 values, got shape (2,)"),
    ("mean an unknown word", lambda ix: Index(6, mean="yes"), ValueError,
     "mean must be 'auto', None or an array of 6 values, got 'yes'"),
    ("mean not numbers", lambda ix: Index(6, mean=["a"] * 6), TypeError, "mean must hold real numbers, got dtype <U1"),
    ("vectors not numbers", lambda ix: ix.add([["a"] * 6]), TypeError, "vectors must hold real numbers, got dtype <U1"),
    ("vectors complex", lambda ix: ix.add(ONE * 1j), TypeError, "vectors must hold real numbers, got dtype complex128"),
    ("vectors ragged", lambda ix: ix.add([[1, 2], [3]]), TypeError, "vectors must be an array of numbers, got list ("),
    ("vectors too wide", lambda ix: ix.add(np.ones((2, 7))), ValueError,
     "vectors must have 6 values per vector (the index's dim), got shape (2, 7)"),
    ("vectors 3-D", lambda ix: ix.add(np.ones((2, 2, 6))), ValueError,
     "vectors must be 1-D (one vector) or 2-D (one per row), got shape (2, 2, 6)"),
    ("query too short", lambda ix: ix.search(np.ones(5), 2), ValueError,
     "queries must have 6 values per vector (the index's dim), got a vector of 5"),
    ("build of one vector", lambda ix: Index.build(np.ones(6)), ValueError,
     "vectors must be 2-D (one vector per row), got shape (6,)"),
    ("ids not integers", lambda ix: ix.add(TWO, [7.0, 8.0]), TypeError, "ids must be integers, got dtype float64"),
    ("ids strings", lambda ix: ix.add(ONE, ["a"]), TypeError, "ids must be integers, got dtype <U1"),
    ("allowed not integers", lambda ix: ix.search(ONE, 2, allowed=[1.5]), TypeError,
     "allowed must be integers, got dtype float64"),
    ("removed ids not integers", lambda ix: ix.remove([1.0]), TypeError, "ids must be integers, got dtype float64"),
    ("ids not one per vector", lambda ix: ix.add(TWO, [7, 8, 9]), ValueError, "ids must hold one id per vector (2), got 3"),
    ("ids 2-D", lambda ix: ix.add(ONE, [[1]]), ValueError, "ids must be one integer or a 1-D array of them, got shape (1, 1)"),
    ("id negative", lambda ix: ix.add(ONE, [-1]), ValueError, "ids must be between 0 and 2**63 - 1, got -1"),
    ("id above int64", lambda ix: ix.add(ONE, np.array([2**63], np.uint64)), ValueError,
     "ids must be between 0 and 2**63 - 1, got 9223372036854775808"),
    ("id above uint64", lambda ix: ix.add(ONE, [2**64]), ValueError,
     "ids must be between 0 and 2**63 - 1, got a larger integer"),
    ("id repeated", lambda ix: ix.add(TWO, [7, 7]), ValueError, "ids must be distinct, got 7 more than once"),
    ("id stored already", lambda ix: ix.add(TWO, [7, 2]), ValueError, "ids must be new, got 2, which is already stored"),
    ("id stored already, many", lambda ix: ix.add(np.ones((100, 6)), np.arange(100) + 3), ValueError,
     "ids must be new, got 3, which is already stored"),
    ("no consecutive ids left", lambda ix: (ix.add(ONE, [2**63 - 2]), ix.add(TWO)), ValueError,
     "no 2 consecutive ids left above 9223372036854775806"),
    ("k below 1", lambda ix: ix.search(ONE, 0), ValueError, "k must be at least 1, got 0"),
    ("k not an integer", lambda ix: ix.search(ONE, 2.0), TypeError, "k must be an integer, got float"),
    ("threshold not a number", lambda ix: ix.range_search(ONE, "1"), TypeError, "threshold must be a real number, got str"),
    ("reconstruct absent id", lambda ix: ix.reconstruct([1, 9]), KeyError, "'id 9 is not in the index'"),
    ("reconstruct absent id, many", lambda ix: ix.reconstruct(list(range(1, 80))), KeyError,
     "'id 4 is not in the index'"),
    ("reconstruct negative id", lambda ix: ix.reconstruct(-1), KeyError, "'id -1 is not in the index'"),
    ("path of another type", lambda ix: ix.save(5), TypeError, "expected str, bytes or os.PathLike object, not int"),
    ("data not bytes-like", lambda ix: Index.from_bytes("abc"), TypeError, "data must be bytes-like, got str"),
    ("unknown magic", lambda ix: Index.from_bytes(b"ABCDxxxx"), OSError,
     "not a Tessaly index: the data start with b'ABCD', expected one of b'TSPI', b'TSIM', b'TSCM', b'TSIX', b'TSCX'"),
    ("truncated header", lambda ix: Index.from_bytes(ix.to_bytes()[:10]), OSError,
     "truncated header: 10 bytes, expected at least 20"),
    ("truncated body", lambda ix: Index.from_bytes(ix.to_bytes()[:-1]), OSError, "failed to fill whole buffer"),
    ("missing file", lambda ix: tessaly.load("no-such-file"), FileNotFoundError, "[Errno 2] No such file or directory"),
]


@pytest.mark.parametrize("make_error, exception, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_misuse_raises_a_plain_exception_and_changes_nothing(make_error, exception, message, capfd, tmp_path,
                                                             monkeypatch):
    monkeypatch.chdir(tmp_path)
    index = stored()
    before = index.to_bytes()
    with pytest.raises(exception) as caught:
        make_error(index)
    assert isinstance(caught.value, Exception)
    assert str(caught.value).startswith(message)
    assert index.to_bytes() == before or message.startswith("no 2 consecutive")
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("change", ["version", "metric", "dim", "next id"])
def test_inconsistent_headers_are_refused(change):
    data = bytearray(stored().to_bytes())
    offset, value, message = {
        "version": (4, 9, "unsupported version 9, expected 1"),
        "metric": (5, 7, "unknown metric tag 7, expected 0 to 2"),
        "dim": (8, 9, "dim 9 does not fit the stored index of dim 8"),
        "next id": (12, 3, "next id 3 is not above every stored id"),
    }[change]
    data[offset] = value
    with pytest.raises(OSError, match=message):
        Index.from_bytes(bytes(data))


class FailingCore:
    """Stands in for the core and fails at the second block of an add, like a MemoryError would."""

    def __init__(self, core):
        self.core, self.calls = core, 0

    def add_with_ids(self, vectors, ids):
        self.calls += 1
        if self.calls == 2:
            raise MemoryError
        self.core.add_with_ids(vectors, ids)

    def __getattr__(self, name):
        return getattr(self.core, name)

    def __len__(self):
        return len(self.core)


def test_an_add_interrupted_between_blocks_removes_what_it_added():
    index = stored()
    before = index.to_bytes()
    index._core = FailingCore(index._core)
    with pytest.raises(MemoryError):
        index.add(np.ones((40_000, 6)))
    index._core = index._core.core
    assert index.to_bytes() == before
