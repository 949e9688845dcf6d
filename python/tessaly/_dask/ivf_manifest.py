"""The directory of a saved sharded inverted-file index: one core index file (TSIF) per list
host, a file of the centroids alone, and a manifest that names them.

The manifest (``manifest.json``, format "tessaly-sharded-ivf-index") records the index
parameters, the next default id, the owner (a host's number) of every list, and the vector
count, size and SHA-256 checksum of every file. "checksum" is the SHA-256 of its canonical body,
as for the manifests of `manifest.py`, so that edited entries are refused. A save writes new
files under names no earlier save used, then replaces the manifest in one rename, and only then
deletes the files of earlier saves.
"""

from __future__ import annotations

import json
import os
import re
from dataclasses import dataclass
from typing import Any

from .._files import write_atomically
from .manifest import (
    MANIFEST,
    ManifestError,
    ShardRecord,
    _field,
    _shard_record,
    body_checksum,
    file_digest,
    manifest_body,
)

FORMAT = "tessaly-sharded-ivf-index"
VERSION = 1
SAVED_FILE = re.compile(r"^(centroids|lists-\d{5})-[0-9a-f]{16}\.tsif$")


# A saved file as the manifest lists it: its name, vector count, size and checksum.
SavedFile = ShardRecord


@dataclass(frozen=True)
class IVFManifest:
    dim: int
    lists: int
    metric: str
    bits: int
    rotation: str
    next_id: int
    centroids: SavedFile
    hosts: tuple[SavedFile, ...]
    owners: tuple[int, ...]

    def to_json(self) -> str:
        body: dict[str, Any] = {
            "format": FORMAT,
            "version": VERSION,
            "dim": self.dim,
            "lists": self.lists,
            "metric": self.metric,
            "bits": self.bits,
            "rotation": self.rotation,
            "next_id": self.next_id,
            "centroids": vars(self.centroids),
            "hosts": [vars(host) for host in self.hosts],
            "owners": list(self.owners),
        }
        body["checksum"] = body_checksum(body)
        return json.dumps(body, indent=1) + "\n"


def file_names(token: str, hosts: int) -> tuple[str, list[str]]:
    return f"centroids-{token}.tsif", [f"lists-{i:05d}-{token}.tsif" for i in range(hosts)]


def saved_file(directory: str, name: str, count: int) -> SavedFile:
    size, digest = file_digest(os.path.join(directory, name))
    return SavedFile(name, count, size, digest)


def publish(directory: str, manifest: IVFManifest) -> None:
    """Make `manifest` the directory's manifest in one rename, then delete files of other saves."""
    write_atomically(os.path.join(directory, MANIFEST), manifest.to_json().encode("utf-8"))
    keep = {manifest.centroids.file} | {host.file for host in manifest.hosts}
    for name in os.listdir(directory):
        if SAVED_FILE.match(name) and name not in keep:
            os.remove(os.path.join(directory, name))


def check_file(directory: str, saved: SavedFile) -> str:
    """The path of a saved file whose size and checksum match the manifest; ManifestError if not."""
    path = os.path.join(directory, saved.file)
    try:
        size, digest = file_digest(path)
    except OSError as error:
        raise ManifestError(f"{saved.file}: {error.strerror or error}") from None
    if (size, digest) != (saved.size, saved.sha256):
        raise ManifestError(f"{saved.file}: size or checksum differs from the manifest")
    return path


def read_manifest(directory: str) -> IVFManifest:
    """Read and validate the manifest of a saved sharded inverted-file index."""
    path, body = manifest_body(directory, FORMAT, "sharded inverted-file index")
    if body.get("version") != VERSION:
        raise ManifestError(f"{path}: unsupported manifest version {body.get('version')!r}")
    if body.get("checksum") != body_checksum(body):
        raise ManifestError(f"{path}: field 'checksum' does not match the manifest: it was edited or damaged")
    try:
        manifest = IVFManifest(
            dim=_field(body, "dim", int),
            lists=_field(body, "lists", int),
            metric=_field(body, "metric", str),
            bits=_field(body, "bits", int),
            rotation=_field(body, "rotation", str),
            next_id=_field(body, "next_id", int),
            centroids=_shard_record(body["centroids"]),
            hosts=tuple(_shard_record(entry) for entry in body["hosts"]),
            owners=tuple(body["owners"]),
        )
    except (KeyError, TypeError) as error:
        raise ManifestError(f"{path}: missing or malformed field {error}") from None
    names = [manifest.centroids.file] + [host.file for host in manifest.hosts]
    if len(set(names)) != len(names) or not all(SAVED_FILE.match(name) for name in names):
        raise ManifestError(f"{path}: file names are repeated or malformed")
    hosts = len(manifest.hosts)
    if len(manifest.owners) != manifest.lists or not all(
        type(owner) is int and 0 <= owner < hosts for owner in manifest.owners
    ):
        raise ManifestError(f"{path}: field 'owners' does not name a host for every list")
    return manifest
