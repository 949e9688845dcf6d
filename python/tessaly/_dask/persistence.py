"""Persistence: writing every shard and the manifest, and loading shards back onto workers.

The manifest's format and its checks are in `manifest.py`; the shard files are view files (TSVX,
TSVM), written and read by the workers that hold the shards, which either read them into memory
or, when loaded with ``mmap=True``, map them read-only. Saves made before shards were written as
views hold ordinary index files (TSIX, TSIM, TSCX, TSCM); they load, but cannot be mapped.
"""

from __future__ import annotations

import os
import secrets
from collections.abc import Callable
from dataclasses import dataclass

from .actor_rpc import WorkerLost
from .fanout import Fanout, Lost, Request
from .manifest import (
    Manifest,
    ManifestError,
    ShardRecord,
    is_view_file,
    publish,
    read_manifest,
    shard_file_name,
)
from .records import Kind, ShardFile, ShardParameters, WrittenShard

DEFAULT_SEED = 117900524


@dataclass(frozen=True)
class Saved:
    """A save of the index, in `directory`, described by `manifest`."""

    directory: str
    manifest: Manifest
    mapped: bool = False  # its shards are opened as read-only views of their files

    def shard_file(self, shard: int) -> ShardFile:
        record = self.manifest.shards[shard]
        path = os.path.join(self.directory, record.file)
        return ShardFile(
            path, record.count, record.size, record.sha256, self.manifest.seed, self.mapped
        )


def read_saved(directory: str, kind: Kind, mapped: bool = False) -> Saved:
    """The save in `directory`, refused with ManifestError unless it holds an index of `kind`
    (and, to be `mapped`, shards in view files)."""
    manifest = read_manifest(directory)
    if manifest.kind is not kind:
        raise ManifestError(
            f"{directory} holds a {manifest.kind.value} sharded index, not a {kind.value} one"
        )
    if mapped and not all(is_view_file(shard.file) for shard in manifest.shards):
        raise ManifestError(
            f"{directory} cannot be loaded with mmap=True: it was saved before shards were "
            "written as view files; load it with mmap=False and write it again to map it"
        )
    return Saved(directory, manifest, mapped)


def load_shards(
    fanout: Fanout, params: ShardParameters, saved: Saved, where: dict[int, str]
) -> None:
    """Load the given shards of a save onto the workers `where` names; all or nothing."""
    placement = fanout.placement
    groups: dict[str, list[int]] = {}
    for shard, address in where.items():
        groups.setdefault(address, []).append(shard)
        placement.host(address)
    requests = {
        address: Request("load_many", (shards, params, [saved.shard_file(s) for s in shards]))
        for address, shards in groups.items()
    }
    results = fanout.call(requests)
    errors = []
    for address, result in results.items():
        if isinstance(result, WorkerLost):
            errors.append(f"worker {address} was lost while loading")
        else:
            errors.extend(result)
    if errors:
        fanout.call(
            {
                address: Request("drop", (shards,))
                for address, shards in groups.items()
                if not isinstance(results[address], WorkerLost)
            }
        )
        raise ManifestError(f"{saved.directory}: cannot load the saved index: " + "; ".join(errors))
    for shard, address in where.items():
        placement.workers[shard] = address


def write_shards(
    fanout: Fanout,
    params: ShardParameters,
    directory: str,
    recover: Callable[[set[str]], None],
    mapped: bool = False,
) -> Saved:
    """Save every shard and then the manifest to `directory`; returns the new save, to be
    opened as views if `mapped` (as the shards being written are).

    A worker lost while writing is recovered with `recover` and every shard written again.
    """
    placement = fanout.placement
    os.makedirs(directory, exist_ok=True)
    token = secrets.token_hex(8)
    files = {
        shard: os.path.join(directory, shard_file_name(shard, token, params.kind))
        for shard in range(len(placement.counts))
    }
    while isinstance(written := _write_files(fanout, files), Lost):
        for path in files.values():
            for name in (path, path + ".partial"):
                if os.path.exists(name):
                    os.remove(name)
        recover(written.workers)
    records = tuple(
        ShardRecord(os.path.basename(files[shard]), entry.count, entry.size, entry.sha256)
        for shard, entry in sorted(written.items())
    )
    manifest = Manifest(
        kind=params.kind,
        dim=params.dim,
        bits=params.bits,
        rotation=params.rotation,
        seed=DEFAULT_SEED,
        shards=records,
        mean=params.mean,
        metric=params.metric,
        vector_dim=params.vector_dim,
    )
    publish(directory, manifest)
    return Saved(directory, manifest, mapped)


def _write_files(fanout: Fanout, files: dict[int, str]) -> dict[int, WrittenShard] | Lost:
    """Every worker writes the files of its shards; returns what each file holds, or Lost."""
    groups = fanout.placement.by_worker()
    results = fanout.call(
        {
            address: Request("write", ({shard: files[shard] for shard in shards},))
            for address, shards in groups.items()
        }
    )
    lost = Lost.among(results, groups)
    if lost:
        return lost
    written: dict[int, WrittenShard] = {}
    for result in results.values():
        written.update(result)
    return written
