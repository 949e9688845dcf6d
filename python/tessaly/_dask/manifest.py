"""The directory of a saved sharded index: one index file per shard and a manifest that names them.

Shard files are view files (TSVX, TSVM: sections laid out as the index holds them), which a
worker can read into memory or map read-only; saves made before them hold ordinary index files
(TSIX, TSIM, TSCX, TSCM), which still load and are told apart by their extension.

The manifest (``manifest.json``) records the index parameters, the seed, the shards in order
with their vector counts, and the size and SHA-256 checksum of every shard file. An index stored
around a mean also records that mean, shared by every shard, under "mean": its ``dim`` float32
values as little-endian bytes in hexadecimal (exact, whatever the values); a manifest without the
key is an index without a mean. "metric" names the metric when it is not inner product ("ip"),
and such a manifest is version 2; a manifest without the key is an inner-product index.
"vector_dim" is the callers' dim when it is not a multiple of 8: "dim" (the shard files' dim) is
then the next multiple, the vectors are zero-padded to it, and the manifest is version 3.
"checksum" is the SHA-256 of the manifest's canonical body (every other key, sorted, without
spaces), so that reordered, removed or edited entries are refused; manifests written before it
was added carry none and still load. A save writes new shard files under names no earlier save used, then replaces the manifest in one rename, so
that until that rename the previous manifest and every file it names stay untouched and loadable.
"""

from __future__ import annotations

import hashlib
import json
import os
import re
import struct
from dataclasses import dataclass
from typing import Any

from .._files import write_atomically
from .metrics import DEFAULT, METRICS
from .records import Kind

MANIFEST = "manifest.json"
FORMAT = "tessaly-sharded-index"
VERSION = 1
# A manifest that records a metric other than inner product is version 2, so that releases which
# know only inner product refuse it instead of loading it as an inner-product index.
METRIC_VERSION = 2
# One that records a vector_dim is version 3, for the same reason: earlier releases would load it
# as an index of the padded dim.
PADDED_VERSION = 3
ROTATIONS = ("planar2", "rotor3", "iso4", "walshrotor3")
BITS = (2, 3, 4)
# Shard files are named shard-<order>-<save token>.<extension>; a save deletes only such names.
SHARD_FILE = re.compile(r"^shard-\d{5}-[0-9a-f]{16}\.(tsix|tsim|tsvx|tsvm)(\.partial)?$")
VIEW_EXTENSIONS = (".tsvx", ".tsvm")
VIEW_MAGICS = (b"TSVX", b"TSVM")
_CHUNK = 1 << 20


class ManifestError(ValueError):
    """A saved sharded index whose manifest is malformed or does not match its shard files."""


@dataclass(frozen=True)
class ShardRecord:
    """One shard as the manifest lists it."""

    file: str
    count: int
    size: int
    sha256: str


@dataclass(frozen=True)
class Manifest:
    """The parameters and shards of a saved sharded index."""

    kind: Kind
    dim: int
    bits: int
    rotation: str
    seed: int
    shards: tuple[ShardRecord, ...]
    mean: bytes | None = None  # dim float32 values, little-endian
    metric: str = DEFAULT
    vector_dim: int | None = None  # the callers' dim, when it is not `dim`

    @property
    def version(self) -> int:
        if self.vector_dim is not None:
            return PADDED_VERSION
        return VERSION if self.metric == DEFAULT else METRIC_VERSION

    def to_json(self) -> str:
        body = {
            "format": FORMAT,
            "version": self.version,
            "kind": self.kind.value,
            "dim": self.dim,
            "bits": self.bits,
            "rotation": self.rotation,
            "seed": self.seed,
            "shards": [vars(shard) for shard in self.shards],
        }
        if self.mean is not None:
            body["mean"] = self.mean.hex()
        if self.metric != DEFAULT:
            body["metric"] = self.metric
        if self.vector_dim is not None:
            body["vector_dim"] = self.vector_dim
        body["checksum"] = body_checksum(body)
        return json.dumps(body, indent=1) + "\n"


def body_checksum(body: dict[str, Any]) -> str:
    """SHA-256 of a manifest's canonical body: every key but "checksum", sorted, no spaces."""
    canonical = {key: value for key, value in body.items() if key != "checksum"}
    text = json.dumps(canonical, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
    return hashlib.sha256(text.encode("ascii")).hexdigest()


def shard_file_name(order: int, token: str, kind: Kind) -> str:
    return f"shard-{order:05d}-{token}.{kind.file_extension}"


def file_digest(path: str) -> tuple[int, str]:
    """Size in bytes and SHA-256 hex digest of a file, read in pieces."""
    digest = hashlib.sha256()
    size = 0
    with open(path, "rb") as handle:
        while piece := handle.read(_CHUNK):
            digest.update(piece)
            size += len(piece)
    return size, digest.hexdigest()


def is_view_file(name: str) -> bool:
    """Whether a shard file of a save is a view file, which a worker can map."""
    return name.endswith(VIEW_EXTENSIONS)


def file_seed(path: str) -> int:
    """The generator seed stored in an index file (positional or id-mapped, view or not)."""
    with open(path, "rb") as handle:
        header = handle.read(32)
        if header[:4] in VIEW_MAGICS and len(header) == 32:
            return int(struct.unpack_from("<Q", header, 24)[0])
        if len(header) < 15:
            raise ManifestError(f"{path}: shorter than an index file header")
        bits, dim, count = header[5], *struct.unpack_from("<II", header, 7)
        mean_bytes = 4 * dim if header[:4] in (b"TSCX", b"TSCM") else 0
        handle.seek(15 + mean_bytes + count * bits * (dim // 8) + 4 * count)
        raw = handle.read(8)
    if len(raw) < 8:
        raise ManifestError(f"{path}: cut short before its seed")
    return int(struct.unpack("<Q", raw)[0])


def publish(directory: str, manifest: Manifest) -> None:
    """Make `manifest` the directory's manifest in one rename, then delete unreferenced shards."""
    write_atomically(os.path.join(directory, MANIFEST), manifest.to_json().encode("utf-8"))
    keep = {shard.file for shard in manifest.shards}
    for name in os.listdir(directory):
        if SHARD_FILE.match(name) and name not in keep:
            os.remove(os.path.join(directory, name))


def manifest_body(directory: str, format: str, kind: str) -> tuple[str, dict[str, Any]]:
    """The manifest's path and its JSON object, which names `format`; ManifestError if there is
    none, or it is not JSON, or another format (`kind` names the index for the message)."""
    path = os.path.join(directory, MANIFEST)
    try:
        with open(path, encoding="utf-8") as handle:
            body = json.load(handle)
    except FileNotFoundError:
        raise ManifestError(f"{directory} holds no {MANIFEST}: not a saved sharded index") from None
    except json.JSONDecodeError as error:
        raise ManifestError(f"{path} is not valid JSON: {error}") from None
    if not isinstance(body, dict) or body.get("format") != format:
        raise ManifestError(f"{path} is not a manifest of a {kind}")
    return path, body


def read_manifest(directory: str) -> Manifest:
    """Read and validate the manifest of a saved sharded index."""
    path, body = manifest_body(directory, FORMAT, "sharded index")
    if body.get("version") not in (VERSION, METRIC_VERSION, PADDED_VERSION):
        raise ManifestError(f"{path}: unsupported manifest version {body.get('version')!r}")
    if "checksum" in body and body["checksum"] != body_checksum(body):
        raise ManifestError(
            f"{path}: field 'checksum' does not match the manifest: it was edited or damaged"
        )
    try:
        shards = tuple(_shard_record(entry) for entry in body["shards"])
        kind = _field(body, "kind", str)
        if kind not in {known.value for known in Kind}:
            raise ManifestError(f"{path}: unknown index kind {kind!r}")
        manifest = Manifest(
            kind=Kind(kind),
            dim=_field(body, "dim", int),
            bits=_field(body, "bits", int),
            rotation=_field(body, "rotation", str),
            seed=_field(body, "seed", int),
            shards=shards,
            mean=_mean(body),
            metric=_field(body, "metric", str) if "metric" in body else DEFAULT,
            vector_dim=_field(body, "vector_dim", int) if "vector_dim" in body else None,
        )
    except (KeyError, TypeError) as error:
        raise ManifestError(f"{path}: missing or malformed field {error}") from None
    problem = _parameter_problem(manifest)
    if problem:
        raise ManifestError(f"{path}: {problem}")
    names = [shard.file for shard in shards]
    if len(set(names)) != len(names) or any(not SHARD_FILE.match(name) for name in names):
        raise ManifestError(f"{path}: shard file names are repeated or malformed")
    return manifest


def _parameter_problem(manifest: Manifest) -> str | None:
    """What is wrong with the index parameters, naming the field; None if nothing.

    The checks are those of the index itself, made here so that a malformed manifest fails
    with a ManifestError before any shard is read.
    """
    dim = manifest.dim
    if manifest.bits not in BITS:
        return f"field 'bits' is {manifest.bits}, not 2, 3 or 4"
    if not 0 <= dim < 2**32 or dim % 8:
        return f"field 'dim' is {dim}, not a multiple of 8 from 0 to 2**32 - 8"
    if manifest.rotation not in ROTATIONS:
        return f"field 'rotation' is {manifest.rotation!r}, not one of {', '.join(ROTATIONS)}"
    if manifest.rotation == "walshrotor3" and (dim == 0 or dim & (dim - 1)):
        return f"field 'dim' is {dim}: walshrotor3 needs a power of two"
    if not 0 <= manifest.seed < 2**64:
        return f"field 'seed' is {manifest.seed}, not an unsigned 64-bit integer"
    if manifest.metric not in METRICS:
        return f"field 'metric' is {manifest.metric!r}, not one of {', '.join(map(repr, METRICS))}"
    vector_dim = manifest.vector_dim
    if vector_dim is not None and not (0 < vector_dim < dim and vector_dim + 8 > dim):
        return f"field 'vector_dim' is {vector_dim}, not below 'dim' {dim} by 1 to 7"
    return None


def _field(body: dict[str, Any], name: str, kind: type) -> Any:
    value = body[name]
    if type(value) is not kind:
        raise TypeError(name)
    return value


def _mean(body: dict[str, Any]) -> bytes | None:
    if "mean" not in body:
        return None
    try:
        mean = bytes.fromhex(_field(body, "mean", str))
    except ValueError:
        raise TypeError("mean") from None
    if len(mean) != 4 * _field(body, "dim", int):
        raise TypeError("mean")
    return mean


def _shard_record(entry: Any) -> ShardRecord:
    if not isinstance(entry, dict):
        raise TypeError("shards")
    record = ShardRecord(
        file=_field(entry, "file", str),
        count=_field(entry, "count", int),
        size=_field(entry, "size", int),
        sha256=_field(entry, "sha256", str),
    )
    if record.count < 0 or record.size < 0:
        raise TypeError("shards")
    return record
