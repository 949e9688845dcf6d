"""Compact, exactly reproducible maximum-inner-product vector index.

The index classes live in the compiled module `_tessaly` and are re-exported here, so that
``import tessaly`` is all most programs need. Pure-Python layers ship beside them as submodules
of this package; ``tessaly.dask`` (installed with the ``dask`` extra) spreads an index over the
workers of a Dask cluster.
"""

from _tessaly import IdMapIndex, RizazOruzuRevor, __version__

__all__ = ["IdMapIndex", "RizazOruzuRevor", "__version__"]
