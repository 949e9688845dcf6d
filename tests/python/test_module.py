import importlib
import os
import sys
import textwrap

import pytest

import _tessaly


def test_all_lists_the_three_names_in_order():
    assert type(_tessaly.__all__) is list
    assert _tessaly.__all__ == ["RizazOruzuRevor", "IdMapIndex", "__version__"]


def test_version_and_docstring():
    assert _tessaly.__version__ == "0.2.4"
    assert _tessaly.__doc__ == ""


def test_exports_only_the_documented_names():
    public = {name for name in vars(_tessaly) if not name.startswith("__")}
    assert public == {"RizazOruzuRevor", "IdMapIndex", "InvertedFileIndex", "set_num_threads", "get_num_threads"}


def test_reimport_returns_the_same_module_object():
    first = sys.modules.pop("_tessaly")
    try:
        again = importlib.import_module("_tessaly")
        assert again is first
        assert again.RizazOruzuRevor is first.RizazOruzuRevor
    finally:
        sys.modules["_tessaly"] = first


def _subinterpreters():
    for name in ("_interpreters", "_xxsubinterpreters"):
        try:
            return importlib.import_module(name)
        except ImportError:
            continue
    pytest.skip("this interpreter has no sub-interpreter module")


def test_import_in_a_subinterpreter_raises_import_error():
    interpreters = _subinterpreters()
    read_end, write_end = os.pipe()
    code = textwrap.dedent(
        f"""
        import os
        try:
            import _tessaly
            outcome = "imported"
        except ImportError as error:
            outcome = "ImportError: " + str(error)
        os.write({write_end}, outcome.encode())
        """
    )
    interpreter = interpreters.create()
    try:
        interpreters.run_string(interpreter, code)
    finally:
        interpreters.destroy(interpreter)
        os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        outcome = pipe.read().decode()
    assert outcome.startswith("ImportError: ")
    assert "interpreters" in outcome


def test_panic_exception_is_a_base_exception_but_not_an_exception(panic_type):
    assert panic_type.__bases__ == (BaseException,)
    assert not issubclass(panic_type, Exception)
    assert panic_type.__name__ == "PanicException"
    assert "BaseException" in panic_type.__doc__
    assert panic_type not in vars(_tessaly).values()


def test_except_exception_does_not_catch_a_fault(panic_type):
    def swallow_exceptions():
        try:
            _tessaly.RizazOruzuRevor(12, 2)
        except Exception:  # noqa: BLE001 - the fault must pass through this handler
            return "caught"
        return "not raised"

    with pytest.raises(BaseException) as info:
        swallow_exceptions()
    assert type(info.value) is panic_type
    assert info.value.args == ("dim must be a multiple of 8",)


def test_fault_writes_a_diagnostic_to_stderr(panic_type, capfd):
    with pytest.raises(panic_type):
        _tessaly.RizazOruzuRevor(8, 7)
    err = capfd.readouterr().err
    assert "thread '" in err
    assert "panicked at src/index/" in err
    assert err.rstrip().endswith("bits must be 2, 3, or 4")
