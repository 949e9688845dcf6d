import numpy as np
import pytest

import _tessaly


@pytest.fixture(scope="session")
def panic_type():
    """The class of the exception raised for faults of the core (not a module attribute)."""
    try:
        _tessaly.RizazOruzuRevor(12, 2)
    except BaseException as error:  # noqa: BLE001 - catching the fault class is the point
        return type(error)
    raise AssertionError("a bad dim did not raise")


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)


@pytest.fixture
def vectors(rng):
    """Five distinct vectors of dimension 8."""
    return rng.standard_normal((5, 8)).astype(np.float32)


@pytest.fixture(params=["positional", "idmap"])
def index_class(request):
    return {"positional": _tessaly.RizazOruzuRevor, "idmap": _tessaly.IdMapIndex}[request.param]


def filled(index_class, vectors):
    """An index of `index_class` holding `vectors` (ids 100, 101, ... for IdMapIndex)."""
    index = index_class(vectors.shape[1], 4)
    if index_class is _tessaly.IdMapIndex:
        index.add_with_ids(vectors, np.arange(100, 100 + len(vectors), dtype=np.uint64))
    else:
        index.add(vectors)
    return index
