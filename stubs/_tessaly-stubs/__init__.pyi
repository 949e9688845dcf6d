"""Compact, exactly reproducible maximum-inner-product vector index.

Faults of the core (a bad `dim` or `bits`, a length that is not a multiple of `dim`, a position
out of range, a duplicate id) raise an exception derived directly from `BaseException`; it is not
an attribute of this module.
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
