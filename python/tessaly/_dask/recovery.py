"""Recovery: shards lost with their worker come back from the last save, and a change to the
index takes effect once or not at all.

A save is valid only while nothing changed since it was made: every change voids it, so no
recovery can bring back the state before a change.
"""

from __future__ import annotations

import threading
from collections.abc import Callable
from typing import Any, TypeVar

from .actor_rpc import WorkerLost
from .errors import ShardsLostError
from .fanout import Fanout, Lost, Request
from .manifest import ManifestError, read_manifest
from .persistence import Saved, load_shards
from .placement import round_robin
from .records import ShardParameters

_Answer = TypeVar("_Answer")


class Recovery:
    """The last save of one sharded index, while it is valid, and what restores from it."""

    def __init__(self, fanout: Fanout, params: ShardParameters) -> None:
        self.fanout = fanout
        self.params = params
        self.saved: Saved | None = None
        self._recovering = threading.Lock()  # searches that find the same loss restore it once

    def retrying(self, ask: Callable[[], _Answer | Lost]) -> _Answer:
        """`ask()`, asked once more after restoring the shards it lost.

        Only for reads: a read changes nothing, so asking twice is safe. Raises ShardsLostError
        if the shards cannot be restored or are lost again.
        """
        answer = ask()
        if isinstance(answer, Lost):
            self.recover(answer.workers)
            answer = ask()
            if isinstance(answer, Lost):
                raise ShardsLostError(f"shards {sorted(answer.shards)} could not be restored")
        return answer

    def recover(self, gone: set[str]) -> None:
        """Reload every shard of the lost workers `gone` from the saved directory onto live
        workers, or raise. Searches in other threads may find the same loss: the first restores
        the shards, the others find them moved and return."""
        with self._recovering:
            self._recover_alone(gone)

    def _recover_alone(self, gone: set[str]) -> None:
        placement = self.fanout.placement
        lost = placement.lose(gone)
        if not lost:
            return
        if self.saved is None:
            raise ShardsLostError(
                f"shards {lost} were lost with their worker and cannot be restored: the index "
                "changed since it was last saved (or was never saved); build or load it again"
            )
        saved = self.saved
        try:
            on_disk = read_manifest(saved.directory)
        except ManifestError as error:
            raise ShardsLostError(f"shards {lost} were lost and {error}") from None
        if on_disk != saved.manifest:
            raise ShardsLostError(
                f"shards {lost} were lost and {saved.directory} now holds a different save"
            )
        workers = placement.live_workers()
        placement.keep_hosts_on(workers)
        load_shards(self.fanout, self.params, saved, dict(zip(lost, round_robin(workers, len(lost)))))
        self.saved = saved

    def change_shard(self, shard: int, method: str, *args: Any) -> Any:
        """Run the changing `method(*args)` on the worker of `shard`: once, or not at all.

        A change touches one shard only, so its outcome is known: the worker answered, and the
        change took effect once; or the worker was lost, and with it whatever the call did. Then
        the shard is restored from the save (the state before the call, since a save is valid
        only while nothing changed) and the call is made once more; without a save, it raises
        ShardsLostError and nothing changed. A change that took effect voids the save, so no
        later recovery brings back the state before it.
        """
        for attempt in range(2):
            address = self.fanout.placement.workers[shard]
            result = self.fanout.call({address: Request(method, args)})[address]
            if not isinstance(result, WorkerLost):
                self.saved = None
                return result
            if attempt:
                raise ShardsLostError(f"shard {shard} could not be restored: {result.reason}")
            self.recover({address})
        raise AssertionError("unreachable")

    def new_shard(self, rows: Any, ids: Any) -> None:
        """Build one more shard on the live worker holding the fewest vectors.

        The shard exists nowhere until a worker answers, so a lost worker leaves nothing behind:
        the next live worker is tried once.
        """
        placement = self.fanout.placement
        shard = len(placement.counts)
        for attempt in range(2):
            address = placement.lightest_worker()
            placement.host(address)
            request = Request("build", (shard, self.params, rows, ids))
            result = self.fanout.call({address: request})[address]
            if not isinstance(result, WorkerLost):
                break
            if attempt:
                raise ShardsLostError(f"no worker could take a new shard: {result.reason}")
            # Its other shards are restored now, while the save still holds them.
            self.recover({address})
        placement.append(address, result)
        self.saved = None
