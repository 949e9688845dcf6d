"""Which exception, with which message, each misuse of the classes raises."""

import numpy as np
import pytest

import _tessaly

R = _tessaly.RizazOruzuRevor
M = _tessaly.IdMapIndex
PANIC = "panic"  # stands for the fault class, which is not a module attribute

ROTATION_HINT = "expected 'planar2', 'rotor3', 'iso4', or 'walshrotor3'"


def f32(rows, cols):
    return np.zeros((rows, cols), np.float32)


def u64(*values):
    return np.array(values, dtype=np.uint64)


def i64(*values):
    return np.array(values, dtype=np.int64)


def twice_the_same_id():
    data = bytearray(holding(M, 2).to_bytes())
    data[-16:-8] = data[-8:]
    return bytes(data)


def holding(cls, rows):
    index = cls(8, 2)
    data = np.arange(rows * 8, dtype=np.float32).reshape(rows, 8)
    if cls is M:
        index.add_with_ids(data, np.arange(rows, dtype=np.uint64) + 5)
    else:
        index.add(data)
    return index


CASES = [
    # Constructor: conversion and name parsing come before the core's checks.
    ("bad bits", lambda: R(8, 5), PANIC, "bits must be 2, 3, or 4"),
    ("bits before dim", lambda: R(12, 5), PANIC, "bits must be 2, 3, or 4"),
    ("dim not multiple of 8", lambda: M(12, 2), PANIC, "dim must be a multiple of 8"),
    ("multiple of 8 before power of two", lambda: R(12, 2, "walsh"), PANIC,
     "dim must be a multiple of 8"),
    ("walsh needs power of two", lambda: M(24, 2, "walsh"), PANIC,
     "Rotation::WalshRotor3 requires dim to be a power of 2 (got 24)"),
    ("walsh dim 0", lambda: R(0, 2, "walshrotor3"), PANIC,
     "Rotation::WalshRotor3 requires dim to be a power of 2 (got 0)"),
    ("name parsed before parameters", lambda: R(8, 5, "nope"), ValueError,
     f"unknown rotation 'nope': {ROTATION_HINT}"),
    ("name reported lower-cased", lambda: M(8, 2, "FOO"), ValueError,
     f"unknown rotation 'foo': {ROTATION_HINT}"),
    ("no trimming", lambda: R(8, 2, " rotor3"), ValueError,
     f"unknown rotation ' rotor3': {ROTATION_HINT}"),
    ("no fuzzy match", lambda: R(8, 2, "rotor-3"), ValueError,
     f"unknown rotation 'rotor-3': {ROTATION_HINT}"),
    ("non-ASCII letters kept", lambda: R(8, 2, "ROTÖR"), ValueError,
     f"unknown rotation 'rotÖr': {ROTATION_HINT}"),
    ("rotation None", lambda: R(8, 2, None), TypeError,
     "argument 'rotation': 'NoneType' object cannot be cast as 'str'"),
    ("rotation bytes", lambda: M(8, 2, b"rotor3"), TypeError,
     "argument 'rotation': 'bytes' object cannot be cast as 'str'"),
    ("dim float", lambda: R(8.0, 2), TypeError,
     "argument 'dim': 'float' object cannot be interpreted as an integer"),
    ("bits str", lambda: M(8, "2"), TypeError,
     "argument 'bits': 'str' object cannot be interpreted as an integer"),
    ("dim negative", lambda: R(-8, 2), OverflowError, None),
    ("dim above u64", lambda: R(2**64, 2), OverflowError, None),
    ("missing bits", lambda: R(8), TypeError,
     "RizazOruzuRevor.__new__() missing 1 required positional argument: 'bits'"),
    ("missing both", lambda: M(), TypeError,
     "IdMapIndex.__new__() missing 2 required positional arguments: 'dim' and 'bits'"),
    ("too many", lambda: R(8, 2, "rotor3", 1), TypeError,
     "RizazOruzuRevor.__new__() takes from 2 to 3 positional arguments but 4 were given"),
    ("duplicate keyword", lambda: R(8, 2, dim=8), TypeError,
     "RizazOruzuRevor.__new__() got multiple values for argument 'dim'"),
    ("unexpected keyword", lambda: M(8, 2, seed=1), TypeError,
     "IdMapIndex.__new__() got an unexpected keyword argument 'seed'"),
    # with_mean: the arguments' conversions, then the constructor's checks, then the mean's length.
    ("mean float64", lambda: R.with_mean(8, 2, np.zeros(8)), TypeError,
     "argument 'mean': 'ndarray' object cannot be cast as 'ndarray'"),
    ("mean two-dimensional", lambda: M.with_mean(8, 2, f32(1, 8)), TypeError,
     "argument 'mean': 'ndarray' object cannot be cast as 'ndarray'"),
    ("mean list", lambda: R.with_mean(8, 2, [0.0] * 8), TypeError,
     "argument 'mean': 'list' object cannot be cast as 'ndarray'"),
    ("mean strided", lambda: M.with_mean(8, 2, np.zeros(16, np.float32)[::2]), ValueError,
     "mean must be C-contiguous"),
    ("mean too short", lambda: R.with_mean(8, 2, np.zeros(7, np.float32)), ValueError,
     "mean must have length dim (8), got 7"),
    ("bits before mean length", lambda: M.with_mean(8, 5, np.zeros(7, np.float32)), PANIC,
     "bits must be 2, 3, or 4"),
    ("mean rotation unknown", lambda: R.with_mean(8, 2, np.zeros(8, np.float32), "x"), ValueError,
     f"unknown rotation 'x': {ROTATION_HINT}"),
    ("with_mean missing mean", lambda: R.with_mean(8, 2), TypeError,
     "RizazOruzuRevor.with_mean() missing 1 required positional argument: 'mean'"),
    # swap_remove
    ("swap_remove on empty", lambda: R(8, 2).swap_remove(0), PANIC, "index 0 out of bounds"),
    ("swap_remove at n", lambda: holding(R, 3).swap_remove(3), PANIC, "index 3 out of bounds"),
    ("swap_remove negative", lambda: holding(R, 3).swap_remove(-1), OverflowError, None),
    ("swap_remove missing idx", lambda: R(8, 2).swap_remove(), TypeError,
     "RizazOruzuRevor.swap_remove() missing 1 required positional argument: 'idx'"),
    # add
    ("add length not multiple of dim", lambda: R(8, 2).add(f32(1, 12)), PANIC,
     "assertion `left == right` failed: vectors length not a multiple of dim\n"
     "  left: 12\n right: 8"),
    ("add with dim 0", lambda: R(0, 2).add(f32(1, 8)), PANIC, "attempt to divide by zero"),
    ("add list", lambda: R(8, 2).add([[0.0] * 8]), TypeError,
     "argument 'vectors': 'list' object cannot be cast as 'ndarray'"),
    ("add float64", lambda: R(8, 2).add(np.zeros((1, 8))), TypeError,
     "argument 'vectors': 'ndarray' object cannot be cast as 'ndarray'"),
    ("add one-dimensional", lambda: R(8, 2).add(np.zeros(8, np.float32)), TypeError,
     "argument 'vectors': 'ndarray' object cannot be cast as 'ndarray'"),
    ("add big-endian", lambda: R(8, 2).add(np.zeros((1, 8), ">f4")), TypeError,
     "argument 'vectors': 'ndarray' object cannot be cast as 'ndarray'"),
    ("add Fortran order", lambda: R(8, 2).add(np.asfortranarray(f32(16, 8))), ValueError,
     "vectors must be C-contiguous"),
    ("add keyword typo", lambda: R(8, 2).add(vector=f32(1, 8)), TypeError,
     "RizazOruzuRevor.add() got an unexpected keyword argument 'vector'"),
    # search
    ("search length not multiple of dim", lambda: R(8, 2).search(f32(1, 12), 1), PANIC,
     "assertion `left == right` failed\n  left: 12\n right: 8"),
    ("search with dim 0", lambda: M(0, 2).search(f32(1, 8), 1), PANIC,
     "attempt to divide by zero"),
    ("search rows not dim long", lambda: R(8, 2).search(f32(1, 16), 1), ValueError,
     "scores reshape: "),
    ("search rows of zero length", lambda: holding(R, 2).search(f32(3, 0), 1), ValueError,
     "scores reshape: "),
    ("idmap search width too large", lambda: M(8, 2).search(f32(0, 8), 2**63), ValueError,
     "scores reshape: "),
    ("search reversed", lambda: R(8, 2).search(f32(4, 8)[::-1], 1), ValueError,
     "queries must be C-contiguous"),
    ("search k float", lambda: R(8, 2).search(f32(1, 8), 2.0), TypeError,
     "argument 'k': 'float' object cannot be interpreted as an integer"),
    ("search k negative", lambda: M(8, 2).search(f32(1, 8), -1), OverflowError, None),
    ("queries converted before k", lambda: R(8, 2).search([1.0], -1), TypeError,
     "argument 'queries': 'list' object cannot be cast as 'ndarray'"),
    ("search too many", lambda: R(8, 2).search(f32(1, 8), 1, 2), TypeError,
     "RizazOruzuRevor.search() takes 2 positional arguments but 3 were given"),
    ("search k twice", lambda: M(8, 2).search(f32(1, 8), 1, k=1), TypeError,
     "IdMapIndex.search() got multiple values for argument 'k'"),
    ("search missing", lambda: R(8, 2).search(), TypeError,
     "RizazOruzuRevor.search() missing 2 required positional arguments: 'queries' and 'k'"),
    # prepare
    ("prepare with dim 0", lambda: R(0, 2).prepare(), PANIC, None),
    ("prepare takes no arguments", lambda: R(8, 2).prepare(1), TypeError, None),
    # write and load
    ("write path object", lambda: R(8, 2).write(__import__("pathlib").Path("x")), TypeError,
     "argument 'path': 'PosixPath' object cannot be cast as 'str'"),
    ("load bytes path", lambda: M.load(b"x"), TypeError,
     "argument 'path': 'bytes' object cannot be cast as 'str'"),
    ("load lone surrogate", lambda: R.load("\udcff"), UnicodeEncodeError, None),
    ("load missing argument", lambda: R.load(), TypeError,
     "RizazOruzuRevor.load() missing 1 required positional argument: 'path'"),
    # IdMapIndex members
    ("duplicate id in batch", lambda: M(8, 2).add_with_ids(f32(2, 8), u64(5, 5)), PANIC,
     "id 5 already present in index"),
    ("id already stored", lambda: holding(M, 3).add_with_ids(f32(2, 8), u64(4, 7)), PANIC,
     "id 7 already present in index"),
    ("fewer ids than vectors", lambda: M(8, 2).add_with_ids(f32(3, 8), u64(1, 2)), PANIC,
     "assertion `left == right` failed: expected 3 ids, got 2\n  left: 2\n right: 3"),
    ("vector length before ids", lambda: M(8, 2).add_with_ids(f32(1, 20), u64()), PANIC,
     "assertion `left == right` failed: vector buffer not a multiple of dim\n"
     "  left: 20\n right: 16"),
    ("add_with_ids dim 0", lambda: M(0, 2).add_with_ids(f32(1, 8), u64(1)), PANIC,
     "attempt to divide by zero"),
    ("ids int64", lambda: M(8, 2).add_with_ids(f32(1, 8), np.array([1], np.int64)), TypeError,
     "argument 'ids': 'ndarray' object cannot be cast as 'ndarray'"),
    ("ids two-dimensional", lambda: M(8, 2).add_with_ids(f32(1, 8), np.zeros((1, 1), np.uint64)),
     TypeError, "argument 'ids': 'ndarray' object cannot be cast as 'ndarray'"),
    ("ids strided", lambda: M(8, 2).add_with_ids(f32(2, 8), u64(1, 2, 3, 4)[::2]), ValueError,
     "ids must be C-contiguous"),
    ("vectors checked before ids", lambda: M(8, 2).add_with_ids(f32(2, 16)[:, ::2],
                                                                 u64(1, 2, 3, 4)[::2]),
     ValueError, "vectors must be C-contiguous"),
    ("remove negative", lambda: M(8, 2).remove(-1), OverflowError, None),
    ("contains str", lambda: M(8, 2).contains("x"), TypeError,
     "argument 'id': 'str' object cannot be interpreted as an integer"),
    ("in with str", lambda: "x" in M(8, 2), TypeError,
     "argument 'id': 'str' object cannot be interpreted as an integer"),
    ("in with negative", lambda: -1 in M(8, 2), OverflowError, None),
    ("in with float", lambda: 1.0 in M(8, 2), TypeError,
     "argument 'id': 'float' object cannot be interpreted as an integer"),
    # search_filtered
    ("allowed position past the end", lambda: holding(R, 3).search_filtered(f32(1, 8), 1, i64(0, 3)),
     PANIC, "index 3 out of bounds"),
    ("allowed position negative", lambda: holding(R, 3).search_filtered(f32(1, 8), 1, i64(-1)),
     PANIC, "index -1 out of bounds"),
    ("allowed flags of another length",
     lambda: holding(R, 3).search_filtered(f32(1, 8), 1, np.ones(2, bool)), PANIC,
     "assertion `left == right` failed: one flag per stored vector\n  left: 2\n right: 3"),
    ("allowed list", lambda: holding(R, 3).search_filtered(f32(1, 8), 1, [0, 1]), TypeError,
     "argument 'allowed': 'list' object cannot be cast as 'ndarray'"),
    ("allowed uint64 for positions",
     lambda: holding(R, 3).search_filtered(f32(1, 8), 1, u64(0)), TypeError,
     "argument 'allowed': 'ndarray' object cannot be cast as 'ndarray'"),
    ("allowed int64 for ids", lambda: holding(M, 3).search_filtered(f32(1, 8), 1, i64(5)),
     TypeError, "argument 'allowed': 'ndarray' object cannot be cast as 'ndarray'"),
    ("allowed strided", lambda: holding(R, 3).search_filtered(f32(1, 8), 1, i64(0, 1, 2)[::2]),
     ValueError, "allowed must be C-contiguous"),
    ("filtered queries strided",
     lambda: holding(M, 3).search_filtered(f32(4, 8)[::2], 1, u64(5)), ValueError,
     "queries must be C-contiguous"),
    ("filtered rows not dim long",
     lambda: holding(R, 3).search_filtered(f32(1, 16), 1, i64(0)), ValueError,
     "scores reshape: "),
    ("filtered missing allowed", lambda: R(8, 2).search_filtered(f32(1, 8), 1), TypeError,
     "RizazOruzuRevor.search_filtered() missing 1 required positional argument: 'allowed'"),
    # range_search
    ("range length not multiple of dim", lambda: holding(M, 3).range_search(f32(1, 12), 0.0),
     PANIC, "assertion `left == right` failed\n  left: 12\n right: 8"),
    ("range rows not dim long", lambda: holding(R, 3).range_search(f32(1, 16), 0.0), ValueError,
     "lims reshape: "),
    ("range threshold str", lambda: R(8, 2).range_search(f32(1, 8), "1"), TypeError,
     "argument 'threshold': must be real number, not str"),
    ("range queries list", lambda: M(8, 2).range_search([[0.0] * 8], 1.0), TypeError,
     "argument 'queries': 'list' object cannot be cast as 'ndarray'"),
    # reconstruct
    ("reconstruct past the end", lambda: holding(R, 3).reconstruct(i64(2, 3)), PANIC,
     "index 3 out of bounds"),
    ("reconstruct absent id", lambda: holding(M, 3).reconstruct(u64(5, 4)), PANIC,
     "id 4 not present in index"),
    ("reconstruct uint64 positions", lambda: holding(R, 3).reconstruct(u64(0)), TypeError,
     "argument 'labels': 'ndarray' object cannot be cast as 'ndarray'"),
    ("reconstruct strided ids", lambda: holding(M, 3).reconstruct(u64(5, 6, 7)[::2]), ValueError,
     "labels must be C-contiguous"),
    # ids and remove_ids
    ("ids takes no arguments", lambda: M(8, 2).ids(1), TypeError, None),
    ("remove_ids int64", lambda: holding(M, 3).remove_ids(i64(5)), TypeError,
     "argument 'ids': 'ndarray' object cannot be cast as 'ndarray'"),
    ("remove_ids strided", lambda: holding(M, 3).remove_ids(u64(5, 6, 7)[::2]), ValueError,
     "ids must be C-contiguous"),
    # to_bytes and from_bytes: the messages of load
    ("from_bytes str", lambda: R.from_bytes("TSIX"), TypeError,
     "argument 'data': a bytes-like object is required, not 'str'"),
    ("from_bytes list", lambda: M.from_bytes([84, 83]), TypeError,
     "argument 'data': a bytes-like object is required, not 'list'"),
    ("from_bytes empty", lambda: R.from_bytes(b""), OSError, "failed to fill whole buffer"),
    ("from_bytes wrong magic", lambda: R.from_bytes(b"TSIM\x02"), OSError,
     "not a TSIX file: wrong magic"),
    ("from_bytes version", lambda: M.from_bytes(bytearray(b"TSIM\x03")), OSError,
     "unsupported TSIM version: 3"),
    ("from_bytes duplicate ids", lambda: M.from_bytes(twice_the_same_id()), OSError,
     "duplicate ids in .tsim file"),
    ("from_bytes missing data", lambda: M.from_bytes(), TypeError,
     "IdMapIndex.from_bytes() missing 1 required positional argument: 'data'"),
    ("to_bytes takes no arguments", lambda: R(8, 2).to_bytes(1), TypeError, None),
]


@pytest.mark.parametrize("call, expected, message", [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_error_contract(panic_type, call, expected, message):
    expected = panic_type if expected == PANIC else expected
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value) is expected
    if message is None:
        return
    text = str(info.value)
    if message.endswith(": "):
        assert text.startswith(message) and len(text) > len(message)
    else:
        assert text == message
        assert info.value.args == (message,)


@pytest.mark.parametrize("call", [
    lambda: R(-8, 2), lambda: R(8, 2).swap_remove(-1), lambda: M(8, 2).search(f32(1, 8), 2**64),
])
def test_overflow_errors_carry_no_argument_prefix(call):
    with pytest.raises(OverflowError) as info:
        call()
    assert not str(info.value).startswith("argument")


def test_failed_calls_leave_the_index_unchanged(panic_type):
    index = holding(M, 3)
    before = index.search(np.arange(8, dtype=np.float32)[None, :], 3)
    with pytest.raises(panic_type):
        index.add_with_ids(f32(2, 8), u64(4, 7))
    with pytest.raises(ValueError):
        index.add_with_ids(f32(2, 16)[:, ::2], u64(1, 2))
    assert len(index) == 3 and 4 not in index and 7 in index
    after = index.search(np.arange(8, dtype=np.float32)[None, :], 3)
    np.testing.assert_array_equal(before[1], after[1])
