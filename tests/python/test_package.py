"""The pure-Python package `tessaly` ships beside the compiled module and re-exports it."""

import subprocess
import sys

import _tessaly
import tessaly


def test_package_re_exports_the_module_classes():
    assert tessaly.RizazOruzuRevor is _tessaly.RizazOruzuRevor
    assert tessaly.IdMapIndex is _tessaly.IdMapIndex
    assert tessaly.__version__ == _tessaly.__version__


def test_importing_the_package_pulls_in_no_cluster_engine():
    # The core keeps no dependency on Dask: only `tessaly.dask` may import it.
    code = "import sys, tessaly; print(any(m.split('.')[0] in ('dask', 'distributed') for m in sys.modules))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"
