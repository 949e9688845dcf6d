"""The one call into `distributed`'s private RPC: run a method of an actor straight on its worker.

A search must cost one message per worker and no scheduling, and a dead worker must be found
within a bounded time. `distributed`'s public actor handles offer neither: they route through the
scheduler and wait for Dask's connect timeout (30 s by default) before a dead worker fails a
call. So the client sends the worker's `actor_execute` message itself, over the client's pool of
connections, with a connect timeout of its own. This module is the only place that relies on that
private message and on `ConnectionPool.connect`; `CHECKED_DISTRIBUTED` names the releases of
`distributed` it was checked against, and a test fails when another one is installed.
"""

from __future__ import annotations

import asyncio
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any, TypeVar

from dask.typing import Key
from distributed import Client
from distributed.core import send_recv
from distributed.protocol.serialize import Serialize

CHECKED_DISTRIBUTED = ("2026.11.0",)

_Key = TypeVar("_Key")  # what the caller names each call by

# Values that Dask's message encoding carries as they are; anything else is pickled.
_PLAIN = (bytes, str, int, float, bool, type(None))


def _is_plain(value: Any) -> bool:
    if isinstance(value, list):
        return all(isinstance(item, _PLAIN) for item in value)
    return isinstance(value, _PLAIN)


@dataclass(frozen=True)
class ActorCall:
    """One method call on the actor `actor_key` of the worker at `address`."""

    address: str
    actor_key: Key
    method: str
    args: tuple[Any, ...]


@dataclass(frozen=True)
class WorkerLost:
    """The answer of a call whose worker could not be reached, or no longer holds the actor."""

    address: str
    reason: str


# While a connection is being made, the scheduler is asked this often whether the worker still
# belongs to the cluster: a killed worker leaves it at once, long before a connect gives up.
_LIVENESS_POLL = 0.25


async def _is_worker(client: Client, address: str) -> bool:
    assert client.scheduler is not None  # a connected client
    identity = await client.scheduler.identity(n_workers=-1)
    return address in identity["workers"]


async def _connect(client: Client, address: str, connect_timeout: float) -> Any:
    """A connection to the worker, or WorkerLost once it left the cluster or the timeout ran out."""
    if any(not comm.closed() for comm in client.rpc.available.get(address, ())):
        # An idle connection is taken at once, without waiting: watching the attempt would cost a
        # task and a timer, a good part of a small search's time.
        return await client.rpc.connect(address)
    attempt = asyncio.ensure_future(client.rpc.connect(address, timeout=connect_timeout))
    try:
        while not (await asyncio.wait({attempt}, timeout=_LIVENESS_POLL))[0]:
            if not await _is_worker(client, address):
                attempt.cancel()
                return WorkerLost(address, "the worker left the cluster")
        return attempt.result()
    except OSError as error:
        return WorkerLost(address, str(error))
    except asyncio.CancelledError:
        attempt.cancel()
        raise


async def _call_one(client: Client, call: ActorCall, inline: bool, connect_timeout: float) -> Any:
    pool = client.rpc
    comm = await _connect(client, call.address, connect_timeout)
    if isinstance(comm, WorkerLost):
        return comm
    try:
        reply = await send_recv(
            comm,
            op="actor_execute",
            actor=call.actor_key,
            function=call.method,
            args=[arg if _is_plain(arg) else Serialize(arg) for arg in call.args],
            # On the event loop, a call saves a hand-off to the actor thread and back.
            kwargs={"separate_thread": not inline},
        )
    except OSError as error:  # the connection broke: the worker died during the call
        return WorkerLost(call.address, str(error))
    except KeyError:  # the worker runs, but a restart has emptied it of its actors
        return WorkerLost(call.address, "the worker no longer holds the actor")
    finally:
        pool.reuse(call.address, comm)
    if reply["status"] != "OK":
        failure = reply["exception"]
        if isinstance(failure, KeyError):  # the actor no longer holds a shard it was given
            return WorkerLost(call.address, f"shard {failure} is gone from the worker")
        raise failure
    return reply["result"]


def call_actors(
    client: Client, calls: Mapping[_Key, ActorCall], inline: bool, connect_timeout: float
) -> dict[_Key, Any]:
    """Make every call at once; returns each one's result, or `WorkerLost`, under its key.

    An exception raised by a method is raised here. With `inline`, the methods run on the
    workers' event loops instead of their actor threads: only for work of a few milliseconds.
    """

    async def every_call() -> list[Any]:
        return await asyncio.gather(
            *(_call_one(client, call, inline, connect_timeout) for call in calls.values())
        )

    results = client.sync(every_call)
    return dict(zip(calls, results))
