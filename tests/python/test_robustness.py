"""Bad input of every kind through every member, exhausted memory and a full disk: only the
documented exceptions come out, the process survives, and a failed call leaves the index exactly
as it was (compared through the bytes it writes)."""

import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import _tessaly

R = _tessaly.RizazOruzuRevor
M = _tessaly.IdMapIndex
DIM = 16
U64_MAX = 2**64 - 1
IDS = np.array([0, 1, 2**63, U64_MAX - 1, U64_MAX, 77], dtype=np.uint64)
VECTORS = np.random.default_rng(3).standard_normal((len(IDS), DIM)).astype(np.float32)

# ASan's operator new reports an allocation it cannot serve and stops the process instead of
# throwing, so running out of memory can only be tested without it.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
needs_real_allocator = pytest.mark.skipif(UNDER_ASAN, reason="ASan aborts on failed new")

SETTINGS = settings(max_examples=150, deadline=None,
                    suppress_health_check=[HealthCheck.function_scoped_fixture,
                                           HealthCheck.too_slow])


def make_index(cls):
    index = cls(DIM, 3, "iso4")
    if cls is M:
        index.add_with_ids(VECTORS, IDS)
    else:
        index.add(VECTORS)
    return index


def written(index, path):
    index.write(str(path))
    return path.read_bytes()


# ---------------------------------------------------------------------------------------------
# Strategies

DTYPES = [np.float32, np.float64, np.float16, np.int64, np.uint64, np.int32, np.uint8, np.bool_,
          np.complex64, np.dtype(">f4"), np.dtype(">u8")]
LAYOUTS = ["plain", "fortran", "every_other_row", "every_other_column", "reversed", "read_only",
           "misaligned", "misaligned_writeable", "broadcast", "subclass"]


class ArraySubclass(np.ndarray):
    pass


def lay_out(array, layout):
    if layout == "fortran":
        return np.asfortranarray(array)
    if layout == "every_other_row" and array.ndim >= 1:
        return np.repeat(array, 2, axis=0)[::2]
    if layout == "every_other_column" and array.ndim >= 2:
        return np.repeat(array, 2, axis=1)[:, ::2]
    if layout == "reversed" and array.ndim >= 1:
        return array[::-1]
    if layout == "read_only":
        array = array.copy()
        array.flags.writeable = False
        return array
    if layout.startswith("misaligned") and array.dtype.itemsize > 1:
        raw = bytearray(array.nbytes + 1)
        moved = np.frombuffer(raw, dtype=array.dtype, count=array.size, offset=1)
        moved = moved.reshape(array.shape)
        moved[...] = array
        if layout == "misaligned":
            moved.flags.writeable = False
        return moved
    if layout == "broadcast" and array.ndim >= 1 and array.size:
        return np.broadcast_to(array[:1], array.shape)
    if layout == "subclass":
        return array.view(ArraySubclass)
    return array


@st.composite
def arrays(draw, columns=DIM):
    """Arrays of any dtype, rank, shape and memory layout, with NaN, infinities and extremes;
    about half are float32 matrices of the right width, so the core is reached often."""
    if draw(st.booleans()):
        dtype = np.dtype(np.float32)
        shape = (draw(st.integers(0, 5)), draw(st.sampled_from([columns, 0, 1, columns * 2, 8])))
    else:
        dtype = np.dtype(draw(st.sampled_from(DTYPES)))
        shape = draw(hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=6))
    array = draw(hnp.arrays(dtype, shape))
    return lay_out(array, draw(st.sampled_from(LAYOUTS)))


@st.composite
def id_arrays(draw):
    dtype = draw(st.sampled_from([np.uint64, np.uint64, np.int64, np.float64, np.dtype(">u8")]))
    shape = draw(st.sampled_from([(len(IDS),), (1,), (0,), (2, 3), (7,), ()]))
    elements = st.sampled_from([0, 1, 2**63, U64_MAX, 5, 77]) if dtype == np.uint64 else None
    array = draw(hnp.arrays(dtype, shape, elements=elements))
    return lay_out(array, draw(st.sampled_from(LAYOUTS)))


class IndexLike:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BrokenIndex:
    def __index__(self):
        raise ZeroDivisionError("from __index__")


INTEGER_EXTREMES = [0, 1, 2, 3, 4, 5, 8, 2**31, 2**32, 2**63 - 1, 2**63, U64_MAX - 1, U64_MAX,
                    2**64, 2**100, -1, -(2**63), True, False]
integers = st.one_of(
    st.sampled_from(INTEGER_EXTREMES),
    st.integers(min_value=-(2**70), max_value=2**70),
    st.sampled_from([v for v in INTEGER_EXTREMES if type(v) is int]).map(IndexLike),
    st.sampled_from([np.int64(-1), np.uint64(U64_MAX), np.int8(3), np.uint32(2**32 - 1),
                     np.float32(1.0), np.bool_(True)]),
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([None, "3", b"3", [3], (3,), 3j, BrokenIndex(), object(),
                     np.array(3), np.array([3])]),
)
texts = st.one_of(
    st.sampled_from(["rotor3", "ROTOR3+WALSH", "planar", "quaternion", "", "\0", "rotor3\0",
                     "\ud800", " iso4", "walsh" * 1000]),
    st.text(max_size=12),
    st.sampled_from([None, b"rotor3", 3, pathlib.Path("rotor3"), ["rotor3"]]),
)


def paths(directory):
    """Places to write to or load from: fine, missing, a directory, unencodable, not text."""
    return st.sampled_from([
        str(directory / "out.bin"), str(directory), str(directory / "missing" / "out.bin"), "",
        "\0", str(directory / "a\0b"), str(directory / ("x" * 300)), str(directory / "\ud800"),
        "/proc/self/status/x", directory / "out.bin", bytes(directory / "out.bin"), None, 3,
    ])


# ---------------------------------------------------------------------------------------------
# Every member, with arbitrary arguments


@pytest.fixture(scope="module")
def scratch(tmp_path_factory):
    return tmp_path_factory.mktemp("robustness")


def documented(panic_type, *extra):
    return (TypeError, OverflowError, ValueError, panic_type) + extra


def assert_unchanged(index, before, path):
    assert written(index, path) == before


def check_search_result(index, queries, k, result):
    scores, found = result
    assert scores.dtype == np.float32 and scores.flags.c_contiguous and scores.flags.writeable
    assert found.dtype == (np.uint64 if isinstance(index, M) else np.int64)
    assert scores.shape == found.shape and scores.ndim == 2
    assert scores.shape[0] == queries.shape[0]


MEMBERS = [(R, "search"), (R, "add"), (R, "swap_remove"), (R, "prepare_len_repr"),
           (M, "search"), (M, "add"), (M, "remove"), (M, "contains"), (M, "in"),
           (M, "prepare_len_repr")]


@pytest.mark.parametrize("cls,member", MEMBERS, ids=[f"{c.__name__}.{m}" for c, m in MEMBERS])
@SETTINGS
@given(data=st.data())
def test_bad_arguments_raise_documented_errors_and_change_nothing(cls, member, data, scratch,
                                                                  panic_type):
    path = scratch / f"{cls.__name__}-{member}.bin"
    index = make_index(cls)
    before = written(index, path)
    allowed = documented(panic_type, MemoryError, ZeroDivisionError)

    try:
        if member == "search":
            queries, k = data.draw(arrays()), data.draw(integers)
            check_search_result(index, queries, k, index.search(queries, k))
        elif member == "add":
            vectors = data.draw(arrays())
            if cls is M:
                index.add_with_ids(vectors, data.draw(id_arrays()))
            else:
                index.add(vectors)
            return  # it was accepted; what it added is the business of other tests
        elif member == "swap_remove":
            moved = index.swap_remove(data.draw(integers))
            assert moved == len(VECTORS) - 1 and len(index) == len(VECTORS) - 1
            return
        elif member == "remove":
            key = data.draw(integers)
            if index.remove(key):
                assert len(index) == len(VECTORS) - 1 and key not in index
                return
        elif member == "contains":
            index.contains(data.draw(integers))
        elif member == "in":
            data.draw(integers) in index  # noqa: B015 - the test is the point
        else:
            index.prepare()
            assert len(index) == len(VECTORS) and repr(index).endswith(f"n={len(VECTORS)})")
    except allowed as error:
        if isinstance(error, ZeroDivisionError):
            assert "from __index__" in str(error)  # an argument's own error, passed through
    assert_unchanged(index, before, path)


@pytest.mark.parametrize("cls", [R, M], ids=["positional", "idmap"])
@SETTINGS
@given(data=st.data())
def test_bad_paths_raise_documented_errors(cls, data, scratch, panic_type):
    index = make_index(cls)
    reference = scratch / f"{cls.__name__}-reference.bin"
    before = written(index, reference)
    path = data.draw(paths(scratch))
    try:
        index.write(path)
    except (TypeError, OSError, UnicodeEncodeError):
        pass
    else:
        assert pathlib.Path(path).read_bytes() == before
    assert_unchanged(index, before, reference)
    try:
        loaded = cls.load(data.draw(paths(scratch)))
    except (TypeError, OSError, UnicodeEncodeError):
        pass
    else:
        assert repr(loaded) == repr(index)


@pytest.mark.parametrize("cls", [R, M], ids=["positional", "idmap"])
@SETTINGS
@given(dim=integers, bits=integers, rotation=texts)
def test_constructor_arguments_raise_documented_errors(cls, dim, bits, rotation, panic_type):
    try:
        index = cls(dim, bits, rotation)
    except documented(panic_type, UnicodeEncodeError, ZeroDivisionError):
        return
    assert index.bits in (2, 3, 4) and index.dim % 8 == 0 and len(index) == 0


# ---------------------------------------------------------------------------------------------
# Specific extremes


@pytest.mark.parametrize("cls", [R, M], ids=["positional", "idmap"])
@pytest.mark.parametrize("k", [0, 1, len(IDS), U64_MAX, np.uint64(U64_MAX), True])
def test_k_at_the_extremes_gives_effective_k_columns(cls, k):
    index = make_index(cls)
    scores, found = index.search(VECTORS[:2], k)
    assert scores.shape == (2, max(1, min(int(k), len(IDS))))


def test_ids_at_the_extremes_round_trip(tmp_path):
    index = make_index(M)
    for key in (0, U64_MAX, 2**63):
        assert key in index
    index.write(str(tmp_path / "x.tsim"))
    loaded = M.load(str(tmp_path / "x.tsim"))
    assert all(int(key) in loaded for key in IDS)
    assert index.remove(U64_MAX) and U64_MAX not in index
    assert not index.remove(U64_MAX)


@pytest.mark.parametrize("cls", [R, M], ids=["positional", "idmap"])
def test_nan_and_infinite_values_are_stored_and_searched_without_error(cls, tmp_path):
    index = make_index(cls)
    special = np.full((3, DIM), np.nan, np.float32)
    special[1] = np.inf
    special[2, ::2] = -np.inf
    if cls is M:
        index.add_with_ids(special, np.array([1000, 1001, 1002], np.uint64))
    else:
        index.add(special)
    scores, found = index.search(np.vstack([special, VECTORS[:1]]), 4)
    assert scores.shape == (4, 4)
    before = written(index, tmp_path / "x")
    assert written(cls.load(str(tmp_path / "x")), tmp_path / "y") == before


def misaligned(array):
    raw = bytearray(array.nbytes + 1)
    moved = np.frombuffer(raw, dtype=array.dtype, count=array.size, offset=1).reshape(array.shape)
    moved[...] = array
    return moved


@pytest.mark.parametrize("cls", [R, M], ids=["positional", "idmap"])
def test_misaligned_arrays_give_the_results_of_aligned_copies(cls, tmp_path):
    # NumPy hands over arrays at any byte offset; the core must read them without assuming
    # alignment (the sanitizer build stops on a misaligned float or u64 load).
    aligned, unaligned = cls(DIM, 3), cls(DIM, 3)
    if cls is M:
        aligned.add_with_ids(VECTORS, IDS)
        unaligned.add_with_ids(misaligned(VECTORS), misaligned(IDS))
    else:
        aligned.add(VECTORS)
        unaligned.add(misaligned(VECTORS))
    assert written(unaligned, tmp_path / "u") == written(aligned, tmp_path / "a")
    expected = aligned.search(VECTORS, 3)
    for got, want in zip(aligned.search(misaligned(VECTORS), 3), expected):
        assert np.array_equal(got, want)


@needs_real_allocator
@pytest.mark.parametrize("dim", [2**40, 2**64 - 8])
def test_a_dimension_too_large_for_memory_fails_cleanly_on_first_use(dim):
    index = R(dim, 2)
    with pytest.raises(MemoryError):
        index.prepare()
    with pytest.raises(MemoryError):
        index.search(np.zeros((0, 8), np.float32), 1)
    assert len(index) == 0


# Dims whose block rotation takes more floats than 64 bits can count, for some block size.
UNCOUNTABLE_CALLS = [
    "R(2**63, 2, 'planar2').search(np.zeros((0, 8), np.float32), 1)",
    "R(2**63 + 8, 3, 'planar2').prepare()",
    "R(6148914691236517208, 2).prepare()",
    "M(2**64 - 8, 4, 'iso4').prepare()",
]


@pytest.mark.parametrize("call", UNCOUNTABLE_CALLS)
def test_a_rotation_too_large_to_count_raises_memory_error(call):
    # In a child process, so that a buffer sized by a wrapped count fails this test instead of
    # taking the whole test run down with it.
    script = textwrap.dedent(f"""
        import numpy as np, _tessaly
        R, M = _tessaly.RizazOruzuRevor, _tessaly.IdMapIndex
        try:
            {call}
        except MemoryError:
            print("MemoryError")
    """)
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                           timeout=300)
    assert (child.returncode, child.stdout) == (0, "MemoryError\n"), child.stderr


EXTREME_DIMS = st.one_of(
    st.sampled_from([2**42, 2**61, 2**62, 2**63, 2**63 + 8, 2**64 - 8, 6148914691236517208,
                     2**64 // 9 // 8 * 8, 2**64 // 9 // 8 * 8 + 8, 2**64 // 3 // 8 * 8]),
    st.integers(2**39, 2**61 - 1).map(lambda m: 8 * m),
)


@needs_real_allocator
@pytest.mark.parametrize("cls", [R, M], ids=["positional", "idmap"])
@settings(max_examples=60, deadline=None)
@given(dim=EXTREME_DIMS, bits=st.sampled_from([2, 3, 4]),
       rotation=st.sampled_from(["planar2", "rotor3", "iso4", "walshrotor3"]),
       k=st.sampled_from([0, 1, 20, U64_MAX]))
def test_extreme_dims_fail_as_out_of_memory_and_stay_usable(cls, dim, bits, rotation, k,
                                                             panic_type):
    # No such index fits in memory, whatever its rotation: every use that needs the rotation is
    # MemoryError, every other call behaves as for any dim, and nothing is left half-built.
    try:
        index = cls(dim, bits, rotation)
    except panic_type as error:
        assert rotation == "walshrotor3" and "power of 2" in str(error)
        return
    with pytest.raises(MemoryError):
        index.prepare()
    no_rows = np.zeros((0, 8), np.float32)
    if cls is M:
        index.add_with_ids(no_rows, np.zeros(0, np.uint64))
    else:
        index.add(no_rows)
    with pytest.raises(panic_type, match="not a multiple of dim"):
        if cls is M:
            index.add_with_ids(np.ones((1, 8), np.float32), np.ones(1, np.uint64))
        else:
            index.add(np.ones((1, 8), np.float32))
    with pytest.raises(MemoryError):
        index.search(no_rows, k)
    with pytest.raises(MemoryError):
        index.prepare()
    assert len(index) == 0 and repr(index).endswith("n=0)")


@needs_real_allocator
def test_a_result_too_large_to_allocate_raises_memory_error(tmp_path):
    # One million vectors and one million queries ask for a 10^12-entry result (12 TB): the
    # allocation must fail as MemoryError before any work, and leave the index usable.
    n = 1_000_000
    index = R(8, 2)
    index.add(np.ones((n, 8), np.float32))
    before = written(index, tmp_path / "before.tsix")
    with pytest.raises(MemoryError):
        index.search(np.ones((n, 8), np.float32), n)
    assert written(index, tmp_path / "after.tsix") == before
    assert index.search(np.ones((1, 8), np.float32), 2)[0].shape == (1, 2)


# ---------------------------------------------------------------------------------------------
# Files that announce more than they hold


def header(magic, bits, tag, dim, n):
    return magic + bytes([2, bits, tag]) + dim.to_bytes(4, "little") + n.to_bytes(4, "little")


HUGE_HEADERS = [
    ("most vectors", 4, 3, 2**32 - 8, 2**32 - 1),
    ("many vectors, no dim", 2, 2, 0, 2**32 - 1),
    ("widest vectors", 4, 4, 2**32 - 8, 1),
]


@pytest.mark.parametrize("cls,magic", [(R, b"TSIX"), (M, b"TSIM")], ids=["tsix", "tsim"])
@pytest.mark.parametrize("name,bits,tag,dim,n", HUGE_HEADERS, ids=[h[0] for h in HUGE_HEADERS])
def test_a_header_announcing_more_than_the_file_holds_fails_without_allocating(
        cls, magic, name, bits, tag, dim, n, tmp_path):
    path = tmp_path / "huge"
    path.write_bytes(header(magic, bits, tag, dim, n) + bytes(64))
    with pytest.raises(OSError, match="^failed to fill whole buffer$"):
        cls.load(str(path))


@pytest.mark.parametrize("cls,magic", [(R, b"TSIX"), (M, b"TSIM")], ids=["tsix", "tsim"])
def test_a_stream_announcing_more_than_it_sends_fails_without_allocating(cls, magic, tmp_path):
    # A FIFO has no size to compare with: the reader must grow its sections with the data that
    # actually arrives instead of trusting the header's 2^62 bytes.
    fifo = tmp_path / "stream"
    os.mkfifo(fifo)
    send = ("import sys; out = open(sys.argv[1], 'wb'); out.write(bytes.fromhex(sys.argv[2]));"
            "out.write(bytes(1 << 20))")
    head = header(magic, 4, 3, 2**32 - 8, 2**32 - 1).hex()
    sender = subprocess.Popen([sys.executable, "-c", send, str(fifo), head],
                              stderr=subprocess.DEVNULL)
    try:
        with pytest.raises(OSError, match="^failed to fill whole buffer$"):
            cls.load(str(fifo))
    finally:
        sender.kill()
        sender.wait(timeout=30)


# ---------------------------------------------------------------------------------------------
# A disk that fills up during write

DISK_FULL_SCRIPT = textwrap.dedent("""
    import resource, signal, sys
    import numpy as np
    import _tessaly

    cls = getattr(_tessaly, sys.argv[1])
    directory = sys.argv[2]
    index = cls(64, 4, "rotor3")
    vectors = np.random.default_rng(1).standard_normal((3000, 64)).astype(np.float32)
    if cls is _tessaly.IdMapIndex:
        index.add_with_ids(vectors, np.arange(3000, dtype=np.uint64))
    else:
        index.add(vectors)
    index.write(directory + "/before")
    expected = index.search(vectors[:5], 10)

    # The file may grow to 50,000 bytes; the index needs about 110,000.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (50_000, resource.RLIM_INFINITY))
    try:
        index.write(directory + "/full")
    except OSError as error:
        assert type(error) is OSError, type(error)
        print("OSError:", error.args[0])
    else:
        raise SystemExit("write past the size limit succeeded")
    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

    index.write(directory + "/after")
    got = index.search(vectors[:5], 10)
    assert all((a == b).all() for a, b in zip(expected, got))
    print("alive")
""")


@pytest.mark.parametrize("cls", [R, M], ids=["positional", "idmap"])
def test_a_full_disk_during_write_gives_oserror_and_leaves_the_index_unchanged(cls, tmp_path):
    result = subprocess.run([sys.executable, "-c", DISK_FULL_SCRIPT, cls.__name__, str(tmp_path)],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert "OSError: File too large (os error 27)" in result.stdout
    assert result.stdout.rstrip().endswith("alive")
    assert (tmp_path / "after").read_bytes() == (tmp_path / "before").read_bytes()
    # The write went to a new file beside the target, removed on failure: nothing half-written stays.
    assert sorted(path.name for path in tmp_path.iterdir()) == ["after", "before"]
