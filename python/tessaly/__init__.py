"""Compact, exactly reproducible maximum-inner-product vector index.

The index classes live in the compiled module `_tessaly` and are re-exported here, so that
``import tessaly`` is all most programs need. Pure-Python layers ship beside them as submodules
of this package; ``tessaly.dask`` (installed with the ``dask`` extra) spreads an index over the
workers of a Dask cluster. :func:`mean_of` computes the mean that ``with_mean`` stores vectors
around, from a NumPy or a Dask array.
"""

from _tessaly import IdMapIndex, RizazOruzuRevor, __version__

from tessaly.mean import mean_of

__all__ = ["IdMapIndex", "RizazOruzuRevor", "__version__", "mean_of"]
