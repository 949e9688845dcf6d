"""Compact, exactly reproducible maximum-inner-product vector index.

Faults of the core (a bad `dim` or `bits`, a length that is not a multiple of `dim`, a position
out of range, a duplicate id) raise an exception derived directly from `BaseException`; it is not
an attribute of this module.

`search`, `add`, `add_with_ids`, `write`, `load`, `prepare`, `train` and `remove` release the
interpreter lock while the index works. Threads sharing an index wait for each other: readers
(searches, `write`, `contains`, `len`, the properties) run side by side, and `train`, `add`,
`add_with_ids`, `swap_remove` and `remove` wait for them. `RuntimeError` ("Already borrowed", "Already mutably borrowed") is raised
only for a call that the same thread makes while it is already inside a call of an index, such
as from an argument's `__index__`.
"""

from typing import SupportsIndex, TypeAlias, final

import numpy as np
import numpy.typing as npt

__all__ = ["RizazOruzuRevor", "IdMapIndex", "__version__"]

__version__: str

# Results are always two-dimensional: (number of query rows, result width).
_Scores: TypeAlias = np.ndarray[tuple[int, int], np.dtype[np.float32]]
_Positions: TypeAlias = np.ndarray[tuple[int, int], np.dtype[np.int64]]
_Ids: TypeAlias = np.ndarray[tuple[int, int], np.dtype[np.uint64]]
# Range search results and id lists are one-dimensional.
_Lims: TypeAlias = np.ndarray[tuple[int], np.dtype[np.int64]]
_FlatScores: TypeAlias = np.ndarray[tuple[int], np.dtype[np.float32]]
_FlatPositions: TypeAlias = np.ndarray[tuple[int], np.dtype[np.int64]]
_FlatIds: TypeAlias = np.ndarray[tuple[int], np.dtype[np.uint64]]
_Vectors: TypeAlias = np.ndarray[tuple[int, int], np.dtype[np.float32]]
_BytesLike: TypeAlias = bytes | bytearray | memoryview
_Mean: TypeAlias = np.ndarray[tuple[int], np.dtype[np.float32]]

@final
class RizazOruzuRevor:
    """Index that addresses its vectors by position 0 .. n-1."""

    def __new__(cls, dim: SupportsIndex, bits: SupportsIndex, rotation: str = "rotor3") -> RizazOruzuRevor:
        """`dim` a multiple of 8, `bits` 2, 3 or 4, `rotation` one of "planar2", "rotor3",
        "iso4", "walshrotor3" (or an alias)."""

    @property
    def dim(self) -> int: ...
    @property
    def bits(self) -> int: ...
    @property
    def rotation(self) -> str:
        """The canonical rotation name."""

    @property
    def mean(self) -> _Mean | None:
        """The mean that stored vectors are relative to (a copy), or None."""

    @classmethod
    def with_mean(
        cls, dim: SupportsIndex, bits: SupportsIndex, mean: npt.NDArray[np.float32], rotation: str = "rotor3"
    ) -> RizazOruzuRevor:
        """An empty index that stores every added vector relative to `mean`, a C-contiguous 1-D
        `float32` array of `dim` values: `add` subtracts it before encoding, and each score adds
        the query's inner product with it. Its files are TSCX files. ValueError if `mean` does
        not hold `dim` values."""

    def __len__(self) -> int: ...
    def add(self, vectors: npt.NDArray[np.float32]) -> None:
        """Add the rows of a C-contiguous 2-D `float32` array of shape `(n, dim)`."""

    def search(self, queries: npt.NDArray[np.float32], k: SupportsIndex) -> tuple[_Scores, _Positions]:
        """Top-`k` search. Returns `(scores, indices)` as `(nq, max(1, min(k, n)))` arrays;
        empty slots hold `-inf` and `-1`."""

    def swap_remove(self, idx: SupportsIndex) -> int:
        """Remove the vector at `idx` in O(1) by moving the last vector into its place.
        Returns the previous position of the moved vector."""

    def prepare(self) -> None:
        """Build the rotation and codebook now, so that the first search does not pay for it."""

    def write(self, path: str) -> None:
        """Write the index to a TSIX file; raises OSError on failure."""

    @classmethod
    def load(cls, path: str) -> RizazOruzuRevor:
        """Read an index written by `write`; raises OSError on failure."""

    def search_filtered(
        self,
        queries: npt.NDArray[np.float32],
        k: SupportsIndex,
        allowed: npt.NDArray[np.bool_] | npt.NDArray[np.int64],
    ) -> tuple[_Scores, _Positions]:
        """Top-`k` search among the allowed vectors: `allowed` is a `bool` array with one flag
        per stored vector or an `int64` array of positions. Scores are those of `search`; the
        width is `max(1, min(k, number allowed))`."""

    def range_search(
        self, queries: npt.NDArray[np.float32], threshold: float
    ) -> tuple[_Lims, _FlatScores, _FlatPositions]:
        """Every stored vector scoring at least `threshold` (rounded to float32), as
        `(lims, scores, indices)`: query i's results are `[lims[i]:lims[i+1]]`, best first,
        equal scores in position order."""

    def search_l2(self, queries: npt.NDArray[np.float32], k: SupportsIndex) -> tuple[_Scores, _Positions]:
        """Top-`k` search by squared Euclidean distance to the vectors the codes stand for
        (around the mean, when the index has one), smallest first, equal distances in position
        order and NaN last. Returns `(distances, indices)`; empty slots hold `+inf` and `-1`."""

    def search_filtered_l2(
        self,
        queries: npt.NDArray[np.float32],
        k: SupportsIndex,
        allowed: npt.NDArray[np.bool_] | npt.NDArray[np.int64],
    ) -> tuple[_Scores, _Positions]:
        """`search_filtered` by squared Euclidean distance, smallest first."""

    def range_search_l2(
        self, queries: npt.NDArray[np.float32], radius: float
    ) -> tuple[_Lims, _FlatScores, _FlatPositions]:
        """Every stored vector at squared Euclidean distance at most `radius` (rounded to
        float32), as `(lims, distances, indices)`, nearest first, equal distances in position
        order."""

    def reconstruct(self, labels: npt.NDArray[np.int64]) -> _Vectors:
        """The vectors that the codes at these positions stand for, shape `(len(labels), dim)`."""

    def to_bytes(self) -> bytes:
        """Exactly the bytes that `write` puts in a file."""

    @classmethod
    def from_bytes(cls, data: _BytesLike) -> RizazOruzuRevor:
        """Read the bytes of an index file; fails as `load` does (OSError, same messages)."""

    def __reduce__(self) -> tuple[object, tuple[bytes] | tuple[str, int]]:
        """Pickling goes through `to_bytes` and `from_bytes`; a view's pickle names its file and
        header checksum instead, and unpickles with `view`."""

    def __deepcopy__(self, memo: object) -> RizazOruzuRevor:
        """An index that owns everything it holds: of a view, one that can change."""

    def write_view(self, path: str, note: _BytesLike = b"") -> None:
        """Write a view file (new file in the same folder, synced, renamed over `path`), with
        `note` (at most 2044 bytes) in its header."""

    @classmethod
    def view(cls, path: str, header_checksum: SupportsIndex | None = None) -> RizazOruzuRevor:
        """A read-only index mapped from a view file; OSError for a damaged file, or for one whose
        header checksum is not `header_checksum` when that is given."""

    def verify(self) -> None:
        """Check every section of a view's file against its checksum; OSError names the first
        section that differs. Nothing to check for an index that is not a view."""

    @property
    def view_path(self) -> str | None:
        """The absolute path of a view's file; None for an index that is not a view."""

    @property
    def view_note(self) -> bytes | None:
        """The note of a view's file; None for an index that is not a view."""

@final
class IdMapIndex:
    """Index that addresses its vectors by caller-chosen `uint64` ids."""

    def __new__(cls, dim: SupportsIndex, bits: SupportsIndex, rotation: str = "rotor3") -> IdMapIndex:
        """`dim` a multiple of 8, `bits` 2, 3 or 4, `rotation` one of "planar2", "rotor3",
        "iso4", "walshrotor3" (or an alias)."""

    @property
    def dim(self) -> int: ...
    @property
    def bits(self) -> int: ...
    @property
    def rotation(self) -> str:
        """The canonical rotation name."""

    @property
    def mean(self) -> _Mean | None:
        """The mean that stored vectors are relative to (a copy), or None."""

    @classmethod
    def with_mean(
        cls, dim: SupportsIndex, bits: SupportsIndex, mean: npt.NDArray[np.float32], rotation: str = "rotor3"
    ) -> IdMapIndex:
        """An empty index that stores every added vector relative to `mean`, a C-contiguous 1-D
        `float32` array of `dim` values: `add` subtracts it before encoding, and each score adds
        the query's inner product with it. Its files are TSCM files. ValueError if `mean` does
        not hold `dim` values."""

    def __len__(self) -> int: ...
    def __contains__(self, id: SupportsIndex, /) -> bool: ...
    def add_with_ids(self, vectors: npt.NDArray[np.float32], ids: npt.NDArray[np.uint64]) -> None:
        """Add the rows of `vectors` under the ids of a C-contiguous 1-D `uint64` array; every id
        is checked before anything changes."""

    def remove(self, id: SupportsIndex) -> bool:
        """Remove the vector stored under `id`; `False` if the id is absent."""

    def contains(self, id: SupportsIndex) -> bool: ...
    def search(self, queries: npt.NDArray[np.float32], k: SupportsIndex) -> tuple[_Scores, _Ids]:
        """Top-`k` search returning external ids as `(scores, ids)`; empty slots hold `-inf`
        and 2**64 - 1."""

    def prepare(self) -> None:
        """Build the rotation and codebook now, so that the first search does not pay for it."""

    def write(self, path: str) -> None:
        """Write the index to a TSIM file; raises OSError on failure."""

    @classmethod
    def load(cls, path: str) -> IdMapIndex:
        """Read an index written by `write`; raises OSError on failure."""

    def search_filtered(
        self, queries: npt.NDArray[np.float32], k: SupportsIndex, allowed: npt.NDArray[np.uint64]
    ) -> tuple[_Scores, _Ids]:
        """Top-`k` search among the vectors whose ids are in `allowed`; ids that are not stored
        are ignored. Scores are those of `search`."""

    def range_search(
        self, queries: npt.NDArray[np.float32], threshold: float
    ) -> tuple[_Lims, _FlatScores, _FlatIds]:
        """Every stored vector scoring at least `threshold`, as `(lims, scores, ids)`, best
        first, equal scores in position order."""

    def search_l2(self, queries: npt.NDArray[np.float32], k: SupportsIndex) -> tuple[_Scores, _Ids]:
        """Top-`k` search by squared Euclidean distance to the vectors the codes stand for
        (around the mean, when the index has one), smallest first, returning external ids as
        `(distances, ids)`; empty slots hold `+inf` and 2**64 - 1."""

    def search_filtered_l2(
        self, queries: npt.NDArray[np.float32], k: SupportsIndex, allowed: npt.NDArray[np.uint64]
    ) -> tuple[_Scores, _Ids]:
        """`search_filtered` by squared Euclidean distance, smallest first."""

    def range_search_l2(
        self, queries: npt.NDArray[np.float32], radius: float
    ) -> tuple[_Lims, _FlatScores, _FlatIds]:
        """Every stored vector at squared Euclidean distance at most `radius`, as
        `(lims, distances, ids)`, nearest first, equal distances in position order."""

    def reconstruct(self, labels: npt.NDArray[np.uint64]) -> _Vectors:
        """The vectors that the codes of these ids stand for, shape `(len(labels), dim)`."""

    def ids(self) -> _FlatIds:
        """The stored ids in position order (a copy)."""

    def remove_ids(self, ids: npt.NDArray[np.uint64]) -> int:
        """Remove each present id as `remove` would; returns how many were present."""

    def to_bytes(self) -> bytes:
        """Exactly the bytes that `write` puts in a file."""

    @classmethod
    def from_bytes(cls, data: _BytesLike) -> IdMapIndex:
        """Read the bytes of an id-mapped index file; fails as `load` does."""

    def __reduce__(self) -> tuple[object, tuple[bytes] | tuple[str, int]]:
        """Pickling goes through `to_bytes` and `from_bytes`; a view's pickle names its file and
        header checksum instead, and unpickles with `view`."""

    def __deepcopy__(self, memo: object) -> IdMapIndex:
        """An index that owns everything it holds: of a view, one that can change."""

    def write_view(self, path: str, note: _BytesLike = b"") -> None:
        """Write a view file (new file in the same folder, synced, renamed over `path`), with
        `note` (at most 2044 bytes) in its header."""

    @classmethod
    def view(cls, path: str, header_checksum: SupportsIndex | None = None) -> IdMapIndex:
        """A read-only index mapped from a view file; OSError for a damaged file, or for one whose
        header checksum is not `header_checksum` when that is given."""

    def verify(self) -> None:
        """Check every section of a view's file against its checksum; OSError names the first
        section that differs. Nothing to check for an index that is not a view."""

    @property
    def view_path(self) -> str | None:
        """The absolute path of a view's file; None for an index that is not a view."""

    @property
    def view_note(self) -> bytes | None:
        """The note of a view's file; None for an index that is not a view."""

@final
class InvertedFileIndex:
    """Inverted-file index: `lists` k-means centroids, each vector coded around its nearest one
    under a caller-chosen `uint64` id. Not listed in `__all__`."""

    def __new__(
        cls,
        dim: SupportsIndex,
        lists: SupportsIndex,
        bits: SupportsIndex,
        rotation: str = "rotor3",
        seed: SupportsIndex = 117900524,
        metric: str = "ip",
    ) -> InvertedFileIndex:
        """`dim` a multiple of 8, `lists` 1 to 2**24, `bits` 2, 3 or 4, `rotation` as for the other
        classes; `seed` seeds the rotation and the k-means sample and initialisation; `metric`
        "ip" (inner product, largest first) or "l2" (squared Euclidean distance, smallest
        first)."""

    @property
    def dim(self) -> int: ...
    @property
    def lists(self) -> int: ...
    @property
    def bits(self) -> int: ...
    @property
    def rotation(self) -> str:
        """The canonical rotation name."""

    @property
    def seed(self) -> int: ...
    @property
    def metric(self) -> str:
        """"ip" or "l2"."""

    @property
    def is_trained(self) -> bool: ...
    @property
    def refine_bits(self) -> int: ...
    def __len__(self) -> int: ...
    def __contains__(self, id: SupportsIndex, /) -> bool: ...
    def train(
        self,
        vectors: npt.NDArray[np.float32],
        iterations: SupportsIndex = 10,
        sample_per_list: SupportsIndex = 256,
        seed_per_list: SupportsIndex = 8,
    ) -> None:
        """Seeded k-means over at most `sample_per_list * lists` rows of `vectors` (at least
        `lists` rows, all finite): k-means++ from the first `seed_per_list * lists` of the sample,
        then at most `iterations` Lloyd rounds. Only once per index."""

    def add(self, vectors: npt.NDArray[np.float32], ids: npt.NDArray[np.uint64]) -> None:
        """Add the rows of `vectors` (finite) under `ids`, each to the list of its nearest
        centroid; every row and id is checked before anything changes. Needs a trained index."""

    def remove(self, ids: npt.NDArray[np.uint64]) -> int:
        """Remove each present id; returns how many were present."""

    def search(
        self,
        queries: npt.NDArray[np.float32],
        k: SupportsIndex,
        probes: SupportsIndex = 1,
        exact: bool = False,
        allowed: npt.NDArray[np.uint64] | None = None,
    ) -> tuple[_Scores, _Ids, int]:
        """Top-`k` search of the `probes` lists of highest bound, or with `exact` of as many as it
        takes to give the results of searching every list. Returns `(scores, ids, lists_visited)`:
        `(nq, k)` arrays, best first, whose empty slots hold `-inf` (`+inf` for "l2" distances)
        and 2**64 - 1, and the lists visited summed over the queries."""
    def search_refined(
        self,
        queries: npt.NDArray[np.float32],
        k: SupportsIndex,
        refine_factor: SupportsIndex,
        probes: SupportsIndex = 1,
        exact: bool = False,
        allowed: npt.NDArray[np.uint64] | None = None,
    ) -> tuple[_Scores, _Ids, int, int]:
        """The best `k * refine_factor` candidates of `search` scored again against the refined
        vectors (as `reconstruct` gives them) in a fixed float32 order, and the best `k` of those.
        Returns `(scores, ids, lists_visited, missing_id)`, `missing_id` always 2**64 - 1."""
    def search_rescored(
        self,
        queries: npt.NDArray[np.float32],
        k: SupportsIndex,
        refine_factor: SupportsIndex,
        vectors: npt.NDArray[np.float32],
        normalise: bool = False,
        probes: SupportsIndex = 1,
        exact: bool = False,
        allowed: npt.NDArray[np.uint64] | None = None,
    ) -> tuple[_Scores, _Ids, int, int]:
        """The best `k * refine_factor` candidates of `search` scored again against the rows of
        `vectors` (row i for id i, at most dim values, scaled to unit length with `normalise`) in
        a fixed float32 order, and the best `k` of those. `missing_id` is the least id of a
        candidate with no row (the results are then meaningless), else 2**64 - 1."""
    def set_refine_bits(self, refine_bits: SupportsIndex) -> None:
        """Keep a second code of each vector's remaining error at `refine_bits` (2, 3 or 4) bits
        per coordinate, for `search_refined` and `reconstruct`. Only before training."""

    def range_search(
        self,
        queries: npt.NDArray[np.float32],
        threshold: float,
        probes: SupportsIndex = 1,
        exact: bool = False,
        allowed: npt.NDArray[np.uint64] | None = None,
    ) -> tuple[_Lims, _FlatScores, _FlatIds, int]:
        """Every vector scoring at least `threshold` (for "l2": at squared distance at most
        `threshold`) among the `probes` lists of highest bound, or with `exact` among every list
        whose bound reaches it (the results of searching every list). Returns `(lims, scores,
        ids, lists_visited)`: query i's results are `[lims[i]:lims[i+1]]`, best first, equal
        scores by list then position."""

    def reconstruct(self, labels: npt.NDArray[np.uint64]) -> _Vectors:
        """The vectors that the codes of these ids stand for, centroid added back."""

    def ids(self) -> _FlatIds:
        """The stored ids, list by list (a copy)."""

    def contains(self, id: SupportsIndex) -> bool: ...
    def centroids(self) -> _Vectors:
        """The centroids, shape `(lists, dim)`; `(0, dim)` before training (a copy)."""

    def list_sizes(self) -> _FlatIds:
        """The number of vectors in each list; empty before training."""

    def residual_bounds(self) -> np.ndarray[tuple[int], np.dtype[np.float64]]:
        """For each list, a bound on the norms of the residual codes it ever held; empty before
        training."""

    def residual_norms(self) -> tuple[_FlatScores, np.ndarray[tuple[int], np.dtype[np.float64]]]:
        """For each list, the largest and the mean norm of its vectors centred on the centroid (0
        for an empty list); empty before training."""

    def nearest_lists(self, vectors: npt.NDArray[np.float32]) -> np.ndarray[tuple[int], np.dtype[np.uint32]]:
        """The list `add` gives each row (its nearest centroid)."""

    def probe_plan(
        self,
        queries: npt.NDArray[np.float32],
        reach: npt.NDArray[np.float64],
        eligible: npt.NDArray[np.uint64],
    ) -> tuple[np.ndarray[tuple[int, int], np.dtype[np.uint64]], np.ndarray[tuple[int, int], np.dtype[np.float64]]]:
        """The order in which `search` would visit the lists `eligible` (increasing) for each query,
        were `reach` the lists' residual bounds: `(lists, bounds)`, shape `(nq, len(eligible))`,
        each bound a key (larger is better; for "l2" the negated least distance)."""

    def search_lists(
        self,
        queries: npt.NDArray[np.float32],
        k: SupportsIndex,
        starts: npt.NDArray[np.uint64],
        lists: npt.NDArray[np.uint64],
        allowed: npt.NDArray[np.uint64] | None = None,
    ) -> tuple[_Scores, _Ids, _Ids, _Ids, int]:
        """Top-`k` search of query q among the lists `lists[starts[q]:starts[q + 1]]` only, as
        `search` scores and ranks them. Returns `(scores, ids, lists, positions, lists_visited)`:
        `(nq, k)` arrays, best first, empty slots as for `search` (2**64 - 1 for lists and
        positions)."""

    def write(self, path: str) -> None:
        """Write the index to a TSIF file (new file renamed over `path`); OSError on failure."""

    @classmethod
    def load(cls, path: str) -> InvertedFileIndex:
        """Read an index written by `write` (or a TSIV view file, into an ordinary index); raises
        OSError on failure."""

    def to_bytes(self) -> bytes:
        """Exactly the bytes that `write` puts in a file."""

    @classmethod
    def from_bytes(cls, data: _BytesLike) -> InvertedFileIndex:
        """Read the bytes of an inverted-file index file; fails as `load` does."""

    def __reduce__(self) -> tuple[object, tuple[bytes] | tuple[str, int]]:
        """Pickling goes through `to_bytes` and `from_bytes`; a view's pickle names its file and
        header checksum instead, and unpickles with `view`."""

    def __deepcopy__(self, memo: object) -> InvertedFileIndex:
        """An index that owns everything it holds: of a view, one that can change."""

    def write_view(self, path: str, note: _BytesLike = b"") -> None:
        """Write a TSIV view file (new file in the same folder, synced, renamed over `path`), with
        `note` (at most 2044 bytes) in its header."""

    @classmethod
    def view(cls, path: str, header_checksum: SupportsIndex | None = None) -> InvertedFileIndex:
        """A read-only index mapped from a TSIV view file; OSError for a damaged file, or for one
        whose header checksum is not `header_checksum` when that is given."""

    def verify(self) -> None:
        """Check every section of a view's file against its checksum; OSError names the first
        section that differs. Nothing to check for an index that is not a view."""

    @property
    def view_path(self) -> str | None:
        """The absolute path of a view's file; None for an index that is not a view."""

    @property
    def view_note(self) -> bytes | None:
        """The note of a view's file; None for an index that is not a view."""

def set_num_threads(n: SupportsIndex) -> None:
    """Use `n` threads (1 to 1024) for every search and add of this process from now on. Results
    do not depend on the number."""

def get_num_threads() -> int:
    """The number of threads searches and adds use: the last `set_num_threads`, else
    TESSALY_NUM_THREADS when it is a whole number from 1 to 1024, else the CPUs this process may
    run on."""
