"""Every ```python block of README.md runs as written, so the README cannot drift from the module."""

import pathlib
import re

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
BLOCK = re.compile(r"^```python[ \t]*\n(.*?)^```[ \t]*$", re.MULTILINE | re.DOTALL)


def python_blocks():
    text = README.read_text(encoding="utf-8")
    blocks = []
    for match in BLOCK.finditer(text):
        first_line = text.count("\n", 0, match.start(1)) + 1
        blocks.append(pytest.param(first_line, match.group(1), id=f"README.md:{first_line}"))
    return blocks


def test_readme_has_python_examples():
    assert python_blocks(), "README.md has no ```python block"


@pytest.mark.parametrize("first_line, source", python_blocks())
def test_readme_block_runs(first_line, source, tmp_path, monkeypatch):
    # Blocks may write files: run each in an empty folder, in a namespace of its own. The padding
    # makes a traceback point at the README's own line numbers.
    monkeypatch.chdir(tmp_path)
    if "tessaly.dask" in source:  # the optional extra may not be installed
        pytest.importorskip("distributed")
    code = compile("\n" * (first_line - 1) + source, str(README), "exec")
    exec(code, {"__name__": "__readme__"})
