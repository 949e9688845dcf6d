"""The first call that needs NumPy's C API resolves it with the interpreter lock released, so
other Python code can run in the middle of that call. Each scenario runs in a fresh process, where
that first resolution has not happened yet; a hook on the version parser that the resolution
calls plays the part of the other thread."""

import json
import subprocess
import sys
import textwrap

import pytest

PRELUDE = textwrap.dedent(
    """
    import json
    import numpy as np
    import numpy.lib
    import _tessaly

    real_parser = numpy.lib.NumpyVersion
    seen = []

    def attempt(name, call):
        try:
            call()
            seen.append([name, "ok"])
        except RuntimeError as error:
            seen.append([name, str(error)])
    """
)


def run_fresh(body):
    script = PRELUDE + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_an_exclusive_borrow_refuses_every_other_use():
    seen = run_fresh(
        """
        index = _tessaly.RizazOruzuRevor(8, 2)

        def other_thread(version):
            attempt("len", lambda: len(index))
            attempt("dim", lambda: index.dim)
            attempt("repr", lambda: repr(index))
            attempt("swap_remove", lambda: index.swap_remove(0))
            return real_parser(version)

        numpy.lib.NumpyVersion = other_thread
        index.add(np.zeros((1, 8), np.float32))
        numpy.lib.NumpyVersion = real_parser
        attempt("len after", lambda: len(index))
        print(json.dumps(seen))
        """
    )
    assert seen == [
        ["len", "Already mutably borrowed"],
        ["dim", "Already mutably borrowed"],
        ["repr", "Already mutably borrowed"],
        ["swap_remove", "Already borrowed"],
        ["len after", "ok"],
    ]


def test_a_shared_borrow_admits_readers_and_refuses_writers():
    seen = run_fresh(
        """
        index = _tessaly.IdMapIndex(8, 2)

        def other_thread(version):
            attempt("len", lambda: len(index))
            attempt("in", lambda: 5 in index)
            attempt("remove", lambda: index.remove(5))
            return real_parser(version)

        numpy.lib.NumpyVersion = other_thread
        index.search(np.zeros((1, 8), np.float32), 1)
        numpy.lib.NumpyVersion = real_parser
        attempt("remove after", lambda: index.remove(5))
        print(json.dumps(seen))
        """
    )
    assert seen == [
        ["len", "ok"],
        ["in", "ok"],
        ["remove", "Already borrowed"],
        ["remove after", "ok"],
    ]


@pytest.mark.parametrize("sabotage, detail", [
    ("numpy.lib.NumpyVersion = broken_parser", "RuntimeError: no version today"),
    ("multiarray._ARRAY_API = 'not a capsule'", "TypeError: "),
], ids=["import step fails", "not a capsule"])
def test_failing_to_reach_numpy_is_a_fault_and_the_next_call_retries(sabotage, detail):
    seen = run_fresh(
        f"""
        import importlib
        major = int(np.__version__.split(".")[0])
        multiarray = importlib.import_module(
            "numpy._core.multiarray" if major >= 2 else "numpy.core.multiarray")
        real_capsule = multiarray._ARRAY_API

        def broken_parser(version):
            raise RuntimeError("no version today")

        index = _tessaly.RizazOruzuRevor(8, 2)
        {sabotage}
        try:
            index.add(np.zeros((1, 8), np.float32))
        except BaseException as error:
            seen.append([type(error).__name__, str(error)])
        numpy.lib.NumpyVersion = real_parser
        multiarray._ARRAY_API = real_capsule
        index.add(np.zeros((1, 8), np.float32))
        seen.append(["len", len(index)])
        print(json.dumps(seen))
        """
    )
    (kind, message), after = seen
    assert kind == "PanicException"
    assert message.startswith("Failed to access NumPy array API capsule: ")
    assert detail in message
    assert after == ["len", 1]


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_a_child_forked_while_another_thread_makes_the_first_call_can_use_the_module():
    # The other thread is held inside the first resolution, with the interpreter lock released,
    # while this thread forks: in the child nobody will ever finish that resolution.
    seen = run_fresh(
        """
        import os
        import threading
        import time

        inside, forked = threading.Event(), threading.Event()

        def held_inside(version):
            inside.set()
            forked.wait()
            return real_parser(version)

        numpy.lib.NumpyVersion = held_inside
        vectors = np.ones((4, 16), np.float32)
        first = threading.Thread(target=lambda: _tessaly.RizazOruzuRevor(16, 2).add(vectors))
        first.start()
        inside.wait()
        pid = os.fork()
        if pid == 0:
            numpy.lib.NumpyVersion = real_parser
            index = _tessaly.RizazOruzuRevor(16, 2)
            index.add(vectors)
            os._exit(0 if len(index) == 4 else 1)
        forked.set()
        first.join()
        deadline = time.monotonic() + 30
        while not (done := os.waitpid(pid, os.WNOHANG))[0]:
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                seen.append("hangs")
                break
            time.sleep(0.05)
        else:
            seen.append(os.waitstatus_to_exitcode(done[1]))
        print(json.dumps(seen))
        """
    )
    assert seen == [0]
