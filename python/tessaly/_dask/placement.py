"""Placement: which worker holds which shard, and where new shards go.

Each worker that holds shards runs one long-lived actor (a `ShardHost`), started on first use;
its task future keeps it alive. Shards are numbered in order, and a shard's vectors follow those
of the shards before it, so its offset is the sum of the counts before it.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import dask.array as da
import numpy as np
import numpy.typing as npt
from distributed import Client, Future, wait

from .shard_host import ShardHost


@dataclass
class Host:
    """One worker's actor: its task future keeps it alive."""

    address: str
    future: Future[Any]


@dataclass(frozen=True)
class BuildPart:
    """One shard to build: its worker, and its rows and ids (futures, arrays or `NpyRows`)."""

    address: str
    vectors: Any
    ids: Any = None


def worker_addresses(client: Client) -> list[str]:
    workers = sorted(client.scheduler_info(n_workers=-1)["workers"])
    if not workers:
        raise RuntimeError("the Dask cluster has no workers")
    return workers


def round_robin(workers: list[str], count: int) -> list[str]:
    """The workers of `count` shards spread in shard order over `workers`."""
    return [workers[i % len(workers)] for i in range(count)]


class Placement:
    """The worker and the vector count of every shard, and the actors that hold them."""

    def __init__(self, client: Client) -> None:
        self.client = client
        self.hosts: dict[str, Host] = {}
        self.workers: list[str] = []  # worker address of each shard, in shard order
        self.counts: list[int] = []
        # Workers found dead: the scheduler may list one for a moment after its process died.
        self.gone: set[str] = set()

    @property
    def total(self) -> int:
        return sum(self.counts)

    def host(self, address: str) -> Host:
        """The actor on `address`, started there if it is not yet."""
        host = self.hosts.get(address)
        if host is None:
            future = self.client.submit(
                ShardHost, workers=[address], allow_other_workers=False, actor=True, pure=False
            )
            future.result()
            host = self.hosts[address] = Host(address, future)
        return host

    def live_workers(self) -> list[str]:
        """The workers to place shards on: the cluster's, but none that a call found dead."""
        workers = worker_addresses(self.client)
        return [address for address in workers if address not in self.gone] or workers

    def by_worker(self, only_nonempty: bool = False) -> dict[str, list[int]]:
        """The shards each worker holds, in shard order."""
        groups: dict[str, list[int]] = {}
        for shard, address in enumerate(self.workers):
            if not only_nonempty or self.counts[shard]:
                groups.setdefault(address, []).append(shard)
        return groups

    def offsets(self) -> npt.NDArray[np.int64]:
        """The global position of every shard's first vector, then the total."""
        return np.cumsum([0] + self.counts, dtype=np.int64)

    def lightest_worker(self) -> str:
        """The live worker holding the fewest vectors (the first by address among equals)."""
        loads: dict[str, int] = {address: 0 for address in self.live_workers()}
        for shard, address in enumerate(self.workers):
            if address in loads:
                loads[address] += self.counts[shard]
        return min(loads, key=lambda a: (loads[a], a))

    def append(self, address: str, count: int) -> None:
        self.workers.append(address)
        self.counts.append(count)

    def lose(self, gone: set[str]) -> list[int]:
        """Forget the actors of the workers `gone`; returns the shards they held."""
        lost = [shard for shard, address in enumerate(self.workers) if address in gone]
        for shard in lost:
            self.hosts.pop(self.workers[shard], None)
        return lost

    def keep_hosts_on(self, workers: list[str]) -> None:
        self.hosts = {address: host for address, host in self.hosts.items() if address in workers}

    def parts_from(self, vectors: Any, ids: Any, split_ids: Any) -> list[BuildPart]:
        """Split vectors (and ids) into shards placed on workers, without gathering Dask data.

        A Dask array gives one shard per chunk of rows, on the worker that computed the chunk; a
        NumPy array one shard per live worker. `split_ids(ids, chunks)` cuts the ids to match.
        """
        client, workers = self.client, self.live_workers()
        if isinstance(vectors, da.Array):
            vectors = vectors.rechunk({1: -1})
            blocks = client.compute(list(vectors.to_delayed().ravel()))
            wait(blocks)
            holders = client.who_has(blocks)
            id_parts = split_ids(ids, vectors.chunks[0])
            parts = []
            for i, block in enumerate(blocks):
                held = sorted(holders.get(block.key, ()))
                address = held[0] if held else workers[i % len(workers)]
                parts.append(BuildPart(address, block, id_parts[i]))
            return parts
        array = np.asarray(vectors)
        pieces = np.array_split(np.arange(len(array)), len(workers))
        id_parts = split_ids(ids, tuple(len(piece) for piece in pieces))
        parts = []
        for address, piece, shard_ids in zip(workers, pieces, id_parts):
            rows = np.ascontiguousarray(
                array[piece[0] : piece[-1] + 1] if len(piece) else array[:0]
            )
            [scattered] = client.scatter([rows], workers=[address], hash=False)
            parts.append(BuildPart(address, scattered, shard_ids))
        return parts
