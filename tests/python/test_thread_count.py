"""The number of threads is the user's to choose, and never changes a result."""

import os
import subprocess
import sys

import numpy as np
import pytest

import tessaly

rng = np.random.default_rng(5)
VECTORS = rng.standard_normal((5000, 40)).astype(np.float32)
QUERIES = rng.standard_normal((200, 40)).astype(np.float32)


@pytest.fixture
def restore_threads():
    before = tessaly.get_num_threads()
    yield
    tessaly.set_num_threads(before)


def results(metric):
    index = tessaly.Index.build(VECTORS + 0.5, metric=metric, bits=3)
    scores, ids = index.search(QUERIES, 10)
    single = index.search(QUERIES[0], 10)
    lims, found, labels = index.range_search(QUERIES[:5], 2.0 if metric == "ip" else 0.3)
    return index.to_bytes(), scores.tobytes(), ids.tobytes(), single[0].tobytes(), found.tobytes(), labels.tobytes()


@pytest.mark.parametrize("metric", ["ip", "cosine"])
def test_results_are_the_same_bits_at_every_thread_count(metric, restore_threads):
    seen = []
    for threads in (1, 2, 3, 8):
        tessaly.set_num_threads(threads)
        assert tessaly.get_num_threads() == threads
        seen.append(results(metric))
    assert all(s == seen[0] for s in seen)


@pytest.mark.parametrize("value, error, message", [
    (0, ValueError, "n must be from 1 to 1024, got 0"),
    (1025, ValueError, "n must be from 1 to 1024, got 1025"),
    (-2, OverflowError, "can't convert negative int to unsigned"),
    (2.0, TypeError, "argument 'n': 'float' object cannot be interpreted as an integer"),
])
def test_bad_counts_are_refused_and_change_nothing(value, error, message, restore_threads, capfd):
    before = tessaly.get_num_threads()
    with pytest.raises(error) as caught:
        tessaly.set_num_threads(value)
    assert str(caught.value) == message and tessaly.get_num_threads() == before
    assert capfd.readouterr() == ("", "")


def count_in_child(environment_value):
    env = dict(os.environ)
    env.pop("TESSALY_NUM_THREADS", None)
    if environment_value is not None:
        env["TESSALY_NUM_THREADS"] = environment_value
    code = "import tessaly; print(tessaly.get_num_threads())"
    return int(subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                              check=True).stdout)


@pytest.mark.parametrize("value, expected", [
    ("3", 3), ("1", 1), (None, None), ("0", None), ("abc", None), ("", None), (" 2", None), ("2000", None),
])
def test_the_environment_variable_sets_the_starting_count(value, expected):
    assert count_in_child(value) == (expected or len(os.sched_getaffinity(0)))
