"""Other Python threads run while an index works: seen from outside, by what the threads observe.
Threads sharing one index are tested in test_concurrency.py."""

import os
import subprocess
import sys
import textwrap

import pytest


def run_python(script, timeout=120):
    """Runs `script` in a fresh interpreter; a hang fails the test instead of the whole run."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True,
                          text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_a_python_thread_keeps_counting_during_a_long_search():
    # The worker pool is created while the process may use one CPU only, so the search keeps to
    # one thread and the counter has a CPU of its own. The counter's reference rate is taken while
    # this thread hashes (hashlib works without the interpreter lock), so that sharing a core or
    # memory bandwidth with busy native code lowers both rates alike: what the ratio measures is
    # the interpreter lock. The best of three rounds absorbs the noise of a shared machine.
    script = """
        import hashlib, os, threading, time
        import numpy as np
        cpus = os.sched_getaffinity(0)
        os.sched_setaffinity(0, {min(cpus)})
        import _tessaly
        rng = np.random.default_rng(5)
        index = _tessaly.RizazOruzuRevor(64, 2)
        index.add(rng.standard_normal((100_000, 64)).astype(np.float32))
        queries = rng.standard_normal((400, 64)).astype(np.float32)
        index.search(queries[:8], 10)
        os.sched_setaffinity(0, cpus)

        def counting_rate(action):
            stop, running, counted = threading.Event(), threading.Event(), [0]
            def count():
                n = 0
                running.set()
                while not stop.is_set():
                    n += 1
                counted[0] = n
            thread = threading.Thread(target=count)
            thread.start()
            running.wait()
            start = time.perf_counter()
            action()
            elapsed = time.perf_counter() - start
            stop.set()
            thread.join()
            return counted[0] / elapsed

        def hash_for(seconds):
            block = bytes(1 << 22)
            deadline = time.perf_counter() + seconds
            while time.perf_counter() < deadline:
                hashlib.sha256(block).digest()

        ratios = []
        for _ in range(3):
            idle = counting_rate(lambda: hash_for(0.3))
            busy = counting_rate(lambda: index.search(queries, 10))
            ratios.append(busy / idle)
        print(max(ratios))
    """
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs two CPUs: one for the search, one for the counter")
    assert float(run_python(script)) > 0.5


@pytest.mark.parametrize("cls", ["RizazOruzuRevor", "IdMapIndex"])
def test_a_fifo_fed_by_a_thread_of_the_same_process_loads(cls):
    script = f"""
        import os, tempfile, threading
        import numpy as np
        import _tessaly
        cls = _tessaly.{cls}
        vectors = np.random.default_rng(2).standard_normal((300, 16)).astype(np.float32)
        index = cls(16, 4)
        if cls is _tessaly.RizazOruzuRevor:
            index.add(vectors)
        else:
            index.add_with_ids(vectors, np.arange(300, dtype=np.uint64))
        folder = tempfile.mkdtemp()
        path = os.path.join(folder, "index")
        index.write(path)
        data = open(path, "rb").read()
        fifo = os.path.join(folder, "fifo")
        os.mkfifo(fifo)

        def feed():
            with open(fifo, "wb") as stream:
                stream.write(data)

        feeder = threading.Thread(target=feed)
        feeder.start()
        loaded = cls.load(fifo)
        feeder.join()
        same = all(np.array_equal(a, b)
                   for a, b in zip(loaded.search(vectors, 5), index.search(vectors, 5)))
        print(len(loaded), same)
    """
    assert run_python(script, timeout=60).split() == ["300", "True"]
