"""The file of a `tessaly.Index`, and reading every kind of index file by its magic.

A `tessaly.Index` file is a 20-byte header followed by the core's own id-mapped file (TSIM, or
TSCM with a mean), byte for byte. Little-endian, no padding:

======  =====  ============================================================================
offset  type   field
======  =====  ============================================================================
0       4 B    magic ``TSPI``
4       u8     version, 1
5       u8     metric: 0 ``ip``, 1 ``cosine``, 2 ``l2``
6       u8     flags: bit 0, the rotation is still to be chosen from the first vectors added;
               bit 1, the mean is (only an empty index has either)
7       u8     0
8       u32    ``dim`` as the user gave it (the core's is the next multiple of 8)
12      i64    the id that ``add`` without ids gives next
20             the core's file
======  =====  ============================================================================

:meth:`tessaly.Index.save` writes the mappable kind instead: the core's view file (TSVM), whose
header note holds exactly the 20 bytes above, so that `tessaly.load(path, mmap=True)` maps the
file as it lies. Files of the first kind, and core files, stay readable.
"""

from __future__ import annotations

import copy
import os
import struct
from dataclasses import dataclass
from typing import Any, Protocol

import numpy as np
import numpy.typing as npt
from _tessaly import IdMapIndex, RizazOruzuRevor

from tessaly import _convert

MAGIC = b"TSPI"
VERSION = 1
METRICS = ("ip", "cosine", "l2")
HEADER = struct.Struct("<4sBBBBIq")
PENDING_ROTATION = 1
PENDING_MEAN = 2
# Positional files become id-mapped ones under these magics, with the positions as ids.
POSITIONAL = {b"TSIX": b"TSIM", b"TSCX": b"TSCM"}
ID_MAPPED = (b"TSIM", b"TSCM")
VIEWS = (b"TSVM", b"TSVX")


@dataclass
class Contents:
    """What a file holds: the core index and the settings a `tessaly.Index` keeps beside it."""

    core: IdMapIndex
    metric: str
    dim: int
    next_id: int
    pending: int


def header(contents: Contents) -> bytes:
    return HEADER.pack(MAGIC, VERSION, METRICS.index(contents.metric), contents.pending, 0,
                       contents.dim, contents.next_id)


def encode(contents: Contents) -> bytes:
    return header(contents) + contents.core.to_bytes()


def save(contents: Contents, path: str | os.PathLike[str]) -> None:
    """Writes the mappable kind: a view file whose note is the header."""
    contents.core.write_view(os.fspath(path), header(contents))


def read(path: str | os.PathLike[str], mmap: bool) -> Contents:
    """Reads any index file at `path`; with `mmap`, maps one that :func:`save` wrote instead."""
    name = os.fspath(path)
    with open(name, "rb") as file:
        magic = file.read(4)
        data = b"" if magic in VIEWS else magic + file.read()
    if magic == b"TSVM":
        view = IdMapIndex.view(name)
        core = view if mmap else copy.deepcopy(view)
        note = view.view_note or b""
        return _checked(note, core) if note[:4] == MAGIC else _as_ip(core)
    if mmap:
        raise OSError(f"mmap=True needs a file written by Index.save; {name!r} starts with {magic!r}")
    if magic == b"TSVX":
        data = RizazOruzuRevor.load(name).to_bytes()
    return decode(data)


def decode(data: Any) -> Contents:
    """Reads any index file: a `tessaly.Index` file, or a core file (TSIM, TSCM, TSIX, TSCX),
    which opens as metric ``ip`` with its ids (positions for a positional file) as the ids.

    Raises TypeError if `data` is not bytes-like and OSError if it is not a valid index.
    """
    view = byte_view(data)
    magic = bytes(view[:4])
    if magic == MAGIC:
        return _decode_own(view)
    if magic in POSITIONAL:
        positional = RizazOruzuRevor.from_bytes(view)  # checks the file; OSError if it is bad
        ids = np.arange(len(positional), dtype="<u8").tobytes()
        core = IdMapIndex.from_bytes(POSITIONAL[magic] + view[4:].tobytes() + ids)
    elif magic in ID_MAPPED:
        core = IdMapIndex.from_bytes(view)
    else:
        known = ", ".join(repr(m) for m in (MAGIC, *ID_MAPPED, *POSITIONAL))
        raise OSError(f"not a Tessaly index: the data start with {magic!r}, expected one of {known}")
    return _as_ip(core)


def byte_view(data: Any) -> memoryview:
    """The bytes of a bytes-like object, read in place; TypeError for any other object."""
    try:
        return memoryview(data).cast("B")
    except TypeError:
        raise TypeError(f"data must be bytes-like, got {type(data).__name__}") from None


def _as_ip(core: IdMapIndex) -> Contents:
    """A core file's index as metric ``ip``, its ids as the ids."""
    return Contents(core, "ip", core.dim, next_free(core), 0)


class StoredCore(Protocol):
    @property
    def dim(self) -> int: ...
    def ids(self) -> npt.NDArray[np.uint64]: ...


def next_free(core: StoredCore) -> int:
    """One above the largest id a core file's index stores (0 when it stores none), the id that
    ``add`` without ids gives next; OSError for an id beyond int64."""
    stored = core.ids()
    if len(stored) and int(stored.max()) > _convert.MAX_ID:
        raise OSError(f"the index holds id {int(stored.max())}, above the largest int64 id 2**63 - 1")
    return int(stored.max()) + 1 if len(stored) else 0


def _decode_own(view: memoryview) -> Contents:
    if len(view) < HEADER.size:
        raise OSError(f"truncated header: {len(view)} bytes, expected at least {HEADER.size}")
    return _checked(view[: HEADER.size], IdMapIndex.from_bytes(view[HEADER.size :]))


def _checked(head: Any, core: IdMapIndex) -> Contents:
    """The settings of the 20-byte header `head`, checked against the core they go with."""
    metric, dim, next_id, pending = settings(head, core)
    return Contents(core, metric, dim, next_id, pending & (PENDING_ROTATION | PENDING_MEAN))


def settings(head: Any, core: StoredCore, every_id: bool = True) -> tuple[str, int, int, int]:
    """The metric, dim, next id and flags of the 20-byte header `head` (its magic not read),
    checked against the core they go with; OSError for any that does not fit. Without
    `every_id` the next id is not compared with the stored ids, which a view that must open in
    constant time has not read."""
    if len(head) != HEADER.size:
        raise OSError(f"truncated header: {len(head)} bytes, expected at least {HEADER.size}")
    _, version, metric, pending, _, dim, next_id = HEADER.unpack_from(head)
    if version != VERSION:
        raise OSError(f"unsupported version {version}, expected {VERSION}")
    if metric >= len(METRICS):
        raise OSError(f"unknown metric tag {metric}, expected 0 to {len(METRICS) - 1}")
    if dim == 0 or core.dim != _convert.padded(dim):
        raise OSError(f"dim {dim} does not fit the stored index of dim {core.dim}")
    check_next_id(next_id, core if every_id else None)
    return METRICS[metric], dim, next_id, pending


def check_next_id(next_id: int, core: StoredCore | None) -> None:
    """OSError for a next id that is negative or, given the core, not above every stored id."""
    stored = core.ids() if core is not None else None
    if next_id < 0 or (stored is not None and len(stored) and int(stored.max()) >= next_id):
        raise OSError(f"next id {next_id} is not above every stored id")
