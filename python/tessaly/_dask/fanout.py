"""Fan-out: one call per worker, all at once, straight to the workers' actors.

A call that meets a dead worker, or a worker that no longer holds a shard it was given, does not
fail here: it reports the shards that could not answer as `Lost`, and the caller decides whether
to restore them and ask again (`recovery.Recovery.retrying`).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from .actor_rpc import ActorCall, WorkerLost, call_actors
from .errors import ShardsLostError
from .placement import Placement
from .records import Search, ShardAnswer

# Searches up to this many coordinate products (about a few milliseconds of scanning) run on the
# worker's event loop; larger ones go to its actor thread so that the loop keeps serving.
INLINE_WORK = 1 << 28


@dataclass(frozen=True)
class Lost:
    """Shards that could not answer, and the workers found dead or emptied."""

    shards: list[int]
    workers: set[str]

    @classmethod
    def among(cls, results: dict[str, Any], groups: dict[str, list[int]]) -> Lost | None:
        """The shards of `groups` whose workers' results are `WorkerLost`, or None."""
        workers = lost_workers(results)
        if not workers:
            return None
        return cls([shard for address in workers for shard in groups[address]], workers)


@dataclass(frozen=True)
class Request:
    """One actor method and its arguments, for one worker."""

    method: str
    args: tuple[Any, ...]


class Fanout:
    """Calls the actors of one sharded index's workers."""

    def __init__(self, placement: Placement, connect_timeout: float) -> None:
        self.placement = placement
        self.connect_timeout = connect_timeout

    def call(self, requests: dict[str, Request], inline: bool = False) -> dict[str, Any]:
        """Make one request per worker address, all at once, straight to the workers.

        Returns each worker's result, or `WorkerLost`. With `inline`, the method runs on the
        worker's event loop instead of its actor thread, which saves a thread hand-off per call;
        only for work short enough not to hold the loop up.
        """
        hosts = self.placement.hosts
        calls = {
            address: ActorCall(address, hosts[address].future.key, request.method, request.args)
            for address, request in requests.items()
            if address in hosts
        }
        results: dict[str, Any] = {
            address: WorkerLost(address, "its actor was lost before")
            for address in requests
            if address not in hosts
        }
        results.update(call_actors(self.placement.client, calls, inline, self.connect_timeout))
        self.placement.gone.update(lost_workers(results))
        return results

    def each_worker(self, method: str, *args: Any) -> dict[str, Any] | Lost:
        """Call `method(shard_ids, *args)` on every worker holding shards; returns each worker's
        result, or the shards of the workers that could not answer."""
        groups = self.placement.by_worker()
        results = self.call(
            {address: Request(method, (shards, *args)) for address, shards in groups.items()}
        )
        return Lost.among(results, groups) or results

    def query(
        self,
        search: Search,
        rows: npt.NDArray[np.float32],
        argument: Any,
        allowed: list[Any] | None = None,
        distance: bool = False,
    ) -> dict[int, Any] | Lost:
        """Ask every non-empty shard one search; returns each shard's rows by shard number.

        Raises ShardsLostError if a shard answers with another count than the index holds: it
        was changed outside this index.
        """
        placement = self.placement
        groups = placement.by_worker(only_nonempty=True)
        largest = max(sum(placement.counts[shard] for shard in shards) for shards in groups.values())
        queries = rows.tobytes()
        requests = {
            address: Request(
                "query",
                (
                    search.value,
                    shards,
                    queries,
                    argument,
                    [allowed[s] for s in shards] if allowed else None,
                    distance,
                ),
            )
            for address, shards in groups.items()
        }
        results = self.call(requests, inline=len(rows) * largest * rows.shape[1] <= INLINE_WORK)
        answers: dict[int, ShardAnswer] = {}
        lost = Lost([], set())
        for address, result in results.items():
            if isinstance(result, WorkerLost):
                lost.shards.extend(groups[address])
            elif result.missing:
                lost.shards.extend(result.missing)
            else:
                answers.update(zip(groups[address], result.answers))
                continue
            lost.workers.add(address)
        if lost.shards:
            return lost
        for shard, answer in answers.items():
            if answer.count != placement.counts[shard]:
                raise ShardsLostError(
                    f"shard {shard} holds {answer.count} vectors where {placement.counts[shard]} "
                    "were expected: it was changed outside this index"
                )
        return {shard: answer.rows for shard, answer in answers.items()}


def lost_workers(results: dict[str, Any]) -> set[str]:
    return {address for address, result in results.items() if isinstance(result, WorkerLost)}

