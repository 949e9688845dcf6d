"""Files that appear whole or not at all."""

from __future__ import annotations

import os
import secrets


def write_atomically(path: str | os.PathLike[str], data: bytes) -> None:
    """Write `data` to `path` so that a crash at any moment leaves either the old file or the new
    one: the bytes go to a file beside it, reach the disk, and are renamed over it; then the
    directory entry is flushed too, so that the rename itself survives a power cut."""
    final = os.path.abspath(os.fspath(path))
    directory = os.path.dirname(final)
    staged = os.path.join(directory, f".{os.path.basename(final)}.{secrets.token_hex(8)}.tmp")
    # Created as open() creates files (mode 0o666 less the umask), never over another file.
    handle = os.open(staged, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with os.fdopen(handle, "wb") as file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
        os.replace(staged, final)
    except BaseException:
        if os.path.exists(staged):
            os.remove(staged)
        raise
    descriptor = os.open(directory, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)
