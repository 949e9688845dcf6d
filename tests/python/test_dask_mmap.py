"""A sharded index loaded with mmap=True: every worker maps its shard files read-only, answers as
after an ordinary load, and refuses changes."""

import hashlib
import json

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
da = pytest.importorskip("dask.array")

import tessaly
import tessaly.dask as td
from sharded_support import (
    DIM,
    assert_same_bits,
    data,
    edit_manifest,
    far_data,
    mapped_files,
    two_worker_client,
)


@pytest.fixture(scope="module")
def client():
    yield from two_worker_client()


def build_and_write(client, kind, directory, vectors, ids, **settings):
    rows = da.from_array(vectors, chunks=((150, 0, 250), DIM))
    if kind == "positional":
        sharded = td.ShardedIndex.build(client, rows, 3, **settings)
    else:
        labels = da.from_array(ids, chunks=((150, 0, 250),))
        sharded = td.ShardedIdMapIndex.build(client, rows, labels, 3, **settings)
    sharded.write(directory)
    return sharded


@pytest.mark.parametrize("kind", ["positional", "idmap"])
@pytest.mark.parametrize("settings", [{}, {"metric": "l2", "mean": True}])
def test_a_mapped_load_answers_as_an_ordinary_load(client, tmp_path, kind, settings):
    vectors, ids, queries = far_data(400)
    build_and_write(client, kind, tmp_path, vectors, ids, **settings)
    loaded = type_of(kind).load(client, tmp_path)
    mapped = type_of(kind).load(client, tmp_path, mmap=True)
    manifest = json.loads((tmp_path / "manifest.json").read_text())
    # Every shard is a view of its own file, and only the mapped index's are.
    assert mapped_files(client, tmp_path) == sorted(shard["file"] for shard in manifest["shards"])
    assert "mmap=True" in repr(mapped) and "mmap" not in repr(loaded)
    allowed = ids[::4].copy() if kind == "idmap" else np.arange(0, 400, 4)
    for k in (7, 450):
        assert_same_bits(loaded.search(queries, k), mapped.search(queries, k))
        assert_same_bits(
            loaded.search(queries, k, allowed=allowed), mapped.search(queries, k, allowed=allowed)
        )
    threshold = float(np.median(loaded.search(queries, 20)[0]))
    ranges = zip(loaded.range_search(queries, threshold), mapped.range_search(queries, threshold))
    for want, got in ranges:
        assert want.dtype == got.dtype and want.tobytes() == got.tobytes()


def type_of(kind):
    return td.ShardedIndex if kind == "positional" else td.ShardedIdMapIndex


CHANGES = [
    ("positional", lambda index, vectors, ids: index.add(vectors[:3])),
    ("positional", lambda index, vectors, ids: index.add(vectors[:3], new_shard=True)),
    ("idmap", lambda index, vectors, ids: index.add_with_ids(vectors[:3], [1, 2, 3])),
    ("idmap", lambda index, vectors, ids: index.remove(int(ids[0]))),
]


@pytest.mark.parametrize("kind, change", CHANGES)
def test_a_mapped_index_refuses_changes_and_changes_nothing(client, tmp_path, kind, change):
    vectors, ids, queries = data(400)
    build_and_write(client, kind, tmp_path, vectors, ids)
    mapped = type_of(kind).load(client, tmp_path, mmap=True)
    before = mapped.search(queries, 10), mapped.shard_sizes
    with pytest.raises(ValueError, match="loaded with mmap=True: its shards are read-only"):
        change(mapped, vectors, ids)
    assert_same_bits(before[0], mapped.search(queries, 10))
    assert mapped.shard_sizes == before[1]
    # A save of it is a save like any other, and maps again.
    mapped.write(tmp_path / "again")
    again = type_of(kind).load(client, tmp_path / "again", mmap=True)
    assert_same_bits(before[0], again.search(queries, 10))


def test_a_save_of_ordinary_shard_files_loads_but_is_not_mapped(client, tmp_path):
    # A save made before shards were written as view files: TSIM files under .tsim names.
    vectors, ids, queries = data(400)
    expected = build_and_write(client, "idmap", tmp_path, vectors, ids).search(queries, 10)

    def to_ordinary_files(manifest):
        for shard in manifest["shards"]:
            view = tmp_path / shard["file"]
            shard["file"] = shard["file"].replace(".tsvm", ".tsim")
            tessaly.IdMapIndex.load(str(view)).write(str(tmp_path / shard["file"]))
            view.unlink()
            raw = (tmp_path / shard["file"]).read_bytes()
            shard.update(size=len(raw), sha256=hashlib.sha256(raw).hexdigest())

    edit_manifest(tmp_path / "manifest.json", to_ordinary_files)
    assert_same_bits(expected, td.ShardedIdMapIndex.load(client, tmp_path).search(queries, 10))
    with pytest.raises(td.ManifestError, match="cannot be loaded with mmap=True: it was saved"):
        td.ShardedIdMapIndex.load(client, tmp_path, mmap=True)
