"""Batches of every shape give the results of their parts: a query searched in a batch gets exactly
the row it gets alone, and vectors added in pieces are stored exactly as when added at once. Each
batch shape takes another path through the scan (one query shared by the threads, a few queries
per pass, queries across the lanes) and each piece size another path through the encoder, on
whatever kernel level this CPU selects."""

import numpy as np
import pytest

import _tessaly

R = _tessaly.RizazOruzuRevor
M = _tessaly.IdMapIndex
DIM = 64
# Enough vectors for several runs of code blocks at every width, and a partial last block.
COUNT = 7 * 1024 + 5
BATCH_SHAPES = [1, 2, 3, 4, 5, 11, 12, 16, 17, 40]
PIECES = [1, 14, 16, 17, 1, 33, 500, 3]


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(11)
    stored = rng.standard_normal((COUNT, DIM)).astype(np.float32)
    queries = rng.standard_normal((max(BATCH_SHAPES), DIM)).astype(np.float32)
    queries[3] = stored[1234]  # a query whose best match is known
    return stored, queries


@pytest.fixture(scope="module", params=[2, 3, 4], ids=["bits2", "bits3", "bits4"])
def index(request, data):
    index = R(DIM, request.param)
    index.add(data[0])
    return index


@pytest.mark.parametrize("k", [1, 10, 37])
def test_every_batch_shape_gives_each_query_its_own_row(index, data, k):
    queries = data[1]
    alone = [index.search(queries[q:q + 1], k) for q in range(len(queries))]
    for rows in BATCH_SHAPES:
        scores, positions = index.search(queries[:rows], k)
        for q in range(rows):
            np.testing.assert_array_equal(scores[q], alone[q][0][0], err_msg=f"{rows} rows")
            np.testing.assert_array_equal(positions[q], alone[q][1][0], err_msg=f"{rows} rows")
    assert alone[3][1][0][0] == 1234
    assert np.all(np.diff(alone[0][0][0]) <= 0)


@pytest.mark.parametrize("cls", [R, M], ids=["positional", "idmap"])
@pytest.mark.parametrize("bits", [2, 3, 4])
def test_vectors_added_in_pieces_are_stored_as_when_added_at_once(cls, bits, data, tmp_path):
    stored = data[0][:sum(PIECES)]
    ids = np.arange(len(stored), dtype=np.uint64) * 3 + 1

    def add(index, first, last):
        if cls is M:
            index.add_with_ids(stored[first:last], ids[first:last])
        else:
            index.add(stored[first:last])

    at_once, in_pieces = cls(DIM, bits, "iso4"), cls(DIM, bits, "iso4")
    add(at_once, 0, len(stored))
    first = 0
    for piece in PIECES:
        add(in_pieces, first, first + piece)
        first += piece
    at_once.write(str(tmp_path / "at_once"))
    in_pieces.write(str(tmp_path / "in_pieces"))
    assert (tmp_path / "in_pieces").read_bytes() == (tmp_path / "at_once").read_bytes()
