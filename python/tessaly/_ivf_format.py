"""The file of a `tessaly.IVFIndex`: the 20-byte header of a `tessaly.Index` file (see
python/tessaly/_format.py) under its own magic ``TSPF``, followed by the core's inverted-file
file (``TSIF``), byte for byte. The header's flags byte is 0. A bare ``TSIF`` file opens too, with
the core's metric and its ids as the ids."""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Any

from _tessaly import InvertedFileIndex

from tessaly import _files, _format

MAGIC = b"TSPF"
CORE_MAGIC = b"TSIF"
MAGICS = (MAGIC, CORE_MAGIC)


@dataclass
class Contents:
    """What a file holds: the core index and the settings a `tessaly.IVFIndex` keeps beside it."""

    core: InvertedFileIndex
    metric: str
    dim: int
    next_id: int


def encode(contents: Contents) -> bytes:
    head = _format.HEADER.pack(MAGIC, _format.VERSION, _format.METRICS.index(contents.metric), 0, 0,
                               contents.dim, contents.next_id)
    return head + contents.core.to_bytes()


def save(contents: Contents, path: str | os.PathLike[str]) -> None:
    _files.write_atomically(path, encode(contents))


def is_ivf_file(path: str | os.PathLike[str]) -> bool:
    """Whether the file at `path` starts with either magic of an inverted-file index."""
    with open(os.fspath(path), "rb") as file:
        return file.read(4) in MAGICS


def read(path: str | os.PathLike[str]) -> Contents:
    with open(os.fspath(path), "rb") as file:
        return decode(file.read())


def decode(data: Any) -> Contents:
    """Reads a `tessaly.IVFIndex` file or a core ``TSIF`` file. Raises TypeError if `data` is not
    bytes-like and OSError if it is not a valid inverted-file index."""
    view = _format.byte_view(data)
    magic = bytes(view[:4])
    if magic == CORE_MAGIC:
        core = InvertedFileIndex.from_bytes(view)
        return Contents(core, core.metric, core.dim, _format.next_free(core))
    if magic != MAGIC:
        raise OSError(f"not a Tessaly inverted-file index: the data start with {magic!r}, expected {MAGIC!r} or {CORE_MAGIC!r}")
    size = _format.HEADER.size
    if len(view) < size:
        raise OSError(f"truncated header: {len(view)} bytes, expected at least {size}")
    core = InvertedFileIndex.from_bytes(view[size:])
    metric, dim, next_id, flags = _format.settings(view[:size], core)
    if flags:
        raise OSError(f"unknown flags {flags}, expected 0")
    if (metric == "l2") != (core.metric == "l2"):
        raise OSError(f"metric {metric!r} does not fit the stored index's {core.metric!r}")
    return Contents(core, metric, dim, next_id)
