"""Documents kept beside a `tessaly.Index`: the part of the LangChain and LlamaIndex vector stores
that knows no framework.

Each document has the string id the framework gives it, a text and a metadata dict; the index
holds its vector under an int64 key. Metadata filters become sets of keys that the index's
filtered search ranks among, so a filter never scores a document in Python: equality on a key is
looked up in a map from (metadata key, value) to keys, kept up to date by every change, and only a
callable filter visits each document's metadata once.

The file of a table holds the documents and the index together, little-endian:

======  =====  ==============================================================================
offset  type   field
======  =====  ==============================================================================
0       4 B    magic ``TSDS``
4       u32    version, 1
8       u64    length ``n`` of the JSON part
16      u32    CRC-32 of every byte after this header
20      n B    JSON (UTF-8): ``{"metric", "bits", "documents": [[key, id, text, metadata], ...]}``
20 + n         the index as :meth:`tessaly.Index.to_bytes` gives it; nothing when no document was
               ever added
======  =====  ==============================================================================
"""

from __future__ import annotations

import json
import os
import struct
import threading
import types
import zlib
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from tessaly import _convert, _files
from tessaly.index import BITS, METRICS, Index

MAGIC = b"TSDS"
VERSION = 1
HEADER = struct.Struct("<4sIQI")
# Metadata values the equality map holds: the ones JSON keeps as they are, so that a table
# answers a filter the same before and after a save.
SCALARS = (str, int, float, bool, type(None))
# Filter values that mean "any of these".
CHOICES = (list, tuple, set, frozenset)


@dataclass(frozen=True)
class Record:
    """One stored document."""

    id: str
    text: str
    metadata: dict[str, Any]


class DocumentTable:
    """Documents under string ids, their vectors in a :class:`tessaly.Index` made at the first
    add (its dim is the embeddings'), and the equality map of their metadata.

    Every method takes the table's lock: the frameworks call stores from executor threads.
    """

    def __init__(self, metric: str = "cosine", bits: int = 4, unindexed: Iterable[str] = ()) -> None:
        if metric not in METRICS:
            raise ValueError(f"metric must be one of {', '.join(map(repr, METRICS))}, got {metric!r}")
        bits = _convert.integer(bits, "bits")
        if bits not in BITS:
            raise ValueError(f"bits must be 2, 3 or 4, got {bits}")
        self.metric = metric
        self.bits = bits
        self.index: Index | None = None
        self._unindexed = frozenset(unindexed)
        self._records: dict[int, Record] = {}
        self._keys: dict[str, int] = {}
        self._postings: dict[str, dict[Any, set[int]]] = {}
        self._lock = threading.RLock()

    def __len__(self) -> int:
        return len(self._records)

    # --- changes -------------------------------------------------------------------------------

    def upsert(
        self,
        ids: Sequence[str],
        texts: Sequence[str],
        metadatas: Sequence[Mapping[str, Any]],
        vectors: npt.ArrayLike,
    ) -> None:
        """Store documents; an id already stored is replaced. Nothing changes on an error."""
        count = len(ids)
        if not (len(texts) == len(metadatas) == count):
            raise ValueError(f"got {count} ids, {len(texts)} texts and {len(metadatas)} metadata dicts")
        for id in ids:
            if not isinstance(id, str):
                raise TypeError(f"ids must be str, got {type(id).__name__}")
        if len(set(ids)) != count:
            raise ValueError("ids must be distinct within one call")
        values = _convert.array(vectors, "embeddings")
        if values.ndim != 2 or len(values) != count:
            raise ValueError(f"expected {count} embeddings of one length, got shape {values.shape}")
        if count == 0:
            return
        with self._lock:
            index = self.index
            if index is None:
                index = Index(values.shape[1], metric=self.metric, bits=self.bits)  # type: ignore[arg-type]
            keys = index.add(values)  # checks the dim; the first add also picks the rotation
            replaced = [self._keys[id] for id in ids if id in self._keys]
            self._forget(replaced)
            index.remove(replaced)
            for key, id, text, metadata in zip(keys.tolist(), ids, texts, metadatas):
                record = Record(id, text, dict(metadata))
                self._records[key] = record
                self._keys[id] = key
                self._post(key, record.metadata)
            self.index = index

    def remove(self, ids: Iterable[str]) -> int:
        """Remove the documents under `ids`; absent ids are ignored. Returns how many were stored."""
        with self._lock:
            keys = [self._keys[id] for id in dict.fromkeys(ids) if id in self._keys]
            self._forget(keys)
            if self.index is not None:
                self.index.remove(keys)
            return len(keys)

    def clear(self) -> None:
        with self._lock:
            self.index = None
            self._records.clear()
            self._keys.clear()
            self._postings.clear()

    def _post(self, key: int, metadata: Mapping[str, Any]) -> None:
        for name, value in metadata.items():
            if name not in self._unindexed and isinstance(value, SCALARS):
                self._postings.setdefault(name, {}).setdefault(value, set()).add(key)

    def _forget(self, keys: Iterable[int]) -> None:
        for key in keys:
            record = self._records.pop(key)
            del self._keys[record.id]
            for name, value in record.metadata.items():
                if name in self._unindexed or not isinstance(value, SCALARS):
                    continue
                by_value = self._postings[name]
                holders = by_value[value]
                holders.discard(key)
                if not holders:
                    del by_value[value]
                    if not by_value:
                        del self._postings[name]

    # --- reading -------------------------------------------------------------------------------

    def get(self, ids: Iterable[str]) -> list[Record]:
        """The stored documents among `ids`, in their order; absent ids are skipped."""
        with self._lock:
            return [self._records[self._keys[id]] for id in ids if id in self._keys]

    def record(self, key: int) -> Record:
        return self._records[key]

    def keys_of(self, ids: Iterable[str]) -> set[int]:
        with self._lock:
            return {self._keys[id] for id in ids if id in self._keys}

    def all_keys(self) -> set[int]:
        with self._lock:
            return set(self._records)

    def equal(self, conditions: Mapping[str, Any]) -> set[int]:
        """Keys of the documents whose metadata has every key of `conditions` with its value (or,
        for a list, tuple or set, any of its values), from the equality map."""
        found: list[set[int]] = []
        with self._lock:
            for name, wanted in conditions.items():
                if not isinstance(name, str):
                    raise TypeError(f"filter keys must be str, got {type(name).__name__}")
                if name.startswith("$"):
                    raise ValueError(f"filter operators such as {name!r} are not supported; pass a callable instead")
                choices = wanted if isinstance(wanted, CHOICES) else (wanted,)
                for value in choices:
                    if not isinstance(value, SCALARS):
                        raise TypeError(
                            f"filter values must be str, int, float, bool or None, or a list of them; "
                            f"{name!r} got {type(value).__name__}"
                        )
                by_value = self._postings.get(name, {})
                found.append(set().union(*(by_value.get(value, ()) for value in choices)))
            if not found:
                return set(self._records)
        found.sort(key=len)
        return found[0].intersection(*found[1:])

    def having(self, name: str, test: Callable[[Any], bool]) -> set[int]:
        """Keys of the documents whose metadata value under `name` is one of the map's (str, int,
        float, bool or None) and passes `test`: one call of `test` per distinct value."""
        with self._lock:
            by_value = self._postings.get(name, {})
            return set().union(*(keys for value, keys in by_value.items() if test(value)))

    def where(self, predicate: Callable[[Mapping[str, Any]], Any]) -> set[int]:
        """Keys of the documents whose metadata (a read-only view) `predicate` accepts."""
        with self._lock:
            return {key for key, record in self._records.items() if predicate(types.MappingProxyType(record.metadata))}

    def search(
        self, vector: npt.ArrayLike, k: int, allowed: set[int] | None = None
    ) -> list[tuple[int, Record, float]]:
        """The `k` best documents for one query vector, best first, among `allowed` keys (all
        when None): (key, record, score) with the index's score."""
        k = _convert.integer(k, "k")
        if k < 0:
            raise ValueError(f"k must be at least 0, got {k}")
        with self._lock:
            if self.index is None or len(self.index) == 0 or k == 0 or (allowed is not None and not allowed):
                return []
            among = None if allowed is None else np.fromiter(allowed, dtype=np.int64, count=len(allowed))
            scores, found = self.index.search(vector, k, allowed=among)
            return [
                (key, self._records[key], score)
                for key, score in zip(found.tolist(), scores.tolist())
                if key >= 0
            ]

    def vectors(self, keys: Sequence[int]) -> npt.NDArray[np.float32]:
        """The vectors the index stores for `keys` (unit vectors for ``"cosine"``)."""
        with self._lock:
            if self.index is None or not keys:
                return np.zeros((0, 0 if self.index is None else self.index.dim), dtype=np.float32)
            return self.index.reconstruct(list(keys))

    # --- files ---------------------------------------------------------------------------------

    def to_bytes(self) -> bytes:
        """The table's file: documents and index together."""
        with self._lock:
            documents = [[key, r.id, r.text, r.metadata] for key, r in self._records.items()]
            try:
                text = json.dumps({"metric": self.metric, "bits": self.bits, "documents": documents},
                                  ensure_ascii=False, separators=(",", ":"))
            except (TypeError, ValueError) as error:
                raise TypeError(f"metadata must be JSON-serialisable to be saved: {error}") from None
            index = b"" if self.index is None else self.index.to_bytes()
        body = text.encode("utf-8") + index
        length = len(body) - len(index)
        return HEADER.pack(MAGIC, VERSION, length, zlib.crc32(body)) + body

    @classmethod
    def from_bytes(cls, data: bytes, unindexed: Iterable[str] = ()) -> DocumentTable:
        """A table from :meth:`to_bytes`; OSError when `data` is not one, whole and unchanged."""
        if len(data) < HEADER.size:
            raise OSError(f"not a document store file: {len(data)} bytes, shorter than its header")
        magic, version, length, checksum = HEADER.unpack_from(data)
        if magic != MAGIC:
            raise OSError(f"not a document store file: magic {magic!r}")
        if version != VERSION:
            raise OSError(f"document store file version {version} is not supported (only {VERSION})")
        body = memoryview(data)[HEADER.size :]
        if length > len(body) or zlib.crc32(body) != checksum:
            raise OSError("document store file is damaged or cut short: its checksum does not match")
        try:
            contents = json.loads(bytes(body[:length]).decode("utf-8"))
            table = cls(contents["metric"], contents["bits"], unindexed)
            documents = contents["documents"]
        except (ValueError, KeyError, TypeError) as error:
            raise OSError(f"document store file holds invalid documents: {error}") from None
        if length < len(body):
            table.index = Index.from_bytes(body[length:])
        stored = set() if table.index is None else set(table.index.ids().tolist())
        try:
            for key, id, text, metadata in documents:
                table._records[key] = Record(id, text, metadata)
                table._keys[id] = key
                table._post(key, metadata)
        except (ValueError, TypeError, AttributeError) as error:
            raise OSError(f"document store file holds invalid documents: {error}") from None
        if set(table._records) != stored or len(table._keys) != len(stored):
            raise OSError("document store file is inconsistent: its documents and vectors differ")
        return table

    def save(self, path: str | os.PathLike[str]) -> None:
        """Write the table's file at `path`, replacing it whole or not at all."""
        _files.write_atomically(path, self.to_bytes())

    @classmethod
    def load(cls, path: str | os.PathLike[str], unindexed: Iterable[str] = ()) -> DocumentTable:
        with open(os.fspath(path), "rb") as file:
            return cls.from_bytes(file.read(), unindexed)
