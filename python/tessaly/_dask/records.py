"""What the client and the workers tell each other: the shards' parameters and typed answers.

Every answer a worker sends is one of the frozen records below, never a positional tuple, so
that both sides name what they read. Positions in answers are always local to their shard; the
client adds the shard's offset when it merges.
"""

from __future__ import annotations

import enum
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt
from _tessaly import IdMapIndex, RizazOruzuRevor

Scores = npt.NDArray[np.float32]
Positions = npt.NDArray[np.int64]
Ids = npt.NDArray[np.uint64]
CoreIndex = RizazOruzuRevor | IdMapIndex


class Kind(enum.Enum):
    """The two kinds of sharded index, named as the manifest names them."""

    POSITIONAL = "positional"
    IDMAP = "idmap"

    @property
    def index_class(self) -> type[CoreIndex]:
        """The core class every shard of this kind is."""
        return RizazOruzuRevor if self is Kind.POSITIONAL else IdMapIndex

    @property
    def file_extension(self) -> str:
        """The extension of the view files (TSVX, TSVM) that a save writes for this kind."""
        return "tsvx" if self is Kind.POSITIONAL else "tsvm"


class Search(enum.Enum):
    """The searches a shard answers, named after the core method each one runs."""

    TOP_K = "search"
    FILTERED = "search_filtered"
    RANGE = "range_search"


@dataclass(frozen=True)
class ShardParameters:
    """What every shard of one sharded index shares."""

    kind: Kind
    dim: int
    bits: int
    rotation: str
    mean: bytes | None = None  # the float32 values every shard subtracts, little-endian
    metric: str = "ip"  # a name in `metrics.METRICS`
    # The callers' dim where it is not a multiple of 8: `dim` is then the next one, and every
    # vector is zero-padded to it on its shard's worker, as `tessaly.Index` pads it.
    vector_dim: int | None = None

    @property
    def user_dim(self) -> int:
        """The length of the vectors and queries callers pass."""
        return self.dim if self.vector_dim is None else self.vector_dim

    def mean_array(self) -> npt.NDArray[np.float32] | None:
        """The mean as the shards store it: `dim` values."""
        if self.mean is None:
            return None
        return np.frombuffer(self.mean, dtype="<f4").astype(np.float32)

    def new_index(self) -> CoreIndex:
        mean = self.mean_array()
        if mean is None:
            return self.kind.index_class(self.dim, self.bits, self.rotation)
        return self.kind.index_class.with_mean(self.dim, self.bits, mean, self.rotation)

    def matches(self, index: CoreIndex) -> bool:
        """Whether a loaded index has these parameters, its mean bit for bit."""
        mean = index.mean
        return (index.dim, index.bits, index.rotation) == (self.dim, self.bits, self.rotation) and (
            (mean is None and self.mean is None)
            or (mean is not None and mean.astype("<f4").tobytes() == self.mean)
        )


@dataclass(frozen=True)
class TopRows:
    """Best rows: scores, positions and, for the id-mapped kind, ids.

    Positions are local in a shard's answer and global once the answers are merged.
    """

    scores: Scores
    positions: Positions
    ids: Ids | None


@dataclass(frozen=True)
class FilteredRows:
    """A shard's answer to a filtered search.

    One index fills its buffer with the first allowed vectors whatever their scores, so the merge
    needs how many of the shard's vectors were allowed and the first of them, beside the rows.
    """

    allowed: int  # how many of the shard's vectors were allowed
    firsts: Positions  # the first allowed local positions, at most max(k, 1) of them
    rows: TopRows | None  # None when nothing is allowed


@dataclass(frozen=True)
class RangeRows:
    """Range results: query i's are ``[lims[i]:lims[i + 1]]``; positions local or merged, as
    for `TopRows`."""

    lims: npt.NDArray[np.int64]
    scores: Scores
    positions: Positions
    ids: Ids | None


@dataclass(frozen=True)
class ShardAnswer:
    """One shard's answer, with the number of vectors it held when it answered."""

    count: int
    rows: TopRows | FilteredRows | RangeRows


@dataclass(frozen=True)
class QueryReply:
    """A worker's answer to a search: one answer per shard asked, or the shards it lacks."""

    answers: tuple[ShardAnswer, ...] = ()
    missing: tuple[int, ...] = ()


@dataclass(frozen=True)
class WrittenShard:
    """A shard file a worker wrote: what the manifest records of it."""

    count: int
    size: int
    sha256: str


@dataclass(frozen=True)
class ShardFile:
    """A shard file to load, with what its manifest entry promises."""

    path: str
    count: int
    size: int
    sha256: str
    seed: int
    mapped: bool = False  # opened as a read-only view of the file, not read into memory
