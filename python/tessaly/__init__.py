"""Compact, exactly reproducible vector index.

:class:`Index` is the index most programs want: any dim, int64 ids, metrics ``"ip"`` and
``"cosine"``, results of exactly ``k`` columns, and input as users have it (lists, any real dtype,
one 1-D vector). :class:`IVFIndex` keeps those conventions for data too large to scan whole: it
searches only the lists of k-means centroids near each query. :func:`load` reads every kind of
index file. The strict core classes live in the
compiled module `_tessaly` and are re-exported here, with :func:`set_num_threads` and
:func:`get_num_threads`, which size the pool of threads every search and add of the process uses
(at start, from the environment variable ``TESSALY_NUM_THREADS``). Pure-Python layers ship beside them as submodules
of this package; ``tessaly.dask`` (installed with the ``dask`` extra) spreads an index over the
workers of a Dask cluster. :func:`mean_of` computes the mean that ``with_mean`` stores vectors
around, from a NumPy or a Dask array.
"""

from _tessaly import IdMapIndex, RizazOruzuRevor, __version__, get_num_threads, set_num_threads

from tessaly.index import Index, load
from tessaly.ivf import IVFIndex, IVFStats
from tessaly.mean import mean_of

__all__ = [
    "IVFIndex",
    "IVFStats",
    "IdMapIndex",
    "Index",
    "RizazOruzuRevor",
    "__version__",
    "get_num_threads",
    "load",
    "mean_of",
    "set_num_threads",
]
