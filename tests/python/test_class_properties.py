import gc
import inspect
import weakref

import numpy as np
import pytest

import _tessaly

RizazOruzuRevor = _tessaly.RizazOruzuRevor
IdMapIndex = _tessaly.IdMapIndex


def test_class_identity(index_class):
    assert index_class.__module__ == "builtins"
    assert index_class.__name__ == index_class.__qualname__
    assert index_class.__bases__ == (object,)


def test_class_docstring_is_only_a_text_signature(index_class):
    assert index_class.__doc__ == ""
    assert index_class.__text_signature__ == '(dim, bits, rotation="rotor3")'
    assert str(inspect.signature(index_class)) == "(dim, bits, rotation='rotor3')"


def test_construction_is_in_new_only(index_class):
    assert "__new__" in vars(index_class)
    assert "__init__" not in vars(index_class)


def test_cannot_be_subclassed(index_class):
    with pytest.raises(TypeError):
        type("Derived", (index_class,), {})


def test_instances_have_no_dict_no_weakref_and_no_gc_tracking(index_class):
    index = index_class(8, 2)
    with pytest.raises(AttributeError):
        index.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(index)
    assert not gc.is_tracked(index)


@pytest.mark.parametrize("name", ["dim", "bits", "rotation"])
def test_properties_are_read_only_and_undocumented(index_class, name):
    index = index_class(8, 2)
    with pytest.raises(AttributeError):
        setattr(index, name, getattr(index, name))
    descriptor = vars(index_class)[name]
    assert descriptor.__doc__ is None


METHOD_DOCS = [
    (RizazOruzuRevor, "swap_remove",
     "Remove the vector at `idx` in O(1) by swap-with-last. Returns the\n"
     "previous index of the moved vector. Order is **not** preserved.",
     "($self, idx)"),
    (RizazOruzuRevor, "add",
     "Add `n = vectors.shape[0]` vectors. `vectors` must be a 2-D\n"
     "`float32` array of shape `(n, dim)`.",
     "($self, vectors)"),
    (RizazOruzuRevor, "search",
     "Top-`k` search. Returns `(scores, indices)` as `(nq, k)` arrays.",
     "($self, queries, k)"),
    (RizazOruzuRevor, "prepare",
     "Eagerly populate caches (block-rotation matrices, Lloyd-Max\n"
     "centroids) so the first `search` call doesn't pay the init cost.",
     "($self)"),
    (RizazOruzuRevor, "write", "", "($self, path)"),
    (RizazOruzuRevor, "load", "", "($cls, path)"),
    (IdMapIndex, "add_with_ids", "Add vectors with stable external `uint64` ids.",
     "($self, vectors, ids)"),
    (IdMapIndex, "search",
     "Top-`k` search returning external ids. Returns `(scores, ids)` as\n`(nq, k)` arrays.",
     "($self, queries, k)"),
    (IdMapIndex, "remove", "", "($self, id)"),
    (IdMapIndex, "contains", "", "($self, id)"),
    (IdMapIndex, "prepare", "", "($self)"),
    (IdMapIndex, "write", "", "($self, path)"),
    (IdMapIndex, "load", "", "($cls, path)"),
]


@pytest.mark.parametrize("cls, name, doc, signature", METHOD_DOCS)
def test_method_docstrings(cls, name, doc, signature):
    method = getattr(cls, name)
    assert (method.__doc__ or "") == doc
    assert method.__text_signature__ == signature


def test_special_methods():
    assert "__len__" in vars(RizazOruzuRevor) and "__len__" in vars(IdMapIndex)
    assert "__repr__" in vars(RizazOruzuRevor) and "__repr__" in vars(IdMapIndex)
    assert "__contains__" in vars(IdMapIndex)
    assert "__contains__" not in vars(RizazOruzuRevor)
    with pytest.raises(TypeError):
        0 in RizazOruzuRevor(8, 2)


def test_positional_index_has_no_id_members_and_idmap_no_positions():
    assert not hasattr(RizazOruzuRevor, "add_with_ids")
    assert not hasattr(IdMapIndex, "swap_remove")


def test_load_is_a_class_method_returning_its_own_class(tmp_path, vectors):
    index = RizazOruzuRevor(8, 2)
    index.add(vectors)
    path = str(tmp_path / "index.tsix")
    index.write(path)
    loaded = index.load(path=path)
    assert type(loaded) is RizazOruzuRevor
    assert repr(loaded) == repr(index)


def test_a_method_called_with_a_foreign_receiver_raises_type_error():
    queries = np.zeros((1, 8), np.float32)
    with pytest.raises(TypeError):
        RizazOruzuRevor.search(IdMapIndex(8, 2), queries, 1)
    with pytest.raises(TypeError):
        RizazOruzuRevor.dim.__get__(IdMapIndex(8, 2))


@pytest.mark.parametrize("cls", [RizazOruzuRevor, IdMapIndex])
def test_new_index_describes_itself(cls):
    index = cls(128, 4)
    assert (index.dim, index.bits, index.rotation, len(index)) == (128, 4, "rotor3", 0)
    assert repr(index) == f"{cls.__name__}(dim=128, bits=4, rotation='rotor3', n=0)"


ROTATION_NAMES = [
    ("planar2", "planar2"), ("Planar", "planar2"), ("GIVENS", "planar2"),
    ("rotor3", "rotor3"), ("rotor", "rotor3"), ("Clifford", "rotor3"),
    ("iso4", "iso4"), ("ISO", "iso4"), ("quaternion", "iso4"),
    ("walshrotor3", "walshrotor3"), ("Walsh", "walshrotor3"),
    ("walsh-rotor3", "walshrotor3"), ("ROTOR3+WALSH", "walshrotor3"),
]


@pytest.mark.parametrize("name, canonical", ROTATION_NAMES)
def test_rotation_names_and_aliases(index_class, name, canonical):
    index = index_class(16, 3, rotation=name)
    assert index.rotation == canonical
    assert f"rotation='{canonical}'" in repr(index)
