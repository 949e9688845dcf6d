"""The file of a `tessaly.IVFIndex`: the 20-byte header of a `tessaly.Index` file (see
python/tessaly/_format.py) under its own magic ``TSPF``, followed by the core's inverted-file
file (``TSIF``), byte for byte. The header's flags byte is 0. A bare ``TSIF`` file opens too, with
the core's metric and its ids as the ids.

:meth:`tessaly.IVFIndex.save` writes the mappable kind instead: the core's inverted-file view file
(``TSIV``), whose header note holds exactly the 20 bytes above, so that
``tessaly.load(path, mmap=True)`` maps the file as it lies. Files of the first kind, and core
files, stay readable."""

from __future__ import annotations

import copy
import os
from dataclasses import dataclass
from typing import Any

from _tessaly import InvertedFileIndex

from tessaly import _format

MAGIC = b"TSPF"
CORE_MAGIC = b"TSIF"
VIEW_MAGIC = b"TSIV"
MAGICS = (MAGIC, CORE_MAGIC, VIEW_MAGIC)


@dataclass
class Contents:
    """What a file holds: the core index and the settings a `tessaly.IVFIndex` keeps beside it."""

    core: InvertedFileIndex
    metric: str
    dim: int
    next_id: int


def header(contents: Contents) -> bytes:
    return _format.HEADER.pack(MAGIC, _format.VERSION, _format.METRICS.index(contents.metric), 0, 0,
                               contents.dim, contents.next_id)


def encode(contents: Contents) -> bytes:
    return header(contents) + contents.core.to_bytes()


def save(contents: Contents, path: str | os.PathLike[str]) -> None:
    """Writes the mappable kind: a view file whose note is the header."""
    contents.core.write_view(os.fspath(path), header(contents))


def is_ivf_file(path: str | os.PathLike[str]) -> bool:
    """Whether the file at `path` starts with any magic of an inverted-file index."""
    with open(os.fspath(path), "rb") as file:
        return file.read(4) in MAGICS


def read(path: str | os.PathLike[str], mmap: bool = False) -> Contents:
    """Reads any inverted-file index file at `path`; with `mmap`, maps one that :func:`save`
    wrote (or a core ``TSIV`` file) instead."""
    name = os.fspath(path)
    with open(name, "rb") as file:
        magic = file.read(4)
        data = b"" if magic == VIEW_MAGIC else magic + file.read()
    if magic == VIEW_MAGIC:
        view = InvertedFileIndex.view(name)
        core = view if mmap else copy.deepcopy(view)
        note = view.view_note or b""
        return _checked(note, core, every_id=not mmap) if note[:4] == MAGIC else _as_core(core)
    if mmap:
        raise OSError(f"mmap=True needs a file written by IVFIndex.save; {name!r} starts with {magic!r}")
    return decode(data)


def decode(data: Any) -> Contents:
    """Reads a `tessaly.IVFIndex` file or a core ``TSIF`` file. Raises TypeError if `data` is not
    bytes-like and OSError if it is not a valid inverted-file index."""
    view = _format.byte_view(data)
    magic = bytes(view[:4])
    if magic == CORE_MAGIC:
        return _as_core(InvertedFileIndex.from_bytes(view))
    if magic != MAGIC:
        raise OSError(f"not a Tessaly inverted-file index: the data start with {magic!r}, expected {MAGIC!r} or {CORE_MAGIC!r}")
    size = _format.HEADER.size
    if len(view) < size:
        raise OSError(f"truncated header: {len(view)} bytes, expected at least {size}")
    return _checked(view[:size], InvertedFileIndex.from_bytes(view[size:]))


def restore(core: InvertedFileIndex, metric: str, dim: int, next_id: int) -> Contents:
    """The contents a pickled or copied index is rebuilt from; the next id of a mapped file is
    compared with its ids here, when an owned copy is made of them, not when it is mapped."""
    if core.view_path is None:
        _format.check_next_id(next_id, core)
    return Contents(core, metric, dim, next_id)


def _as_core(core: InvertedFileIndex) -> Contents:
    """A core file's index with the core's metric, its ids as the ids."""
    return Contents(core, core.metric, core.dim, _format.next_free(core))


def _checked(head: Any, core: InvertedFileIndex, every_id: bool = True) -> Contents:
    """The settings of the 20-byte header `head`, checked against the core they go with (a
    mapped core's ids only once it is copied: see `restore`)."""
    metric, dim, next_id, flags = _format.settings(head, core, every_id)
    if flags:
        raise OSError(f"unknown flags {flags}, expected 0")
    if (metric == "l2") != (core.metric == "l2"):
        raise OSError(f"metric {metric!r} does not fit the stored index's {core.metric!r}")
    return Contents(core, metric, dim, next_id)
