"""The one call into `distributed`'s private RPC is pinned to the releases it was checked against.

When another release is installed, check `tessaly/_dask/actor_rpc.py` against it (the worker's
`actor_execute` handler, `ConnectionPool.connect` and its idle connections, `send_recv`), run the
Dask tests, and add the release to `CHECKED_DISTRIBUTED`.
"""

import inspect

import pytest

distributed = pytest.importorskip("distributed")

from distributed.core import ConnectionPool, send_recv
from distributed.worker import Worker

from tessaly._dask import actor_rpc


def test_the_installed_distributed_is_one_the_private_call_was_checked_against():
    assert distributed.__version__ in actor_rpc.CHECKED_DISTRIBUTED, (
        f"distributed {distributed.__version__} is not among the releases actor_rpc was checked "
        f"against: {actor_rpc.CHECKED_DISTRIBUTED}"
    )


def test_the_private_pieces_take_what_the_call_sends():
    handler = inspect.signature(Worker.actor_execute).parameters
    assert ["actor", "function", "args", "kwargs"] == list(handler)[1:]
    assert "timeout" in inspect.signature(ConnectionPool.connect).parameters
    # Idle connections are kept per address in `available`, where the call looks for one.
    assert "self.available" in inspect.getsource(ConnectionPool.__init__)
    assert "comm" in inspect.signature(send_recv).parameters
    # The worker serves the message under the name the call sends.
    source = inspect.getsource(Worker.__init__)
    assert '"actor_execute": self.actor_execute' in source
