"""`tessaly.IVFIndex`: an inverted-file index with the conventions of `tessaly.Index`.

It keeps a core `InvertedFileIndex` and converts on the way in and out exactly as `tessaly.Index`
does (python/tessaly/_convert.py): array-likes of any real dtype and any width to the core's padded
float32 rows, int64 ids to the core's uint64 ones. Every argument is checked here, before the core
is called, so the core never meets input it would refuse and a failed call changes nothing.
"""

from __future__ import annotations

import math
import os
import threading
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, Literal, overload

import numpy as np
import numpy.typing as npt
from _tessaly import IdMapIndex, InvertedFileIndex

from tessaly import _choose, _convert, _ivf_format, _progress, _stored
from tessaly.index import AUTO, BITS, _IdMat, _IdVec, _Mat, _OneVector, _Rows, _Vec

METRICS: tuple[str, ...] = ("ip", "cosine", "l2")
IVFMetric = Literal["ip", "cosine", "l2"]
Probes = int | Literal["exact"] | None
EXACT = "exact"

# lists="auto": about 4 * sqrt(n) lists, each with at least MIN_PER_LIST vectors, at most MAX_LISTS.
MIN_PER_LIST = 64
MAX_LISTS = 1 << 16
# The default probes: a sixteenth of the lists, at least MIN_PROBES (or every list, when fewer).
PROBE_SHARE = 16
MIN_PROBES = 8
# Rescoring: candidates per result when `refine` comes without a refine_factor, and the most.
REFINE_FACTOR = 4
MAX_REFINE_FACTOR = 1 << 16
# The core's empty slot and "no missing id".
EMPTY_ID = (1 << 64) - 1
# Training rows drawn per list; k-means++ seeds and Lloyd rounds, as the core counts them.
SAMPLE_PER_LIST = 256


def auto_lists(n: int) -> int:
    """The number of lists ``lists="auto"`` gives `n` vectors: ``round(4 * sqrt(n))``, at most
    ``n // 64`` (so that every list has vectors enough to place its centroid) and 65,536, and at
    least 1."""
    return max(1, min(round(4 * math.sqrt(n)), n // MIN_PER_LIST, MAX_LISTS))


def default_probes(lists: int) -> int:
    """The lists a search visits by default: ``ceil(lists / 16)``, at least 8 (every list when
    there are no more than 8)."""
    return min(lists, max(MIN_PROBES, -(-lists // PROBE_SHARE)))


@dataclass(frozen=True)
class IVFStats:
    """How the vectors of an :class:`IVFIndex` spread over its lists.

    Attributes
    ----------
    list_sizes : numpy.ndarray of int64, shape (lists,)
        Vectors in each list.
    min_size, max_size : int
        The smallest and the largest list.
    mean_size : float
        Vectors per list on average.
    imbalance : float
        ``lists * sum(size**2) / n**2``: 1.0 when every list holds as many vectors, larger as a
        few lists hold more of them (a search's cost grows with it); 0.0 for an empty index.
    empty_lists : int
        Lists that hold no vector.
    largest_residuals : numpy.ndarray of float32, shape (lists,)
        For each list, the largest norm of a vector it holds centred on its centroid (0 for an
        empty list).
    mean_residual : float
        The mean of those norms over every stored vector (0.0 for an empty index).
    residual_bounds : numpy.ndarray of float64, shape (lists,)
        For each list, the largest norm of a residual (a vector minus its centroid, as its code
        stands for it) the list ever held, removed vectors included: searches rank lists by it.
    max_residual_bound : float
        The largest of them (0.0 for an empty or untrained index).

    Notes
    -----
    Vectors added after training go to their nearest centroid without moving it. When the data
    drift, lists grow unevenly and residuals grow: a rising `imbalance` or `max_residual_bound`
    says that training again (a new index built from all the vectors) would pay.
    """

    list_sizes: npt.NDArray[np.int64]
    min_size: int
    max_size: int
    mean_size: float
    imbalance: float
    empty_lists: int
    largest_residuals: npt.NDArray[np.float32]
    mean_residual: float
    residual_bounds: npt.NDArray[np.float64]
    max_residual_bound: float

    def __repr__(self) -> str:
        # The per-list arrays hold one value per list, thousands of them: the summary reads
        # better, and the arrays stay one attribute away.
        return (
            f"IVFStats(lists={len(self.list_sizes)}, vectors={int(self.list_sizes.sum())}, "
            f"min_size={self.min_size}, max_size={self.max_size}, mean_size={self.mean_size:.1f}, "
            f"imbalance={self.imbalance:.3f}, empty_lists={self.empty_lists}, "
            f"mean_residual={self.mean_residual:.4g}, max_residual_bound={self.max_residual_bound:.4g})"
        )


class IVFIndex:
    """An inverted-file index: vectors in lists around k-means centroids, each coded around its
    centroid; a search visits only the lists that can hold the best results.

    Parameters
    ----------
    dim : int
        Length of every vector (any positive integer; the core's multiple of 8 is met by zero
        padding, which changes no score).
    lists : int
        Number of lists (k-means centroids), 1 to 2**24. :meth:`build` chooses it from the data.
    metric : {"ip", "cosine", "l2"}, default "ip"
        ``"ip"``: inner product, largest first. ``"cosine"``: vectors and queries are scaled to
        unit length on the way in (a zero vector stays zero), and scores are inner products of
        the unit vectors, largest first. ``"l2"``: squared Euclidean distance to the vector the
        code stands for, smallest first (with a `dim` that is not a multiple of 8, that vector's
        padding coordinates, which only quantisation noise makes nonzero, count too).
    bits : {2, 3, 4}, default 4
        Bits per coordinate of each vector's code.
    rotation : str, default "auto"
        ``"planar2"``, ``"rotor3"``, ``"iso4"`` or ``"walshrotor3"`` (the last for a padded dim
        that is a power of two), or ``"auto"``: ``"walshrotor3"`` when the padded dim is a power
        of two, else ``"rotor3"``.
    refine_bits : {2, 3, 4}, optional
        Keep a second code of each vector's remaining error (the vector minus what its first
        code stands for) at this many bits per coordinate, in its own storage that scans never
        read; ``search(..., refine_factor=r)`` scores the best ``k * r`` candidates again against
        the refined vectors. None (the default): no second code.

    Notes
    -----
    A vector's score is the query's inner product with its list's centroid plus the score of the
    code of its residual (the vector minus the centroid), in a fixed float32 order; for ``"l2"``,
    the squared distance computed around the centroid. Results are the same at every kernel level
    and thread count. Vectors go to the list of the nearest centroid by Euclidean distance, whatever
    the metric. Training is seeded k-means in fixed-order
    arithmetic, so the same vectors give the same centroids on every machine.

    See Also
    --------
    IVFIndex.build : train an index on vectors and add them, in one call.
    tessaly.Index : the exhaustive index, for up to a few million vectors.

    Examples
    --------
    >>> import numpy as np, tessaly
    >>> vectors = np.random.default_rng(0).standard_normal((2000, 24))
    >>> index = tessaly.IVFIndex.build(vectors)
    >>> index.lists
    31
    >>> scores, found = index.search(vectors[:3], 5, probes="exact")
    >>> found[:, 0].tolist()
    [0, 1, 2]
    """

    _core: InvertedFileIndex
    _metric: str
    _dim: int
    _width: int
    _next_id: int

    def __init__(
        self,
        dim: int,
        lists: int,
        *,
        metric: IVFMetric = "ip",
        bits: int = 4,
        rotation: str = AUTO,
        refine_bits: int | None = None,
    ) -> None:
        dim = _convert.integer(dim, "dim")
        if dim < 1:
            raise ValueError(f"dim must be at least 1, got {dim}")
        lists = _convert.integer(lists, "lists")
        if not 1 <= lists <= 1 << 24:
            raise ValueError(f"lists must be from 1 to 2**24, got {lists}")
        if metric not in METRICS:
            raise ValueError(f"metric must be one of {', '.join(map(repr, METRICS))}, got {metric!r}")
        bits = _convert.integer(bits, "bits")
        if bits not in BITS:
            raise ValueError(f"bits must be 2, 3 or 4, got {bits}")
        width = _convert.padded(dim)
        if not isinstance(rotation, str):
            raise TypeError(f"rotation must be a str, got {type(rotation).__name__}")
        if rotation.lower() == AUTO:
            rotation = _choose.fallback_rotation(width)
        else:
            rotation = IdMapIndex(8, bits, rotation).rotation  # ValueError for an unknown name
            if rotation == "walshrotor3" and not _choose.walsh_fits(width):
                raise ValueError(f"rotation 'walshrotor3' needs a dim whose next multiple of 8 is a power of two, got {dim}")
        if refine_bits is not None:
            refine_bits = _convert.integer(refine_bits, "refine_bits")
            if refine_bits not in BITS:
                raise ValueError(f"refine_bits must be 2, 3, 4 or None, got {refine_bits}")
        core_metric = "l2" if metric == "l2" else "ip"
        core = InvertedFileIndex(width, lists, bits, rotation, metric=core_metric)
        if refine_bits is not None:
            core.set_refine_bits(refine_bits)
        self._setup(core, metric, dim, 0)

    def _setup(self, core: InvertedFileIndex, metric: str, dim: int, next_id: int) -> None:
        self._core = core
        self._metric = metric
        self._dim = dim
        self._width = core.dim
        self._next_id = next_id
        self._lock = threading.Lock()

    @classmethod
    def build(
        cls,
        vectors: npt.ArrayLike,
        ids: npt.ArrayLike | None = None,
        *,
        metric: IVFMetric = "ip",
        bits: int = 4,
        lists: int | Literal["auto"] = "auto",
        rotation: str = AUTO,
        progress: bool = False,
        refine_bits: int | None = None,
    ) -> IVFIndex:
        """An index trained on `vectors` and holding them.

        Parameters
        ----------
        vectors : array_like, shape (n, dim)
            The vectors to train on and store; any real dtype, every value finite.
        ids : array_like of int, optional
            One distinct id (0 to 2**63 - 1) per vector; by default 0 to n - 1.
        metric, bits, rotation, refine_bits
            As for :class:`IVFIndex`.
        lists : int or "auto", default "auto"
            Number of lists; ``"auto"``: :func:`auto_lists` of n, about ``4 * sqrt(n)`` (1 for
            fewer than 128 vectors, 4,000 for a million).
        progress : bool, default False
            Show a progress bar while adding (when tqdm is installed).

        Returns
        -------
        IVFIndex

        Notes
        -----
        Training reads a seeded sample of at most 256 vectors per list (all of them when there
        are fewer), as :meth:`train` does.
        """
        values = _stored.matrix(vectors)
        if isinstance(lists, str):
            if lists != AUTO:
                raise ValueError(f"lists must be an integer or 'auto', got {lists!r}")
            lists = auto_lists(len(values))
        index = cls(values.shape[1], lists, metric=metric, bits=bits, rotation=rotation, refine_bits=refine_bits)
        new = None if ids is None else _convert.new_ids(ids, len(values))
        rows = index._train_rows(values)
        index._train_core(rows)
        blocks = [rows[start : start + _convert.CHUNK_ROWS] for start in range(0, len(rows), _convert.CHUNK_ROWS)]
        index._add(blocks, len(rows), new, progress)
        return index

    # --- properties ----------------------------------------------------------------------------

    @property
    def dim(self) -> int:
        """Length of every vector."""
        return self._dim

    @property
    def lists(self) -> int:
        """Number of lists."""
        return self._core.lists

    @property
    def metric(self) -> str:
        """``"ip"``, ``"cosine"`` or ``"l2"``."""
        return self._metric

    @property
    def bits(self) -> int:
        """Bits per coordinate."""
        return self._core.bits

    @property
    def rotation(self) -> str:
        """The rotation."""
        return self._core.rotation

    @property
    def refine_bits(self) -> int | None:
        """Bits per coordinate of the second code, or None without one."""
        return self._core.refine_bits or None

    @property
    def bytes_per_vector(self) -> int:
        """Bytes each stored vector takes in memory and in a file: its codes (``bits * width /
        8``, and ``refine_bits * width / 8`` more with a second code, `width` the dim rounded up
        to a multiple of 8), a float32 norm per code and its int64 id. The centroids and the
        list table come on top, once per list."""
        codes = (self.bits + self._core.refine_bits) * self._width // 8
        norms = 4 * (2 if self._core.refine_bits else 1)
        return codes + norms + 8

    @property
    def is_trained(self) -> bool:
        """Whether the centroids are set (by :meth:`train` or :meth:`build`)."""
        return self._core.is_trained

    @property
    def centroids(self) -> _Mat:
        """The centroids, a ``(lists, dim)`` float32 array (a copy); ``(0, dim)`` before
        training. For ``"cosine"``, centroids of the unit vectors."""
        return np.ascontiguousarray(self._core.centroids()[:, : self._dim])

    @property
    def default_probes(self) -> int:
        """The lists a search visits when `probes` is not given: :func:`default_probes` of
        :attr:`lists`."""
        return default_probes(self.lists)

    def __len__(self) -> int:
        return len(self._core)

    def __contains__(self, id: object) -> bool:
        return _stored.holds(self._core, id)

    def __repr__(self) -> str:
        state = "" if self.is_trained else ", untrained"
        refine = f", refine_bits={self.refine_bits}" if self.refine_bits else ""
        return (
            f"tessaly.IVFIndex(dim={self._dim}, lists={self.lists}, metric={self._metric!r}, "
            f"bits={self.bits}, rotation={self.rotation!r}{refine}) with {len(self)} vectors{state}"
        )

    # --- training, adding and removing ---------------------------------------------------------

    def train(self, vectors: npt.ArrayLike) -> None:
        """Find the centroids by seeded k-means.

        Parameters
        ----------
        vectors : array_like, shape (n, dim)
            At least `lists` vectors, every value finite. A seeded sample of at most 256 per list
            is drawn (all of them when there are fewer); k-means++ seeds the centroids from the
            first 8 per list of the sample, then at most 10 Lloyd rounds move them. The same
            vectors give the same centroids on every machine and thread count.

        Raises
        ------
        TypeError
            `vectors` are not real numbers.
        ValueError
            Wrong shape, fewer vectors than lists, a value that is not finite, an index that is
            trained already, or a read-only view of a file (``tessaly.load(path, mmap=True)``).
        """
        self._refuse_view()
        values, _ = _convert.rows(_stored.matrix(vectors), self._dim, "vectors")
        self._train_core(self._train_rows(values))

    def _train_rows(self, values: np.ndarray[Any, Any]) -> _convert.Floats:
        """The training rows as the core reads them, after every check that train makes."""
        if self.is_trained:
            raise ValueError("the index is trained already; build a new index to train again")
        if len(values) < self.lists:
            raise ValueError(f"training needs at least one vector per list ({self.lists}), got {len(values)}")
        rows = _convert.core_rows(values, self._width, self._metric == "cosine")
        _refuse_non_finite(rows, "vectors")
        return rows

    def _train_core(self, rows: _convert.Floats) -> None:
        with self._lock:
            if self.is_trained:
                raise ValueError("the index is trained already; build a new index to train again")
            self._core.train(rows, sample_per_list=SAMPLE_PER_LIST)

    def add(self, vectors: npt.ArrayLike, ids: npt.ArrayLike | None = None, *, progress: bool = False) -> _IdVec:
        """Store vectors, each in the list of its nearest centroid.

        Parameters
        ----------
        vectors : array_like, shape (n, dim) or (dim,)
            Any real dtype, every value finite.
        ids : array_like of int, optional
            One distinct id (0 to 2**63 - 1) per vector, none already stored. By default
            consecutive new ids, from one above the largest id ever stored.
        progress : bool, default False
            Show a progress bar (when tqdm is installed).

        Returns
        -------
        numpy.ndarray of int64, shape (n,)
            The ids stored.

        Raises
        ------
        TypeError
            `vectors` or `ids` are not real numbers or integers.
        ValueError
            The index is not trained or is a read-only view of a file; wrong shape, a value that
            is not finite, an id that is negative, repeated or already stored.
        """
        self._refuse_view()
        values, _ = _convert.rows(vectors, self._dim, "vectors")
        new = None if ids is None else _convert.new_ids(ids, len(values))
        return self._add(self._checked_blocks(values), len(values), new, progress)

    def _add(
        self, blocks: list[_convert.Floats], count: int, new: npt.NDArray[np.int64] | None, progress: bool
    ) -> _IdVec:
        """Adds checked core rows under `new` (distinct ids), or under consecutive new ids."""
        with self._lock:
            if not self.is_trained:
                raise ValueError("the index is not trained: call train(vectors) first, or make it with IVFIndex.build")
            if new is None:
                if self._next_id + count - 1 > _convert.MAX_ID:
                    raise ValueError(f"no {count} consecutive ids left above {self._next_id - 1}")
                new = np.arange(self._next_id, self._next_id + count, dtype=np.int64)
            else:
                _stored.refuse_stored(self._core, new)
            bar = _progress.bar(count, progress, "adding")
            done = 0
            try:
                for block in blocks:
                    self._core.add(block, new[done : done + len(block)].view(np.uint64))
                    done += len(block)
                    bar.update(len(block))
            except BaseException:
                self._core.remove(np.ascontiguousarray(new[:done]).view(np.uint64))
                raise
            finally:
                bar.close()
            if count:
                self._next_id = max(self._next_id, int(new.max()) + 1)
        return new

    def _checked_blocks(self, values: np.ndarray[Any, Any]) -> list[_convert.Floats]:
        """The rows in blocks as the core reads them, each checked before any is added. A row of
        float32 input the core reads in place is not copied."""
        normalise = self._metric == "cosine"
        blocks = []
        for start in range(0, len(values), _convert.CHUNK_ROWS):
            block = _convert.core_rows(values[start : start + _convert.CHUNK_ROWS], self._width, normalise)
            _refuse_non_finite(block, "vectors", start)
            blocks.append(block)
        return blocks

    def remove(self, ids: npt.ArrayLike) -> int:
        """Remove the vectors stored under `ids` (one id or an array-like), in O(1) each;
        returns how many were stored. Absent ids are ignored. Centroids do not move. ValueError
        for a read-only view of a file."""
        self._refuse_view()
        wanted = _convert.stored_ids(_convert.ids(ids))
        with self._lock:
            return self._core.remove(wanted)

    # --- search --------------------------------------------------------------------------------

    # A batch first: an array whose dimensions are not known statically is typed as a batch.
    @overload
    def search(
        self,
        queries: _Rows | Sequence[Sequence[float]],
        k: int,
        *,
        probes: Probes = None,
        allowed: npt.ArrayLike | None = None,
        refine_factor: int | None = None,
        refine: npt.ArrayLike | None = None,
    ) -> tuple[_Mat, _IdMat]: ...
    @overload
    def search(
        self,
        queries: _OneVector | Sequence[float],
        k: int,
        *,
        probes: Probes = None,
        allowed: npt.ArrayLike | None = None,
        refine_factor: int | None = None,
        refine: npt.ArrayLike | None = None,
    ) -> tuple[_Vec, _IdVec]: ...
    @overload
    def search(
        self,
        queries: npt.ArrayLike,
        k: int,
        *,
        probes: Probes = None,
        allowed: npt.ArrayLike | None = None,
        refine_factor: int | None = None,
        refine: npt.ArrayLike | None = None,
    ) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.int64]]: ...

    def search(
        self,
        queries: npt.ArrayLike,
        k: int,
        *,
        probes: Probes = None,
        allowed: npt.ArrayLike | None = None,
        refine_factor: int | None = None,
        refine: npt.ArrayLike | None = None,
    ) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.int64]]:
        """The `k` best stored vectors for each query, among the lists it visits.

        Parameters
        ----------
        queries : array_like, shape (nq, dim) or (dim,)
            Any real dtype.
        k : int
            Number of results per query, at least 1.
        probes : int or "exact", optional
            An int: the lists each query visits, those whose best possible score (the query's
            product with the centroid plus the query's norm times the largest residual norm of
            the list; for ``"l2"``, the least distance any of its vectors can have) is best.
            ``"exact"``: lists in that order until no unvisited list can hold a result better
            than the k-th found, which gives the results of visiting every list, bit for bit. By default :attr:`default_probes`: a sixteenth of the lists, at
            least 8.
        allowed : array_like of int, optional
            Search only the vectors with these ids; ids not stored are ignored.
        refine_factor : int, optional
            Rescoring: the best ``k * refine_factor`` candidates of the search are scored again
            and the best `k` of them returned, with the new scores. Against the refined vectors
            (first code plus second code, as :meth:`reconstruct` gives them) of an index with
            :attr:`refine_bits`, or against `refine`. With ``probes="exact"`` the candidates are
            the best ``k * refine_factor`` of every list. Default: 4 when `refine` is given,
            else no rescoring (a search of an index with a second code rescores only when asked).
        refine : array_like, shape (N, dim), optional
            The float32 vectors to rescore against exactly, row ``i`` for id ``i`` (a NumPy array
            or a ``np.memmap`` of a ``.npy`` file, read in place when float32 and C-contiguous;
            other real dtypes and layouts are converted to a float32 copy on every call). For
            ``"cosine"`` each row is scaled to unit length. Every candidate's id must have a
            row; rows are not checked for NaN, which gives a NaN score, ranked last.

        Returns
        -------
        scores : numpy.ndarray of float32, shape (nq, k) or (k,)
            Best first; ``-inf`` in slots with no vector. For ``"l2"``, squared distances,
            smallest first, and ``+inf`` in slots with no vector. Rescored scores are computed in
            one fixed float32 order (``((0 + q0*x0) + q1*x1) + ...``; for ``"l2"`` the squared
            differences summed so), the same on every machine.
        ids : numpy.ndarray of int64, shape (nq, k) or (k,)
            ``-1`` in slots with no vector. A 1-D query gives 1-D results.

        Raises
        ------
        ValueError
            A bad `k`, `probes` or `refine_factor`; `refine_factor` on an index without a second
            code and without `refine`; `refine` of the wrong shape; a candidate whose id has no
            row in `refine`.
        """
        values, single = _convert.rows(queries, self._dim, "queries")
        count = _convert.integer(k, "k")
        if count < 1:
            raise ValueError(f"k must be at least 1, got {count}")
        visits, exact = self._probe_rule(probes)
        factor = self._refine_factor(refine_factor, refine)
        vectors = None if refine is None else self._refine_rows(refine)
        rows = _convert.core_rows(values, self._width, self._metric == "cosine")
        subset = None if allowed is None else _convert.stored_ids(_convert.ids(allowed, "allowed"))
        if factor is None:
            scores, found, _ = self._core.search(rows, count, visits, exact, subset)
        else:
            scores, found = self._rescored(rows, count, factor, vectors, visits, exact, subset)
        labels = found.view(np.int64)
        if single:
            return scores[0], labels[0]
        return scores, labels

    def _refine_factor(self, refine_factor: int | None, refine: npt.ArrayLike | None) -> int | None:
        """The rescoring factor of a search, or None for no rescoring."""
        if refine_factor is None:
            return None if refine is None else REFINE_FACTOR
        factor = _convert.integer(refine_factor, "refine_factor")
        if not 1 <= factor <= MAX_REFINE_FACTOR:
            raise ValueError(f"refine_factor must be from 1 to {MAX_REFINE_FACTOR}, got {factor}")
        if refine is None and not self._core.refine_bits:
            raise ValueError("refine_factor needs an index with refine_bits or vectors to rescore against (refine=...)")
        return factor

    def _refine_rows(self, refine: npt.ArrayLike) -> _convert.Floats:
        """The rows of `refine` as the core reads them, in place when they are float32 already."""
        values = _convert.array(refine, "refine")
        if values.ndim != 2 or values.shape[1] != self._dim:
            raise ValueError(f"refine must have shape (N, {self._dim}), one row per id, got shape {values.shape}")
        return np.ascontiguousarray(values, dtype=np.float32)

    def _rescored(
        self,
        rows: _convert.Floats,
        k: int,
        factor: int,
        vectors: _convert.Floats | None,
        visits: int,
        exact: bool,
        subset: npt.NDArray[np.uint64] | None,
    ) -> tuple[_Mat, npt.NDArray[np.uint64]]:
        if k * factor > 1 << 32:
            raise ValueError(f"k * refine_factor must be at most 2**32, got {k * factor}")
        if vectors is None:
            scores, found, _, _ = self._core.search_refined(rows, k, factor, visits, exact, subset)
            return scores, found
        normalise = self._metric == "cosine"
        scores, found, _, missing = self._core.search_rescored(rows, k, factor, vectors, normalise, visits, exact, subset)
        if missing != EMPTY_ID:
            raise ValueError(f"refine has {len(vectors)} rows, but the candidates include id {missing}: row i must hold the vector of id i")
        return scores, found

    def range_search(
        self, queries: npt.ArrayLike, threshold: float, *, probes: Probes = None, allowed: npt.ArrayLike | None = None
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float32], npt.NDArray[np.int64]]:
        """Every stored vector scoring at least `threshold` among the lists each query visits;
        for ``"l2"``, every such vector at squared distance at most `threshold` (a radius).

        Parameters
        ----------
        queries : array_like, shape (nq, dim) or (dim,)
        threshold : float
            Rounded to float32, the type of the scores.
        probes : int or "exact", optional
            An int: the lists each query visits, chosen as :meth:`search` chooses them.
            ``"exact"``: every list whose best possible score (for ``"l2"``, least possible
            distance) reaches the threshold, which gives the results of visiting every list, bit
            for bit. By default :attr:`default_probes`.
        allowed : array_like of int, optional
            Return only the vectors with these ids; ids not stored are ignored.

        Returns
        -------
        lims : numpy.ndarray of int64, shape (nq + 1,)
            Query ``i``'s results are ``scores[lims[i]:lims[i + 1]]``, best first (for ``"l2"``,
            nearest first), equal scores in the order of :meth:`search`.
        scores : numpy.ndarray of float32
        ids : numpy.ndarray of int64
        """
        values, _ = _convert.rows(queries, self._dim, "queries")
        limit = _convert.threshold(threshold)
        visits, exact = self._probe_rule(probes)
        rows = _convert.core_rows(values, self._width, self._metric == "cosine")
        subset = None if allowed is None else _convert.stored_ids(_convert.ids(allowed, "allowed"))
        lims, scores, found, _ = self._core.range_search(rows, limit, visits, exact, subset)
        return lims, scores, found.view(np.int64)

    def _probe_rule(self, probes: Probes) -> tuple[int, bool]:
        if probes is None:
            return self.default_probes, False
        if isinstance(probes, str):
            if probes != EXACT:
                raise ValueError(f"probes must be a positive integer or 'exact', got {probes!r}")
            return 1, True
        count = _convert.integer(probes, "probes")
        if count < 1:
            raise ValueError(f"probes must be at least 1, got {count}")
        return min(count, self.lists), False

    # --- reading back --------------------------------------------------------------------------

    @overload
    def reconstruct(self, ids: int | np.integer[Any]) -> _Vec: ...
    @overload
    def reconstruct(self, ids: Sequence[int | np.integer[Any]] | npt.NDArray[np.integer[Any]]) -> _Mat: ...

    def reconstruct(self, ids: npt.ArrayLike | Sequence[int | np.integer[Any]]) -> npt.NDArray[np.float32]:
        """The vectors the stored codes stand for, centroid added back (for ``"cosine"``, of
        the unit vectors); with :attr:`refine_bits`, the refined vectors (first code plus second
        code), which ``search(..., refine_factor=r)`` rescores against.

        Parameters
        ----------
        ids : int or array_like of int

        Returns
        -------
        numpy.ndarray of float32, shape (dim,) for one id, else (len(ids), dim)

        Raises
        ------
        KeyError
            An id is not stored.
        """
        return _stored.reconstructed(self._core, ids, self._lock, self._dim)

    def ids(self) -> _IdVec:
        """The stored ids (int64), list by list."""
        return self._core.ids().view(np.int64)

    def stats(self) -> IVFStats:
        """How the vectors spread over the lists (see :class:`IVFStats`)."""
        largest, means = self._core.residual_norms()
        return list_stats(self._core.list_sizes(), self._core.residual_bounds(), largest, means, self.lists)

    # --- files, bytes and pickling --------------------------------------------------------------

    def to_bytes(self) -> bytes:
        """The index as the bytes :meth:`save` writes."""
        return _ivf_format.encode(self._contents())

    @classmethod
    def from_bytes(cls, data: bytes | bytearray | memoryview) -> IVFIndex:
        """An index from the bytes :meth:`to_bytes` gives, or those of a core inverted-file
        index file (``TSIF``), which opens with the core's metric and its ids as the ids.

        Raises
        ------
        TypeError
            `data` is not bytes-like.
        OSError
            `data` is not a valid inverted-file index.
        """
        return cls._from_contents(_ivf_format.decode(data))

    @classmethod
    def _from_contents(cls, contents: _ivf_format.Contents) -> IVFIndex:
        index = cls.__new__(cls)
        index._setup(contents.core, contents.metric, contents.dim, contents.next_id)
        return index

    def save(self, path: str | os.PathLike[str]) -> None:
        """Write the index to the file `path` (``str`` or path-like) in the mappable kind, which
        :func:`tessaly.load` reads and ``tessaly.load(path, mmap=True)`` opens in place: to a new
        file in the same folder, synced, then renamed over `path`. Raises OSError on failure."""
        with self._lock:
            _ivf_format.save(self._contents(), path)

    def _contents(self) -> _ivf_format.Contents:
        return _ivf_format.Contents(self._core, self._metric, self._dim, self._next_id)

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        if self._core.view_path is not None:
            # The view pickles as its path and header checksum; deepcopy copies it into an
            # ordinary core, and so gives an index that can change.
            return (_restore, (self._core, self._metric, self._dim, self._next_id))
        return (type(self).from_bytes, (self.to_bytes(),))

    def _refuse_view(self) -> None:
        _stored.refuse_view(self._core)


def _restore(core: InvertedFileIndex, metric: str, dim: int, next_id: int) -> IVFIndex:
    return IVFIndex._from_contents(_ivf_format.restore(core, metric, dim, next_id))


def list_stats(
    list_sizes: npt.NDArray[np.uint64],
    bounds: npt.NDArray[np.float64],
    largest: npt.NDArray[np.float32],
    means: npt.NDArray[np.float64],
    lists: int,
) -> IVFStats:
    """The :class:`IVFStats` of `lists` lists from the core's figures of each (all empty arrays
    before training)."""
    sizes = list_sizes.astype(np.int64)
    if len(sizes) == 0:
        sizes = np.zeros(lists, dtype=np.int64)
    if len(bounds) == 0:
        bounds = np.zeros(lists, dtype=np.float64)
    if len(largest) == 0:
        largest, means = np.zeros(lists, dtype=np.float32), np.zeros(lists)
    n = int(sizes.sum())
    imbalance = float(len(sizes) * np.square(sizes, dtype=np.float64).sum() / n**2) if n else 0.0
    return IVFStats(
        list_sizes=sizes,
        min_size=int(sizes.min()),
        max_size=int(sizes.max()),
        mean_size=n / len(sizes),
        imbalance=imbalance,
        empty_lists=int(np.count_nonzero(sizes == 0)),
        largest_residuals=largest,
        mean_residual=float(np.dot(means, sizes) / n) if n else 0.0,
        residual_bounds=bounds,
        max_residual_bound=float(bounds.max()),
    )


def _refuse_non_finite(rows: _convert.Floats, name: str, first: int = 0) -> None:
    finite = np.isfinite(rows).all(axis=1)
    if not finite.all():
        row = first + int(np.argmin(finite))
        raise ValueError(f"{name} must be finite, got NaN or infinity in row {row} (as float32)")
