"""`tessaly.Index`: the index with the conventions users of FAISS and usearch expect.

It keeps a core `IdMapIndex` and converts on the way in and out: array-likes of any real dtype
and any width to the core's padded float32 rows, int64 ids to the core's uint64 ones, results to
exactly `k` columns. Every argument is checked here, before the core is called, so the core never
meets input it would refuse and a failed call changes nothing.
"""

from __future__ import annotations

import os
import threading
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, Literal, overload

import numpy as np
import numpy.typing as npt
from _tessaly import IdMapIndex

from tessaly import _choose, _convert, _format, _ivf_format, _progress, _stored

if TYPE_CHECKING:
    from tessaly.ivf import IVFIndex

Metric = Literal["ip", "cosine", "l2"]
METRICS: tuple[str, ...] = ("ip", "cosine", "l2")
BITS = (2, 3, 4)
AUTO = "auto"
_F32 = np.dtype(np.float32)
_I64 = np.dtype(np.int64)

_Vec = np.ndarray[tuple[int], np.dtype[np.float32]]
_Mat = np.ndarray[tuple[int, int], np.dtype[np.float32]]
_IdVec = np.ndarray[tuple[int], np.dtype[np.int64]]
_IdMat = np.ndarray[tuple[int, int], np.dtype[np.int64]]
_OneVector = np.ndarray[tuple[int], np.dtype[Any]]
_Rows = np.ndarray[tuple[int, int], np.dtype[Any]]


class Index:
    """A compact vector index: 2, 3 or 4 bits per coordinate, exhaustive and reproducible search.

    Parameters
    ----------
    dim : int
        Length of every vector (any positive integer; the core's multiple of 8 is met by
        zero padding, which changes no score).
    metric : {"ip", "cosine", "l2"}, default "ip"
        ``"ip"``: inner product, largest first. ``"cosine"``: vectors and queries are scaled to
        unit length on the way in (a zero vector stays zero), and scores are inner products of
        the unit vectors, largest first. ``"l2"``: squared Euclidean distance to the vector the
        codes stand for, smallest first (computed around the mean, so it does not move with the
        origin; with a `dim` that is not a multiple of 8, that vector's padding coordinates,
        which only quantisation noise makes nonzero, count too).
    bits : {2, 3, 4}, default 4
        Bits per coordinate: a vector takes ``bits * padded_dim / 8 + 4`` bytes.
    rotation : str, default "auto"
        ``"planar2"``, ``"rotor3"``, ``"iso4"`` or ``"walshrotor3"`` (the last for a padded dim
        that is a power of two), or ``"auto"``: chosen from the first vectors added to the empty
        index, by the rule of :meth:`build`.
    mean : "auto", None or array_like, default "auto"
        The point every vector is stored relative to. ``"auto"``: chosen from the first vectors
        added, by the rule of :meth:`build`; ``None``: the origin; an array of `dim` values.

    See Also
    --------
    Index.build : make an index from vectors in one call.
    tessaly.load : read an index file.

    Examples
    --------
    >>> import numpy as np, tessaly
    >>> vectors = np.random.default_rng(0).standard_normal((1000, 100))
    >>> index = tessaly.Index(100, metric="cosine")
    >>> ids = index.add(vectors)
    >>> scores, found = index.search(vectors[:3], 5)
    >>> found[:, 0].tolist()
    [0, 1, 2]
    """

    _core: IdMapIndex
    _metric: str
    _dim: int
    _width: int
    _next_id: int
    _pending: int

    def __init__(
        self,
        dim: int,
        *,
        metric: Metric = "ip",
        bits: int = 4,
        rotation: str = AUTO,
        mean: npt.ArrayLike | Literal["auto"] | None = AUTO,
    ) -> None:
        dim = _convert.integer(dim, "dim")
        if dim < 1:
            raise ValueError(f"dim must be at least 1, got {dim}")
        if metric not in METRICS:
            raise ValueError(f"metric must be one of {', '.join(map(repr, METRICS))}, got {metric!r}")
        bits = _convert.bit_width(bits)
        width = _convert.padded(dim)
        pending = 0
        if not isinstance(rotation, str):
            raise TypeError(f"rotation must be a str, got {type(rotation).__name__}")
        if rotation.lower() == AUTO:
            rotation, pending = _choose.fallback_rotation(width), _format.PENDING_ROTATION
        else:
            rotation = IdMapIndex(8, bits, rotation).rotation  # ValueError for an unknown name
            if rotation == "walshrotor3" and not _choose.walsh_fits(width):
                raise ValueError(f"rotation 'walshrotor3' needs a dim whose next multiple of 8 is a power of two, got {dim}")
        centre: _convert.Floats | None = None
        if isinstance(mean, str):
            if mean != AUTO:
                raise ValueError(f"mean must be 'auto', None or an array of {dim} values, got {mean!r}")
            pending |= _format.PENDING_MEAN
        elif mean is not None:
            values = _convert.array(mean, "mean")
            if values.shape != (dim,):
                raise ValueError(f"mean must be a 1-D array of {dim} values, got shape {values.shape}")
            centre = _convert.core_rows(values.reshape(1, dim), width, False)[0]
        core = IdMapIndex(width, bits, rotation) if centre is None else IdMapIndex.with_mean(width, bits, centre, rotation)
        self._setup(_format.Contents(core, metric, dim, 0, pending))

    def _setup(self, contents: _format.Contents) -> None:
        self._core = contents.core
        self._metric = contents.metric
        self._dim = contents.dim
        self._width = contents.core.dim
        self._next_id = contents.next_id
        self._pending = contents.pending
        self._reads_in_place = self._width == self._dim and self._metric != "cosine"
        self._lock = threading.Lock()

    @classmethod
    def build(
        cls,
        vectors: npt.ArrayLike,
        ids: npt.ArrayLike | None = None,
        *,
        metric: Metric = "ip",
        bits: int = 4,
        rotation: str = AUTO,
        mean: npt.ArrayLike | Literal["auto"] | None = AUTO,
        progress: bool = False,
    ) -> Index:
        """An index holding `vectors`, with the rotation and mean chosen from them.

        Parameters
        ----------
        vectors : array_like, shape (n, dim)
            The vectors to store; any real dtype.
        ids : array_like of int, optional
            One distinct id (0 to 2**63 - 1) per vector; by default 0 to n - 1.
        metric, bits, rotation, mean
            As for :class:`Index`.
        progress : bool, default False
            Show a progress bar while adding (when tqdm is installed).

        Returns
        -------
        Index

        Notes
        -----
        The rule, deterministic for given vectors: evenly spaced rows of `vectors` (at most
        2,304, every 9th a query, the others stored) are encoded with every rotation the padded
        dim allows (``walshrotor3`` only for a power of two), each with and without the mean of
        all the vectors. The candidate whose reconstructed rows give the smallest spread
        (variance) of score errors among each query's 50 best rows wins: that spread, not an
        error all of them share, is what reorders results. With fewer than 1,000 vectors there is
        too little to measure: ``walshrotor3`` when the padded dim is a power of two, else
        ``rotor3``, and no mean. A plain :class:`Index` applies the same rule to the first
        vectors added to it.

        Examples
        --------
        >>> import numpy as np, tessaly
        >>> vectors = np.random.default_rng(0).random((2000, 20)) + 3.0
        >>> index = tessaly.Index.build(vectors, metric="cosine")
        >>> index.mean is not None
        True
        """
        values = _stored.matrix(vectors)
        index = cls(values.shape[1], metric=metric, bits=bits, rotation=rotation, mean=mean)
        index.add(values, ids, progress=progress)
        return index

    # --- properties ----------------------------------------------------------------------------

    @property
    def dim(self) -> int:
        """Length of every vector."""
        return self._dim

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
        """The rotation; until the first vectors are added with ``rotation="auto"``, the one used
        when there are too few to choose from."""
        return self._core.rotation

    @property
    def mean(self) -> _Vec | None:
        """The point vectors are stored relative to (a copy of `dim` values), or None."""
        centre = self._core.mean
        return None if centre is None else np.ascontiguousarray(centre[: self._dim])

    def __len__(self) -> int:
        return len(self._core)

    def __contains__(self, id: object) -> bool:
        return _stored.holds(self._core, id)

    def __repr__(self) -> str:
        settings = [f"dim={self._dim}", f"metric={self._metric!r}", f"bits={self.bits}"]
        rotation = "auto" if self._pending & _format.PENDING_ROTATION else self.rotation
        settings.append(f"rotation={rotation!r}")
        if self._pending & _format.PENDING_MEAN:
            settings.append("mean='auto'")
        elif self._core.mean is not None:
            settings.append("mean=<array>")
        return f"tessaly.Index({', '.join(settings)}) with {len(self)} vectors"

    # --- adding and removing -------------------------------------------------------------------

    def add(self, vectors: npt.ArrayLike, ids: npt.ArrayLike | None = None, *, progress: bool = False) -> _IdVec:
        """Store vectors.

        Parameters
        ----------
        vectors : array_like, shape (n, dim) or (dim,)
            Any real dtype; float32 C-contiguous rows of a multiple-of-8 `dim` are read in place.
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
            Wrong shape, an id that is negative, repeated or already stored.
        """
        values, _ = _convert.rows(vectors, self._dim, "vectors")
        count = len(values)
        normalise = self._metric == "cosine"
        with self._lock:
            if ids is None:
                if self._next_id + count - 1 > _convert.MAX_ID:
                    raise ValueError(f"no {count} consecutive ids left above {self._next_id - 1}")
                new = np.arange(self._next_id, self._next_id + count, dtype=np.int64)
            else:
                new = _convert.new_ids(ids, count)
                _stored.refuse_stored(self._core, new)
            self._refuse_view()
            core = self._core
            if self._pending and count:
                core = self._chosen_core(values)
            bar = _progress.bar(count, progress, "adding")
            done = 0
            try:
                for start in range(0, count, _convert.CHUNK_ROWS):
                    block = _convert.core_rows(values[start : start + _convert.CHUNK_ROWS], self._width, normalise)
                    core.add_with_ids(block, new[start : start + len(block)].view(np.uint64))
                    done += len(block)
                    bar.update(len(block))
            except BaseException:
                if core is self._core:  # newest first: each removal then moves nothing
                    core.remove_ids(np.ascontiguousarray(new[:done][::-1]).view(np.uint64))
                raise
            finally:
                bar.close()
            if count:
                self._core, self._pending = core, 0
                self._next_id = max(self._next_id, int(new.max()) + 1)
        return new

    def _chosen_core(self, values: np.ndarray[Any, Any]) -> IdMapIndex:
        fixed = None if self._pending & _format.PENDING_ROTATION else self._core.rotation
        mean: _convert.Floats | None | str = AUTO if self._pending & _format.PENDING_MEAN else self._core.mean
        rotation, centre = _choose.choose(values, self._width, self.bits, self._metric, fixed, mean)
        if centre is None:
            return IdMapIndex(self._width, self.bits, rotation)
        return IdMapIndex.with_mean(self._width, self.bits, centre, rotation)

    def remove(self, ids: npt.ArrayLike) -> int:
        """Remove the vectors stored under `ids` (one id or an array-like); returns how many were
        stored. Absent ids are ignored."""
        wanted = _convert.stored_ids(_convert.ids(ids))
        with self._lock:
            self._refuse_view()
            return self._core.remove_ids(wanted)

    def _refuse_view(self) -> None:
        # Checked here too: an index whose rotation is still to be chosen would otherwise take a
        # new core on its first add instead of failing.
        _stored.refuse_view(self._core)

    # --- search --------------------------------------------------------------------------------

    # A batch first: an array whose dimensions are not known statically is typed as a batch.
    @overload
    def search(
        self, queries: _Rows | Sequence[Sequence[float]], k: int, *, allowed: npt.ArrayLike | None = None
    ) -> tuple[_Mat, _IdMat]: ...
    @overload
    def search(
        self, queries: _OneVector | Sequence[float], k: int, *, allowed: npt.ArrayLike | None = None
    ) -> tuple[_Vec, _IdVec]: ...
    @overload
    def search(
        self, queries: npt.ArrayLike, k: int, *, allowed: npt.ArrayLike | None = None
    ) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.int64]]: ...

    def search(
        self, queries: npt.ArrayLike, k: int, *, allowed: npt.ArrayLike | None = None
    ) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.int64]]:
        """The `k` best stored vectors for each query.

        Parameters
        ----------
        queries : array_like, shape (nq, dim) or (dim,)
            Any real dtype.
        k : int
            Number of results per query, at least 1.
        allowed : array_like of int, optional
            Search only the vectors with these ids; ids not stored are ignored.

        Returns
        -------
        scores : numpy.ndarray of float32, shape (nq, k) or (k,)
            Best first; ``-inf`` in slots with no vector. For ``"l2"``, squared distances,
            smallest first, and ``+inf`` in slots with no vector.
        ids : numpy.ndarray of int64, shape (nq, k) or (k,)
            ``-1`` in slots with no vector. A 1-D query gives 1-D results.
        """
        # Rows the core reads as they are skip the general conversion: it would cost a single
        # query a few microseconds of checks that these tests settle.
        if (
            self._reads_in_place
            and type(queries) is np.ndarray
            and type(k) is int
            and k > 0
            and 0 < queries.ndim < 3
            and queries.shape[-1] == self._dim
            and queries.dtype == _F32
            and queries.flags.c_contiguous
        ):
            single, count = queries.ndim == 1, k
            rows: npt.NDArray[np.float32] = queries[None] if single else queries
        else:
            values, single = _convert.rows(queries, self._dim, "queries")
            count = _convert.count(k)
            rows = _convert.core_rows(values, self._width, self._metric == "cosine")
        distance = self._metric == "l2"
        if allowed is None:
            search = self._core.search_l2 if distance else self._core.search
            scores, found = search(rows, count)
        else:
            subset = _convert.stored_ids(_convert.ids(allowed, "allowed"))
            search_among = self._core.search_filtered_l2 if distance else self._core.search_filtered
            scores, found = search_among(rows, count, subset)
        empty = np.inf if distance else -np.inf
        scores, labels = _convert.widened(scores, found.view(_I64), count, empty)
        if single:
            return scores[0], labels[0]
        return scores, labels

    def range_search(
        self, queries: npt.ArrayLike, threshold: float
    ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float32], npt.NDArray[np.int64]]:
        """Every stored vector scoring at least `threshold`; for ``"l2"``, every stored vector at
        squared distance at most `threshold` (a radius).

        Parameters
        ----------
        queries : array_like, shape (nq, dim) or (dim,)
        threshold : float
            Rounded to float32, the type of the scores.

        Returns
        -------
        lims : numpy.ndarray of int64, shape (nq + 1,)
            Query ``i``'s results are ``scores[lims[i]:lims[i + 1]]``, best first (for ``"l2"``,
            nearest first).
        scores : numpy.ndarray of float32
        ids : numpy.ndarray of int64
        """
        values, _ = _convert.rows(queries, self._dim, "queries")
        limit = _convert.threshold(threshold)
        rows = _convert.core_rows(values, self._width, self._metric == "cosine")
        range_search = self._core.range_search_l2 if self._metric == "l2" else self._core.range_search
        lims, scores, found = range_search(rows, limit)
        return lims, scores, found.view(np.int64)

    # --- reading back --------------------------------------------------------------------------

    @overload
    def reconstruct(self, ids: int | np.integer[Any]) -> _Vec: ...
    @overload
    def reconstruct(
        self, ids: Sequence[int | np.integer[Any]] | npt.NDArray[np.integer[Any]]
    ) -> _Mat: ...

    def reconstruct(
        self, ids: npt.ArrayLike | Sequence[int | np.integer[Any]]
    ) -> npt.NDArray[np.float32]:
        """The vectors the stored codes stand for (for ``"cosine"``, unit vectors).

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
        """The stored ids (int64), in storage order."""
        return self._core.ids().view(np.int64)

    # --- files, bytes and pickling --------------------------------------------------------------

    def to_bytes(self) -> bytes:
        """The index as the bytes :meth:`save` writes."""
        return _format.encode(self._contents())

    @classmethod
    def from_bytes(cls, data: bytes | bytearray | memoryview) -> Index:
        """An index from the bytes of any index file (see :func:`tessaly.load`)."""
        index = cls.__new__(cls)
        index._setup(_format.decode(data))
        return index

    def save(self, path: str | os.PathLike[str]) -> None:
        """Write the index to the file `path` (``str`` or path-like) in the mappable kind, which
        ``tessaly.load(path, mmap=True)`` opens in place: to a new file in the same folder, synced,
        then renamed over `path`. Raises OSError on failure."""
        with self._lock:
            _format.save(self._contents(), path)

    def _contents(self) -> _format.Contents:
        return _format.Contents(self._core, self._metric, self._dim, self._next_id, self._pending)

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        if self._core.view_path is not None:
            # The view pickles as its path and header checksum; deepcopy copies it into an
            # ordinary core, and so gives an index that can change.
            return (_restore, (self._core, self._metric, self._dim, self._next_id, self._pending))
        return (type(self).from_bytes, (self.to_bytes(),))


def _restore(core: IdMapIndex, metric: str, dim: int, next_id: int, pending: int) -> Index:
    index = Index.__new__(Index)
    index._setup(_format.Contents(core, metric, dim, next_id, pending))
    return index


def load(path: str | os.PathLike[str], *, mmap: bool = False) -> Index | IVFIndex:
    """Read an index file: one written by :meth:`Index.save`, or a core index file (TSIX, TSIM,
    TSCX, TSCM, and the view files TSVX, TSVM), recognised by its first four bytes. A core file
    opens as metric ``"ip"``, its ids (for a positional file, the positions) as the ids. A file
    written by :meth:`IVFIndex.save` (TSPF), or a core inverted-file file (TSIF), opens as an
    :class:`~tessaly.IVFIndex`, as does the inverted-file view file TSIV.

    With ``mmap=True`` the file (one written by :meth:`Index.save` or :meth:`IVFIndex.save`, or a
    TSVM or TSIV view file) is mapped read-only instead of read: opening costs the same at every
    size, processes that open one file share its pages, a pickle of the index names the file, and
    changes raise ValueError.

    Raises
    ------
    OSError
        The file cannot be read or is not a valid index (with ``mmap=True``: not a mappable one).
    """
    if _ivf_format.is_ivf_file(path):
        from tessaly.ivf import IVFIndex

        return IVFIndex._from_contents(_ivf_format.read(path, mmap))
    index = Index.__new__(Index)
    index._setup(_format.read(path, mmap))
    return index

