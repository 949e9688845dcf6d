"""The error a sharded index raises when shards are gone for good."""

from __future__ import annotations


class ShardsLostError(RuntimeError):
    """Shards were lost with their worker and cannot be restored from a saved directory."""

    __module__ = "tessaly.dask"  # where users import it from
